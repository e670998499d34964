/*
 * Builds the file contents and drive layouts that tests start from, and offers two helpers for
 * checking dates and directory records on the host.
 */
#include "tests/support/machines.h"

#include <gtest/gtest.h>

#include "platform/host_disk.h"

namespace vexa::testing {

std::string PassingKernel() {
  // Two characters replace two, so the length stays 52500 and the stamp sits at offsets 52366 and
  // 52367.
  std::string kernel(52500, 'K');
  kernel.replace(52366, 2, "E8");
  return kernel;
}

std::string RpdFile(std::string_view tag) {
  // This text is exactly 16 characters long, which puts the tag at offset 16; with "L10" the CR
  // falls on byte 19.
  std::string rpd = "RPD FILE HEADER.";
  rpd += tag;
  rpd += '\r';
  rpd += "rest of the delivery record\r\n";
  return rpd;
}

void StageDelivery(TestMachine& machine, std::string_view tag) {
  machine.File("C:\\ZORTEMP\\XR10501_.001", RpdFile(tag));
  std::string unused_record(131, '\0');
  unused_record[2] = '\xff';
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", unused_record);
}

void BuildPassingMachine(TestMachine& machine, std::string_view tag) {
  machine.Drive('C').Drive('A');
  machine.File("C:\\VEXKRNL", PassingKernel());
  StageDelivery(machine, tag);
  std::string log_name = "C:\\FIXLOG." + std::string(tag);
  machine.File(log_name, "FIX LOG\r\n");
  machine.File("A:\\CONFIG.SYS", "BUFFERS=20\r\nDEVICE=A:\\DISK.SYS\r\n");
  machine.File("A:\\XR10501_.001", "Remedial Patchwork diskette 1\r\n");
}

FindRecord Look(const TestMachine& machine, std::string_view dos_path) {
  auto disk = HostDisk::Open(machine.dir(), 437);
  EXPECT_TRUE(disk.has_value());
  FindRecord record;
  // EXPECT_TRUE does not end the function, so this return keeps the null disk from being used.
  if (!disk) return record;
  SearchHandle search = kNewSearch;
  EXPECT_EQ((*disk)->FindFirst(dos_path, 0x37, record, search), 0) << dos_path;
  (*disk)->FindClose(search);
  return record;
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace vexa::testing

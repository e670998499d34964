#include "tests/support/machines.h"

namespace vexa::testing {

std::string PassingKernel() {
  std::string kernel(52500, 'K');
  kernel.replace(52366, 2, "E8");
  return kernel;
}

std::string RpdFile(std::string_view tag) {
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

}  // namespace vexa::testing

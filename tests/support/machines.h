// Small machines that tests start from.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/disk.h"
#include "tests/support/test_machine.h"

namespace vexa::testing {

// A kernel file whose date stamp passes the probe (at its first offset).
std::string PassingKernel();

// An RPD file whose bytes 16 to 19 hold the tag and CR.
std::string RpdFile(std::string_view tag);

// The keys that reach the replacement phase: the install question and the
// title screen.
inline constexpr std::string_view kToReplacement = "y\r";
// The bypass question of a drive answered no, and "Are you sure ?" yes.
inline constexpr std::string_view kNoBypass = "ny";
// The keys of a whole run on drive C: alone that meets no other question:
// the install question, the title screen, no bypass, the completion box
// and the final instructions.
inline constexpr std::string_view kCompleteRunKeys = "y\rny\r\r";

// The staged delivery on drive C:: the RPD file XR10501_.001 and a
// SYSLEVEL.FIX whose one record is not in use. A completed run removes
// both; this puts them back.
void StageDelivery(TestMachine& machine, std::string_view tag = "L10");

// Drive C: with a kernel, a staged delivery and the fix log
// C:\FIXLOG.<tag>; drive A: an unmodified installation diskette on which
// the delivery's first diskette file A:\XR10501_.001 already lies, so a
// whole run ends without waiting for a diskette. Every start-up check
// passes.
void BuildPassingMachine(TestMachine& machine, std::string_view tag = "L10");

// The record a fresh look at the drive finds for a file of any attributes;
// fails the test when there is none.
FindRecord Look(const TestMachine& machine, std::string_view dos_path);

// A local date and time as the host's time_t.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace vexa::testing

// Small machines that tests start from.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/test_machine.h"

namespace vexa::testing {

// A kernel file whose date stamp passes the probe (at its first offset).
std::string PassingKernel();

// An RPD file whose bytes 16 to 19 hold the tag and CR.
std::string RpdFile(std::string_view tag);

// Drive C: with a kernel, a staged delivery (RPD file XR10501_.001,
// SYSLEVEL.FIX) and the fix log C:\FIXLOG.<tag>; drive A: an unmodified
// installation diskette. Every start-up check passes.
void BuildPassingMachine(TestMachine& machine, std::string_view tag = "L10");

}  // namespace vexa::testing

// Running part of a test as an operator with less power than root: tests
// and CI run as root, whom permission bits do not stop.
#pragma once

#include <functional>

namespace vexa::testing {

// What InChildWithout returns when the capability cannot be given up here.
inline constexpr int kCannotGiveUp = 90;

// Takes the capability `cap` out of this process's effective set; false
// when it cannot be done here.
bool GiveUp(int cap);

// Runs `body` in a child process whose effective set lacks the capability
// `cap` (CAP_DAC_OVERRIDE: permission bits apply to it; CAP_SETFCAP: it
// may not give files capabilities) and returns what `body` returned, from
// 0 to 89; kCannotGiveUp, or -1 when the child did not end normally.
int InChildWithout(int cap, const std::function<int()>& body);

}  // namespace vexa::testing

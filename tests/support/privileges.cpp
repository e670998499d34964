/*
 * Drops one capability from the effective set, either in this process or in a forked child whose
 * exit status carries the result back.
 */
#include "tests/support/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::testing {

bool GiveUp(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  // Each word holds 32 capabilities: number 33 is bit 1 of word 1.
  caps[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, caps) == 0;
}

int InChildWithout(int cap, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!GiveUp(cap)) ::_exit(kCannotGiveUp);
    // Results outside 0 to 89 become 89, which keeps 90 free for kCannotGiveUp.
    const int result = body();
    ::_exit(result >= 0 && result < kCannotGiveUp ? result : kCannotGiveUp - 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vexa::testing

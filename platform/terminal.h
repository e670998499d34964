// The host terminal: shows the screen model, delivers keys and times the
// pauses. Raw mode is taken on Open and given back by the destructor, by
// the signal handlers and on a crash, whatever way the process ends but
// SIGKILL; a signal while the pop-up is up brings the normal screen back
// first, as the end of a run does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/terminal_kind.h"

namespace vexa {

class Terminal final : public KeySource, public Display, public Clock {
 public:
  // Takes the terminal on `in_fd` and `out_fd` (standard input and output)
  // for `screen`, drawn as a terminal of `kind` can show it; typed text is
  // converted to `codepage`. Fails with a one-line reason when either is
  // not a terminal, the terminal cannot place its cursor (TERM=dumb), is
  // smaller than 80x25 or another Terminal is open; nothing is drawn then.
  static std::expected<std::unique_ptr<Terminal>, std::string> Open(Screen& screen,
                                                                    uint16_t codepage,
                                                                    const TerminalKind& kind,
                                                                    int in_fd = 0, int out_fd = 1);
  ~Terminal() override;

  Key WaitKey() override;
  void Discard() override;
  void Present() override;
  bool NeedsRedraw() const override;
  // Sleeps, redrawing at once after a resize or a return from the
  // background.
  void Sleep(uint32_t milliseconds) override;
  uint64_t NowMs() override;

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa

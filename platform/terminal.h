// The host terminal: shows the screen model and delivers keys. Raw mode is
// taken on Open and given back by the destructor, by the signal handlers and
// on a crash, whatever way the process ends.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace vexa {

class Terminal final : public KeySource, public Display {
 public:
  // Fails with a one-line reason when standard input or output is not a
  // terminal or the terminal is smaller than 80x25; nothing is drawn then.
  static std::expected<std::unique_ptr<Terminal>, std::string> Open(Screen& screen);
  ~Terminal() override;

  Key WaitKey() override;
  void Discard() override;
  void Present() override;

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa

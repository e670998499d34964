// Keyboard services over the screen model: single keys, an edited line with
// echo, the flush of typed-ahead keys, and the tone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/screen.h"

namespace vexa {

class Console {
 public:
  Console(Screen& screen, KeySource& keys, Display& display, Country& country)
      : screen_(screen), keys_(keys), display_(display), country_(country) {}

  // Brings the terminal up to date, then waits for the next key.
  Key ReadKey();
  // Reads an edited line, echoed at the cursor in the current colour, of at
  // most size - 1 characters; returns the characters followed by CR.
  std::string ReadLine(size_t size = 128);
  void FlushKeyboard() { keys_.Discard(); }
  void Beep() { screen_.Tone(); }
  // Brings the terminal up to date without waiting.
  void Present() { display_.Present(); }

 private:
  bool IsLeadByte(uint8_t byte);

  Screen& screen_;
  KeySource& keys_;
  Display& display_;
  Country& country_;
  bool lead_ranges_known_ = false;
  uint8_t lead_ranges_[10] = {};
};

}  // namespace vexa

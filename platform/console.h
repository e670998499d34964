// Keyboard services over the screen model: single keys, an edited line with
// echo, the flush of typed-ahead keys, and the tone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace vexa {

class Console {
 public:
  // The lead-byte test is the run's own, so the country is asked once for
  // the dialogue and the line editor alike.
  using LeadByteTest = std::function<bool(uint8_t)>;
  Console(Screen& screen, KeySource& keys, Display& display, LeadByteTest is_lead_byte)
      : screen_(screen), keys_(keys), display_(display), is_lead_byte_(std::move(is_lead_byte)) {}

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
  Screen& screen_;
  KeySource& keys_;
  Display& display_;
  LeadByteTest is_lead_byte_;
};

}  // namespace vexa

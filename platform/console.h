// Keyboard services over the screen model: single keys, an edited line with
// echo, the flush of typed-ahead keys, and the tone. The console also keeps
// the terminal up to date: before every wait, and while the program works
// without waiting, whenever the screen has changed and
// kProgressIntervalMs have passed since the last update, so the operator
// sees the work go on. The screen tells the console of each change; no
// timer runs, and while nothing changes nothing is done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace vexa {

class Console final : private ScreenObserver {
 public:
  static constexpr uint64_t kProgressIntervalMs = 100;

  // The lead-byte test is the run's own, so the country is asked once for
  // the dialogue and the line editor alike.
  using LeadByteTest = std::function<bool(uint8_t)>;
  Console(Screen& screen, KeySource& keys, Display& display, Clock& clock,
          LeadByteTest is_lead_byte);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Brings the terminal up to date, then waits for the next key.
  Key ReadKey();
  // Reads an edited line, echoed at the cursor in the current colour, of at
  // most size - 1 characters; returns the characters followed by CR.
  std::string ReadLine(size_t size = 128);
  void FlushKeyboard() { keys_.Discard(); }
  void Beep() { screen_.Tone(); }
  // Brings the terminal up to date now, without waiting.
  void Present();
  // Brings the terminal up to date if the screen changed since the last
  // update and kProgressIntervalMs have passed. Every change to the screen
  // asks this; long work that changes nothing on the screen for a while
  // may ask it too, so a change made just after an update does not wait
  // for the next one.
  void KeepUp();

 private:
  void ScreenChanged() override { KeepUp(); }

  Screen& screen_;
  KeySource& keys_;
  Display& display_;
  Clock& clock_;
  LeadByteTest is_lead_byte_;
  bool presented_ = false;
  uint64_t presented_at_ms_ = 0;
  uint64_t presented_generation_ = 0;
};

}  // namespace vexa

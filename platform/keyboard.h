// Where keys come from. The real source is the terminal; tests script keys.
#pragma once

#include <cstdint>

namespace vexa {

// The character of a key (13 Enter, 27 Esc, 8 Backspace, code page bytes
// otherwise; 0 for a key that gives only a scan code) and its scan code.
struct Key {
  uint8_t ch = 0;
  uint8_t scan = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// Enter, Esc, Backspace, a key with only a scan code, any control character:
// never the second byte of a double-byte character.
inline bool IsControlKey(const Key& key) {
  return key.ch < 0x20 || key.ch == 0x7F;
}

class KeySource {
 public:
  virtual ~KeySource() = default;
  // Blocks until the next key.
  virtual Key WaitKey() = 0;
  // Drops every key typed ahead.
  virtual void Discard() = 0;
};

// Brings what the operator sees up to date with the screen model; called
// before every wait.
class Display {
 public:
  virtual ~Display() = default;
  virtual void Present() = 0;
  // Whether what it shows was disturbed (a resize, a return from the
  // background) and wants a Present although the model did not change.
  virtual bool NeedsRedraw() const { return false; }
};

class NullDisplay final : public Display {
 public:
  void Present() override {}
};

}  // namespace vexa

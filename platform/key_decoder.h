// Turns the bytes a terminal sends into keys as the program knows them: a
// character in the machine's code page and a PC scan code. It does no I/O
// and reads no clock; the caller feeds bytes with the time they arrived and
// asks for keys with the time now, so a lone Esc can be told from the start
// of an escape sequence.
//
// An Esc is the Esc key only when nothing follows it within the timeout.
// With a byte right behind it, it is the start of a key sequence, or the
// Alt key held down with another key (terminals send Esc before the key):
// that gives character 0 and the PC's Alt scan code, so it never answers a
// prompt, never cancels and is never typed into a line.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyboard.h"

namespace vexa {

class KeyDecoder {
 public:
  // How long an Esc waits for the rest of a sequence before it counts as
  // the Esc key itself.
  static constexpr uint64_t kEscapeTimeoutMs = 50;

  // Code page 437 or 932; typed text is converted into it.
  explicit KeyDecoder(uint16_t codepage);
  ~KeyDecoder();
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  void Feed(std::string_view bytes, uint64_t now_ms);
  // The next whole key, if there is one by `now_ms`.
  std::optional<Key> Next(uint64_t now_ms);
  // When pending bytes may still become a key without more input, the time
  // at which Next() settles them; nullopt when nothing waits on time.
  std::optional<uint64_t> Deadline() const;
  // Forgets every byte and key not yet taken.
  void Reset();

 private:
  enum class Scan { kDone, kNeedMore };
  // Decodes whole keys from the front of pending_ until it runs dry or
  // holds only the start of something.
  void Parse();
  Scan ParseEscape();
  Scan ParseUtf8();
  // The key sequence (ESC [ or ESC O and what follows) starting at
  // pending_[at]: its length once complete, and its key, if it is one the
  // program knows.
  Scan ParseSequence(size_t at, size_t& length, std::optional<Key>& key) const;
  // The UTF-8 character starting at pending_[at]: its length, and its code
  // point unless it is malformed.
  Scan ParseCharacter(size_t at, size_t& length, std::optional<char32_t>& code_point) const;
  void PushText(char32_t code_point);
  // The pending bytes will never be completed: settles them.
  void Settle();

  void* to_codepage_ = nullptr;  // iconv_t from UTF-8 to the code page
  std::string pending_;
  uint64_t last_byte_ms_ = 0;
  std::deque<Key> keys_;
};

}  // namespace vexa

// Turns the bytes a terminal sends into keys as the program knows them: a
// character in the machine's code page and a PC scan code. It does no I/O
// and reads no clock; the caller feeds bytes with the time they arrived and
// asks for keys with the time now, so a lone Esc can be told from the start
// of an escape sequence.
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
  void PushText(char32_t code_point);
  // The pending bytes will never be completed: settles them.
  void Settle();

  uint16_t codepage_;
  void* to_codepage_ = nullptr;  // iconv_t for double-byte code pages
  std::string pending_;
  uint64_t last_byte_ms_ = 0;
  std::deque<Key> keys_;
};

}  // namespace vexa

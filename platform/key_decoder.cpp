#include "platform/key_decoder.h"

#include <iconv.h>

#include <array>

#include "platform/codepage.h"

namespace vexa {

namespace {

constexpr uint8_t kEsc = 0x1B;

// Keys that give no character, by their PC scan codes.
constexpr uint8_t kUp = 0x48, kDown = 0x50, kLeft = 0x4B, kRight = 0x4D;
constexpr uint8_t kHome = 0x47, kEnd = 0x4F, kPageUp = 0x49, kPageDown = 0x51;
constexpr uint8_t kInsert = 0x52, kDelete = 0x53;
constexpr uint8_t kF1 = 0x3B, kF11 = 0x85, kF12 = 0x86;

// A runaway sequence (a terminal answering something we never asked, line
// noise) must not hold every later key hostage.
constexpr size_t kLongestSequence = 32;

constexpr Key ScanKey(uint8_t scan) {
  return Key{0, scan};
}

// The final letter of a cursor key, as both CSI and SS3 forms use it.
std::optional<uint8_t> CursorLetter(char final_byte) {
  switch (final_byte) {
    case 'A':
      return kUp;
    case 'B':
      return kDown;
    case 'C':
      return kRight;
    case 'D':
      return kLeft;
    case 'H':
      return kHome;
    case 'F':
      return kEnd;
    default:
      return std::nullopt;
  }
}

// "ESC [ n ~": the editing keys and function keys of xterm and the Linux
// console (Home and End also in their rxvt numbering, F1-F5 in the older
// 11-15 numbering).
std::optional<uint8_t> TildeKey(std::string_view number) {
  static constexpr std::array<std::pair<std::string_view, uint8_t>, 20> kTable{{
      {"1", kHome},     {"2", kInsert},  {"3", kDelete},  {"4", kEnd},     {"5", kPageUp},
      {"6", kPageDown}, {"7", kHome},    {"8", kEnd},     {"11", kF1},     {"12", kF1 + 1},
      {"13", kF1 + 2},  {"14", kF1 + 3}, {"15", kF1 + 4}, {"17", kF1 + 5}, {"18", kF1 + 6},
      {"19", kF1 + 7},  {"20", kF1 + 8}, {"21", kF1 + 9}, {"23", kF11},    {"24", kF12},
  }};
  for (const auto& [text, scan] : kTable) {
    if (text == number) return scan;
  }
  return std::nullopt;
}

bool IsParameterByte(uint8_t b) {
  return b >= 0x30 && b <= 0x3F;
}
bool IsIntermediateByte(uint8_t b) {
  return b >= 0x20 && b <= 0x2F;
}
bool IsFinalByte(uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}

}  // namespace

KeyDecoder::KeyDecoder(uint16_t codepage) : codepage_(codepage) {
  if (codepage_ != 437) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    // Without the converter nothing beyond ASCII can be typed; the rest
    // still works.
    if (cd != reinterpret_cast<iconv_t>(-1)) to_codepage_ = cd;
  }
}

KeyDecoder::~KeyDecoder() {
  if (to_codepage_ != nullptr) iconv_close(static_cast<iconv_t>(to_codepage_));
}

void KeyDecoder::Feed(std::string_view bytes, uint64_t now_ms) {
  if (bytes.empty()) return;
  // What waited longer than the timeout before these bytes came is over:
  // an Esc typed alone and then a letter a second later are two keys.
  if (!pending_.empty() && now_ms >= last_byte_ms_ + kEscapeTimeoutMs) Settle();
  pending_.append(bytes);
  last_byte_ms_ = now_ms;
  Parse();
}

std::optional<Key> KeyDecoder::Next(uint64_t now_ms) {
  if (keys_.empty() && !pending_.empty() && now_ms >= last_byte_ms_ + kEscapeTimeoutMs) Settle();
  if (keys_.empty()) return std::nullopt;
  const Key key = keys_.front();
  keys_.pop_front();
  return key;
}

std::optional<uint64_t> KeyDecoder::Deadline() const {
  if (pending_.empty()) return std::nullopt;
  return last_byte_ms_ + kEscapeTimeoutMs;
}

void KeyDecoder::Reset() {
  pending_.clear();
  keys_.clear();
}

void KeyDecoder::Parse() {
  while (!pending_.empty()) {
    const auto b = static_cast<uint8_t>(pending_[0]);
    if (b == kEsc) {
      if (ParseEscape() == Scan::kNeedMore) return;
      continue;
    }
    if (b >= 0x80) {
      if (ParseUtf8() == Scan::kNeedMore) return;
      continue;
    }
    pending_.erase(0, 1);
    if (b == '\r' || b == '\n') {
      keys_.push_back(Key{13, 0});
    } else if (b == 0x7F || b == 0x08) {
      keys_.push_back(Key{8, 0});
    } else {
      keys_.push_back(Key{b, 0});
    }
  }
}

KeyDecoder::Scan KeyDecoder::ParseEscape() {
  if (pending_.size() < 2) return Scan::kNeedMore;
  const char introducer = pending_[1];
  if (introducer != '[' && introducer != 'O') {
    // Esc and then something that starts no sequence: the Esc key, and the
    // byte after it is a key of its own.
    pending_.erase(0, 1);
    keys_.push_back(Key{27, 0});
    return Scan::kDone;
  }
  if (introducer == '[' && pending_.size() >= 3 && pending_[2] == '[') {
    // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
    if (pending_.size() < 4) return Scan::kNeedMore;
    const char letter = pending_[3];
    pending_.erase(0, 4);
    if (letter >= 'A' && letter <= 'E') keys_.push_back(ScanKey(kF1 + (letter - 'A')));
    return Scan::kDone;
  }
  // ESC [ or ESC O, parameter bytes, intermediate bytes, one final byte.
  size_t i = 2;
  while (i < pending_.size() && IsParameterByte(static_cast<uint8_t>(pending_[i]))) ++i;
  const size_t parameters_end = i;
  while (i < pending_.size() && IsIntermediateByte(static_cast<uint8_t>(pending_[i]))) ++i;
  if (i >= pending_.size()) {
    if (i < kLongestSequence) return Scan::kNeedMore;
    pending_.erase(0, i);
    return Scan::kDone;
  }
  const auto final_byte = static_cast<uint8_t>(pending_[i]);
  if (!IsFinalByte(final_byte)) {
    // Broken off by a byte that cannot be in a sequence: drop what came
    // before it and read that byte afresh.
    pending_.erase(0, i);
    return Scan::kDone;
  }
  const std::string parameters = pending_.substr(2, parameters_end - 2);
  const bool plain = i == parameters_end;
  pending_.erase(0, i + 1);
  if (!plain) return Scan::kDone;

  std::optional<uint8_t> scan;
  if (introducer == '[') {
    if (final_byte == '~') {
      scan = TildeKey(parameters);
    } else if (parameters.empty() || parameters == "1") {
      scan = CursorLetter(static_cast<char>(final_byte));
    }
  } else if (parameters.empty()) {
    if (final_byte >= 'P' && final_byte <= 'S') {
      scan = static_cast<uint8_t>(kF1 + (final_byte - 'P'));
    } else {
      scan = CursorLetter(static_cast<char>(final_byte));
    }
  }
  if (scan) keys_.push_back(ScanKey(*scan));
  return Scan::kDone;
}

KeyDecoder::Scan KeyDecoder::ParseUtf8() {
  const auto lead = static_cast<uint8_t>(pending_[0]);
  size_t length;
  char32_t code_point;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    pending_.erase(0, 1);
    return Scan::kDone;
  }
  for (size_t k = 1; k < length; ++k) {
    if (k >= pending_.size()) return Scan::kNeedMore;
    const auto next = static_cast<uint8_t>(pending_[k]);
    if ((next & 0xC0) != 0x80) {
      // A broken character is dropped; the byte that broke it is read
      // afresh, so a key typed after it is not lost.
      pending_.erase(0, k);
      return Scan::kDone;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  pending_.erase(0, length);
  const bool overlong =
      (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (!overlong && !surrogate && code_point <= 0x10FFFF) PushText(code_point);
  return Scan::kDone;
}

void KeyDecoder::PushText(char32_t code_point) {
  std::string utf8;
  AppendUtf8(utf8, code_point);
  std::string bytes;
  if (codepage_ == 437) {
    // C1 controls have no glyph and no key; they are dropped like any
    // other character the code page lacks.
    if (code_point < 0xA0) return;
    const auto converted = Cp437FromUtf8(utf8);
    if (!converted) return;
    bytes = *converted;
  } else {
    if (to_codepage_ == nullptr) return;
    auto cd = static_cast<iconv_t>(to_codepage_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char out[8];
    char* in_ptr = utf8.data();
    size_t in_left = utf8.size();
    char* out_ptr = out;
    size_t out_left = sizeof out;
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return;
    bytes.assign(out, out_ptr);
  }
  // A double-byte character arrives as two keys: its lead byte, then its
  // trail byte, as the keyboard of a double-byte system delivers it.
  for (char c : bytes) keys_.push_back(Key{static_cast<uint8_t>(c), 0});
}

void KeyDecoder::Settle() {
  if (pending_.size() == 1 && static_cast<uint8_t>(pending_[0]) == kEsc) {
    keys_.push_back(Key{27, 0});
  }
  // Anything longer is a sequence or a character cut short: dropped whole.
  pending_.clear();
}

}  // namespace vexa

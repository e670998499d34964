#include "platform/key_decoder.h"

#include <iconv.h>

#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/codepage.h"

namespace vexa {

namespace {

constexpr uint8_t kEsc = 0x1B;

// Keys that give no character, by their PC scan codes.
constexpr uint8_t kUp = 0x48, kDown = 0x50, kLeft = 0x4B, kRight = 0x4D;
constexpr uint8_t kHome = 0x47, kEnd = 0x4F, kPageUp = 0x49, kPageDown = 0x51;
constexpr uint8_t kInsert = 0x52, kDelete = 0x53;
constexpr uint8_t kF1 = 0x3B, kF11 = 0x85, kF12 = 0x86;
constexpr uint8_t kShiftTab = 0x0F;
constexpr uint8_t kAltEsc = 0x01;

// A runaway sequence (a terminal answering something we never asked, line
// noise) must not hold every later key hostage.
constexpr size_t kLongestSequence = 32;

constexpr Key ScanKey(uint8_t scan) {
  return Key{0, scan};
}

// The PC's scan code for Alt held with the key that types `ch` on a US
// keyboard, shifted or not; nullopt for a character no such key types.
std::optional<uint8_t> AltScanOfCharacter(uint8_t ch) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr uint8_t kRowStarts[] = {0x10, 0x1E, 0x2C};
  static constexpr std::string_view kDigits = "1234567890-=";
  static constexpr std::string_view kShiftedDigits = "!@#$%^&*()_+";
  static constexpr std::array<std::pair<std::string_view, uint8_t>, 10> kPunctuation{{
      {"[{", 0x1A},
      {"]}", 0x1B},
      {";:", 0x27},
      {"'\"", 0x28},
      {"`~", 0x29},
      {"\\|", 0x2B},
      {",<", 0x33},
      {".>", 0x34},
      {"/?", 0x35},
      {" ", 0x39},
  }};
  if (ch == '\r' || ch == '\n') return 0x1C;
  if (ch == 0x7F || ch == 0x08) return 0x0E;
  const char lower = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  for (size_t row = 0; row < std::size(kRows); ++row) {
    if (const size_t at = kRows[row].find(lower); at != std::string_view::npos) {
      return static_cast<uint8_t>(kRowStarts[row] + at);
    }
  }
  // Alt with the digit row gives codes of their own, 0x78 for Alt+1 on.
  if (const size_t at = kDigits.find(static_cast<char>(ch)); at != std::string_view::npos) {
    return static_cast<uint8_t>(0x78 + at);
  }
  if (const size_t at = kShiftedDigits.find(static_cast<char>(ch)); at != std::string_view::npos) {
    return static_cast<uint8_t>(0x78 + at);
  }
  for (const auto& [chars, scan] : kPunctuation) {
    if (chars.find(static_cast<char>(ch)) != std::string_view::npos) return scan;
  }
  return std::nullopt;
}

// The PC's scan code for Alt held with a key that gives only a scan code.
uint8_t AltScanOf(uint8_t scan) {
  static constexpr std::array<std::pair<uint8_t, uint8_t>, 12> kTable{{
      {kUp, 0x98},
      {kDown, 0xA0},
      {kLeft, 0x9B},
      {kRight, 0x9D},
      {kHome, 0x97},
      {kEnd, 0x9F},
      {kPageUp, 0x99},
      {kPageDown, 0xA1},
      {kInsert, 0xA2},
      {kDelete, 0xA3},
      {kF11, 0x8B},
      {kF12, 0x8C},
  }};
  if (scan >= kF1 && scan < kF1 + 10) return static_cast<uint8_t>(0x68 + (scan - kF1));
  for (const auto& [plain, alt] : kTable) {
    if (plain == scan) return alt;
  }
  return scan;
}

// A key with Alt held: no character, whatever the key alone gives.
std::optional<Key> WithAlt(Key key) {
  if (key.ch == 0) return ScanKey(AltScanOf(key.scan));
  if (auto scan = AltScanOfCharacter(key.ch)) return ScanKey(*scan);
  return std::nullopt;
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

// "ESC O x" from the keypad in application mode: Enter and the characters
// its keys are labelled with.
std::optional<Key> KeypadKey(char final_byte) {
  if (final_byte == 'M') return Key{13, 0};
  if (final_byte >= 'p' && final_byte <= 'y') {
    return Key{static_cast<uint8_t>('0' + (final_byte - 'p')), 0};
  }
  static constexpr std::string_view kFinals = "jklmnoX";
  static constexpr std::string_view kCharacters = "*+,-./=";
  if (const size_t at = kFinals.find(final_byte); at != std::string_view::npos) {
    return Key{static_cast<uint8_t>(kCharacters[at]), 0};
  }
  return std::nullopt;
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
bool StartsSequence(uint8_t b) {
  return b == '[' || b == 'O';
}

}  // namespace

KeyDecoder::KeyDecoder(uint16_t codepage) {
  iconv_t cd = iconv_open(codepage == 932 ? "CP932" : "IBM437", "UTF-8");
  // Without the converter nothing beyond ASCII can be typed; the rest
  // still works.
  if (cd != reinterpret_cast<iconv_t>(-1)) to_codepage_ = cd;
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
  const auto second = static_cast<uint8_t>(pending_[1]);
  size_t length = 0;
  if (StartsSequence(second)) {
    std::optional<Key> key;
    if (ParseSequence(0, length, key) == Scan::kNeedMore) return Scan::kNeedMore;
    pending_.erase(0, length);
    if (key) keys_.push_back(*key);
    return Scan::kDone;
  }
  // Esc with a byte right behind it that starts no sequence: Alt held with
  // a key, or the Linux console's Shift+Tab. Never the Esc key.
  if (second == kEsc) {
    // Alt with Esc, or with a key that sends a sequence (rxvt's Alt+Up is
    // ESC ESC [ A).
    if (pending_.size() < 3) return Scan::kNeedMore;
    if (StartsSequence(static_cast<uint8_t>(pending_[2]))) {
      std::optional<Key> key;
      if (ParseSequence(1, length, key) == Scan::kNeedMore) return Scan::kNeedMore;
      pending_.erase(0, 1 + length);
      if (key) key = WithAlt(*key);
      if (key) keys_.push_back(*key);
      return Scan::kDone;
    }
    pending_.erase(0, 2);
    keys_.push_back(ScanKey(kAltEsc));
    return Scan::kDone;
  }
  if (second == '\t') {
    pending_.erase(0, 2);
    keys_.push_back(ScanKey(kShiftTab));
    return Scan::kDone;
  }
  if (second >= 0x80) {
    // Alt with a character beyond ASCII: no PC key gives that; the
    // character goes whole.
    std::optional<char32_t> ignored;
    if (ParseCharacter(1, length, ignored) == Scan::kNeedMore) return Scan::kNeedMore;
    pending_.erase(0, 1 + length);
    return Scan::kDone;
  }
  pending_.erase(0, 2);
  if (auto scan = AltScanOfCharacter(second)) keys_.push_back(ScanKey(*scan));
  return Scan::kDone;
}

KeyDecoder::Scan KeyDecoder::ParseSequence(size_t at, size_t& length,
                                           std::optional<Key>& key) const {
  const std::string_view s = std::string_view(pending_).substr(at);
  key.reset();
  const char introducer = s[1];
  if (introducer == '[' && s.size() >= 3 && s[2] == '[') {
    // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
    if (s.size() < 4) return Scan::kNeedMore;
    // A byte that cannot be in a sequence at all (the Esc of the next key)
    // is read afresh, as in the longer forms.
    const auto fourth = static_cast<uint8_t>(s[3]);
    if (!IsParameterByte(fourth) && !IsIntermediateByte(fourth) && !IsFinalByte(fourth)) {
      length = 3;
      return Scan::kDone;
    }
    length = 4;
    if (s[3] >= 'A' && s[3] <= 'E') key = ScanKey(static_cast<uint8_t>(kF1 + (s[3] - 'A')));
    return Scan::kDone;
  }
  // ESC [ or ESC O, parameter bytes, intermediate bytes, one final byte.
  size_t i = 2;
  while (i < s.size() && IsParameterByte(static_cast<uint8_t>(s[i]))) ++i;
  const size_t parameters_end = i;
  while (i < s.size() && IsIntermediateByte(static_cast<uint8_t>(s[i]))) ++i;
  if (i >= s.size()) {
    if (i < kLongestSequence) return Scan::kNeedMore;
    length = i;
    return Scan::kDone;
  }
  const auto final_byte = static_cast<uint8_t>(s[i]);
  if (!IsFinalByte(final_byte)) {
    // Broken off by a byte that cannot be in a sequence: drop what came
    // before it and read that byte afresh.
    length = i;
    return Scan::kDone;
  }
  length = i + 1;
  if (i != parameters_end) return Scan::kDone;
  const std::string_view parameters = s.substr(2, parameters_end - 2);
  const char letter = static_cast<char>(final_byte);
  std::optional<uint8_t> scan;
  if (introducer == '[') {
    if (letter == '~') {
      scan = TildeKey(parameters);
    } else if (letter == 'Z' && parameters.empty()) {
      scan = kShiftTab;
    } else if (parameters.empty() || parameters == "1") {
      scan = CursorLetter(letter);
    }
  } else if (parameters.empty()) {
    if (letter >= 'P' && letter <= 'S') {
      scan = static_cast<uint8_t>(kF1 + (letter - 'P'));
    } else if (auto keypad = KeypadKey(letter)) {
      key = keypad;
    } else {
      scan = CursorLetter(letter);
    }
  }
  if (scan) key = ScanKey(*scan);
  return Scan::kDone;
}

KeyDecoder::Scan KeyDecoder::ParseCharacter(size_t at, size_t& length,
                                            std::optional<char32_t>& code_point) const {
  const auto lead = static_cast<uint8_t>(pending_[at]);
  code_point.reset();
  size_t size;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
  } else {
    length = 1;
    return Scan::kDone;
  }
  for (size_t k = 1; k < size; ++k) {
    if (at + k >= pending_.size()) return Scan::kNeedMore;
    const auto next = static_cast<uint8_t>(pending_[at + k]);
    if ((next & 0xC0) != 0x80) {
      // A broken character is dropped; the byte that broke it is read
      // afresh, so a key typed after it is not lost.
      length = k;
      return Scan::kDone;
    }
    value = (value << 6) | (next & 0x3F);
  }
  length = size;
  const bool overlong = (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (!overlong && !surrogate && value <= 0x10FFFF) code_point = value;
  return Scan::kDone;
}

KeyDecoder::Scan KeyDecoder::ParseUtf8() {
  size_t length = 0;
  std::optional<char32_t> code_point;
  if (ParseCharacter(0, length, code_point) == Scan::kNeedMore) return Scan::kNeedMore;
  pending_.erase(0, length);
  if (code_point) PushText(*code_point);
  return Scan::kDone;
}

void KeyDecoder::PushText(char32_t code_point) {
  // C1 controls have no glyph and no key.
  if (code_point < 0xA0 || to_codepage_ == nullptr) return;
  // The code page's own characters only. The glyphs the screen draws for
  // the control bytes (a left arrow for Esc, a note for CR) are pictures:
  // typed, they are characters the code page does not hold, and dropped.
  std::string utf8;
  AppendUtf8(utf8, code_point);
  auto cd = static_cast<iconv_t>(to_codepage_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[8];
  char* in_ptr = utf8.data();
  size_t in_left = utf8.size();
  char* out_ptr = out;
  size_t out_left = sizeof out;
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return;
  const std::string_view bytes(out, static_cast<size_t>(out_ptr - out));
  // Typed text never turns into a control key, whatever the converter says.
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return;
  }
  // A double-byte character arrives as two keys: its lead byte, then its
  // trail byte, as the keyboard of a double-byte system delivers it.
  for (char c : bytes) keys_.push_back(Key{static_cast<uint8_t>(c), 0});
}

void KeyDecoder::Settle() {
  const auto byte = [this](size_t i) { return static_cast<uint8_t>(pending_[i]); };
  if (pending_.size() == 1 && byte(0) == kEsc) {
    keys_.push_back(Key{27, 0});
  } else if (pending_.size() == 2 && byte(0) == kEsc && byte(1) == kEsc) {
    keys_.push_back(ScanKey(kAltEsc));
  } else if (pending_.size() == 2 && byte(0) == kEsc && StartsSequence(byte(1))) {
    // Alt with [ or O, which only looked like the start of a sequence.
    if (auto scan = AltScanOfCharacter(byte(1))) keys_.push_back(ScanKey(*scan));
  }
  // Anything else is a sequence or a character cut short: dropped whole.
  pending_.clear();
}

}  // namespace vexa

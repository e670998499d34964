#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vexa {

void PrintTo(const Key& key, std::ostream* os) {
  *os << "{ch " << int(key.ch) << ", scan 0x" << std::hex << int(key.scan) << std::dec << "}";
}

namespace {

struct Chunk {
  std::string bytes;
  uint64_t at_ms;
};

struct DecodeCase {
  const char* name;
  std::vector<Chunk> input;
  // When the keys are asked for.
  uint64_t read_at_ms;
  std::vector<Key> keys;
  uint16_t codepage = 437;
};

Key Ch(uint8_t ch) {
  return Key{ch, 0};
}
Key Scan(uint8_t scan) {
  return Key{0, scan};
}

std::vector<Key> Decode(const DecodeCase& c) {
  KeyDecoder decoder(c.codepage);
  std::vector<Key> keys;
  for (const Chunk& chunk : c.input) {
    // Keys are taken as they come, the way the terminal's wait takes them.
    while (auto key = decoder.Next(chunk.at_ms)) keys.push_back(*key);
    decoder.Feed(chunk.bytes, chunk.at_ms);
  }
  while (auto key = decoder.Next(c.read_at_ms)) keys.push_back(*key);
  return keys;
}

const DecodeCase kCases[] = {
    // Plain keys, with raw mode's Enter, Backspace and signal keys.
    {"letters", {{"yN5 ", 0}}, 0, {Ch('y'), Ch('N'), Ch('5'), Ch(' ')}},
    {"enter as CR or LF", {{"\r\n", 0}}, 0, {Ch(13), Ch(13)}},
    {"backspace as DEL or BS", {{"\x7f\x08", 0}}, 0, {Ch(8), Ch(8)}},
    {"ctrl-c and ctrl-z are keys", {{"\x03\x1a", 0}}, 0, {Ch(3), Ch(0x1A)}},

    // Esc alone, and Esc as the start of a sequence.
    {"lone esc waits", {{"\x1b", 100}}, 149, {}},
    {"lone esc after 50 ms", {{"\x1b", 100}}, 150, {Ch(27)}},
    {"sequence split across reads", {{"\x1b", 0}, {"[A", 30}}, 200, {Scan(0x48)}},
    {"esc then a key much later", {{"\x1b", 0}, {"[A", 80}}, 200, {Ch(27), Ch('['), Ch('A')}},
    {"two escs far apart", {{"\x1b", 0}, {"\x1b", 60}}, 120, {Ch(27), Ch(27)}},

    // Esc with a byte right behind it is Alt held with a key: character 0
    // and the PC's Alt scan code, never Esc and never the key's character.
    {"alt+letter", {{"\x1by\x1bY\x1bn", 0}}, 0, {Scan(0x15), Scan(0x15), Scan(0x31)}},
    {"alt+enter", {{"\x1b\r", 0}}, 100, {Scan(0x1C)}},
    {"alt+backspace", {{"\x1b\x7f", 0}}, 100, {Scan(0x0E)}},
    {"alt+digits and shifted digits",
     {{"\x1b"
       "1\x1b"
       "0\x1b=\x1b!\x1b+",
       0}},
     0,
     {Scan(0x78), Scan(0x81), Scan(0x83), Scan(0x78), Scan(0x83)}},
    {"alt+punctuation and space",
     {{"\x1b;\x1b\"\x1b\\\x1b/\x1b ", 0}},
     0,
     {Scan(0x27), Scan(0x28), Scan(0x2B), Scan(0x35), Scan(0x39)}},
    {"alt+esc", {{"\x1b\x1b", 0}}, 100, {Scan(0x01)}},
    {"alt+esc then a key", {{"\x1b\x1bq", 0}}, 0, {Scan(0x01), Ch('q')}},
    {"alt+up as rxvt sends it", {{"\x1b\x1b[A", 0}}, 0, {Scan(0x98)}},
    {"alt+keypad enter", {{"\x1b\x1bOM", 0}}, 0, {Scan(0x1C)}},
    {"alt+[ and alt+O alone", {{"\x1b[", 0}, {"\x1bO", 60}}, 120, {Scan(0x1A), Scan(0x18)}},
    {"alt+[ split from its esc", {{"\x1b", 0}, {"[", 30}}, 100, {Scan(0x1A)}},
    {"alt with a character beyond ascii", {{"\x1b\xc3\xa9x", 0}}, 0, {Ch('x')}},
    {"alt with a control key", {{"\x1b\x01x", 0}}, 0, {Ch('x')}},

    // xterm and Linux console forms.
    {"arrows",
     {{"\x1b[A\x1b[B\x1b[D\x1b[C", 0}},
     0,
     {Scan(0x48), Scan(0x50), Scan(0x4B), Scan(0x4D)}},
    {"application arrows",
     {{"\x1bOA\x1bOB\x1bOD\x1bOC", 0}},
     0,
     {Scan(0x48), Scan(0x50), Scan(0x4B), Scan(0x4D)}},
    {"home and end",
     {{"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~", 0}},
     0,
     {Scan(0x47), Scan(0x4F), Scan(0x47), Scan(0x4F), Scan(0x47), Scan(0x4F), Scan(0x47),
      Scan(0x4F)}},
    {"editing keys",
     {{"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", 0}},
     0,
     {Scan(0x52), Scan(0x53), Scan(0x49), Scan(0x51)}},
    {"xterm F1-F4",
     {{"\x1bOP\x1bOQ\x1bOR\x1bOS", 0}},
     0,
     {Scan(0x3B), Scan(0x3C), Scan(0x3D), Scan(0x3E)}},
    {"linux console F1-F5",
     {{"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", 0}},
     0,
     {Scan(0x3B), Scan(0x3C), Scan(0x3D), Scan(0x3E), Scan(0x3F)}},
    {"F5-F12",
     {{"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~", 0}},
     0,
     {Scan(0x3F), Scan(0x40), Scan(0x41), Scan(0x42), Scan(0x43), Scan(0x44), Scan(0x85),
      Scan(0x86)}},

    // Shift+Tab in both forms, and the application keypad.
    {"shift+tab", {{"\x1b\t\x1b[Z", 0}}, 0, {Scan(0x0F), Scan(0x0F)}},
    {"keypad enter", {{"\x1bOM", 0}}, 0, {Ch(13)}},
    {"keypad characters",
     {{"\x1bOp\x1bOy\x1bOj\x1bOk\x1bOl\x1bOm\x1bOn\x1bOo\x1bOX", 0}},
     0,
     {Ch('0'), Ch('9'), Ch('*'), Ch('+'), Ch(','), Ch('-'), Ch('.'), Ch('/'), Ch('=')}},

    // Unknown, broken and runaway sequences go whole; the keys around them stay.
    {"unknown sequences swallowed",
     {{"a\x1b[1;5A\x1b[99~\x1b[?1;2c\x1bOZ\x1b[[Zb", 0}},
     0,
     {Ch('a'), Ch('b')}},
    {"sequence cut short", {{"\x1b[1;", 0}, {"z", 60}}, 60, {Ch('z')}},
    {"sequence broken by a control byte", {{"\x1b[1\x03", 0}}, 0, {Ch(3)}},
    {"linux console form broken by the next key", {{"\x1b[[\x1b[A", 0}}, 0, {Scan(0x48)}},
    {"runaway sequence", {{"\x1b[" + std::string(40, '1'), 0}, {"q", 1}}, 1, {Ch('q')}},

    // Typed text into code page 437 by its glyphs.
    {"cp437 letters", {{"é ü Ñ", 0}}, 0, {Ch(0x82), Ch(' '), Ch(0x81), Ch(' '), Ch(0xA5)}},
    {"cp437 graphics", {{"█─┘", 0}}, 0, {Ch(0xDB), Ch(0xC4), Ch(0xD9)}},
    {"cp437 lacks the character", {{"a€あb", 0}}, 0, {Ch('a'), Ch('b')}},
    // The glyphs drawn for the control bytes are pictures, not keys: typed,
    // ← is not Esc and ♪ not Enter.
    {"control glyphs typed", {{"a←♪◘◙§¶⌂☺▲‼b", 0}}, 0, {Ch('a'), Ch('b')}},
    {"c1 controls typed",
     {{"a\xc2\x9b\xc2\x8d"
       "b",
       0}},
     0,
     {Ch('a'), Ch('b')}},
    {"utf-8 split across reads", {{"\xc3", 0}, {"\xa9", 10}}, 10, {Ch(0x82)}},
    {"utf-8 cut short", {{"\xc3", 0}, {"x", 60}}, 60, {Ch('x')}},
    {"utf-8 broken", {{"\xc3x\xff\x80y", 0}}, 0, {Ch('x'), Ch('y')}},
    {"utf-8 overlong", {{"\xe0\x80\xaf!", 0}}, 0, {Ch('!')}},

    // Code page 932: a double-byte character is its lead byte, then its trail byte.
    {"cp932 double-byte", {{"あ", 0}}, 0, {Ch(0x82), Ch(0xA0)}, 932},
    {"cp932 kanji", {{"漢x", 0}}, 0, {Ch(0x8A), Ch(0xBF), Ch('x')}, 932},
    {"cp932 half-width katakana", {{"ｱ", 0}}, 0, {Ch(0xB1)}, 932},
    {"cp932 lacks the character", {{"a€é☺b", 0}}, 0, {Ch('a'), Ch('b')}, 932},
    {"cp932 has an arrow of its own", {{"←", 0}}, 0, {Ch(0x81), Ch(0xA9)}, 932},
    {"cp932 alt+letter", {{"\x1bn", 0}}, 0, {Scan(0x31)}, 932},
};

TEST(KeyDecoder, BytesBecomeKeys) {
  for (const DecodeCase& c : kCases) {
    EXPECT_EQ(Decode(c), c.keys) << c.name;
  }
}

// The keys the program knows, as the terminfo entries of six terminals
// have them (`infocmp -1`: kcuu1 ... kf12, khome or kfnd, kend or kslt,
// kich1, kdch1, kpp, knp, kent, kcbt, kbs, cr). A terminal that lacks a key
// has no line for it.
struct TerminalKey {
  const char* key;
  const char* bytes;
};
struct TerminalEntry {
  const char* terminal;
  std::vector<TerminalKey> keys;
};

const std::vector<TerminalKey> kFunctionKeys5To12 = {
    {"F5", "\x1b[15~"}, {"F6", "\x1b[17~"},  {"F7", "\x1b[18~"},  {"F8", "\x1b[19~"},
    {"F9", "\x1b[20~"}, {"F10", "\x1b[21~"}, {"F11", "\x1b[23~"}, {"F12", "\x1b[24~"},
};
const std::vector<TerminalKey> kEditingKeys = {
    {"Insert", "\x1b[2~"},
    {"Delete", "\x1b[3~"},
    {"Page Up", "\x1b[5~"},
    {"Page Down", "\x1b[6~"},
};

std::vector<TerminalKey> Keys(std::initializer_list<std::vector<TerminalKey>> groups) {
  std::vector<TerminalKey> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

const std::vector<TerminalKey> kSs3Cursor = {
    {"Up", "\x1bOA"}, {"Down", "\x1bOB"}, {"Right", "\x1bOC"}, {"Left", "\x1bOD"}};
const std::vector<TerminalKey> kCsiCursor = {
    {"Up", "\x1b[A"}, {"Down", "\x1b[B"}, {"Right", "\x1b[C"}, {"Left", "\x1b[D"}};
const std::vector<TerminalKey> kSs3F1To4 = {
    {"F1", "\x1bOP"}, {"F2", "\x1bOQ"}, {"F3", "\x1bOR"}, {"F4", "\x1bOS"}};

const TerminalEntry kTerminals[] = {
    {"xterm-256color", Keys({kSs3Cursor,
                             kSs3F1To4,
                             kFunctionKeys5To12,
                             kEditingKeys,
                             {{"Home", "\x1bOH"},
                              {"End", "\x1bOF"},
                              {"keypad Enter", "\x1bOM"},
                              {"Shift+Tab", "\x1b[Z"},
                              {"Backspace", "\x7f"},
                              {"Enter", "\r"}}})},
    {"linux", Keys({kCsiCursor,
                    kFunctionKeys5To12,
                    kEditingKeys,
                    {{"F1", "\x1b[[A"},
                     {"F2", "\x1b[[B"},
                     {"F3", "\x1b[[C"},
                     {"F4", "\x1b[[D"},
                     {"F5", "\x1b[[E"},
                     {"Home", "\x1b[1~"},
                     {"End", "\x1b[4~"},
                     {"Shift+Tab", "\x1b\t"},
                     {"Backspace", "\x7f"},
                     {"Enter", "\r"}}})},
    {"screen", Keys({kSs3Cursor,
                     kSs3F1To4,
                     kFunctionKeys5To12,
                     kEditingKeys,
                     {{"Home", "\x1b[1~"},
                      {"End", "\x1b[4~"},
                      {"Shift+Tab", "\x1b[Z"},
                      {"Backspace", "\x7f"},
                      {"Enter", "\r"}}})},
    {"tmux-256color", Keys({kSs3Cursor,
                            kSs3F1To4,
                            kFunctionKeys5To12,
                            kEditingKeys,
                            {{"Home", "\x1b[1~"},
                             {"End", "\x1b[4~"},
                             {"Shift+Tab", "\x1b[Z"},
                             {"Backspace", "\x7f"},
                             {"Enter", "\r"}}})},
    {"rxvt-unicode", Keys({kCsiCursor,
                           kFunctionKeys5To12,
                           kEditingKeys,
                           {{"F1", "\x1b[11~"},
                            {"F2", "\x1b[12~"},
                            {"F3", "\x1b[13~"},
                            {"F4", "\x1b[14~"},
                            {"Home", "\x1b[7~"},
                            {"End", "\x1b[8~"},
                            {"keypad Enter", "\x1bOM"},
                            {"Shift+Tab", "\x1b[Z"},
                            {"Backspace", "\x7f"},
                            {"Enter", "\r"}}})},
    // No F5, Home, End, keypad Enter or Shift+Tab; Find and Select stand
    // where Home and End are.
    {"vt220", Keys({kCsiCursor,
                    kSs3F1To4,
                    kEditingKeys,
                    {{"F6", "\x1b[17~"},
                     {"F7", "\x1b[18~"},
                     {"F8", "\x1b[19~"},
                     {"F9", "\x1b[20~"},
                     {"F10", "\x1b[21~"},
                     {"F11", "\x1b[23~"},
                     {"F12", "\x1b[24~"},
                     {"Home", "\x1b[1~"},
                     {"End", "\x1b[4~"},
                     {"Backspace", "\x08"},
                     {"Enter", "\r"}}})},
};

// The key the program expects for each, whatever the terminal.
Key Expected(std::string_view key) {
  static const std::pair<std::string_view, Key> kExpected[] = {
      {"Up", Scan(0x48)},        {"Down", Scan(0x50)},     {"Left", Scan(0x4B)},
      {"Right", Scan(0x4D)},     {"Home", Scan(0x47)},     {"End", Scan(0x4F)},
      {"Insert", Scan(0x52)},    {"Delete", Scan(0x53)},   {"Page Up", Scan(0x49)},
      {"Page Down", Scan(0x51)}, {"F1", Scan(0x3B)},       {"F2", Scan(0x3C)},
      {"F3", Scan(0x3D)},        {"F4", Scan(0x3E)},       {"F5", Scan(0x3F)},
      {"F6", Scan(0x40)},        {"F7", Scan(0x41)},       {"F8", Scan(0x42)},
      {"F9", Scan(0x43)},        {"F10", Scan(0x44)},      {"F11", Scan(0x85)},
      {"F12", Scan(0x86)},       {"keypad Enter", Ch(13)}, {"Shift+Tab", Scan(0x0F)},
      {"Backspace", Ch(8)},      {"Enter", Ch(13)},
  };
  for (const auto& [name, expected] : kExpected) {
    if (name == key) return expected;
  }
  ADD_FAILURE() << "no expected key for " << key;
  return Key{};
}

TEST(KeyDecoder, TheKeysOfSixTerminalsEachGiveOneKeyAndNeverEsc) {
  for (const TerminalEntry& t : kTerminals) {
    std::string all;
    std::vector<Key> expected_all;
    for (const TerminalKey& k : t.keys) {
      // Alone and read at once: nothing waits for a timeout.
      const DecodeCase alone{k.key, {{k.bytes, 0}}, 0, {Expected(k.key)}};
      EXPECT_EQ(Decode(alone), alone.keys) << t.terminal << " " << k.key;
      // Held down: each repeat is a key of its own, right behind the last.
      const std::string twice = std::string(k.bytes) + k.bytes;
      const DecodeCase held{k.key, {{twice, 0}}, 100, {Expected(k.key), Expected(k.key)}};
      EXPECT_EQ(Decode(held), held.keys) << t.terminal << " " << k.key << " held";
      all += k.bytes;
      expected_all.push_back(Expected(k.key));
    }
    // Every key of the terminal in one read: no sequence eats the next.
    const DecodeCase together{t.terminal, {{all, 0}}, 100, expected_all};
    const std::vector<Key> got = Decode(together);
    EXPECT_EQ(got, expected_all) << t.terminal;
    for (const Key& key : got) EXPECT_NE(key.ch, 27) << t.terminal;
  }
}

TEST(KeyDecoder, DeadlineOnlyWhileSomethingIsCutShort) {
  KeyDecoder decoder(437);
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
  decoder.Feed("\x1b", 1000);
  EXPECT_EQ(decoder.Deadline(), 1050u);
  decoder.Feed("[", 1020);
  EXPECT_EQ(decoder.Deadline(), 1070u);
  decoder.Feed("B", 1030);
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
  EXPECT_EQ(decoder.Next(1030), Scan(0x50));
  decoder.Feed("\xe3\x81", 2000);
  EXPECT_EQ(decoder.Deadline(), 2050u);
}

TEST(KeyDecoder, ResetDropsKeysAndHalfSequences) {
  KeyDecoder decoder(437);
  decoder.Feed("ab\x1b[", 0);
  decoder.Reset();
  EXPECT_EQ(decoder.Next(1000), std::nullopt);
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
  // What follows is read afresh, not as the end of the dropped sequence.
  decoder.Feed("A", 1000);
  EXPECT_EQ(decoder.Next(1000), Ch('A'));
}

}  // namespace
}  // namespace vexa

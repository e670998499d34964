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
    {"esc then a letter at once", {{"\x1by", 0}}, 0, {Ch(27), Ch('y')}},
    {"two escs", {{"\x1b\x1b", 0}}, 50, {Ch(27), Ch(27)}},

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

    // Unknown, broken and runaway sequences go whole; the keys around them stay.
    {"unknown sequences swallowed",
     {{"a\x1b[1;5A\x1b[99~\x1b[?1;2c\x1bOZ\x1b[[Zb", 0}},
     0,
     {Ch('a'), Ch('b')}},
    {"sequence cut short", {{"\x1b[1;", 0}, {"z", 60}}, 60, {Ch('z')}},
    {"sequence broken by a control byte", {{"\x1b[1\x03", 0}}, 0, {Ch(3)}},
    {"runaway sequence", {{"\x1b[" + std::string(40, '1'), 0}, {"q", 1}}, 1, {Ch('q')}},

    // Typed text into code page 437 by its glyphs.
    {"cp437 letters", {{"é ü Ñ", 0}}, 0, {Ch(0x82), Ch(' '), Ch(0x81), Ch(' '), Ch(0xA5)}},
    {"cp437 graphics", {{"█─┘", 0}}, 0, {Ch(0xDB), Ch(0xC4), Ch(0xD9)}},
    {"cp437 lacks the character", {{"a€あb", 0}}, 0, {Ch('a'), Ch('b')}},
    {"utf-8 split across reads", {{"\xc3", 0}, {"\xa9", 10}}, 10, {Ch(0x82)}},
    {"utf-8 cut short", {{"\xc3", 0}, {"x", 60}}, 60, {Ch('x')}},
    {"utf-8 broken", {{"\xc3x\xff\x80y", 0}}, 0, {Ch('x'), Ch('y')}},
    {"utf-8 overlong", {{"\xe0\x80\xaf!", 0}}, 0, {Ch('!')}},

    // Code page 932: a double-byte character is its lead byte, then its trail byte.
    {"cp932 double-byte", {{"あ", 0}}, 0, {Ch(0x82), Ch(0xA0)}, 932},
    {"cp932 kanji", {{"漢x", 0}}, 0, {Ch(0x8A), Ch(0xBF), Ch('x')}, 932},
    {"cp932 half-width katakana", {{"ｱ", 0}}, 0, {Ch(0xB1)}, 932},
    {"cp932 lacks the character", {{"a€é☺b", 0}}, 0, {Ch('a'), Ch('b')}, 932},
};

TEST(KeyDecoder, BytesBecomeKeys) {
  for (const DecodeCase& c : kCases) {
    EXPECT_EQ(Decode(c), c.keys) << c.name;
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

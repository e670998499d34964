#include "replace/unpack_module.h"

#include <cstddef>
#include <new>
#include <type_traits>

// GCC's jump threading copies paths through the code step; the larger loop
// it makes takes about 4% more cycles (measured on the benchmark corpus).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-thread-jumps")
#endif

namespace vexa {
namespace {

constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kEndCode = 0;
constexpr uint32_t kLastLiteral = 256;
constexpr uint32_t kLastCode = 4095;
// Queue updates that turn out to change nothing write to literal 1's
// links: a literal never joins the LeafQueue, so nothing relies on them.
constexpr size_t kScratchEntry = 1;

// An entry's fields other than its prefix: the number of entries that have
// it as their prefix, its place in the LeafQueue (the next newer and the
// next older leaf, 0 at either end) and the last byte of its string (only
// the low 8 bits are used). Side by side, since the queue work on an entry
// touches its count and links together, and a reused slot gets all four
// written. Entry 0's links anchor the queue: its newer link names the
// oldest leaf, its older link the newest.
struct Entry {
  uint16_t child_count;
  uint16_t newer;
  uint16_t older;
  uint16_t byte;
};

// Everything one call needs, in one block: the installer runs in small
// memory, and one allocation per call can fail only in one place.
struct UnpackWorkArea {
  uint16_t result;
  Handle source;
  Handle target;
  uint16_t transfer_count;
  uint16_t input_end;
  uint16_t input_position;
  uint8_t input[kBlockSize];
  uint16_t output_position;
  uint8_t output[kBlockSize];
  uint16_t highest_code;
  uint16_t pending_entry;
  // The five tables of 16-bit entries, indexed by code: the prefixes on
  // their own, since a walk down a chain reads nothing else and 8 KB of
  // them stay in the first-level cache, and the other four side by side.
  // Entry 0 is never output: its byte is scratch for the first code.
  uint16_t prefixes[kTableSize];
  Entry entries[kTableSize];
};
static_assert(std::is_trivially_default_constructible_v<UnpackWorkArea>);
static_assert(sizeof(UnpackWorkArea) < 65536, "the work area must stay one small block");

// `entry` when `mask` is all ones, the scratch entry when it is zero. Whether
// a queue update is needed is close to a coin toss, which a branch predictor
// cannot learn; the update is made either way, on the scratch entry when it
// must change nothing.
inline size_t OrScratch(size_t mask, size_t entry) {
  return ((entry - kScratchEntry) & mask) + kScratchEntry;
}

inline size_t MaskIfZero(size_t value) {
  return size_t{0} - static_cast<size_t>(value == 0);
}

class Unpacker {
 public:
  Unpacker(Disk& disk, UnpackWorkArea& w) : disk_(disk), w_(w) {}

  void Run() {
    if (!ReadBlock()) return;
    if (w_.input_end >= 2 && w_.input[0] == kPackedSignature0 && w_.input[1] == kPackedSignature1) {
      Unpack();
    } else {
      Copy();
    }
  }

 private:
  // Where the unpacking stands. It lives in locals of Unpack() whose
  // addresses never escape, so that it stays in registers: the output is
  // written through byte pointers, which the compiler must otherwise assume
  // could change any of it.
  struct State {
    uint32_t in_pos;
    uint32_t in_end;
    uint32_t out_pos;
    uint32_t highest;
    uint32_t pending;
    // Whether the next code is the second of a group whose first two bytes
    // are taken, and the top four bits of that code.
    bool second;
    uint32_t held;
  };

  // False once the result is set; no read is made after that.
  bool ReadBlock() {
    if (w_.result != unpack::kDone) return false;
    uint32_t moved = 0;
    if (disk_.ReadFile(w_.source, w_.input, kBlockSize, moved) != 0) {
      w_.result = unpack::kSourceError;
      return false;
    }
    w_.transfer_count = static_cast<uint16_t>(moved);
    w_.input_end = static_cast<uint16_t>(moved);
    w_.input_position = 0;
    return true;
  }

  bool Write(const uint8_t* bytes, uint32_t count) {
    uint32_t moved = 0;
    if (disk_.WriteFile(w_.target, bytes, count, moved) != 0) {
      w_.result = unpack::kTargetError;
      return false;
    }
    w_.transfer_count = static_cast<uint16_t>(moved);
    if (moved < count) {
      w_.result = unpack::kDiskFull;
      return false;
    }
    return true;
  }

  void Copy() {
    for (;;) {
      const uint32_t count = w_.input_end;
      if (!Write(w_.input, count)) return;
      if (count < kBlockSize) return;
      if (!ReadBlock()) return;
    }
  }

  // The stream broke one of the rules a packer keeps: it ended before its
  // end code, named a code not given out yet, or named the slot it is about
  // to redefine. Reported like an unreadable source.
  bool Corrupt() {
    w_.result = unpack::kSourceError;
    return false;
  }

  // The next input byte, reading the next block when the read position has
  // reached the end of the data read; false once the input failed. An empty
  // block means the stream stopped short of its end code.
  bool NextByte(State& s, uint32_t& byte) {
    if (s.in_pos == s.in_end) {
      if (!ReadBlock()) return false;
      if (w_.input_end == 0) return Corrupt();
      s.in_pos = 0;
      s.in_end = w_.input_end;
    }
    byte = w_.input[s.in_pos++];
    return true;
  }

  // The next code, its bytes taken one at a time as they are needed: an end
  // code as the first of a group never asks for the group's third byte.
  bool NextCode(State& s, uint32_t& code) {
    uint32_t b0;
    if (!NextByte(s, b0)) return false;
    if (s.second) {
      s.second = false;
      code = s.held << 8 | b0;
      return true;
    }
    uint32_t b1;
    if (!NextByte(s, b1)) return false;
    s.second = true;
    s.held = b1 & 0x0F;
    code = (b0 << 4) | (b1 >> 4);
    return true;
  }

  template <bool kFull>
  [[gnu::always_inline]] inline bool Step(State& s, uint32_t code);
  void Unpack();

  Disk& disk_;
  UnpackWorkArea& w_;
};

// The code step for a code other than the end code; false once the
// operation ends. `kFull`: every code has been given out, so the step
// reuses the oldest leaf.
//
// The queue work comes first and the string last, in the order 4, 1, 5,
// then 2 and 3: the string depends only on the prefixes and bytes of the
// code's chain, which the queue work never touches (the slot is a leaf and
// not the code, so it is on no chain the code walks), and taking the code's
// child before the slot is chosen leaves every table as the order 1 to 5
// does. In this order the step takes fewer cycles (measured): the queue
// work is under way before the chain walk, whose end no branch predictor
// can foresee.
template <bool kFull>
inline bool Unpacker::Step(State& s, uint32_t code32) {
  UnpackWorkArea* const w = &w_;
  const size_t code = code32;
  const size_t completing = s.pending;

  size_t slot;
  if constexpr (kFull) {
    // The oldest leaf. The code gaining its child below cannot move it,
    // since the code is not it.
    slot = w->entries[0].newer;
    if (code == slot) [[unlikely]]
      return Corrupt();
  } else {
    if (code > s.highest) return Corrupt();
    slot = ++s.highest;
  }

  // 4: the code gains a child. A leaf leaves the queue; the links of any
  // other code are read but not used.
  {
    const size_t children = w->entries[code].child_count;
    const size_t leaf = MaskIfZero(children);
    const size_t older = w->entries[code].older;
    const size_t newer = w->entries[code].newer;
    w->entries[OrScratch(leaf, older)].newer = static_cast<uint16_t>(newer);
    w->entries[OrScratch(leaf, newer)].older = static_cast<uint16_t>(older);
    w->entries[code].child_count = static_cast<uint16_t>(children + 1);
  }

  // 1: the oldest leaf leaves the queue and loses its old prefix as parent;
  // a prefix left without children joins the queue as its newest leaf.
  // Entry 0's older link is kept in `newest` until the slot joins below.
  size_t newest = w->entries[0].older;
  if constexpr (kFull) {
    const size_t next = w->entries[slot].newer;
    w->entries[0].newer = static_cast<uint16_t>(next);
    w->entries[next].older = 0;
    if (next == 0) [[unlikely]]
      newest = 0;
    const size_t old_prefix = w->prefixes[slot];
    const size_t left = w->entries[old_prefix].child_count - size_t{1};
    w->entries[old_prefix].child_count = static_cast<uint16_t>(left);
    const size_t leaf = MaskIfZero(left);
    // A prefix that still has children is not in the queue, so its own
    // links are free to take the writes. An empty queue gets it as its
    // oldest leaf through entry 0.
    w->entries[OrScratch(leaf, newest)].newer = static_cast<uint16_t>(old_prefix);
    w->entries[old_prefix].older = static_cast<uint16_t>(newest);
    w->entries[old_prefix].newer = 0;
    newest ^= (old_prefix ^ newest) & leaf;
  }

  // 5: the slot joins the queue as its newest leaf, with the code as its
  // prefix; its last byte comes with the next code.
  w->entries[newest].newer = static_cast<uint16_t>(slot);
  w->entries[slot].older = static_cast<uint16_t>(newest);
  w->entries[slot].newer = 0;
  w->entries[0].older = static_cast<uint16_t>(slot);
  w->prefixes[slot] = static_cast<uint16_t>(code);
  w->entries[slot].child_count = 0;
  s.pending = static_cast<uint32_t>(slot);

  // 2 and 3: down to the root literal, turning each link to point back up
  // (the code's own link becomes 0, which ends the walk back); then the
  // entry being completed gets the first byte, before any byte is produced,
  // since the code may be that entry; then back up, producing the bytes and
  // restoring each link. A literal is a chain of one. Both walks take two
  // links per turn, so that the three entries in hand change names without
  // moves.
  size_t current = code;
  size_t above = 0;
  uint32_t length = 1;
  while (current > kLastLiteral) {
    const size_t below = w->prefixes[current];
    w->prefixes[current] = static_cast<uint16_t>(above);
    if (below <= kLastLiteral) {
      above = current;
      current = below;
      length += 1;
      break;
    }
    const size_t further = w->prefixes[below];
    w->prefixes[below] = static_cast<uint16_t>(current);
    above = below;
    current = further;
    length += 2;
  }
  const uint8_t first = static_cast<uint8_t>(current - 1);
  w->entries[completing].byte = first;
  size_t below = current;
  current = above;

  if (length < kBlockSize - s.out_pos) [[likely]] {
    // The whole string fits without filling the buffer.
    uint8_t* o = w->output + s.out_pos;
    s.out_pos += length;
    *o++ = first;
    while (current != 0) {
      *o++ = static_cast<uint8_t>(w->entries[current].byte);
      const size_t up = w->prefixes[current];
      w->prefixes[current] = static_cast<uint16_t>(below);
      if (up == 0) break;
      *o++ = static_cast<uint8_t>(w->entries[up].byte);
      const size_t further = w->prefixes[up];
      w->prefixes[up] = static_cast<uint16_t>(current);
      below = up;
      current = further;
    }
    return true;
  }
  // The string fills the buffer: it is written as soon as it is full, and a
  // failed write ends the step there.
  w->output[s.out_pos++] = first;
  if (s.out_pos == kBlockSize) {
    s.out_pos = 0;
    if (!Write(w->output, kBlockSize)) return false;
  }
  while (current != 0) {
    w->output[s.out_pos++] = static_cast<uint8_t>(w->entries[current].byte);
    if (s.out_pos == kBlockSize) {
      s.out_pos = 0;
      if (!Write(w->output, kBlockSize)) return false;
    }
    const size_t up = w->prefixes[current];
    w->prefixes[current] = static_cast<uint16_t>(below);
    below = current;
    current = up;
  }
  return true;
}

void Unpacker::Unpack() {
  State s{0, w_.input_end, 0, w_.highest_code, w_.pending_entry, false, 0};

  // Skip the header; the first block may be shorter than it.
  if (s.in_end >= kPackedHeaderSize) {
    s.in_pos = kPackedHeaderSize;
  } else {
    s.in_pos = s.in_end;
    for (uint32_t i = s.in_end; i < kPackedHeaderSize; ++i) {
      uint32_t ignored;
      if (!NextByte(s, ignored)) return;
    }
  }

  bool ended = false;
  // While the dictionary fills, a code at a time.
  while (!ended && s.highest < kLastCode) {
    uint32_t code;
    if (!NextCode(s, code)) return;
    if (code == kEndCode) {
      ended = true;
    } else if (!Step<false>(s, code)) {
      return;
    }
  }
  // Then a group at a time while the block holds a whole one; a group
  // across two blocks, or a code left over from the filling, a code at a
  // time.
  while (!ended) {
    if (!s.second && s.in_end - s.in_pos >= 3) [[likely]] {
      const uint8_t* g = w_.input + s.in_pos;
      s.in_pos += 3;
      const uint32_t first = (uint32_t{g[0]} << 4) | (g[1] >> 4);
      if (first == kEndCode) [[unlikely]]
        break;
      if (!Step<true>(s, first)) return;
      const uint32_t second = (uint32_t{g[1]} & 0x0F) << 8 | g[2];
      if (second == kEndCode) [[unlikely]]
        break;
      if (!Step<true>(s, second)) return;
    } else {
      uint32_t code;
      if (!NextCode(s, code)) return;
      if (code == kEndCode) break;
      if (!Step<true>(s, code)) return;
    }
  }

  w_.input_position = static_cast<uint16_t>(s.in_pos);
  w_.output_position = static_cast<uint16_t>(s.out_pos);
  w_.highest_code = static_cast<uint16_t>(s.highest);
  w_.pending_entry = static_cast<uint16_t>(s.pending);
  if (w_.result == unpack::kDone) Write(w_.output, s.out_pos);
}

}  // namespace

uint16_t UnpackModule(Disk& disk, Memory& memory, Handle source, Handle target) {
  std::byte* block = memory.AllocateBlock(sizeof(UnpackWorkArea));
  if (block == nullptr) return unpack::kNoWorkArea;
  // Left uninitialised on purpose: every table entry beyond these is
  // written before it is read. The literals' links take writes that change
  // nothing and are read only to be dropped, so they start at 0 too.
  auto* w = new (block) UnpackWorkArea;
  w->result = unpack::kDone;
  w->source = source;
  w->target = target;
  w->transfer_count = 0;
  w->input_end = 0;
  w->input_position = 0;
  w->output_position = 0;
  for (uint32_t c = 1; c <= kLastLiteral; ++c) {
    w->entries[c] = Entry{1, 0, 0, static_cast<uint16_t>(c - 1)};
  }
  w->entries[0].newer = 0;
  w->entries[0].older = 0;
  w->highest_code = static_cast<uint16_t>(kLastLiteral);
  w->pending_entry = 0;

  Unpacker(disk, *w).Run();

  const uint16_t result = w->result;
  memory.FreeBlock(block);
  return result;
}

}  // namespace vexa

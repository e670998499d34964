#include "replace/unpack_module.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace vexa {
namespace {

constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kEndCode = 0;
constexpr uint32_t kLastLiteral = 256;
constexpr uint32_t kLastCode = 4095;
// A literal never joins the LeafQueue, so its links are free; literal 1's
// take the writes of queue updates that turn out to change nothing.
constexpr uint32_t kScratchEntry = 1;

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
  // Indexed by code. Entry 0 is never output: its byte is scratch for the
  // first code, its two links anchor the LeafQueue (newer = oldest leaf,
  // older = newest leaf).
  uint16_t entry_byte[kTableSize];
  uint16_t entry_prefix[kTableSize];
  uint16_t child_count[kTableSize];
  uint16_t newer_link[kTableSize];
  uint16_t older_link[kTableSize];
};
static_assert(std::is_trivially_default_constructible_v<UnpackWorkArea>);
static_assert(sizeof(UnpackWorkArea) < 65536, "the work area must stay one small block");

// `a` when `condition` holds, else `b`, computed without a branch: the
// conditions below are close to coin tosses, which a branch predictor
// cannot learn.
inline uint32_t Select(bool condition, uint32_t a, uint32_t b) {
  return b ^ ((a ^ b) & (0u - static_cast<uint32_t>(condition)));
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

  // The next block of input, when the read position has reached the end of
  // the data read: its length, or -1. An empty block means the stream
  // stopped short of its end code.
  int Refill() {
    if (!ReadBlock()) return -1;
    if (w_.input_end == 0) {
      Corrupt();
      return -1;
    }
    return w_.input_end;
  }

  void Unpack();

  Disk& disk_;
  UnpackWorkArea& w_;
};

void Unpacker::Unpack() {
  // Every table and both buffers sit at fixed offsets from the one work
  // area pointer, which leaves the other registers to the state below.
  UnpackWorkArea* const w = &w_;

  // The hot state lives in locals whose addresses are never taken: the
  // output buffer is written through a byte pointer, which the compiler must
  // otherwise assume could change any of them.
  uint32_t in_pos = 0;
  uint32_t in_end = w_.input_end;
  uint32_t out_pos = 0;
  uint32_t highest = w_.highest_code;
  uint32_t pending = w_.pending_entry;

// Takes the next input byte into `byte`, reading the next block when the
// read position has reached the end of the data read.
#define VEXA_FETCH(byte)                   \
  do {                                     \
    if (in_pos == in_end) {                \
      const int end = Refill();            \
      if (end < 0) return;                 \
      in_pos = 0;                          \
      in_end = static_cast<uint32_t>(end); \
    }                                      \
    (byte) = w->input[in_pos++];           \
  } while (false)

  // Skip the header; the first block may be shorter than it.
  if (in_end >= kPackedHeaderSize) {
    in_pos = kPackedHeaderSize;
  } else {
    in_pos = in_end;
    for (uint32_t i = in_end; i < kPackedHeaderSize; ++i) {
      [[maybe_unused]] uint32_t ignored;
      VEXA_FETCH(ignored);
    }
  }

  // Where the next code comes from: the start of a group, the second code
  // of a group already in `held`, or the second code still missing the
  // group's third byte (its top four bits in `held`).
  enum : uint32_t { kGroupStart, kSecondReady, kSecondNeedsByte } group = kGroupStart;
  uint32_t held = 0;

  for (;;) {
    uint32_t code;
    if (group == kSecondReady) {
      code = held;
      group = kGroupStart;
    } else if (group == kGroupStart && in_end - in_pos >= 3) {
      const uint8_t* g = w->input + in_pos;
      in_pos += 3;
      code = (uint32_t{g[0]} << 4) | (g[1] >> 4);
      held = (uint32_t{g[1]} & 0x0F) << 8 | g[2];
      group = kSecondReady;
    } else if (group == kGroupStart) {
      // A group across two blocks: each byte is taken only when needed, so
      // an end code as the first of a group never asks for a third byte.
      uint32_t b0;
      uint32_t b1;
      VEXA_FETCH(b0);
      VEXA_FETCH(b1);
      code = (b0 << 4) | (b1 >> 4);
      held = b1 & 0x0F;
      group = kSecondNeedsByte;
    } else {
      uint32_t b2;
      VEXA_FETCH(b2);
      code = held << 8 | b2;
      group = kGroupStart;
    }
    if (code == kEndCode) break;

    // The code step. 1: the slot this code defines.
    if (code > highest) {
      Corrupt();
      return;
    }
    uint32_t slot;
    if (highest < kLastCode) {
      slot = ++highest;
    } else {
      slot = w->newer_link[0];
      // Redefining the slot the code names would make it its own prefix.
      if (code == slot) {
        Corrupt();
        return;
      }
      const uint32_t next = w->newer_link[slot];
      w->newer_link[0] = static_cast<uint16_t>(next);
      w->older_link[next] = 0;
      const uint32_t old_prefix = w->entry_prefix[slot];
      const uint32_t left = w->child_count[old_prefix] - 1u;
      w->child_count[old_prefix] = static_cast<uint16_t>(left);
      // Whether the old prefix becomes a leaf is close to a coin toss, so it
      // is appended without a branch: otherwise the writes go to the scratch
      // links.
      const uint32_t last = w->older_link[0];
      const bool leaf = left == 0;
      const uint32_t joiner = Select(leaf, old_prefix, kScratchEntry);
      w->newer_link[Select(leaf, last, kScratchEntry)] = static_cast<uint16_t>(joiner);
      w->older_link[joiner] = static_cast<uint16_t>(Select(leaf, last, kScratchEntry));
      w->newer_link[joiner] = static_cast<uint16_t>(Select(leaf, 0, kScratchEntry));
      w->older_link[0] = static_cast<uint16_t>(Select(leaf, old_prefix, last));
    }

    // 2 and 3: down to the root literal, turning each link to point back
    // up (the code's own link becomes 0, which ends the walk back); then the
    // pending entry gets the first byte, before any byte is produced, since
    // the code may be the pending entry; then back up, producing the bytes
    // and restoring each link. A literal is a chain of one.
    uint32_t current = code;
    uint32_t above = 0;
    uint32_t length = 1;
    while (current > kLastLiteral) {
      const uint32_t below = w->entry_prefix[current];
      w->entry_prefix[current] = static_cast<uint16_t>(above);
      above = current;
      current = below;
      ++length;
    }
    const uint8_t first = static_cast<uint8_t>(current - 1);
    w->entry_byte[pending] = first;
    uint32_t below = current;
    current = above;
    if (kBlockSize - out_pos > length) {
      uint8_t* o = w->output + out_pos;
      out_pos += length;
      *o++ = first;
      while (current != 0) {
        *o++ = static_cast<uint8_t>(w->entry_byte[current]);
        const uint32_t up = w->entry_prefix[current];
        w->entry_prefix[current] = static_cast<uint16_t>(below);
        below = current;
        current = up;
      }
    } else {
      // The string fills the buffer: it is written as soon as it is full,
      // and a failed write ends the step there.
      w->output[out_pos++] = first;
      if (out_pos == kBlockSize) {
        out_pos = 0;
        if (!Write(w->output, kBlockSize)) return;
      }
      while (current != 0) {
        w->output[out_pos++] = static_cast<uint8_t>(w->entry_byte[current]);
        if (out_pos == kBlockSize) {
          out_pos = 0;
          if (!Write(w->output, kBlockSize)) return;
        }
        const uint32_t up = w->entry_prefix[current];
        w->entry_prefix[current] = static_cast<uint16_t>(below);
        below = current;
        current = up;
      }
    }

    // 4: the code gains a child. A leaf leaves the queue; for any other
    // code the same writes land on the scratch links.
    const uint32_t count = w->child_count[code];
    const uint32_t leaving = Select(count == 0, code, kScratchEntry);
    const uint32_t a = w->older_link[leaving];
    const uint32_t b = w->newer_link[leaving];
    w->newer_link[a] = static_cast<uint16_t>(b);
    w->older_link[b] = static_cast<uint16_t>(a);
    w->child_count[code] = static_cast<uint16_t>(count + 1);

    // 5: the slot joins the queue as its newest leaf, with the code as its
    // prefix; its last byte comes with the next code.
    const uint32_t last = w->older_link[0];
    w->newer_link[last] = static_cast<uint16_t>(slot);
    w->older_link[slot] = static_cast<uint16_t>(last);
    w->newer_link[slot] = 0;
    w->older_link[0] = static_cast<uint16_t>(slot);
    w->entry_prefix[slot] = static_cast<uint16_t>(code);
    w->child_count[slot] = 0;
    pending = slot;
  }
#undef VEXA_FETCH

  w_.input_position = static_cast<uint16_t>(in_pos);
  w_.output_position = static_cast<uint16_t>(out_pos);
  w_.highest_code = static_cast<uint16_t>(highest);
  w_.pending_entry = static_cast<uint16_t>(pending);
  if (w_.result == unpack::kDone) Write(w->output, out_pos);
}

}  // namespace

uint16_t UnpackModule(Disk& disk, Memory& memory, Handle source, Handle target) {
  std::byte* block = memory.AllocateBlock(sizeof(UnpackWorkArea));
  if (block == nullptr) return unpack::kNoWorkArea;
  // Left uninitialised on purpose: every table entry beyond these is
  // written before it is read.
  auto* w = new (block) UnpackWorkArea;
  w->result = unpack::kDone;
  w->source = source;
  w->target = target;
  w->transfer_count = 0;
  w->input_end = 0;
  w->input_position = 0;
  w->output_position = 0;
  for (uint32_t c = 1; c <= kLastLiteral; ++c) {
    w->entry_byte[c] = static_cast<uint16_t>(c - 1);
    w->child_count[c] = 1;
  }
  w->newer_link[0] = 0;
  w->older_link[0] = 0;
  w->newer_link[kScratchEntry] = kScratchEntry;
  w->older_link[kScratchEntry] = kScratchEntry;
  w->highest_code = static_cast<uint16_t>(kLastLiteral);
  w->pending_entry = 0;

  Unpacker(disk, *w).Run();

  const uint16_t result = w->result;
  memory.FreeBlock(block);
  return result;
}

}  // namespace vexa

#include "replace/unpack_module.h"

#include <cstddef>
#include <new>
#include <type_traits>

#if defined(__GNUC__)
#define VEXA_INLINE __attribute__((always_inline))
#else
#define VEXA_INLINE
#endif

namespace vexa {
namespace {

constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kEndCode = 0;
constexpr uint32_t kLastLiteral = 256;
constexpr uint32_t kLastCode = 4095;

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
    // A disk that claims more than it was asked for must not make the
    // decoder look past the buffer.
    if (moved > kBlockSize) moved = kBlockSize;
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
  uint16_t* const entry_byte = w_.entry_byte;
  uint16_t* const prefix = w_.entry_prefix;
  uint16_t* const children = w_.child_count;
  uint16_t* const newer = w_.newer_link;
  uint16_t* const older = w_.older_link;
  const uint8_t* const in = w_.input;
  uint8_t* const out = w_.output;

  // The hot state lives in locals: the output buffer is written through a
  // byte pointer, which the compiler must assume could alias any field.
  uint32_t in_pos = 0;
  uint32_t in_end = w_.input_end;
  uint32_t out_pos = 0;
  uint32_t highest = w_.highest_code;
  uint32_t pending = w_.pending_entry;

  // The slow operations below are members that touch none of these locals,
  // so the locals can stay in registers.
  auto fetch = [&](uint32_t& byte) VEXA_INLINE -> bool {
    if (in_pos == in_end) {
      const int end = Refill();
      if (end < 0) return false;
      in_pos = 0;
      in_end = static_cast<uint32_t>(end);
    }
    byte = in[in_pos++];
    return true;
  };
  // Entry 0 anchors both ends of the queue, so neither end needs a branch.
  auto unlink = [&](uint32_t entry) VEXA_INLINE {
    const uint32_t a = older[entry];
    const uint32_t b = newer[entry];
    newer[a] = static_cast<uint16_t>(b);
    older[b] = static_cast<uint16_t>(a);
  };
  auto append = [&](uint32_t entry) VEXA_INLINE {
    const uint32_t last = older[0];
    newer[last] = static_cast<uint16_t>(entry);
    older[entry] = static_cast<uint16_t>(last);
    newer[entry] = 0;
    older[0] = static_cast<uint16_t>(entry);
  };

  // One code: choose the slot it defines, complete the pending entry, output
  // the string, give the code its new child, define the slot.
  auto step = [&](uint32_t code) VEXA_INLINE -> bool {
    if (code > highest) return Corrupt();
    uint32_t slot;
    if (highest < kLastCode) {
      slot = ++highest;
    } else {
      slot = newer[0];
      // Redefining the slot the code names would make it its own prefix.
      if (code == slot) return Corrupt();
      unlink(slot);
      const uint32_t old_prefix = prefix[slot];
      if (--children[old_prefix] == 0) append(old_prefix);
    }

    if (code <= kLastLiteral) {
      const uint8_t byte = static_cast<uint8_t>(code - 1);
      entry_byte[pending] = byte;
      out[out_pos++] = byte;
      if (out_pos == kBlockSize && !(out_pos = 0, Write(out, kBlockSize))) return false;
    } else {
      // Down to the root literal, turning each link to point back up; the
      // code's own link becomes 0, which ends the walk back.
      uint32_t current = code;
      uint32_t above = 0;
      uint32_t length = 1;
      do {
        const uint32_t below = prefix[current];
        prefix[current] = static_cast<uint16_t>(above);
        above = current;
        current = below;
        ++length;
      } while (current > kLastLiteral);
      const uint32_t root = current;
      const uint8_t first = static_cast<uint8_t>(root - 1);
      // Before the bytes are produced: the code may be the pending entry.
      entry_byte[pending] = first;

      // Back up, writing the bytes and restoring each link.
      uint32_t below = root;
      current = above;
      if (kBlockSize - out_pos > length) {
        uint8_t* o = out + out_pos;
        out_pos += length;
        *o++ = first;
        do {
          *o++ = static_cast<uint8_t>(entry_byte[current]);
          const uint32_t up = prefix[current];
          prefix[current] = static_cast<uint16_t>(below);
          below = current;
          current = up;
        } while (current != 0);
      } else {
        out[out_pos++] = first;
        if (out_pos == kBlockSize && !(out_pos = 0, Write(out, kBlockSize))) return false;
        do {
          out[out_pos++] = static_cast<uint8_t>(entry_byte[current]);
          if (out_pos == kBlockSize && !(out_pos = 0, Write(out, kBlockSize))) return false;
          const uint32_t up = prefix[current];
          prefix[current] = static_cast<uint16_t>(below);
          below = current;
          current = up;
        } while (current != 0);
      }
    }

    if (children[code] == 0) unlink(code);
    ++children[code];

    append(slot);
    prefix[slot] = static_cast<uint16_t>(code);
    children[slot] = 0;
    pending = slot;
    return true;
  };

  // Skip the header; the first block may be shorter than it.
  if (in_end >= kPackedHeaderSize) {
    in_pos = kPackedHeaderSize;
  } else {
    in_pos = in_end;
    uint32_t ignored;
    for (uint32_t i = in_end; i < kPackedHeaderSize; ++i) {
      if (!fetch(ignored)) return;
    }
  }

  for (;;) {
    uint32_t first;
    uint32_t second;
    if (in_end - in_pos >= 3) {
      const uint8_t* g = in + in_pos;
      in_pos += 3;
      first = (uint32_t{g[0]} << 4) | (g[1] >> 4);
      if (first == kEndCode) break;
      second = (uint32_t{g[1]} & 0x0F) << 8 | g[2];
      if (!step(first)) return;
    } else {
      // A group across two blocks: each byte is taken only when needed, so
      // an end code as the first of a group never asks for a third byte.
      uint32_t b0;
      uint32_t b1;
      uint32_t b2;
      if (!fetch(b0) || !fetch(b1)) return;
      first = (b0 << 4) | (b1 >> 4);
      if (first == kEndCode) break;
      if (!step(first)) return;
      if (!fetch(b2)) return;
      second = (b1 & 0x0F) << 8 | b2;
    }
    if (second == kEndCode) break;
    if (!step(second)) return;
  }

  w_.output_position = static_cast<uint16_t>(out_pos);
  w_.highest_code = static_cast<uint16_t>(highest);
  w_.pending_entry = static_cast<uint16_t>(pending);
  if (w_.result == unpack::kDone) Write(out, out_pos);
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
  w->highest_code = static_cast<uint16_t>(kLastLiteral);
  w->pending_entry = 0;

  Unpacker(disk, *w).Run();

  const uint16_t result = w->result;
  memory.FreeBlock(block);
  return result;
}

}  // namespace vexa

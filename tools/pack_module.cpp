#include "tools/pack_module.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "replace/unpack_module.h"

namespace vexa::pack {
namespace {

constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kLastLiteral = 256;
constexpr uint32_t kLastCode = 4095;
constexpr uint32_t kEndCode = 0;

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Codes two to a group of three bytes, most significant bits first.
class CodeWriter {
 public:
  explicit CodeWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint32_t code) {
    if (!holding_) {
      held_ = code;
      holding_ = true;
      return;
    }
    out_.push_back(static_cast<uint8_t>(held_ >> 4));
    out_.push_back(static_cast<uint8_t>((held_ & 0x0F) << 4 | code >> 8));
    out_.push_back(static_cast<uint8_t>(code & 0xFF));
    holding_ = false;
  }
  // After the end code: an end code that opens a group needs only two bytes.
  void Finish() {
    if (holding_) {
      out_.push_back(static_cast<uint8_t>(held_ >> 4));
      out_.push_back(static_cast<uint8_t>((held_ & 0x0F) << 4));
      holding_ = false;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  uint32_t held_ = 0;
  bool holding_ = false;
};

// The decoder's dictionary, kept step for step, so that every slot it
// chooses, and every leaf it recycles, is the one the decoder will choose.
class Dictionary {
 public:
  Dictionary() : child_(new uint16_t[size_t{kTableSize} * 256]()) {
    for (uint32_t c = 1; c <= kLastLiteral; ++c) {
      byte_[c] = static_cast<uint8_t>(c - 1);
      children_[c] = 1;
    }
  }

  // The slot the next code redefines, 0 while the dictionary fills. The
  // code may not be that slot: the decoder would make it its own prefix.
  // Its string is still reachable one byte shorter.
  uint32_t Recycled() const { return highest_ < kLastCode ? 0 : newer_[0]; }

  // The entry for the string of `code` followed by `byte`, 0 when there is
  // none.
  uint32_t Child(uint32_t code, uint8_t byte) const { return child_[code * 256 + byte]; }

  // The code step for `code`. `next_byte` is the first byte of the
  // following code's string, which completes the entry this code defines;
  // -1 after the last code.
  void Define(uint32_t code, int next_byte) {
    uint32_t slot;
    if (highest_ < kLastCode) {
      slot = ++highest_;
    } else {
      slot = newer_[0];
      Unlink(slot);
      const uint32_t old_prefix = prefix_[slot];
      uint16_t& old_link = child_[old_prefix * 256 + byte_[slot]];
      if (old_link == slot) old_link = 0;
      if (--children_[old_prefix] == 0) Append(old_prefix);
    }
    if (children_[code] == 0) Unlink(code);
    ++children_[code];
    Append(slot);
    prefix_[slot] = static_cast<uint16_t>(code);
    children_[slot] = 0;
    if (next_byte >= 0) {
      byte_[slot] = static_cast<uint8_t>(next_byte);
      // A code shorter than the longest entry defines a second entry for a
      // string the dictionary holds already. The table names the one that
      // lasts: the old one while entries extend it (it is not reused before
      // they are, and only through it are they reached), else the new one,
      // the newest leaf, reused last.
      uint16_t& link = child_[code * 256 + static_cast<uint32_t>(next_byte)];
      if (link == 0 || children_[link] == 0) link = static_cast<uint16_t>(slot);
    } else {
      byte_[slot] = 0;
    }
  }

 private:
  void Unlink(uint32_t entry) {
    const uint32_t a = older_[entry];
    const uint32_t b = newer_[entry];
    newer_[a] = static_cast<uint16_t>(b);
    older_[b] = static_cast<uint16_t>(a);
  }
  void Append(uint32_t entry) {
    const uint32_t last = older_[0];
    newer_[last] = static_cast<uint16_t>(entry);
    older_[entry] = static_cast<uint16_t>(last);
    newer_[entry] = 0;
    older_[0] = static_cast<uint16_t>(entry);
  }

  uint32_t highest_ = kLastLiteral;
  std::array<uint16_t, kTableSize> prefix_{};
  std::array<uint8_t, kTableSize> byte_{};
  std::array<uint16_t, kTableSize> children_{};
  std::array<uint16_t, kTableSize> newer_{};
  std::array<uint16_t, kTableSize> older_{};
  // The entry for (prefix code, next byte), 0 when there is none.
  std::unique_ptr<uint16_t[]> child_;
};

// The longest entry at every step.
void ParseGreedily(std::span<const uint8_t> data, Dictionary& dict, CodeWriter& writer) {
  const size_t n = data.size();
  if (n == 0) return;
  uint32_t match = uint32_t{data[0]} + 1;
  size_t i = 1;
  for (;;) {
    const uint32_t recycled = dict.Recycled();
    while (i < n) {
      const uint32_t next = dict.Child(match, data[i]);
      if (next == 0 || next == recycled) break;
      match = next;
      ++i;
    }
    if (i == n) {
      dict.Define(match, -1);
      writer.Put(match);
      return;
    }
    dict.Define(match, data[i]);
    writer.Put(match);
    match = uint32_t{data[i]} + 1;
    ++i;
  }
}

// Plans the codes of a short window ahead for the fewest codes on the
// dictionary as it stands, follows the plan over the window's first part,
// and plans afresh from where it stopped. Measured on the benchmark's
// binaries and text against the greedy parse's size: choosing each code by
// how far the next one then reaches (one step of lookahead) gives 0.99 and
// 1.03, this plan 0.966 and 0.882.
class Planner {
 public:
  Planner(std::span<const uint8_t> data, Dictionary& dict, CodeWriter& writer)
      : data_(data), dict_(dict), writer_(writer) {}

  void Run() {
    const size_t n = data_.size();
    size_t at = 0;
    while (at < n) {
      const size_t window = std::min(kWindow, n - at);
      Plan(at, window);
      const size_t follow = at + window == n ? window : kFollow;
      size_t j = 0;
      do {
        const size_t taken = Follow(at, window, j);
        if (taken == 0) break;
        j += taken;
      } while (j < follow);
      at += j;
    }
  }

 private:
  // Bytes planned at a time, and the bytes of a plan followed before the
  // next: the plan does not see the entries its own codes define, and an
  // entry it counts on may be reused in the meantime. Measured: windows of
  // 24 to 64 bytes pack within 1% of each other; longer ones are slower.
  static constexpr size_t kWindow = 32;
  static constexpr size_t kFollow = 16;
  // What the plan minimises, in sixteenths of a code. A code shorter than
  // the longest entry defines an entry the dictionary holds already (its
  // string followed by the next code's first byte is a prefix of the
  // longest), which wastes a slot and reuses a leaf sooner; the plan counts
  // that as three quarters of a code. Measured: without this charge the
  // packed text is 2.6% larger; at a whole code the text is 4.7% larger
  // and the binaries 2.4%.
  static constexpr uint32_t kCodeCost = 16;
  static constexpr uint32_t kShortCost = 12;

  struct Step {
    // The planned code's length, and the longest entry there (both at most
    // the bytes left in the window); equal when the plan takes the longest.
    uint8_t length;
    uint8_t longest;
    // The cost of the rest of the window from here.
    uint16_t cost;
  };

  // The cheapest division of `window` bytes at `at` into entries of the
  // dictionary as it stands, from the end of the window back. An entry
  // that reaches the window's end costs a code and nothing after it.
  void Plan(size_t at, size_t window) {
    const uint8_t* d = data_.data() + at;
    plan_[window].cost = 0;
    const uint32_t recycled = dict_.Recycled();
    for (size_t j = window; j-- > 0;) {
      const size_t room = window - j;
      uint32_t node = uint32_t{d[j]} + 1;
      size_t length = 1;
      uint32_t cost = kCodeCost + plan_[j + 1].cost;
      uint32_t shorter_cost = UINT32_MAX;
      size_t shorter = 0;
      // Later codes are checked against the slot they redefine as they
      // are followed; only this one is known now.
      const uint32_t barred = j == 0 ? recycled : 0;
      while (length < room) {
        const uint32_t next = dict_.Child(node, d[j + length]);
        if (next == 0 || next == barred) break;
        if (cost <= shorter_cost) {
          shorter_cost = cost;
          shorter = length;
        }
        node = next;
        ++length;
        cost = kCodeCost + plan_[j + length].cost;
      }
      Step& step = plan_[j];
      step.longest = static_cast<uint8_t>(length);
      if (shorter != 0 && shorter_cost + kShortCost < cost) {
        step.length = static_cast<uint8_t>(shorter);
        step.cost = static_cast<uint16_t>(shorter_cost + kShortCost);
      } else {
        step.length = static_cast<uint8_t>(length);
        step.cost = static_cast<uint16_t>(cost);
      }
    }
  }

  // Puts the planned code at `at` + `j`, against the dictionary as it is
  // now, and returns its length; 0 when the plan no longer holds there: the
  // planned entry was reused, or the codes put since defined a longer
  // entry than the plan saw. The plan's first code always holds.
  size_t Follow(size_t at, size_t window, size_t j) {
    const size_t p = at + j;
    const size_t n = data_.size();
    const Step& step = plan_[j];
    // An entry that reaches the window's end is followed as far as it
    // goes.
    const bool to_end = step.longest == window - j;
    const size_t limit = to_end ? n - p : std::min<size_t>(step.longest + 1, n - p);
    const uint32_t recycled = dict_.Recycled();
    uint32_t node = uint32_t{data_[p]} + 1;
    uint32_t planned = node;
    size_t length = 1;
    while (length < limit) {
      const uint32_t next = dict_.Child(node, data_[p + length]);
      if (next == 0 || next == recycled) break;
      node = next;
      ++length;
      if (length == step.length) planned = node;
    }
    if (j > 0 && (length < step.length || (!to_end && length > step.longest))) return 0;
    const uint32_t code = to_end ? node : planned;
    const size_t taken = to_end ? length : step.length;
    dict_.Define(code, p + taken < n ? data_[p + taken] : -1);
    writer_.Put(code);
    return taken;
  }

  std::span<const uint8_t> data_;
  Dictionary& dict_;
  CodeWriter& writer_;
  std::array<Step, kWindow + 1> plan_{};
};

std::vector<uint8_t> Stream(std::span<const uint8_t> data, Parse parse) {
  std::vector<uint8_t> out;
  out.reserve(data.size() / 2 + 16);
  CodeWriter writer(out);
  Dictionary dict;
  if (parse == Parse::kGreedy) {
    ParseGreedily(data, dict, writer);
  } else {
    Planner(data, dict, writer).Run();
  }
  writer.Put(kEndCode);
  writer.Finish();
  return out;
}

uint16_t HeaderCheck(const uint8_t* file) {
  return static_cast<uint16_t>(Crc32({file, 21}) & 0xFFFF);
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::vector<uint8_t> PackStream(std::span<const uint8_t> data, Parse parse) {
  if (parse != Parse::kShorter) return Stream(data, parse);
  std::vector<uint8_t> greedy = Stream(data, Parse::kGreedy);
  std::vector<uint8_t> planned = Stream(data, Parse::kPlanned);
  if (planned.size() < greedy.size()) return planned;
  return greedy;
}

std::vector<uint8_t> PackModule(std::span<const uint8_t> data, Parse parse) {
  std::vector<uint8_t> file(kPackedHeaderSize, 0);
  const std::vector<uint8_t> stream = PackStream(data, parse);
  file.insert(file.end(), stream.begin(), stream.end());
  uint8_t* h = file.data();
  h[0] = kPackedSignature0;
  h[1] = kPackedSignature1;
  h[2] = kHeaderTag0;
  h[3] = kHeaderTag1;
  h[4] = kHeaderVersion;
  PutLe32(h + 5, static_cast<uint32_t>(data.size()));
  PutLe32(h + 9, Crc32(data));
  PutLe32(h + 13, static_cast<uint32_t>(stream.size()));
  PutLe32(h + 17, Crc32(stream));
  const uint16_t check = HeaderCheck(h);
  h[21] = static_cast<uint8_t>(check & 0xFF);
  h[22] = static_cast<uint8_t>(check >> 8);
  return file;
}

std::optional<PackHeader> ReadHeader(std::span<const uint8_t> file) {
  if (file.size() < kPackedHeaderSize) return std::nullopt;
  const uint8_t* h = file.data();
  if (h[0] != kPackedSignature0 || h[1] != kPackedSignature1 || h[2] != kHeaderTag0 ||
      h[3] != kHeaderTag1 || h[4] != kHeaderVersion) {
    return std::nullopt;
  }
  const uint16_t check = static_cast<uint16_t>(h[21] | h[22] << 8);
  if (check != HeaderCheck(h)) return std::nullopt;
  return PackHeader{GetLe32(h + 5), GetLe32(h + 9), GetLe32(h + 13), GetLe32(h + 17)};
}

std::optional<std::string> HeaderMismatch(std::span<const uint8_t> start, uint64_t stream_size,
                                          uint32_t stream_crc, uint64_t decoded_size,
                                          uint32_t decoded_crc) {
  const auto header = ReadHeader(start);
  if (!header) return std::nullopt;
  if (header->stream_size != stream_size || header->stream_crc != stream_crc) {
    return "the packed stream does not match its header (damaged copy)";
  }
  if (header->original_size != decoded_size || header->original_crc != decoded_crc) {
    const auto hex = [](uint32_t value) {
      char text[9];
      std::snprintf(text, sizeof text, "%08x", value);
      return std::string(text);
    };
    return "unpacks to " + std::to_string(decoded_size) + " bytes, CRC-32 " + hex(decoded_crc) +
           ", but its header promises " + std::to_string(header->original_size) +
           " bytes, CRC-32 " + hex(header->original_crc);
  }
  return std::nullopt;
}

}  // namespace vexa::pack

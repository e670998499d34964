#include "tests/fuzz/fuzz_bodies.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <vector>

#include "platform/memory.h"
#include "replace/unpack_module.h"
#include "tests/support/memory_disk.h"
#include "tools/pack_module.h"

namespace vexa::fuzz {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

using testing::Unpacked;

}  // namespace

ModelOutcome ModelUnpack(std::string_view file) {
  constexpr uint32_t kBlock = 8192;
  if (file.size() < 2 || static_cast<uint8_t>(file[0]) != 0xA5 ||
      static_cast<uint8_t>(file[1]) != 0x96) {
    return {0, std::string(file)};
  }
  std::string out;
  auto corrupt = [&]() {
    out.resize(out.size() / kBlock * kBlock);
    return ModelOutcome{54, out};
  };
  if (file.size() < 23) return corrupt();
  const std::string_view stream = file.substr(23);

  std::array<uint32_t, 4096> prefix{};
  std::array<uint8_t, 4096> last{};
  std::array<uint32_t, 4096> children{};
  std::list<uint32_t> queue;  // front = oldest leaf
  std::vector<std::list<uint32_t>::iterator> where(4096);
  auto enqueue = [&](uint32_t e) { where[e] = queue.insert(queue.end(), e); };
  auto dequeue = [&](uint32_t e) { queue.erase(where[e]); };
  for (uint32_t c = 1; c <= 256; ++c) {
    last[c] = static_cast<uint8_t>(c - 1);
    children[c] = 1;
  }
  uint32_t highest = 256;
  uint32_t pending = 0;

  size_t pos = 0;
  bool second = false;
  uint32_t low_nibble = 0;
  for (;;) {
    uint32_t code;
    if (!second) {
      if (stream.size() - pos < 2) return corrupt();
      const auto b0 = static_cast<uint8_t>(stream[pos]);
      const auto b1 = static_cast<uint8_t>(stream[pos + 1]);
      pos += 2;
      code = uint32_t{b0} << 4 | b1 >> 4;
      low_nibble = b1 & 0x0F;
    } else {
      if (stream.size() - pos < 1) return corrupt();
      code = low_nibble << 8 | static_cast<uint8_t>(stream[pos]);
      pos += 1;
    }
    second = !second;
    if (code == 0) break;

    if (code > highest) return corrupt();
    uint32_t slot;
    if (highest < 4095) {
      slot = ++highest;
    } else {
      slot = queue.front();
      if (slot == code) return corrupt();
      dequeue(slot);
      if (--children[prefix[slot]] == 0) enqueue(prefix[slot]);
    }
    uint32_t root = code;
    while (root > 256) root = prefix[root];
    last[pending] = static_cast<uint8_t>(root - 1);
    std::string text;
    for (uint32_t c = code; c > 256; c = prefix[c]) text.push_back(static_cast<char>(last[c]));
    text.push_back(static_cast<char>(root - 1));
    std::reverse(text.begin(), text.end());
    out += text;
    if (children[code] == 0) dequeue(code);
    ++children[code];
    enqueue(slot);
    prefix[slot] = code;
    children[slot] = 0;
    pending = slot;
  }
  return {0, out};
}

void UnpackOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::string file;
  if (data[0] & 1) file.assign("\xA5\x96", 2).append(21, '\0');
  file.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const Unpacked got = testing::UnpackInMemory(file);
  const ModelOutcome want = ModelUnpack(file);
  Check(got.result == want.result, "result differs from the model");
  Check(got.written == want.written, "target differs from the model");
}

void RoundTripOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  switch (mode % 4) {
    case 0:
      input.assign(rest);
      break;
    case 1:  // runs: each byte repeated
      for (char c : rest) input.append(1 + (static_cast<uint8_t>(c) ^ mode) % 61, c);
      break;
    case 2:  // the bytes again and again, with a slow drift, to recycle leaves
      if (!rest.empty()) {
        for (size_t i = 0; input.size() < 48 * 1024; ++i) {
          input.push_back(static_cast<char>(rest[i % rest.size()] + (i / 4099)));
        }
      }
      break;
    default:  // a long run of one byte, then the bytes
      input.assign(20000 + (mode >> 2) * 97, static_cast<char>(mode));
      input.append(rest);
      break;
  }
  const std::vector<uint8_t> packed =
      pack::PackModule({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  const Unpacked got =
      testing::UnpackInMemory({reinterpret_cast<const char*>(packed.data()), packed.size()});
  Check(got.result == 0, "a packed module does not unpack");
  Check(got.written == input, "a packed module unpacks to other bytes");
  const auto header = pack::ReadHeader(packed);
  Check(header.has_value() && header->original_size == input.size(), "header size");
}

}  // namespace vexa::fuzz

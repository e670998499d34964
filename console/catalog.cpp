#include "console/catalog.h"

#include <cstdio>

#include "platform/platform.h"

namespace vexa {

// Written by tools/msgbind from console/messages/fix_msg.txt.
extern const uint8_t kBoundCatalogBlock[];
extern const size_t kBoundCatalogSize;

namespace {

constexpr std::string_view kBlockSignature = "\xFFMKMSGSEG";
constexpr size_t kFileTableOffsetAt = 14;

// Reads of the block that fail instead of reaching past its end, so a
// damaged block costs its messages, never memory outside it.
class BlockReader {
 public:
  explicit BlockReader(std::span<const uint8_t> block) : block_(block) {}

  bool Word(size_t at, size_t& value) const {
    if (at > block_.size() || block_.size() - at < 2) return false;
    value = static_cast<size_t>(block_[at] | (block_[at + 1] << 8));
    return true;
  }
  bool Fits(size_t at, size_t length) const {
    return at <= block_.size() && block_.size() - at >= length;
  }
  std::string_view Bytes(size_t at, size_t length) const {
    return {reinterpret_cast<const char*>(block_.data()) + at, length};
  }

 private:
  std::span<const uint8_t> block_;
};

// The record of `number` in the first bound catalog: its type letter and
// text. False when the block has no such record or it does not fit.
bool FindMessageRecord(std::span<const uint8_t> block, int number, char& type,
                       std::string_view& text) {
  const BlockReader reader(block);
  if (!reader.Fits(0, kBlockSignature.size()) ||
      reader.Bytes(0, kBlockSignature.size()) != kBlockSignature) {
    return false;
  }
  size_t file_table = 0, catalogs = 0, header = 0, count = 0;
  if (!reader.Word(kFileTableOffsetAt, file_table) || !reader.Word(file_table, catalogs) ||
      catalogs == 0 || !reader.Word(file_table + 4, header)) {
    return false;
  }
  // The component header: three letters, the record count, the offsets.
  if (!reader.Word(header + 3, count)) return false;
  for (size_t i = 0; i < count; ++i) {
    size_t offset = 0, record_number = 0, length = 0;
    if (!reader.Word(header + 5 + 2 * i, offset)) return false;
    if (!reader.Word(offset, record_number) || record_number != static_cast<size_t>(number)) {
      continue;
    }
    if (!reader.Word(offset + 2, length) || length == 0 || !reader.Fits(offset + 4, length)) {
      return false;
    }
    type = reader.Bytes(offset + 4, 1)[0];
    text = reader.Bytes(offset + 5, length - 1);
    return true;
  }
  return false;
}

void Append(std::string& out, std::string_view bytes, size_t limit) {
  if (out.size() >= limit) return;
  out.append(bytes.substr(0, limit - out.size()));
}

}  // namespace

std::span<const uint8_t> BoundCatalog() {
  return {kBoundCatalogBlock, kBoundCatalogSize};
}

std::string ErrorPrefix(int number) {
  // Always nine characters: the screen layout of the error boxes counts on it.
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "FIX%04u: ", static_cast<unsigned>(number) % 10000);
  return prefix;
}

std::string GetMessageFrom(std::span<const uint8_t> block, const InsertionTable& insertions,
                           size_t buffer_size, int number, InsertedSpans* inserted) {
  if (inserted != nullptr) inserted->clear();
  if (number < 0 || number > 0xFFFF) return {};
  char type = 0;
  std::string_view text;
  if (!FindMessageRecord(block, number, type, text)) return {};
  std::string finished;
  if (type == 'E') Append(finished, ErrorPrefix(number), buffer_size);
  for (size_t i = 0; i < text.size() && finished.size() < buffer_size; ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '7') {
      // Insertion texts are zero-terminated: nothing from a zero on counts.
      const std::string& insertion = insertions[static_cast<size_t>(text[i + 1] - '1')];
      const size_t start = finished.size();
      Append(finished, std::string_view(insertion.c_str()), buffer_size);
      if (inserted != nullptr && finished.size() > start) {
        inserted->emplace_back(start, finished.size() - start);
      }
      ++i;
      continue;
    }
    finished.push_back(text[i]);
  }
  return finished;
}

std::string GetMessage(const InsertionTable& insertions, size_t buffer_size, int number,
                       std::string_view catalog_name, InsertedSpans* inserted) {
  if (inserted != nullptr) inserted->clear();
  if (catalog_name == kSystemMessageFile) {
    if (number != msg::kSystemDiskFull) return {};
    std::string text = SystemDiskFullText();
    if (text.size() > buffer_size) text.resize(buffer_size);
    return text;
  }
  if (catalog_name != kCatalogName) return {};
  return GetMessageFrom(BoundCatalog(), insertions, buffer_size, number, inserted);
}

}  // namespace vexa

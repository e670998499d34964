// The bound message catalog: retrieval of a numbered message with its
// insertions filled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/message_names.h"
#include "run/run.h"

namespace vexa {

inline constexpr std::string_view kCatalogName = "FIX.MSG";
inline constexpr std::string_view kSystemMessageFile = "A:\\VXM001.MSG";
inline constexpr size_t kErrorPrefixLength = 9;

namespace msg {
// The disk-full text, message 112 of the system message file; not bound.
inline constexpr int kSystemDiskFull = 112;
}  // namespace msg

// The catalog block bound into the program.
std::span<const uint8_t> BoundCatalog();

// Where insertion texts stand in a finished text: (start, length) of each.
using InsertedSpans = std::vector<std::pair<size_t, size_t>>;

// The finished text of message `number` (error prefix, text, insertions
// %1 to %7 filled in), cut to `buffer_size` bytes. Message 112 asked of the
// system message file gives the platform's disk-full text. With `inserted`,
// also where the insertion texts went.
std::string GetMessage(const InsertionTable& insertions, size_t buffer_size, int number,
                       std::string_view catalog_name = kCatalogName,
                       InsertedSpans* inserted = nullptr);

// Retrieval from any block laid out as the bound one; empty if the number
// is not in it.
std::string GetMessageFrom(std::span<const uint8_t> block, const InsertionTable& insertions,
                           size_t buffer_size, int number, InsertedSpans* inserted = nullptr);

// The nine characters that name an error message: "FIX0086: ".
std::string ErrorPrefix(int number);

}  // namespace vexa

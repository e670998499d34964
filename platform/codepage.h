// Code page 437 as the screen shows it: every byte has a glyph, the control
// range included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Unicode code point of the glyph for each byte of code page 437.
extern const std::array<char32_t, 256> kCp437Glyphs;

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t code_point);

// UTF-8 text to code page 437 bytes by glyph; nullopt if a character has
// no glyph in the code page or the UTF-8 is malformed.
std::optional<std::string> Cp437FromUtf8(std::string_view utf8);
std::string Utf8FromCp437(std::string_view bytes);

}  // namespace vexa

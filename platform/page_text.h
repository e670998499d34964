// The machine's text as UTF-8, for what the installer writes outside its
// screen (the transcripts of an unattended run): code page 437 by the
// glyphs the screen shows, code page 932 by the C library's tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_names.h"

namespace vexa {

class PageText {
 public:
  // Code page 437 or 932.
  explicit PageText(uint16_t codepage);

  // The bytes as UTF-8. A control byte (0x00 to 0x1F, 0x7F) is its glyph,
  // as the screen shows it, when `control_glyphs`, else the character it
  // is. A byte or double-byte pair that code page 932 has no character for
  // is U+FFFD; so is a lead byte without its trail byte.
  std::string operator()(std::string_view bytes, bool control_glyphs) const;

 private:
  uint16_t codepage_;
  host::Converter from_932_;
};

}  // namespace vexa

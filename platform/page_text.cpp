#include "platform/page_text.h"

#include "platform/codepage.h"

namespace vexa {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsControl(uint8_t b) {
  return b < 0x20 || b == 0x7F;
}

bool IsLead932(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

}  // namespace

PageText::PageText(uint16_t codepage) : codepage_(codepage) {
  // Without the table every byte above 0x7F is U+FFFD: the text stays
  // readable where it is ASCII, which the catalog's own words are.
  if (codepage_ == 932) (void)from_932_.Open("UTF-8", "CP932");
}

std::string PageText::operator()(std::string_view bytes, bool control_glyphs) const {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (IsControl(b)) {
      AppendUtf8(out, control_glyphs ? kCp437Glyphs[b] : b);
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (codepage_ != 932) {
      AppendUtf8(out, kCp437Glyphs[b]);
    } else {
      // A pair only where the trail byte could be one: a control byte
      // after a lead byte is a control byte of its own.
      const bool pair =
          IsLead932(b) && i + 1 < bytes.size() && !IsControl(static_cast<uint8_t>(bytes[i + 1]));
      const size_t length = pair ? 2 : 1;
      const auto converted = from_932_(bytes.substr(i, length));
      if (converted && !converted->empty()) {
        out += *converted;
      } else {
        AppendUtf8(out, kReplacement);
      }
      i += length - 1;
    }
  }
  return out;
}

}  // namespace vexa

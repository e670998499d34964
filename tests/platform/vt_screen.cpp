/*
 * Bytes fed in are split into control sequences, bells and UTF-8 characters. Csi turns a sequence
 * into cursor, colour or clear state, and Put stores each character in the grid with the colours
 * then in force. That state and the grid persist from one Feed to the next, so the order of calls
 * matters. The compare methods then set the grid against the screen model.
 */
#include "tests/platform/vt_screen.h"

#include <cstdio>
#include <cstdlib>

#include "platform/codepage.h"

namespace vexa::testing {

namespace {

// An empty field counts as 0 and the last field is pushed after the loop, so the result has at
// least one element: "" gives {0} and "1;;5" gives {1, 0, 5}. Csi relies on this when it reads
// n[0].
std::vector<int> Numbers(std::string_view parameters) {
  std::vector<int> numbers;
  std::string current;
  for (char c : parameters) {
    if (c == ';') {
      numbers.push_back(current.empty() ? 0 : std::atoi(current.c_str()));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  numbers.push_back(current.empty() ? 0 : std::atoi(current.c_str()));
  return numbers;
}

// ANSI colour number back to the PC's blue-green-red order.
int PcColour(int ansi) {
  // Swaps the red and blue bits: ANSI 1 (red) becomes 4, ANSI 3 (yellow) becomes 6. The index must
  // be 0 to 7, so callers subtract 30, 40 or 90 first.
  static constexpr int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kPc[ansi];
}

}  // namespace

VtScreen::VtScreen(int columns, int rows, Palette palette)
    : columns_(columns),
      rows_(rows),
      palette_(palette),
      cells_(rows, std::vector<VtCell>(columns)) {}

// Nothing undecoded is kept between calls: a sequence or character split over two calls is an
// error, and the rest of that call's bytes are dropped.
void VtScreen::Feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
        errors_.push_back("escape not followed by [");
        return;
      }
      size_t j = i + 2;
      // Parameters run up to the first byte from 0x40 to 0x7E, which is the final byte that
      // selects the action.
      while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) < 0x40 ||
                                  static_cast<unsigned char>(bytes[j]) > 0x7E)) {
        ++j;
      }
      if (j >= bytes.size()) {
        errors_.push_back("unfinished control sequence");
        return;
      }
      Csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
      i = j + 1;
      continue;
    }
    if (b == 0x07) {
      ++bells_;
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      char text[48];
      std::snprintf(text, sizeof text, "raw control byte 0x%02X", b);
      errors_.push_back(text);
      ++i;
      continue;
    }
    size_t length = 1;
    char32_t glyph = b;
    if (b >= 0xF0) {
      length = 4;
      glyph = b & 0x07;
    } else if (b >= 0xE0) {
      length = 3;
      glyph = b & 0x0F;
    } else if (b >= 0xC0) {
      length = 2;
      glyph = b & 0x1F;
    } else if (b >= 0x80) {
      errors_.push_back("stray UTF-8 continuation byte");
      ++i;
      continue;
    }
    if (i + length > bytes.size()) {
      errors_.push_back("UTF-8 character cut short");
      return;
    }
    // Each further byte adds six bits: E2 95 91 starts as 0x02, becomes 0x95, then U+2551.
    for (size_t k = 1; k < length; ++k) {
      glyph = (glyph << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    Put(glyph);
    i += length;
  }
}

void VtScreen::Csi(std::string_view parameters, char final_byte) {
  // Matched as text before the numbers are parsed, because atoi would turn "?25" into 0.
  if (parameters == "?25" && (final_byte == 'h' || final_byte == 'l')) {
    cursor_visible_ = final_byte == 'h';
    return;
  }
  const std::vector<int> n = Numbers(parameters);
  switch (final_byte) {
    case 'H': {
      // Positions arrive counted from 1, and a missing or zero one means 1. They are clamped to
      // the grid and stored from 0, so Put has a valid cell after every move.
      const int row = n.size() > 0 && n[0] > 0 ? n[0] : 1;
      const int column = n.size() > 1 && n[1] > 0 ? n[1] : 1;
      row_ = std::min(row, rows_) - 1;
      column_ = std::min(column, columns_) - 1;
      return;
    }
    case 'J':
      if (n[0] != 2) break;
      // Cleared cells keep only the background bits (0x1F leaves 0x10) or the reverse look; the
      // cursor stays where it is.
      for (auto& line : cells_)
        line.assign(columns_, VtCell{U' ', attr_ == -1 ? -1 : attr_ & 0x70, look_ & kReverse});
      ++clears_;
      return;
    case 'm': {
      if (palette_ == Palette::kMonochrome) {
        for (int code : n) {
          if (code == 0) {
            look_ = 0;
          } else if (code == 1) {
            look_ |= kBold;
          } else if (code == 5) {
            look_ |= kBlink;
          } else if (code == 7) {
            look_ |= kReverse;
          } else {
            errors_.push_back("unexpected SGR " + std::to_string(code) + " without colours");
          }
        }
        return;
      }
      // Codes build on the current attribute, with 0x07 standing in for the defaults. From there
      // "5;93;44" goes 0x87, 0x8E, 0x9E.
      int attr = attr_ == -1 ? 0x07 : attr_;
      bool reset_only = true;
      for (int code : n) {
        if (code == 0) {
          attr = 0x07;
        } else if (code == 5) {
          attr |= 0x80;
          reset_only = false;
        } else if (code >= 30 && code <= 37) {
          // Clearing the whole low nibble also drops the bright bit that 90 to 97 set.
          attr = (attr & 0xF0) | PcColour(code - 30);
          reset_only = false;
        } else if (code >= 90 && code <= 97) {
          attr = (attr & 0xF0) | 0x08 | PcColour(code - 90);
          reset_only = false;
        } else if (code >= 40 && code <= 47) {
          attr = (attr & 0x8F) | (PcColour(code - 40) << 4);
          reset_only = false;
        } else {
          errors_.push_back("unexpected SGR " + std::to_string(code));
        }
      }
      // A plain reset is stored as -1, distinct from an explicit "0;37", which gives 0x07.
      attr_ = reset_only ? -1 : attr;
      return;
    }
    case ']':
      tone_settings_.push_back(std::string(parameters));
      return;
    default:
      break;
  }
  errors_.push_back("unexpected control sequence [" + std::string(parameters) + final_byte);
}

void VtScreen::Put(char32_t glyph) {
  // column_ may equal columns_ after the last column is filled; only the next character is an
  // error, and it is not stored.
  if (column_ >= columns_) {
    errors_.push_back("text written past the right edge at row " + std::to_string(row_ + 1));
    return;
  }
  cells_[row_][column_] = VtCell{glyph, attr_, look_};
  ++glyphs_written_;
  // Like a real terminal, the last column leaves the cursor waiting to wrap.
  ++column_;
}

std::string VtScreen::RowText(int row) const {
  std::string text;
  for (const VtCell& cell : cells_[row]) AppendUtf8(text, cell.glyph);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The loops cover kRows by kColumns, so the terminal must be at least that large.
std::string VtScreen::DiffersFrom(const CellGrid& cells) const {
  std::string out;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const VtCell& have = cells_[row][column];
      const Cell& want = cells[row][column];
      if (have.glyph == kCp437Glyphs[want.ch] && have.attr == want.attr) continue;
      char text[96];
      std::snprintf(text, sizeof text, "(%d,%d): shows U+%04X attr %d, model 0x%02X attr 0x%02X\n",
                    row, column, static_cast<unsigned>(have.glyph), have.attr, want.ch, want.attr);
      out += text;
    }
  }
  return out;
}

std::string VtScreen::GlyphsDifferFrom(const CellGrid& cells) const {
  std::string out;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const VtCell& have = cells_[row][column];
      const Cell& want = cells[row][column];
      if (have.glyph == kCp437Glyphs[want.ch]) continue;
      char text[64];
      std::snprintf(text, sizeof text, "(%d,%d): shows U+%04X, model 0x%02X\n", row, column,
                    static_cast<unsigned>(have.glyph), want.ch);
      out += text;
    }
  }
  return out;
}

}  // namespace vexa::testing

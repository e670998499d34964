// A strict little terminal for the tests: it understands exactly the bytes
// the renderer may send (cursor moves, clearing, SGR colours, cursor on and
// off, BEL, the Linux console's tone settings, UTF-8 text) and records a
// failure for anything else, such as a raw control byte or text written past
// the right edge, which a real terminal would wrap or act on. A terminal
// without colours takes bold, blink and reverse video instead, and fails
// on any colour.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace vexa::testing {

enum class Palette { kColour, kMonochrome };

class VtScreen {
 public:
  // The looks of a terminal without colours.
  static constexpr int kBold = 1;
  static constexpr int kBlink = 2;
  static constexpr int kReverse = 4;

  struct VtCell {
    char32_t glyph = U' ';
    // The PC attribute the cell's SGR state stands for; -1 for the
    // terminal's own default colours (after a reset or a clear, and always
    // without colours).
    int attr = -1;
    // Without colours: kBold, kBlink and kReverse as the SGR state had them.
    int look = 0;
    friend bool operator==(const VtCell&, const VtCell&) = default;
  };

  explicit VtScreen(int columns = kColumns, int rows = kRows, Palette palette = Palette::kColour);
  static VtScreen Monochrome() { return VtScreen(kColumns, kRows, Palette::kMonochrome); }

  void Feed(std::string_view bytes);

  const VtCell& At(int row, int column) const { return cells_[row][column]; }
  // The glyphs of one row as UTF-8, trailing blanks cut.
  std::string RowText(int row) const;
  // Where the cells differ from the screen model's glyphs and attributes,
  // one line per cell; empty when the terminal shows exactly `cells`.
  std::string DiffersFrom(const CellGrid& cells) const;
  // The same for the glyphs alone.
  std::string GlyphsDifferFrom(const CellGrid& cells) const;

  int row() const { return row_; }
  int column() const { return column_; }
  bool cursor_visible() const { return cursor_visible_; }
  int bells() const { return bells_; }
  int glyphs_written() const { return glyphs_written_; }
  int clears() const { return clears_; }
  const std::vector<std::string>& tone_settings() const { return tone_settings_; }
  // What the terminal could not take; empty when all was well.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void Csi(std::string_view parameters, char final_byte);
  void Put(char32_t glyph);

  int columns_;
  int rows_;
  Palette palette_;
  std::vector<std::vector<VtCell>> cells_;
  int row_ = 0;
  int column_ = 0;
  int attr_ = -1;
  int look_ = 0;
  bool cursor_visible_ = true;
  int bells_ = 0;
  int glyphs_written_ = 0;
  int clears_ = 0;
  std::vector<std::string> tone_settings_;
  std::vector<std::string> errors_;
};

}  // namespace vexa::testing

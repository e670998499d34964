#include "platform/render.h"

#include <array>
#include <cstdio>

#include "platform/codepage.h"

namespace vexa {

namespace {

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kLinuxTone[] = "\x1b[10;800]\x1b[11;425]";
constexpr char kLinuxToneDefaults[] = "\x1b[10]\x1b[11]";

// Each byte's glyph, encoded once.
const std::array<std::string, 256>& GlyphTable() {
  static const auto* table = [] {
    auto* t = new std::array<std::string, 256>;
    for (int b = 0; b < 256; ++b) AppendUtf8((*t)[b], kCp437Glyphs[b]);
    return t;
  }();
  return *table;
}

// What a terminal without colours shows of an attribute.
enum : uint8_t { kBold = 1, kBlink = 2, kReverse = 4 };

uint8_t MonochromeLook(uint8_t attr) {
  return static_cast<uint8_t>(((attr & 0x08) ? kBold : 0) | ((attr & 0x80) ? kBlink : 0) |
                              ((attr & 0x70) ? kReverse : 0));
}

// Each attribute's SGR sequence, encoded once, with the look it gives:
// attributes of the same look (without colours, many) share one, so the
// renderer sends nothing when the attribute changes but the look does not.
struct SgrTable {
  std::array<std::string, 256> sgr;
  std::array<uint8_t, 256> look;
};

const SgrTable& SgrTableFor(bool monochrome) {
  static const auto make = [](bool mono) {
    auto* t = new SgrTable;
    for (int a = 0; a < 256; ++a) {
      const auto attr = static_cast<uint8_t>(a);
      t->sgr[a] = mono ? MonochromeSgrFor(attr) : SgrFor(attr);
      t->look[a] = mono ? MonochromeLook(attr) : attr;
    }
    return t;
  };
  static const SgrTable* colour = make(false);
  static const SgrTable* mono = make(true);
  return monochrome ? *mono : *colour;
}

void MoveTo(std::string& out, int row, int column) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  out += text;
}

}  // namespace

Frame CaptureFrame(const Screen& screen) {
  return Frame{screen.visible(), screen.visible_cursor(), !screen.GetCursorShape().hidden(),
               screen.tones()};
}

Frame CaptureNormalFrame(const Screen& screen) {
  return Frame{screen.normal(), screen.normal_cursor(), !screen.GetCursorShape().hidden(),
               screen.tones()};
}

std::string SgrFor(uint8_t attr) {
  static constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int foreground = ((attr & 0x08) ? 90 : 30) + kAnsiColour[attr & 0x07];
  const int background = 40 + kAnsiColour[(attr >> 4) & 0x07];
  char text[40];
  std::snprintf(text, sizeof text, "\x1b[0;%s%d;%dm", (attr & 0x80) ? "5;" : "", foreground,
                background);
  return text;
}

std::string MonochromeSgrFor(uint8_t attr) {
  const uint8_t look = MonochromeLook(attr);
  std::string sgr = "\x1b[0";
  if (look & kBold) sgr += ";1";
  if (look & kBlink) sgr += ";5";
  if (look & kReverse) sgr += ";7";
  sgr += 'm';
  return sgr;
}

std::string RenderTones(int count, bool linux_console) {
  std::string out;
  if (count <= 0) return out;
  if (linux_console) out += kLinuxTone;
  out.append(static_cast<size_t>(count), '\a');
  return out;
}

std::string RenderUpdate(const Frame& previous, const Frame& next, const RenderOptions& options) {
  const auto& glyphs = GlyphTable();
  const SgrTable& sgr = SgrTableFor(options.monochrome);
  std::string out;
  // Where the terminal's cursor is (-1: not known) and which look it
  // writes with (-1: not known; a batch never trusts what came before it).
  int at_row = options.full_redraw ? -1 : previous.cursor.row;
  int at_column = options.full_redraw ? -1 : previous.cursor.column;
  int look = -1;
  bool terminal_cursor_visible = options.full_redraw ? false : previous.cursor_visible;

  if (options.full_redraw) {
    // Clearing first also wipes what lies outside the 80x25 area, which a
    // resize may have left in disorder.
    out += kHideCursor;
    out += "\x1b[0m\x1b[H\x1b[2J";
  }
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const Cell& cell = next.cells[row][column];
      const Cell& before = previous.cells[row][column];
      if (!options.full_redraw && cell.ch == before.ch &&
          sgr.look[cell.attr] == sgr.look[before.attr]) {
        continue;
      }
      if (terminal_cursor_visible) {
        // A cursor racing over the screen while it is painted flickers.
        out += kHideCursor;
        terminal_cursor_visible = false;
      }
      if (row != at_row || column != at_column) MoveTo(out, row, column);
      if (sgr.look[cell.attr] != look) {
        out += sgr.sgr[cell.attr];
        look = sgr.look[cell.attr];
      }
      out += glyphs[cell.ch];
      at_row = row;
      // After the last column the terminal waits to wrap; where its cursor
      // then is differs between terminals, so the next cell moves there.
      at_column = column + 1 < kColumns ? column + 1 : -1;
    }
  }
  if (at_row != next.cursor.row || at_column != next.cursor.column) {
    MoveTo(out, next.cursor.row, next.cursor.column);
  }
  if (next.cursor_visible != terminal_cursor_visible) {
    out += next.cursor_visible ? kShowCursor : kHideCursor;
  }
  out += RenderTones(next.tones - previous.tones, options.linux_console);
  return out;
}

std::string RenderSmallNotice(int columns, int rows) {
  char size[48];
  std::snprintf(size, sizeof size, "Needs 80x25, has %dx%d.", columns, rows);
  std::string out = "\x1b[0m";
  out += kHideCursor;
  out += "\x1b[H\x1b[2JTerminal too small.\x1b[2;1H";
  out += size;
  return out;
}

std::string RenderRestore(std::optional<CursorPosition> cursor, bool linux_console) {
  std::string out = "\x1b[0m";
  if (linux_console) out += kLinuxToneDefaults;
  if (cursor) MoveTo(out, cursor->row, cursor->column);
  out += kShowCursor;
  return out;
}

}  // namespace vexa

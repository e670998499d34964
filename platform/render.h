// The bytes that make a real terminal show the screen model: cells in the
// top-left 80x25, characters by their code page 437 glyphs, attributes as
// SGR colours (or intensity and reverse video where colours are not to be
// had), the cursor, and the tone. Pure functions of what the terminal
// showed before and what it must show now, so they can be checked byte by
// byte without a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/screen.h"

namespace vexa {

// What the terminal is made to show: the visible screen, its cursor, and
// how many tones the program has sounded so far.
struct Frame {
  CellGrid cells;
  CursorPosition cursor;
  bool cursor_visible = true;
  int tones = 0;
};

// The frame the screen model asks for now. The blank frame a terminal is
// assumed to start from is Frame{}: no tones yet.
Frame CaptureFrame(const Screen& screen);
// The normal screen as it stands, also while the pop-up is shown.
Frame CaptureNormalFrame(const Screen& screen);

struct RenderOptions {
  // Paint every cell, as after a resize or a return from the background,
  // when what the terminal holds is unknown.
  bool full_redraw = false;
  // The Linux console takes the tone's pitch and length by escape codes.
  bool linux_console = false;
  // The terminal has no colours, or the operator wants none: attributes
  // are drawn by MonochromeSgrFor.
  bool monochrome = false;
};

// One batch of bytes taking the terminal from `previous` to `next`: only
// the changed cells unless a full redraw is asked for, the cursor placed
// and shown or hidden, a BEL for each tone sounded since `previous`.
std::string RenderUpdate(const Frame& previous, const Frame& next, const RenderOptions& options);

// The SGR sequence for a PC attribute: colour order blue-green-red, bit 3
// the bright foreground, bit 7 blink.
std::string SgrFor(uint8_t attr);

// The SGR sequence for a PC attribute without colours. Every box the
// program draws, and the title screen, lies on a background other than
// black, whether its text is darker (0x70, 0x60) or lighter (0x47, 0x1F)
// than it, and every cell inside a box shares that background: such a
// background is reverse video, so a box stays one block with its prompt
// inside it. A bright foreground is bold, so highlighted brackets and
// answers stand out from the text around them; bit 7 is blink. Nothing is
// concealed: a cell whose colours are equal (the 0x00 and 0x11 fills)
// still shows its character.
std::string MonochromeSgrFor(uint8_t attr);

// `count` tones: BELs, on the Linux console with its pitch and length set
// to the program's 800 Hz for 425 ms first.
std::string RenderTones(int count, bool linux_console);

// Shown instead of the screen while the terminal is smaller than 80x25.
std::string RenderSmallNotice(int columns, int rows);

// Hands the terminal back: colours reset, the console's tone defaults back
// (Linux console), the cursor shown at `cursor`, or left where it is when
// nothing was drawn.
std::string RenderRestore(std::optional<CursorPosition> cursor, bool linux_console);

}  // namespace vexa

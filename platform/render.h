// The bytes that make a real terminal show the screen model: cells in the
// top-left 80x25, characters by their code page 437 glyphs, attributes as
// SGR colours, the cursor, and the tone. Pure functions of what the terminal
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
};

// One batch of bytes taking the terminal from `previous` to `next`: only
// the changed cells unless a full redraw is asked for, the cursor placed
// and shown or hidden, a BEL for each tone sounded since `previous`.
std::string RenderUpdate(const Frame& previous, const Frame& next, const RenderOptions& options);

// The SGR sequence for a PC attribute: colour order blue-green-red, bit 3
// the bright foreground, bit 7 blink.
std::string SgrFor(uint8_t attr);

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

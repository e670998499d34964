// The two colour schemes and the fill cells.
#pragma once

#include <cstdint>

#include "platform/screen.h"

namespace vexa {

// Supplies fill cells and colour sequences, and maps a display type to the attributes of the three
// message boxes; an attribute byte holds the background in its high half and the foreground in its
// low half, so 0x47 is white on red.
inline constexpr Cell kBlankCell{' ', 0x07};
inline constexpr Cell kBlackCell{' ', 0x00};
inline constexpr Cell kBlueCell{' ', 0x11};

inline constexpr char kBrightWhiteOnBlack[] = "\x1b[1;37;40m";
inline constexpr char kCyanOnBlack[] = "\x1b[0;36;40m";
inline constexpr char kBrightWhiteOnBlue[] = "\x1b[1;37;44m";
inline constexpr char kResetColours[] = "\x1b[0;37;40m";

struct ColourScheme {
  bool monochrome = false;
  uint8_t notice_box = 0x70;
  uint8_t warning_box = 0x60;
  uint8_t error_box = 0x47;
};

// Display types 0 and 3 are monochrome displays.
inline bool IsMonochromeDisplay(uint16_t display_type) {
  return display_type == 0 || display_type == 3;
}

inline ColourScheme ChooseColourScheme(uint16_t display_type) {
  // Without colour only the error box stands out, in reverse video.
  if (IsMonochromeDisplay(display_type)) return {true, 0x07, 0x07, 0x70};
  return {false, 0x70, 0x60, 0x47};
}

}  // namespace vexa

// The directory inventory: every directory of the drive being processed,
// breadth first, as search patterns in 128-byte slots, leaving out the
// staging area on drive C:, the bypassed tree and, for workbench deliveries,
// the workbench directories at the root.
#pragma once

#include <cstdint>
#include <string_view>

#include "run/run.h"

namespace vexa {

inline constexpr size_t kInventorySlotSize = 128;
inline constexpr uint32_t kSlotsPerBlock = HugeArray::kBlockSize / kInventorySlotSize;
inline constexpr uint16_t kMaxInventoryBlocks = 6;
inline constexpr std::string_view kStagingAreaPattern = "C:\\ZORTEMP\\*.*";
// Only an entry whose attributes are exactly this is a directory to list.
inline constexpr uint16_t kDirectoryAttribute = 0x0010;

void BuildInventory(Run& run);
// Frees the inventory of the drive just processed, if one is held.
void ReleaseInventory(Run& run);

// The pattern in a slot, up to its terminator.
std::string_view InventorySlot(const Run& run, uint32_t slot);
// The directory's path with its trailing backslash: the slot up to its
// first '*'.
std::string_view SlotDirectory(const Run& run, uint32_t slot);

}  // namespace vexa

#include "replace/inventory.h"

#include <cstring>
#include <optional>
#include <string>

#include "replace/staging_subdirectories.h"

#include "console/message_names.h"
#include "run/driver.h"

namespace vexa {

namespace {

char* SlotBytes(const Run& run, uint32_t slot) {
  return reinterpret_cast<char*>(run.inventory.block(slot / kSlotsPerBlock)) +
         (slot % kSlotsPerBlock) * kInventorySlotSize;
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

bool IsWorkbenchDelivery(const Run& run) {
  return run.service_tag.starts_with('T');
}

void AddInventorySlot(Run& run, std::string_view candidate) {
  if (run.write_cursor == run.inventory_block_count * kSlotsPerBlock) {
    if (run.inventory_block_count == kMaxInventoryBlocks) DirectoryLimitExit(run);
    if (run.inventory.Grow(run.inventory_block_count + 1u) != 0) {
      run.inventory.Release();
      BoxErrorExit(run, msg::kInventoryMemoryBox);
    }
    ++run.inventory_block_count;
  }
  char* slot = SlotBytes(run, run.write_cursor);
  std::memcpy(slot, candidate.data(), candidate.size());
  slot[candidate.size()] = '\0';
  ++run.write_cursor;
}

// A directory's pattern: its path, a backslash and "*.*". One that would not
// fit its slot is left out with everything below it rather than written past
// the slot's end.
bool Candidate(std::string_view directory, std::string_view name, std::string& out) {
  out.assign(directory);
  out += name;
  out += "\\*.*";
  return out.size() < kInventorySlotSize;
}

// Whether a directory entry is one the listing may take, by what it really
// is: a directory listed already (reached again through a link, a loop
// among them) is not listed twice, and none is entered that lies in a tree
// left out (the staging area, the bypassed tree, the workbench), however it
// is reached. A directory that is no link lies where its parent does, so
// its own identity tells; for a link, where it really leads.
std::optional<LeftOut> LeftOutByIdentity(Run& run, const FindRecord& entry,
                                         std::string_view directory) {
  if (!entry.id.known()) return std::nullopt;
  if (run.listed_directories.count(entry.id)) return LeftOut::kListedAlready;
  if (run.excluded_trees.count(entry.id)) return LeftOut::kInExcludedTree;
  if (entry.linked) {
    PathFacts facts;
    if (run.disk.ExaminePath(directory, facts) != 0 || !facts.directory) {
      return LeftOut::kInExcludedTree;
    }
    for (const FileId& holder : facts.lineage) {
      if (run.excluded_trees.count(holder)) return LeftOut::kInExcludedTree;
    }
  }
  return std::nullopt;
}

// Lists the directories a search of `pattern` returns; below the root, one
// whose name begins with a dot ("." and ".." among them) is left out. False
// when the search returns nothing at all.
bool ListDirectories(Run& run, std::string_view pattern, std::string_view directory, bool root) {
  FindRecord entry;
  SearchHandle search = kNewSearch;
  std::string candidate;
  const auto leave_out = [&](LeftOut why) {
    run.events->DirectoryLeftOut(std::string(directory) + std::string(entry.Name()), why);
  };
  const bool any = run.disk.FindFirst(pattern, search::kListing, entry, search) == 0;
  if (any) {
    do {
      if (entry.attributes != kDirectoryAttribute) continue;
      if (!root && entry.name[0] == '.') continue;
      if (!Candidate(directory, entry.Name(), candidate)) {
        leave_out(LeftOut::kPathTooLong);
        continue;
      }
      if (root && BeginsWith(candidate, kStagingAreaPattern)) {
        leave_out(LeftOut::kStagingArea);
        continue;
      }
      if (BeginsWith(candidate, run.bypass_path)) {
        leave_out(LeftOut::kBypassedTree);
        continue;
      }
      if (root && IsWorkbenchDelivery(run) && BeginsWith(candidate, run.workbench_prefix)) {
        leave_out(LeftOut::kWorkbench);
        continue;
      }
      // The candidate without its "\*.*".
      if (const auto why =
              LeftOutByIdentity(run, entry, candidate.substr(0, candidate.size() - 4))) {
        leave_out(*why);
        continue;
      }
      run.listed_directories.insert(entry.id);
      AddInventorySlot(run, candidate);
    } while (run.disk.FindNext(search, entry) == 0);
  }
  run.disk.FindClose(search);
  return any;
}

// The identities of the trees the listing may not enter on this drive.
void FindExcludedTrees(Run& run) {
  run.excluded_trees.clear();
  run.listed_directories.clear();
  // The staging area, wherever the drive reaches it, but only where it
  // really lies: a link in its place is no staging area.
  PathFacts staging;
  if (run.disk.ExaminePath(kStagingArea, staging) == 0 && staging.directory && !staging.linked) {
    run.excluded_trees.insert(staging.id);
  }
  if (!run.bypass_path.empty() && run.bypass_id.known()) run.excluded_trees.insert(run.bypass_id);
  if (IsWorkbenchDelivery(run)) {
    FindRecord entry;
    SearchHandle search = kNewSearch;
    const std::string pattern = run.workbench_prefix + "*";
    if (run.disk.FindFirst(pattern, search::kListing, entry, search) == 0) {
      do {
        if (entry.attributes == kDirectoryAttribute && entry.id.known()) {
          run.excluded_trees.insert(entry.id);
        }
      } while (run.disk.FindNext(search, entry) == 0);
    }
    run.disk.FindClose(search);
  }
  PathFacts root;
  if (run.disk.ExaminePath(run.drive_root, root) == 0 && root.id.known()) {
    run.listed_directories.insert(root.id);
  }
}

}  // namespace

std::string_view InventorySlot(const Run& run, uint32_t slot) {
  const char* bytes = SlotBytes(run, slot);
  return {bytes, ::strnlen(bytes, kInventorySlotSize)};
}

std::string_view SlotDirectory(const Run& run, uint32_t slot) {
  const std::string_view pattern = InventorySlot(run, slot);
  return pattern.substr(0, pattern.find('*'));
}

void BuildInventory(Run& run) {
  if (run.inventory.Grow(1) != 0) BoxErrorExit(run, msg::kInventoryMemoryBox);
  run.inventory_block_count = 1;
  run.write_cursor = 0;
  run.read_cursor = 0;
  FindExcludedTrees(run);
  AddInventorySlot(run, run.seed_pattern);
  // A root whose search returns nothing leaves the inventory empty: not even
  // the root is searched for modules.
  if (!ListDirectories(run, run.seed_pattern, run.drive_root, /*root=*/true)) return;
  for (++run.read_cursor; run.read_cursor < run.write_cursor; ++run.read_cursor) {
    const std::string pattern(InventorySlot(run, run.read_cursor));
    ListDirectories(run, pattern, SlotDirectory(run, run.read_cursor), /*root=*/false);
  }
}

void ReleaseInventory(Run& run) {
  run.inventory.Release();
}

}  // namespace vexa

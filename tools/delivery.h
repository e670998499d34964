// The pieces of a delivery that are hard to write by hand: SYSLEVEL.FIX
// from a readable list, and a check of a whole staged delivery as the
// installer will see it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::tools {

// SYSLEVEL.FIX from a list of lines "KIND, PATH": KIND is T (records of
// kind 0x1010, for T deliveries), L (0x5010, for L deliveries) or a 16-bit
// number in hex (0x...); PATH a full drive path in UTF-8, upper-cased here.
// Blank lines and lines starting with '#' are comments. Whatever the
// installer would refuse, or could not sensibly do, is refused with one
// line naming the list's line ("LIST:3: ...").
std::expected<std::string, std::string> BuildLevelTable(std::string_view list,
                                                        std::string_view list_name);

// The RPD file of a delivery, as `vexapack rpd` writes it: its name carries
// the new level (XR10501_.001 for the level R10501), bytes 16 to 19 the
// ServiceTag and CR; the rest is a readable note the installer never reads.
struct RpdFile {
  std::string name;
  std::string bytes;
  std::string tag;    // without trailing blanks, as the fix log is named
  std::string level;  // with its '_', as the level files get it
};

// Refuses, in one line, a tag or a level the installer could not use, or
// would take otherwise than meant. `tag` and `level` are UTF-8 as typed.
std::expected<RpdFile, std::string> BuildRpdFile(std::string_view tag, std::string_view level);

// The names of the files in the host directory `dir` (C:\ZORTEMP) that the
// installer's searches for the RPD file find, hidden and system ones
// included: more than one, and the installer and the clean-up may each take
// another.
std::expected<std::vector<std::string>, std::string> RpdFilesIn(const std::string& dir);

// The records of a delivery of this ServiceKind that apply, in words.
std::string KindsTaken(char service_kind);

struct DeliveryReport {
  // What the installer will see, one line each.
  std::vector<std::string> seen;
  // Each problem, one line each; a good delivery has none.
  std::vector<std::string> problems;
  // What is most likely a mistake, but could be meant: a module that
  // unpacks to a packed module.
  std::vector<std::string> warnings;
};

// Checks the host directory that is, or will be, C:\ZORTEMP: the RPD
// file's name, level and ServiceTag, SYSLEVEL.FIX's size and records, the
// staging subdirectories and their modules (each packed one decoded), and
// anything there the installer would ignore or leave behind. Fails with
// one line when the directory cannot be examined at all.
std::expected<DeliveryReport, std::string> CheckDelivery(const std::string& dir);

}  // namespace vexa::tools

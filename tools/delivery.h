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

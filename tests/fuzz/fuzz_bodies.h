// The bodies of the fuzz targets, shared by the libFuzzer mains and by the
// ordinary test that replays the saved corpus and crash inputs. Each runs
// the installer's own code over the bytes and aborts (through Check) on a
// finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::fuzz {

// What UnpackModule must leave, worked out the slow and obvious way from the
// rules of the format: explicit strings, a list for the leaf queue.
struct ModelOutcome {
  uint16_t result = 0;
  std::string written;
};
ModelOutcome ModelUnpack(std::string_view file);

// Feeds the bytes to UnpackModule as a source file (the first byte chooses
// whether a header is put in front) and compares with ModelUnpack.
void UnpackOne(const uint8_t* data, size_t size);

// Packs an input made from the bytes (the first byte chooses plain, runs or
// repetition, so that short inputs still fill and recycle the dictionary)
// with each parse and unpacks it again; the result must be the input.
void RoundTripOne(const uint8_t* data, size_t size);

// The separator between the parts of a syslevel input.
inline constexpr std::string_view kPartSeparator = "@@\n";

// A first byte of settings (the ServiceTag's kind, a bypassed tree, declined
// drives, a refused block, short reads), then parts split at kPartSeparator:
// the RPD file's name after "XR" (none when it begins with a zero byte),
// SYSLEVEL.FIX, and three service level files. UpdateServiceLevels runs over
// them on a memory disk; every replacement must be of a file an applying
// record names, change nothing outside its level record but the levels, and
// a run that returns must have updated every applying record's file.
void SysLevelOne(const uint8_t* data, size_t size);

// The RPD file's bytes (after a first byte that may make its read fail)
// through the start-up checks; the ServiceTag and the fix log's name must
// be what a slow model of the tag's rule gives, or the run ends with 82.
void RpdOne(const uint8_t* data, size_t size);

// The diskette's CONFIG.SYS (the first byte may put a long run in front,
// cut reads short or refuse the block) through ScanDisketteConfig, compared
// with a slow model of its rule, in bounded memory.
void ConfigOne(const uint8_t* data, size_t size);

// The kernel file (the first byte places the bytes before the stamp offsets
// or takes them as the whole file, and may remove the file, add the other
// system's file, fail a read or cut reads short) through the start-up
// checks' date stamp probe, compared with a slow model of the probe.
void KernelOne(const uint8_t* data, size_t size);

// machine.conf text through ParseMachineConf: an error is one line without
// control bytes; a success reads back the same from its own rendering.
void MachineConfOne(const uint8_t* data, size_t size);

// Terminal bytes through the key decoder (the first byte picks the code
// page), fed in chunks at the times the input gives: only keys of the
// defined set, an Esc only for an Esc followed by silence, nothing left
// pending once the terminal is quiet.
void KeysOne(const uint8_t* data, size_t size);

// Keys typed into the bypass dialogue's path field (the first byte picks
// the code page); the dialogue is answered to its end. The BypassPath it
// leaves is empty or an existing directory of the drive ending in one
// backslash.
void TypedLineOne(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz

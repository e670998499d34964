// DOS attributes and time stamps of the host files behind the drives: the
// 16-bit DOS dates and times, user.DOSATTRIB, and the creation stamp the
// program keeps in an extended attribute of its own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/disk.h"
#include "platform/host_calls.h"

namespace vexa::host {

inline constexpr const char* kAttributeXattr = "user.DOSATTRIB";
// Creation stamps have no place of their own on Linux file systems.
inline constexpr const char* kCreationXattr = "user.vexafix.created";

// A file or directory found on a drive: an O_PATH descriptor of the object
// itself (its symlinks followed inside the drive) and its status.
struct Object {
  Fd fd;
  struct statx st {};
  bool via_symlink = false;
  bool is_dir() const { return S_ISDIR(st.stx_mode); }
  bool is_file() const { return S_ISREG(st.stx_mode); }
};

// Seconds since the epoch as a DOS date and time in local time, clamped to
// 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
void ToDos(int64_t seconds, uint16_t& date, uint16_t& time);
bool ValidDos(uint16_t date, uint16_t time);
timespec FromDos(uint16_t date, uint16_t time);
std::string CreationText(uint16_t date, uint16_t time);
bool ParseCreation(const std::string& text, uint16_t& date, uint16_t& time);
// user.DOSATTRIB as other DOS-on-Unix tools write it: "0x" and hex digits,
// perhaps with one trailing zero byte, perhaps with an upper-case X.
std::optional<uint16_t> ParseDosAttrib(std::string value);
// The text user.DOSATTRIB is given for attribute bits.
std::string DosAttribText(uint16_t attributes);

uint16_t AttributesOf(const Object& object);

// A file's or directory's DOS attributes and stamps, from the path through
// which the kernel reaches it (one of /proc/self/fd) and its status: one
// listing of its extended attributes, and a read of only those it has.
struct Stamps {
  uint16_t attributes = 0;
  FileTimes times;
};
// `fat`: the file system is vfat, which keeps DOS attributes of its own.
Stamps StampsAt(const std::string& path, const struct statx& st, bool fat);
// The attributes a FAT file system keeps itself, where the kernel shows
// them (vfat); nothing on any other file system.
std::optional<uint16_t> FatAttributes(const Object& object);
std::optional<uint16_t> FatAttributesAt(const std::string& path, bool directory);
// Sets them on an open descriptor of a file on such a file system.
Os<void> SetFatAttributes(int fd, uint16_t attributes);
FileTimes TimesOf(const Object& object);

}  // namespace vexa::host

/*
 * Turns host file stamps and modes into packed 16-bit DOS dates, times and attributes, and back
 * again. Two extended attributes can hold what the host does not keep itself, the DOS attributes
 * and a creation stamp, and both are stored as text that is checked when read. Reading prefers
 * those stored values, then falls back on what a FAT file system keeps, then on the mode or the
 * birth time. A value that is absent or malformed therefore leads to the next source instead of an
 * error. Packed times are local time, so results depend on the process's time zone.
 */
#include "platform/host_stamps.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
// After sys/ioctl.h, whose macros it uses.
#include <linux/msdos_fs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vexa::host {

// Packs year-1980, month and day as 7, 4 and 5 bits, and hour, minute and half-seconds as 5, 6 and
// 5. Seven bits of year reach 1980 to 2107, and times outside that are clamped to the nearest end.
void ToDos(int64_t seconds, uint16_t& date, uint16_t& time) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  const bool ok = ::localtime_r(&t, &local) != nullptr;
  // When localtime_r fails, the sign of the seconds picks a year that is sure to hit one of the
  // clamps below.
  const int year = ok ? local.tm_year + 1900 : (seconds < 0 ? 0 : 9999);
  if (year < 1980) {
    date = (1 << 5) | 1;
    time = 0;
  } else if (year > 2107) {
    date = (127 << 9) | (12 << 5) | 31;
    time = (23 << 11) | (59 << 5) | 29;
  } else {
    date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // A leap second, 60, would give 30 half-seconds, which ValidDos refuses, so it counts as 59
    // and packs as 29.
    time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                 (std::min(local.tm_sec, 59) / 2));
  }
}

bool ValidDos(uint16_t date, uint16_t time) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  // The month is checked before it indexes kDays, since its four bits can hold 0 or 13 to 15.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  // The century rule matters within the range: 2100 is no leap year.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  return (time >> 11) < 24 && ((time >> 5) & 63) < 60 && (time & 31) < 30;
}

timespec FromDos(uint16_t date, uint16_t time) {
  tm local{};
  local.tm_year = 80 + (date >> 9);
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  return timespec{::mktime(&local), 0};
}

std::string CreationText(uint16_t date, uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

// On a false return the outputs may already be overwritten: "2023-02-30 00:00:00" passes the range
// checks and is packed before ValidDos refuses it. Callers must then set both again.
bool ParseCreation(const std::string& text, uint16_t& date, uint16_t& time) {
  int y, mo, d, h, mi, s, used = 0;
  // %n adds nothing to the count of 6 but records how far the scan came, so trailing text is
  // refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      static_cast<size_t>(used) != text.size() || y < 1980 || y > 2107 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return false;
  }
  date = static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d);
  time = static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2));
  return ValidDos(date, time);
}

// Accepts "0x" and one to eight hex digits, which always fit 32 bits, with one optional trailing
// NUL. Bits outside 0x27 are dropped, so "0x30" gives 0x20.
std::optional<uint16_t> ParseDosAttrib(std::string value) {
  if (!value.empty() && value.back() == '\0') value.pop_back();
  if (value.size() < 3 || value.size() > 10 || value[0] != '0' ||
      (value[1] != 'x' && value[1] != 'X')) {
    return std::nullopt;
  }
  uint32_t bits = 0;
  const char* digits = value.data() + 2;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(digits, end, bits, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return static_cast<uint16_t>(bits & 0x27);
}

std::string DosAttribText(uint16_t attributes) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", attributes & 0x27);
  return text;
}

std::optional<uint16_t> FatAttributes(const Object& object) {
  return FatAttributesAt(ProcPath(object.fd.get()), object.is_dir());
}

std::optional<uint16_t> FatAttributesAt(const std::string& path, bool directory) {
  // Opened anew by path because an O_PATH descriptor cannot take an ioctl; O_NONBLOCK keeps the
  // open from waiting on a FIFO.
  auto fd = os::OpenAt(AT_FDCWD, path.c_str(),
                       O_RDONLY | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
  if (!fd) return std::nullopt;
  auto type = os::FilesystemType(fd->get());
  if (!type || static_cast<uint64_t>(*type) != MSDOS_SUPER_MAGIC) return std::nullopt;
  uint32_t bits = 0;
  if (!os::Ioctl(fd->get(), FAT_IOCTL_GET_ATTRIBUTES, &bits)) return std::nullopt;
  return static_cast<uint16_t>(bits & 0x27);
}

Os<void> SetFatAttributes(int fd, uint16_t attributes) {
  auto type = os::FilesystemType(fd);
  if (!type) return std::unexpected(type.error());
  // The same error as a file system without this ioctl gives, which NewFile::TakeOver takes as
  // "none stored" and passes over.
  if (static_cast<uint64_t>(*type) != MSDOS_SUPER_MAGIC) return Fail("ioctl", ENOTTY);
  uint32_t bits = attributes & 0x27;
  return os::Ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &bits);
}

uint16_t AttributesOf(const Object& object) {
  const uint16_t directory = object.is_dir() ? attr::kDirectory : 0;
  auto value = os::GetXattr(ProcPath(object.fd.get()), kAttributeXattr);
  if (value) {
    // A value that does not parse falls through to the mode below, without asking FAT.
    if (auto bits = ParseDosAttrib(*value)) return static_cast<uint16_t>(*bits | directory);
  } else if (value.error().error == EOPNOTSUPP) {
    // No extended attributes here: FAT keeps the DOS attributes itself.
    if (auto bits = FatAttributes(object)) return static_cast<uint16_t>(*bits | directory);
  }
  if (object.is_dir()) return attr::kDirectory;
  // One write bit for owner, group or others is enough to count as writable: 0444 is read-only,
  // 0464 is not.
  return (object.st.stx_mode & 0222) ? attr::kArchive : (attr::kArchive | attr::kReadOnly);
}

namespace {

// Write and access stamps from the status; creation from the program's own
// stamp when it is there, else the birth time, else the last write.
FileTimes TimesFrom(const struct statx& st, const std::optional<std::string>& creation) {
  FileTimes times;
  ToDos(st.stx_mtime.tv_sec, times.write_date, times.write_time);
  ToDos(st.stx_atime.tv_sec, times.access_date, times.access_time);
  // A failed parse may leave half-checked values in the creation fields; both branches below
  // replace them.
  if (creation && ParseCreation(*creation, times.creation_date, times.creation_time)) {
    return times;
  }
  if (st.stx_mask & STATX_BTIME) {
    ToDos(st.stx_btime.tv_sec, times.creation_date, times.creation_time);
  } else {
    times.creation_date = times.write_date;
    times.creation_time = times.write_time;
  }
  return times;
}

uint16_t AttributesFrom(const struct statx& st, std::optional<uint16_t> stored) {
  const bool directory = S_ISDIR(st.stx_mode);
  // A stored 0 is still an answer, so a file with no write bits is then not reported as read-only.
  if (stored) return static_cast<uint16_t>(*stored | (directory ? attr::kDirectory : 0));
  if (directory) return attr::kDirectory;
  return (st.stx_mode & 0222) ? attr::kArchive : (attr::kArchive | attr::kReadOnly);
}

}  // namespace

Stamps StampsAt(const std::string& path, const struct statx& st, bool fat) {
  Stamps stamps;
  std::optional<uint16_t> stored;
  std::optional<std::string> creation;
  auto names = os::ListXattr(path);
  // A failed listing is no error: both values stay empty and the fallbacks apply.
  if (names) {
    for (const std::string& name : *names) {
      if (name == kAttributeXattr) {
        if (auto value = os::GetXattr(path, kAttributeXattr)) stored = ParseDosAttrib(*value);
      } else if (name == kCreationXattr) {
        if (auto value = os::GetXattr(path, kCreationXattr)) creation = *value;
      }
    }
  }
  // Without extended attributes FAT keeps the DOS attributes itself.
  if (!stored && fat) stored = FatAttributesAt(path, S_ISDIR(st.stx_mode));
  stamps.attributes = AttributesFrom(st, stored);
  stamps.times = TimesFrom(st, creation);
  return stamps;
}

// Follows the same order of sources as TimesFrom, but fetches the creation stamp itself through
// the object's descriptor.
FileTimes TimesOf(const Object& object) {
  FileTimes times;
  ToDos(object.st.stx_mtime.tv_sec, times.write_date, times.write_time);
  ToDos(object.st.stx_atime.tv_sec, times.access_date, times.access_time);
  if (auto text = os::GetXattr(ProcPath(object.fd.get()), kCreationXattr);
      text && ParseCreation(*text, times.creation_date, times.creation_time)) {
    return times;
  }
  if (object.st.stx_mask & STATX_BTIME) {
    ToDos(object.st.stx_btime.tv_sec, times.creation_date, times.creation_time);
  } else {
    times.creation_date = times.write_date;
    times.creation_time = times.write_time;
  }
  return times;
}

}  // namespace vexa::host

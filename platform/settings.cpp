/*
 * Loads a small settings file into memory and, as a separate step, splits such text into keys and
 * values for a callback. Both steps report failure as a message in std::expected, with text from
 * outside passed through ShowableText where they quote it themselves. ReadSettings stops at the
 * first error, but settings already handed to the callback are not taken back.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/machine.h"

namespace vexa {

namespace {

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ShownSetting(std::string_view text) {
  return ShowableText(text, kShownSettingLength);
}

std::string QuotedSetting(std::string_view text) {
  // Appended, not added up: g++ 12 at -O3 takes "'" + std::string for an
  // overlapping copy.
  std::string quoted(1, '\'');
  // The cut is made before the closing quote is added, so a long text still ends in a quote.
  quoted += ShownSetting(text);
  quoted += '\'';
  return quoted;
}

std::expected<void, std::string> ReadSettings(
    std::string_view name, const std::string& text,
    const std::function<std::optional<std::string>(const Setting&)>& take) {
  std::istringstream lines(text);
  std::string raw;
  std::set<std::string> seen;  // keys already given
  for (int number = 1; std::getline(lines, raw); ++number) {
    std::string_view line = raw;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      // There is no quoting: 'a = b#c' gives the value 'b'.
      line = line.substr(0, hash);
    }
    // Blanks include the carriage return, so files with CRLF line ends read the same.
    line = Trim(line);
    if (line.empty()) continue;
    const std::string where = std::string(name) + " line " + std::to_string(number) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(where + "expected 'key = value', got " + QuotedSetting(line));
    }
    // Splits at the first '=', so 'a = b = c' has the value 'b = c'; an empty key or value is left
    // for `take` to judge. Both views point into `raw`, which the next getline overwrites, so
    // `take` must copy what it keeps.
    const Setting setting{number, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
    if (!seen.insert(std::string(setting.key)).second) {
      return std::unexpected(where + QuotedSetting(setting.key) + " is given twice");
    }
    if (auto wrong = take(setting)) return std::unexpected(where + *wrong);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> ReadSettingsFile(const std::string& path) {
  const auto failure = [&path](const std::string& why) {
    return std::unexpected("cannot read " + ShowableText(path) + ": " + why);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there is no file; one that is there but
    // cannot be read is a mistake the operator must hear about.
    if (errno == ENOENT) return std::optional<std::string>{};
    return failure(std::strerror(errno));
  }
  const auto check = [&](const struct stat& file) -> std::optional<std::string> {
    if (!S_ISREG(file.st_mode)) {
      return S_ISDIR(file.st_mode) ? "it is a directory" : "it is not a regular file";
    }
    if (file.st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
      return "it is larger than " + std::to_string(kMaxSettingsFileSize / 1024) + " KiB";
    }
    return std::nullopt;
  };
  if (auto why = check(st)) return failure(*why);
  // Should a FIFO have taken the file's place, O_NONBLOCK keeps this open from waiting for a
  // writer; O_NOCTTY keeps a terminal from becoming the controlling one. A file that vanished
  // since stat is an error here, not a missing file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  // It may have been swapped for something else since it was looked at.
  if (::fstat(fd, &st) != 0) {
    // Saved first, as close may change errno.
    const int error = errno;
    ::close(fd);
    return failure(std::strerror(error));
  }
  if (auto why = check(st)) {
    ::close(fd);
    return failure(*why);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return failure(std::strerror(error));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
    // Checked after each chunk, so the text passes the limit by at most 4096 bytes before it is
    // refused; exactly 65536 bytes are still accepted.
    if (text.size() > kMaxSettingsFileSize) {  // it grew while it was read
      ::close(fd);
      return failure("it is larger than " + std::to_string(kMaxSettingsFileSize / 1024) + " KiB");
    }
  }
  ::close(fd);
  // An empty file gives an empty string, which callers can tell from the nullopt of a missing one.
  return std::optional<std::string>(std::move(text));
}

}  // namespace vexa

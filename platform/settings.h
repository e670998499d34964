// Settings files: `key = value` lines with `#` comments (machine.conf, an
// answers file), read only when they are small regular files.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Larger than any settings file a person writes; a bigger one is refused.
inline constexpr size_t kMaxSettingsFileSize = 64 * 1024;

// A value or key longer than this is cut where an error line shows it.
inline constexpr size_t kShownSettingLength = 40;

// Outside text as it may stand in an error line, cut to
// kShownSettingLength (see ShowableText).
std::string ShownSetting(std::string_view text);
// The same between single quotes.
std::string QuotedSetting(std::string_view text);

struct Setting {
  int line = 0;
  std::string_view key;
  std::string_view value;
};

// Hands each `key = value` line of `text` to `take`, blanks around both
// trimmed; `take` returns what is wrong with it, or nothing. A key given
// twice is refused before `take` sees it: which one was meant cannot be
// guessed. Errors are one line: "NAME line N: ...".
std::expected<void, std::string> ReadSettings(
    std::string_view name, const std::string& text,
    const std::function<std::optional<std::string>(const Setting&)>& take);

// The bytes of a settings file: only a regular file (or a link to one) of
// at most kMaxSettingsFileSize bytes is read, looked at before it is opened
// (opening a FIFO waits for a writer, a device can do things of its own)
// and again once open. A missing file is nullopt.
std::expected<std::optional<std::string>, std::string> ReadSettingsFile(const std::string& path);

}  // namespace vexa

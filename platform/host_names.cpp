#include "platform/host_names.h"

#include <algorithm>
#include <cstdint>

#include "platform/disk.h"
#include "platform/machine.h"

namespace vexa::host {

Converter::~Converter() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
}

bool Converter::Open(const char* to, const char* from) {
  cd_ = ::iconv_open(to, from);
  return cd_ != reinterpret_cast<iconv_t>(-1);
}

std::optional<std::string> Converter::operator()(std::string_view text) const {
  // Plain ASCII is the same in UTF-8, code page 437 and code page 932,
  // and most names are plain ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(text);
  }
  ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  std::string in(text);
  std::string out(text.size() * 4 + 8, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  if (::iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
    return std::nullopt;
  }
  if (::iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
    return std::nullopt;
  }
  out.resize(out.size() - out_left);
  return out;
}

NameRules::NameRules(uint16_t codepage) {
  CodePageCountry country(codepage);
  for (int b = 0; b < 256; ++b) case_map_[b] = static_cast<uint8_t>(b);
  country.QueryCaseMap(case_map_);
  uint8_t ranges[10];
  country.QueryDbcsLeadRanges(ranges);
  for (int pair = 0; pair < 5 && ranges[pair * 2] != 0; ++pair) {
    for (int b = ranges[pair * 2]; b <= ranges[pair * 2 + 1]; ++b) lead_[b] = true;
  }
}

std::string NameRules::Upper(std::string_view name) const {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<uint8_t>(out[i]);
    if (lead_[b]) {
      ++i;  // the trail byte of a double-byte character stays as it is
      continue;
    }
    out[i] = static_cast<char>(case_map_[b]);
  }
  return out;
}

bool NameRules::Visible(std::string_view name) const {
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  if (name.starts_with(kReplacementPrefix)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (lead_[b]) {
      if (++i == name.size()) return false;
      continue;
    }
    if (b < 0x20 || b == '\\' || b == '/' || b == ':' || b == '*' || b == '?') return false;
  }
  return true;
}

bool NameRules::HasWildcard(std::string_view name) const {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (lead_[b]) {
      ++i;
      continue;
    }
    if (b == '*' || b == '?') return true;
  }
  return false;
}

std::vector<uint16_t> NameRules::Characters(std::string_view name) const {
  std::vector<uint16_t> chars;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (lead_[b] && i + 1 < name.size()) {
      chars.push_back(static_cast<uint16_t>(b << 8 | static_cast<uint8_t>(name[++i])));
    } else {
      chars.push_back(b);
    }
  }
  return chars;
}

bool NameRules::Glob(const std::vector<uint16_t>& pattern, const std::vector<uint16_t>& name) {
  size_t p = 0, n = 0, star = SIZE_MAX, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool NameRules::Matches(std::string_view pattern, std::string_view name) const {
  auto p = Characters(pattern);
  const auto n = Characters(name);
  if (!p.empty() && p.back() == '.') {
    while (!p.empty() && p.back() == '.') p.pop_back();
    const bool dot_entry = name == "." || name == "..";
    if (!dot_entry && std::find(n.begin(), n.end(), uint16_t{'.'}) != n.end()) return false;
    return Glob(p, n);
  }
  if (Glob(p, n)) return true;
  if (p.size() >= 2 && p[p.size() - 2] == '.' && p.back() == '*') {
    return Glob(std::vector<uint16_t>(p.begin(), p.end() - 2), n);
  }
  return false;
}

std::expected<DosPath, int> ParseDosPath(const NameRules& rules, std::string_view text,
                                         int current_drive, const CurrentDirectories& current_dirs,
                                         int missing, bool keep_final_dots) {
  // The program's names are zero-terminated; nothing after a zero counts.
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos) {
    text = text.substr(0, zero);
  }
  if (text.size() > kMaxPath) return std::unexpected(missing);
  DosPath path;
  path.drive = current_drive;
  if (text.size() >= 2 && text[1] == ':') {
    const char letter = static_cast<char>(text[0] & ~0x20);
    if (letter < 'A' || letter > 'Z') return std::unexpected(err::kInvalidDrive);
    path.drive = letter - 'A' + 1;
    text.remove_prefix(2);
  }
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (text.empty() || !separator(text[0])) path.names = current_dirs[path.drive];
  std::string name;
  const auto finish = [&](bool last) {
    // Trailing blanks and dots are not part of a name, as on FAT, where
    // "TRAIL." is TRAIL; "." and ".." are names of their own, and in a
    // pattern a final dot has a meaning (a name without an extension).
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const bool dots_only = name.find_first_not_of('.') == std::string::npos;
    if (!dots_only && !rules.HasWildcard(name)) {
      while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    }
    if (last && keep_final_dots && (name == "." || name == "..")) {
      path.names.push_back(name);
    } else if (name == "..") {
      if (!path.names.empty()) path.names.pop_back();  // the root's parent is the root
    } else if (!name.empty() && name != ".") {
      path.names.push_back(rules.Upper(name));
    }
    name.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (rules.IsLead(b) && i + 1 < text.size()) {
      // In code page 932 a trail byte may be 0x5C, which is no separator.
      name += text[i];
      name += text[++i];
    } else if (separator(text[i])) {
      finish(false);
    } else {
      name += text[i];
    }
  }
  finish(true);
  size_t length = 3;
  for (const auto& n : path.names) length += n.size() + 1;
  if (length - (path.names.empty() ? 0 : 1) > kMaxPath) return std::unexpected(missing);
  return path;
}

}  // namespace vexa::host

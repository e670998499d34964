/*
 * Records a directory tree as text and compares two such records, so that a test can show a run
 * changed nothing. Walk describes an entry first, then reads it and goes down into it, filling
 * both maps of one TreeSnapshot by path below the top. Reading must leave no trace of its own,
 * hence the calls that follow no link and stamp no access time. A failed stat or open throws, so a
 * partial tree is not returned as a snapshot.
 */
#include "tests/support/tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vexa::testing {

namespace {

// The nanoseconds are not padded: 5 s and 7 ns give "5.7", 70 ns give "5.70". Different times give
// different texts, which is enough for comparing, but the text is no decimal fraction.
std::string Nanoseconds(const statx_timestamp& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The kernel lists the names one after another, each ended by a zero byte: after "user.a" at 0 the
// next begins at 7. The map sorts them, so the listing order cannot show up as a difference.
// Values become hex because they may hold any byte.
std::string Xattrs(const std::string& path) {
  std::string names(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) return "xattrs unreadable";
  names.resize(static_cast<size_t>(size));
  std::map<std::string, std::string> values;
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<size_t>(got));
    values[name] = got < 0 ? "unreadable" : Hex(value);
  }
  std::string out;
  for (const auto& [name, value] : values) out += " " + name + "=" + value;
  return out;
}

std::string Describe(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st) != 0) {
    throw std::runtime_error("statx " + path);
  }
  std::ostringstream out;
  const bool link = S_ISLNK(st.stx_mode);
  out << (link                   ? "link"
          : S_ISDIR(st.stx_mode) ? "dir"
          : S_ISREG(st.stx_mode) ? "file"
                                 : "other")
      << " mode " << std::oct << (st.stx_mode & 07777) << std::dec << " owner " << st.stx_uid << ":"
      << st.stx_gid << " size " << st.stx_size << " links " << st.stx_nlink << " mtime "
      << Nanoseconds(st.stx_mtime) << " ctime " << Nanoseconds(st.stx_ctime);
  // Reading a link's target below can stamp the link itself, so its access time would differ
  // between two snapshots of an untouched tree.
  if (!link) out << " atime " << Nanoseconds(st.stx_atime);
  if (link) out << " -> " << fs::read_symlink(path).string();
  out << Xattrs(path);
  return out.str();
}

// The names in a directory, read without stamping its last access.
std::vector<std::string> Names(const std::string& dir) {
  // O_NOATIME is granted only to the file's owner or a privileged process; for others the open
  // fails and the snapshot throws.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  if (fd < 0) throw std::runtime_error("open " + dir);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) throw std::runtime_error("fdopendir " + dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

std::string Bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::string bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

void Walk(const std::string& top, const std::string& rel, TreeSnapshot& snapshot) {
  const std::string path = rel.empty() ? top : top + "/" + rel;
  // Described before its contents are read, so the times are those the entry had on arrival. The
  // top has the empty path as its key.
  snapshot.entries[rel] = Describe(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  if (S_ISREG(st.st_mode)) snapshot.bytes[rel] = Bytes(path);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : Names(path))
    Walk(top, rel.empty() ? name : rel + "/" + name, snapshot);
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& top) {
  TreeSnapshot snapshot;
  Walk(top, "", snapshot);
  return snapshot;
}

// Runs once over the entries and once over the bytes, so a file that vanished is listed as gone
// twice, a directory once. Changed bytes are reported without being printed.
std::vector<std::string> Differences(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<std::string> out;
  const auto compare = [&](const std::map<std::string, std::string>& a,
                           const std::map<std::string, std::string>& b, bool show) {
    for (const auto& [path, was] : a) {
      const auto now = b.find(path);
      if (now == b.end()) {
        out.push_back(path + ": gone");
      } else if (now->second != was) {
        out.push_back(path + (show ? ": " + was + " / now " + now->second : ": other bytes"));
      }
    }
    for (const auto& [path, now] : b) {
      if (!a.count(path)) out.push_back(path + ": new");
    }
  };
  compare(before.entries, after.entries, true);
  compare(before.bytes, after.bytes, false);
  return out;
}

// Setting a time moves the entry's ctime, which the snapshot holds, so this has to run before the
// first snapshot. UTIME_OMIT keeps the last write as it is. The full walk is used just for its
// list of paths, and links are left alone.
void AgeAccessTimes(const std::string& top) {
  const timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};  // 2001
  TreeSnapshot all;
  Walk(top, "", all);
  for (const auto& [rel, what] : all.entries) {
    if (what.starts_with("link")) continue;
    const std::string path = rel.empty() ? top : top + "/" + rel;
    if (::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat " + path);
    }
  }
}

}  // namespace vexa::testing

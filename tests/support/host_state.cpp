/*
 * Turns a directory tree into a map from relative path to one line of text, so that two snapshots
 * can be compared as strings. The walk lists a directory, describes each entry from its lstat
 * data, contents and extended attributes, then goes down into subdirectories. Symlinks are
 * described but not followed. File and directory reads go through one opener that leaves the last
 * access alone, since a snapshot that moved those stamps would show up as a difference in the next
 * one.
 */
#include "tests/support/host_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vexa::testing {

namespace {

// The cast to unsigned char matters where char is signed: without it a byte such as 0xff would be
// widened to ffffffff and no longer print as two digits.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

// The nanoseconds are padded to nine digits, so 5 s and 42 ns gives "5.000000042" and cannot be
// mistaken for 5.42.
std::string Time(const timespec& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return text;
}

// Opens without stamping a last access; the test runs as the files' owner
// or as root, who may ask for that.
int OpenQuietly(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Asks for the size of the name list first, then fetches it. The l-variants read a symlink's own
// attributes, not its target's. No attributes, or a failed size query, gives an empty string.
std::string Xattrs(const std::string& path) {
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return "";
  std::string names(static_cast<size_t>(size), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  if (got < 0) return "<unlisted>";
  std::string out;
  // The names lie back to back, each ended by a zero byte, so the step past that byte lands on the
  // next name.
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    const size_t end = names.find('\0', at);
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    char value[4096];
    // A value longer than the buffer makes the call fail, and is then recorded as "<unread>"
    // instead of being cut short.
    const ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out += " " + name + "=" + (len < 0 ? "<unread>" : Hex(std::string_view(value, len)));
  }
  return out;
}

// Builds the line from the stat data the caller took beforehand, then adds what depends on the
// kind: size, checksum and link count for a regular file, the target for a symlink.
std::string Describe(const std::string& path, const struct stat& st) {
  char head[160];
  std::snprintf(head, sizeof head, "mode=%o uid=%u gid=%u access=%s write=%s",
                static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), Time(st.st_atim).c_str(),
                Time(st.st_mtim).c_str());
  std::string line = head;
  if (S_ISREG(st.st_mode)) {
    const int fd = OpenQuietly(path, O_RDONLY);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    char block[65536];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
      // Each block carries the checksum on from the one before, so the result covers the whole
      // file without holding it in memory.
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(got));
    }
    ::close(fd);
    char text[64];
    std::snprintf(text, sizeof text, " size=%lld crc=%08lx links=%lu",
                  static_cast<long long>(st.st_size), crc, static_cast<unsigned long>(st.st_nlink));
    line += text;
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the returned length has to bound the string.
    line += " -> " + std::string(target, len < 0 ? 0 : static_cast<size_t>(len));
  }
  return line + Xattrs(path);
}

void Walk(const std::string& root, const std::string& rel, const std::set<std::string>& leave_out,
          HostState& state) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  // All names are gathered and the stream closed before any child is visited, so a deep tree does
  // not hold one open descriptor per level.
  std::vector<std::string> names;
  {
    const int fd = OpenQuietly(dir, O_RDONLY | O_DIRECTORY);
    // The stream takes over the descriptor, and closedir closes both.
    DIR* stream = ::fdopendir(fd);
    for (const dirent* entry; (entry = ::readdir(stream)) != nullptr;) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
  }
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    // Skipping here, before the recursion, is what leaves out everything below the path too.
    if (leave_out.count(child)) continue;
    const std::string path = root + "/" + child;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    state[child] = Describe(path, st);
    if (S_ISDIR(st.st_mode)) Walk(root, child, leave_out, state);
  }
}

}  // namespace

// The top directory itself gets no entry, only what lies below it.
HostState TakeHostState(const std::string& dir, const std::set<std::string>& leave_out) {
  HostState state;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + dir);
  Walk(dir, "", leave_out, state);
  return state;
}

// The first pass finds what is gone or changed, the second what is new. Adding a file to a
// subdirectory normally reports that directory as changed as well, because its last write moves.
std::string HostStateDifference(const HostState& before, const HostState& after) {
  std::string out;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      out += "gone: " + path + "\n";
    } else if (now->second != was) {
      out += "changed: " + path + "\n  was " + was + "\n  now " + now->second + "\n";
    }
  }
  for (const auto& [path, now] : after) {
    if (!before.count(path)) out += "new: " + path + " " + now + "\n";
  }
  return out;
}

}  // namespace vexa::testing

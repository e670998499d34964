/*
 * Mounts small or restricted file systems for a test and takes them down again when the object
 * goes. Each mount made is pushed onto points_, and the destructor walks that list backwards, so a
 * mount placed inside another goes before the one holding it. The FUSE file systems take more
 * steps: an image file, a formatting tool, then a daemon, with the tools run in a forked child. A
 * failed step leaves its reason in why_ and returns false, while FillUp throws.
 */
#include "tests/support/mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vexa::testing {

namespace fs = std::filesystem;

namespace {

// Where a tool of the system's own may be when the PATH leaves it out (the
// mkfs tools live in sbin).
std::string FindTool(const std::string& name) {
  // A name with a slash is returned unchecked; a bare one is looked up along PATH, then in the
  // sbin directories, and an empty result means it was found nowhere.
  if (name.find('/') != std::string::npos) return name;
  std::string dirs = "/usr/local/sbin:/usr/sbin:/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Trailing newlines and spaces are cut, so a line such as "/dev/loop0\n" from losetup becomes a
// usable device path.
std::string ReadAll(int fd) {
  std::string text;
  char block[4096];
  // The child wrote through the same open file description, so the offset stands after its output;
  // without the rewind nothing would be read.
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) text.append(block, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void Detach(const std::string& loop) {
  const int fd = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Still held by a daemon on its way out: the kernel detaches it when
  // that lets go.
  (void)::ioctl(fd, LOOP_CLR_FD, 0);
  ::close(fd);
}

}  // namespace

Mounts::~Mounts() {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    // A plain unmount fails while the mount is in use; the lazy one takes it out of the tree at
    // once. Only then can the loop device below it be let go.
    if (!it->point.empty() && ::umount2(it->point.c_str(), 0) != 0) {
      (void)::umount2(it->point.c_str(), MNT_DETACH);
    }
    if (!it->loop.empty()) Detach(it->loop);
  }
  if (!images_.empty()) {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(images_, ec);
  }
}

bool Mounts::Failed(const std::string& what) {
  // Callers check for root before they call mount, so errno is used only where a mount call has
  // just set it.
  why_ = ::geteuid() != 0 ? what + " needs root"
                          : what + " failed: " + std::strerror(errno) + " (no right to mount here)";
  return false;
}

bool Mounts::Refused(const std::string& what, const std::string& reason) {
  why_ = what + ": " + reason;
  return false;
}

bool Mounts::Tmpfs(const std::string& dir, size_t bytes, size_t inodes) {
  std::string options = "size=" + std::to_string(bytes);
  // With 1048576 bytes and 10 inodes the options read "size=1048576,nr_inodes=10".
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (::geteuid() != 0 || ::mount("vexa-test-tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                  options.c_str()) != 0) {
    return Failed("mounting a size-limited tmpfs");
  }
  points_.push_back({dir, {}});
  return true;
}

bool Mounts::Bind(const std::string& source, const std::string& target, bool read_only) {
  if (::geteuid() != 0 || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Failed("a bind mount");
  }
  // Recorded before the remount, so the destructor also undoes a bind whose remount failed.
  points_.push_back({target, {}});
  // A bind mount takes the read-only flag only when it is mounted again.
  if (read_only &&
      ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Failed("remounting a bind mount read-only");
  }
  return true;
}

bool Mounts::Ramfs(const std::string& dir) {
  if (::geteuid() != 0 ||
      ::mount("vexa-test-ramfs", dir.c_str(), "ramfs", MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return Failed("mounting a ramfs");
  }
  points_.push_back({dir, {}});
  return true;
}

bool Mounts::Image(size_t bytes, std::string& path) {
  if (images_.empty()) {
    std::string templ = (fs::temp_directory_path() / "vexa-images-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return Refused("an image file", std::string("mkdtemp: ") + std::strerror(errno));
    }
    images_ = templ;
  }
  path = images_ + "/image" + std::to_string(points_.size());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return Refused("an image file", path + ": " + std::strerror(error));
  }
  ::close(fd);
  return true;
}

bool Mounts::Tool(const std::string& what, std::vector<std::string> argv, std::string* output) {
  const std::string path = FindTool(argv.front());
  if (path.empty()) return Refused(what, argv.front() + " is not installed (tools/deps.sh)");
  // Memory files, not pipes: a daemon the tool leaves running inherits
  // them, and nothing waits for it to close them.
  const int out = ::memfd_create("tool-stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("tool-stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return Refused(what, std::string("memfd_create: ") + std::strerror(errno));
  }
  // The pointers lead into argv, this function's own copy, and execv needs the null at the end.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // dup2 leaves descriptors 1 and 2 without close-on-exec, so the tool keeps them while the
    // original memory file descriptors close at the exec. If the exec fails, the child leaves with
    // 127 and skips the parent's exit handlers.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  const std::string said = ReadAll(out);
  const std::string complained = ReadAll(err);
  ::close(out);
  ::close(err);
  if (!waited) return Refused(what, "cannot run " + path);
  // The status in the message is the raw word from waitpid: exit code 1 shows as 256, a failed
  // exec (127) as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Refused(what, path + " failed (status " + std::to_string(status) +
                             "): " + (complained.empty() ? said : complained));
  }
  if (output) *output = said;
  return true;
}

bool Mounts::FuseMounted(const std::string& what, const std::string& dir) {
  // Without a mount, statfs describes the file system the directory itself lies on, so the type
  // tells the two cases apart.
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0 ||
      static_cast<unsigned long>(st.f_type) != FUSE_SUPER_MAGIC) {
    return Refused(what, "no FUSE file system appeared at " + dir);
  }
  return true;
}

bool Mounts::FuseExfat(const std::string& dir, size_t bytes) {
  const std::string what = "mounting an exFAT image through FUSE";
  if (::geteuid() != 0) return Refused(what, "needs root");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return Refused(what, "no /dev/fuse here");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    return Refused(what, "no loop devices here (/dev/loop-control)");
  }
  std::string image;
  if (!Image(bytes, image) || !Tool(what, {"mkfs.exfat", image})) return false;
  std::string loop;
  if (!Tool(what, {"losetup", "--find", "--show", image}, &loop)) return false;
  // The driver marks every read as an access (it has no relatime), which
  // would move the last access of a staged module between two drives.
  if (!Tool(what, {"mount.exfat-fuse", "-o", "noatime", loop, dir})) {
    // The device is not in points_ yet, so the destructor would not detach it.
    Detach(loop);
    return false;
  }
  points_.push_back({dir, loop});
  return FuseMounted(what, dir);
}

bool Mounts::FuseFat(const std::string& dir, size_t bytes) {
  const std::string what = "mounting a FAT image through FUSE";
  if (::geteuid() != 0) return Refused(what, "needs root");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return Refused(what, "no /dev/fuse here");
  std::string image;
  if (!Image(bytes, image) || !Tool(what, {"mkfs.vfat", image}) ||
      !Tool(what, {"fusefat", "-o", "rw+", image, dir})) {
    return false;
  }
  points_.push_back({dir, {}});
  return FuseMounted(what, dir);
}

void FillUp(const std::string& dir) {
  const std::string path = dir + "/FILLER";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const std::string block(4096, 'f');
  for (;;) {
    // A short write does not end the loop; the next call then reports the error. A write of zero
    // bytes counts as full. FILLER stays behind, since removing it would free the room again.
    const ssize_t put = ::write(fd, block.data(), block.size());
    if (put > 0) continue;
    const int error = put < 0 ? errno : ENOSPC;
    ::close(fd);
    if (error != ENOSPC) throw std::runtime_error("filling " + dir + ": " + std::strerror(error));
    return;
  }
}

}  // namespace vexa::testing

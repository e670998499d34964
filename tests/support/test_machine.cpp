/*
 * Builds a machine's drives as directories under a temporary root, and reads them back for a test
 * to compare. Drive paths pass through HostPath, which maps them to dosdevices below that root.
 * Attributes live in the extended attribute user.DOSATTRIB, with the host's permission bits as the
 * fallback when reading. Drives, files and settings can be chained, and the whole tree is removed
 * with the object.
 */
#include "tests/support/test_machine.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace vexa::testing {

namespace {
std::string DriveDir(const std::string& dir, char letter) {
  // Setting bit 0x20 lowers an ASCII letter: 'C' (0x43) becomes 'c' (0x63).
  const char lower = static_cast<char>(letter | 0x20);
  return dir + "/dosdevices/" + lower + ":";
}
}  // namespace

TestMachine::TestMachine() {
  std::string templ = (fs::temp_directory_path() / "vexa-machine-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  fs::create_directories(dir_ + "/dosdevices");
}

TestMachine::~TestMachine() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

TestMachine& TestMachine::Drive(char letter) {
  fs::create_directories(DriveDir(dir_, letter));
  return *this;
}

TestMachine& TestMachine::EmptyDrive(char letter) {
  const std::string entry = DriveDir(dir_, letter);
  std::error_code ec;
  // Clears the way for the symlink, along with whatever the drive held. The link's target is not
  // created, so the drive has an entry that leads nowhere.
  fs::remove_all(entry, ec);
  fs::create_symlink(dir_ + "/no-medium-" + static_cast<char>(letter | 0x20), entry);
  return *this;
}

std::string TestMachine::HostPath(std::string_view dos_path) const {
  if (dos_path.size() < 2 || dos_path[1] != ':') throw std::invalid_argument("not a drive path");
  std::string path = DriveDir(dir_, dos_path[0]);
  std::string rest(dos_path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // "C:\DOS\A.TXT" ends in "c:/DOS/A.TXT"; "C:A.TXT" gets the missing slash and so lies in the
  // drive's root.
  if (!rest.empty() && rest[0] != '/') path += '/';
  return path + rest;
}

static void SetDosAttributes(const std::string& host, uint16_t attributes) {
  char value[8];
  std::snprintf(value, sizeof value, "0x%x", attributes);
  // The value is stored without its terminating zero, so 0x21 takes the four bytes "0x21".
  if (setxattr(host.c_str(), "user.DOSATTRIB", value, std::char_traits<char>::length(value), 0) !=
      0) {
    throw std::runtime_error("setxattr failed on " + host);
  }
}

TestMachine& TestMachine::File(std::string_view dos_path, std::string_view bytes,
                               uint16_t attributes) {
  const std::string host = HostPath(dos_path);
  fs::create_directories(fs::path(host).parent_path());
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + host);
  }
  // Plain archive (0x20) needs no extended attribute, since Attributes gives that for a writable
  // file without one. Others are set before the write bits go, because setting a user attribute
  // needs write permission.
  if (attributes != 0x20) SetDosAttributes(host, attributes);
  // As the platform keeps a read-only file: host tools see it too.
  if (attributes & 0x01) {
    fs::permissions(host, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  return *this;
}

TestMachine& TestMachine::Directory(std::string_view dos_path, std::optional<uint16_t> attributes) {
  const std::string host = HostPath(dos_path);
  fs::create_directories(host);
  if (attributes) SetDosAttributes(host, *attributes);
  return *this;
}

TestMachine& TestMachine::Conf(std::string_view text) {
  std::ofstream(dir_ + "/machine.conf", std::ios::binary) << text;
  return *this;
}

bool TestMachine::Exists(std::string_view dos_path) const {
  std::error_code ec;
  return fs::exists(HostPath(dos_path), ec);
}

std::string TestMachine::Read(std::string_view dos_path) const {
  std::ifstream in(HostPath(dos_path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(dos_path));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint16_t TestMachine::Attributes(std::string_view dos_path) const {
  const std::string host = HostPath(dos_path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) throw std::runtime_error("no such file " + host);
  char value[16] = {};
  // One byte is held back so that the value stays terminated for strtoul. A missing attribute
  // gives -1 and falls through to the mode bits.
  const ssize_t len = getxattr(host.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  if (len > 2 && (value[1] == 'x' || value[1] == 'X')) {
    // The mask keeps read-only, hidden, system and archive; the directory bit comes from the host,
    // so a stored "0x31" on a file reads as 0x21.
    return static_cast<uint16_t>(std::strtoul(value + 2, nullptr, 16) & 0x27) |
           (S_ISDIR(st.st_mode) ? 0x10 : 0);
  }
  if (S_ISDIR(st.st_mode)) return 0x10;
  return (st.st_mode & 0222) ? 0x20 : 0x21;
}

std::string TestMachine::Snapshot(char drive) const {
  const std::string root = DriveDir(dir_, drive);
  std::vector<std::string> lines;
  std::error_code ec;
  // With an error_code, a drive that cannot be opened gives an end iterator, and so an empty
  // snapshot.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    std::string line(1, drive);
    line += ":\\";
    line += rel;
    if (it->is_regular_file()) {
      // The line is still just the drive path here, which Read can take; size and contents follow
      // after it.
      const std::string contents = Read(line);
      line += ' ';
      line += std::to_string(it->file_size());
      line += ' ';
      line += contents;
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so sorting is what makes two snapshots comparable.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace vexa::testing

// vexapack: packs delivery modules for the fix installer, and unpacks or
// checks them with the installer's own decoder.
//
//   vexapack pack [--force] SRC DST  write DST, a packed module of SRC
//   vexapack unpack SRC DST          write DST as the installer would (unpacked or copied)
//   vexapack check FILE              tell whether FILE is a packed module that decodes cleanly
//   vexapack syslevel LIST DST       write DST, a SYSLEVEL.FIX of the service level files in LIST
//   vexapack rpd TAG LEVEL DIR       write the RPD file of a delivery into DIR
//   vexapack check-delivery DIR      check a staged delivery as the installer will see it
//   vexapack log FILE                print a fix log readably
//
// DST is written to a temporary file beside it and renamed into place only
// when everything succeeded, so a failure never leaves half a file there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/memory.h"
#include "replace/unpack_module.h"
#include "tools/delivery.h"
#include "tools/fix_log_reader.h"
#include "tools/host_file_disk.h"
#include "tools/memory_decode.h"
#include "tools/pack_module.h"

namespace {

using vexa::Handle;
using vexa::tools::HostFileDisk;
using Bytes = std::vector<uint8_t>;
using Status = std::expected<void, std::string>;

constexpr int kUsageExit = 2;

constexpr char kUsage[] =
    "usage: vexapack pack [--force] SRC DST  write DST, a packed module of SRC; a SRC that is\n"
    "                                        a packed module already is refused, unless\n"
    "                                        --force packs it anyway\n"
    "       vexapack unpack SRC DST          write DST as the installer would unpack or copy SRC\n"
    "       vexapack check FILE              tell whether FILE is a packed module that decodes\n"
    "                                        cleanly\n"
    "       vexapack syslevel LIST DST       write DST, a SYSLEVEL.FIX of the lines \"KIND, "
    "PATH\"\n"
    "                                        in LIST\n"
    "       vexapack rpd TAG LEVEL DIR       write into DIR (C:\\ZORTEMP) the RPD file of a "
    "delivery\n"
    "                                        of ServiceTag TAG and new level LEVEL (R10501:\n"
    "                                        XR10501_.001)\n"
    "       vexapack check-delivery DIR      check DIR, a staged delivery (C:\\ZORTEMP), as the\n"
    "                                        installer will see it\n"
    "       vexapack log FILE                print the fix log FILE readably, and how its last\n"
    "                                        run ended\n"
    "       vexapack -h | --help             show this text\n"
    "       vexapack --version               show the version\n"
    "\n"
    "Exit codes: 0 done, 1 a failure (one line on stderr), 2 a wrong command line.\n";

constexpr char kVersion[] = "vexapack 1.10";

// What can follow each command: its operands, and the options it takes.
struct Command {
  // Matched whole and case-sensitively against the first argument; "Pack" is an unknown command.
  std::string_view name;
  // Goes into the message for a wrong operand count, after "needs", so it has to read as a phrase
  // there: "pack needs SRC and DST, not 1 operand".
  std::string_view operands;
  // The exact number of operands, not a minimum. main checks it before dispatching, which is what
  // lets it index the operands without a further test.
  size_t count;
  // When false, --force after this command is reported as an unknown option.
  bool takes_force;
};
// A name added here also needs its own line in the dispatch at the end of main, where a name that
// no test matches runs CheckDelivery.
constexpr Command kCommands[] = {
    {"pack", "SRC and DST", 2, true},
    {"unpack", "SRC and DST", 2, false},
    {"check", "FILE", 1, false},
    {"syslevel", "LIST and DST", 2, false},
    {"rpd", "TAG, LEVEL and DIR", 3, false},
    {"check-delivery", "DIR", 1, false},
    {"log", "FILE", 1, false},
};

// Hands back the exit code, so that main can report and return in one statement. The failures
// inside the commands return 1 instead.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "vexapack: %s (see vexapack --help)\n", what.c_str());
  return kUsageExit;
}

std::string Quoted(std::string_view arg) {
  return "'" + vexa::ShowableText(arg, 40) + "'";
}

// Eight digits and the terminating null fill the buffer exactly. Leading zeros are kept, so 0x1A2B
// gives "00001a2b" and checksums line up.
std::string Hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Takes its reason from the global errno, so call it right after the call that failed, before
// another one can overwrite the value.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Collects chunks until read reports the end, so the size need not be known beforehand. An empty
// file gives an empty vector, not an error.
std::expected<Bytes, std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("cannot open", path));
  Bytes bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal arrived before anything was read; nothing is lost, and the same read is tried
      // again.
      if (errno == EINTR) continue;
      // Built before the descriptor is closed, because close may change errno.
      std::string message = Errno("cannot read", path);
      ::close(fd);
      return std::unexpected(message);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

// Returns a descriptor the caller must close or hand on, or -1 with the reason in `error`. On
// success `error` is left as it was.
int OpenForReading(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Errno("cannot open", path);
    return -1;
  }
  struct stat st {};
  // Opening a directory for reading succeeds and only a later read fails, so it is turned away
  // here, before a decoder could take that for a bad source. If fstat itself fails, the descriptor
  // is still returned.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    // Neither open nor fstat failed, so errno holds no reason yet; it is set by hand for Errno to
    // pick up, and after close, which could change it.
    errno = EISDIR;
    error = Errno("cannot read", path);
    return -1;
  }
  return fd;
}

// Runs `fill` on a fresh temporary file in DST's directory; renames it to
// DST only if `fill` and the final flush succeed, removes it otherwise.
Status WriteReplacing(const std::string& dst, const std::function<Status(int fd)>& fill) {
  // "out/a.dll" splits into "out/" and "a.dll"; a plain "a.dll" gets the directory "." and keeps
  // its whole name.
  const size_t slash = dst.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dst.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? dst : dst.substr(slash + 1);
  // For "out/a.dll" this is "out/.a.dll.vexapack-XXXXXX", whose X's mkstemp replaces in place. The
  // file has to be in the directory of DST because rename cannot move a file between file systems.
  std::string temp = dir + (dir.ends_with('/') ? "" : "/") + "." + base + ".vexapack-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(Errno("cannot create a file beside", dst));
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It is needed
  // because mkstemp creates the file with mode 0600: with a mask of 022 the finished file gets
  // 0644, as one created in the usual way would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);

  // `fill` must leave this descriptor open, since the flush and the close below still use it.
  Status status = fill(fd);
  // Flushed before the rename, so that DST does not take the new name while its contents are still
  // waiting to reach the disk. A failed `fill` skips this and keeps its own message.
  if (status && ::fsync(fd) != 0) status = std::unexpected(Errno("cannot write", dst));
  // close stands first in the condition so that it runs after a failure too; its own error counts
  // only if nothing failed earlier. Some file systems report a failed write only here.
  if (::close(fd) != 0 && status) status = std::unexpected(Errno("cannot write", dst));
  if (status && ::rename(temp.c_str(), dst.c_str()) != 0) {
    status = std::unexpected(Errno("cannot replace", dst));
  }
  // Covers a failed `fill`, flush, close or rename alike. After a successful rename the temporary
  // name no longer exists, so there is nothing to remove.
  if (!status) ::unlink(temp.c_str());
  return status;
}

// write may take fewer bytes than offered, so `done` moves on by what was taken and the rest is
// offered again. Empty contents make no call and succeed.
Status WriteAll(int fd, const Bytes& bytes, const std::string& dst) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("cannot write", dst));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The decoder writes blocks of 8 KiB; the file gets them in pieces this
// large, which costs far fewer system calls (reading in larger pieces than
// the decoder's was measured to gain nothing).
constexpr size_t kPiece = 1 << 20;

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// The length is tested first, so a file of no bytes or one byte counts as not packed instead of
// being read past its end.
bool IsPacked(std::span<const uint8_t> start) {
  return start.size() >= 2 && start[0] == vexa::kPackedSignature0 &&
         start[1] == vexa::kPackedSignature1;
}

// Reads the rest of the source through the disk, so that the stream's count
// and CRC-32 take in every byte after an early end code too.
bool ReadToEnd(HostFileDisk& disk, Handle source) {
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    uint32_t moved = 0;
    // The bytes themselves are thrown away; the reads matter for what the disk records about them.
    if (disk.ReadFile(source, chunk.data(), static_cast<uint32_t>(chunk.size()), moved) != 0) {
      return false;
    }
    // A successful read that moves nothing is how the end of the file shows.
    if (moved == 0) return true;
  }
}

// Which of the ways a stream can be unusable this one is, as far as the
// header vexapack writes can tell.
std::string CorruptStream(HostFileDisk& disk, Handle source, int source_fd,
                          const std::string& src) {
  // Goes from the cheapest test to the dearest: is there a vexapack header, does the file's size
  // fall short of it, and only then do the count and CRC of the whole stream agree with it. Each
  // answer rules out the ones before it.
  const std::string stops = "; the installer would stop at it with message 54";
  const auto& reads = disk.reads(source);
  const auto header = vexa::pack::ReadHeader(reads.head);
  // Without a vexapack header there is no recorded size or CRC to compare with, so no cause can be
  // given.
  if (!header) return src + ": the packed stream is corrupt: it does not decode" + stops;
  struct stat st {};
  // Comparing with the header size first keeps the unsigned subtraction from wrapping round. If
  // the header records a stream of 5000 bytes and 4000 follow it in the file, the copy was cut
  // short, and no reading is needed to tell.
  if (::fstat(source_fd, &st) == 0 && st.st_size >= static_cast<off_t>(vexa::kPackedHeaderSize) &&
      static_cast<uint64_t>(st.st_size) - vexa::kPackedHeaderSize < header->stream_size) {
    return src + ": the packed stream is cut short: the file holds " +
           std::to_string(st.st_size - vexa::kPackedHeaderSize) + " bytes of it, its header " +
           std::to_string(header->stream_size) + stops;
  }
  // The decoder may have stopped in the middle of the stream. Its count and CRC would then differ
  // from the header's even for an undamaged file, so the rest is read before they are compared.
  if (!ReadToEnd(disk, source)) return "cannot read " + src + ": " + ErrnoText(reads.error);
  if (reads.after_head != header->stream_size || reads.crc != header->stream_crc) {
    return src +
           ": the packed stream is corrupt: it does not decode, and it is not the stream its "
           "header records (a damaged copy)" +
           stops;
  }
  return src +
         ": the packed stream is corrupt: it does not decode, although it is the stream its "
         "header records (it was packed wrong)" +
         stops;
}

// An `e` of 0 means that no host error was recorded, and the message then ends after the name. A
// used-up quota is reported as a full disk.
std::string WriteFailure(int e, const std::string& dst) {
  if (e == ENOSPC || e == EDQUOT) return "the disk is full writing " + dst;
  return "cannot write " + dst + (e != 0 ? ": " + ErrnoText(e) : std::string());
}

// What one run of Decode found, for the closing lines of Unpack and Check.
struct Decoded {
  // False for a source without the signature, which the decoder copies as it is.
  bool packed = false;
  bool header_checked = false;  // a vexapack header, and everything matched it
  // Bytes written to the target, so the unpacked size and not that of the packed file; `crc`
  // covers the same bytes.
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Runs the installer's decoder from `src` into `target_fd`, which it takes,
// reading `src` once: a vexapack header is held to what was read and
// written on the way, with no second pass over either.
std::expected<Decoded, std::string> Decode(const std::string& src, int target_fd,
                                           const std::string& dst) {
  std::string error;
  const int source_fd = OpenForReading(src, error);
  // The target descriptor belongs to this function from the call on, so it is closed here too,
  // where no disk object has taken it over yet.
  if (source_fd < 0) {
    ::close(target_fd);
    return std::unexpected(error);
  }
  HostFileDisk disk;
  // From here the disk object owns both descriptors and closes them, so the returns below need no
  // clean-up. `source_fd` stays usable for CorruptStream as long as `disk` lives.
  const Handle source = disk.Adopt(source_fd);
  const Handle target = disk.Adopt(target_fd);
  // Tracking has to be on before the decoder starts: the head, the counts and the CRCs are
  // gathered from the bytes as they pass, and nothing is read again to make up for missed ones.
  disk.TrackReads(source, vexa::kPackedHeaderSize);
  disk.TrackWrites(target);
  disk.GatherWrites(target, kPiece);
  vexa::HeapMemory memory;
  const uint16_t result = vexa::UnpackModule(disk, memory, source, target);
  const auto& reads = disk.reads(source);
  switch (result) {
    case vexa::unpack::kDone:
      break;
    case vexa::unpack::kSourceError:
      // The decoder gives this one result both for a read that failed and for a stream it cannot
      // decode. Only a recorded host error tells them apart.
      if (reads.error != 0)
        return std::unexpected("cannot read " + src + ": " + ErrnoText(reads.error));
      return std::unexpected(CorruptStream(disk, source, source_fd, src));
    case vexa::unpack::kNoWorkArea:
      return std::unexpected("not enough memory for the decoder's work area");
    case vexa::unpack::kTargetError:
    case vexa::unpack::kDiskFull:
      return std::unexpected(WriteFailure(disk.write_error(target), dst));
    default:
      return std::unexpected("decoder result " + std::to_string(result));
  }
  // With gathered writes the decoder can finish while its last piece is still in memory. Flushing
  // comes before the size and CRC are taken, and a full disk may show only now.
  if (disk.FlushWrites(target) != 0) {
    return std::unexpected(WriteFailure(disk.write_error(target), dst));
  }
  Decoded decoded{IsPacked(reads.head), false, disk.written(target), disk.written_crc(target)};
  // A packed module with some other header is accepted on the strength of having decoded;
  // `header_checked` then stays false, and Check says so.
  if (decoded.packed && vexa::pack::ReadHeader(reads.head)) {
    // Decoding can end before the file does. Bytes after the end code have to be counted as well,
    // or a file with something appended would compare as equal.
    if (!ReadToEnd(disk, source)) {
      return std::unexpected("cannot read " + src + ": " + ErrnoText(reads.error));
    }
    // Holds the header to both sides at once: the stream as it was read and the module as it was
    // written. An empty result means they agree.
    if (auto mismatch = vexa::pack::HeaderMismatch(reads.head, reads.after_head, reads.crc,
                                                   decoded.size, decoded.crc)) {
      return std::unexpected(src + ": " + *mismatch);
    }
    decoded.header_checked = true;
  }
  return decoded;
}

// Everything that can refuse the source comes before WriteReplacing, so a refusal leaves an
// existing DST untouched.
int Pack(const std::string& src, const std::string& dst, bool force) {
  auto data = ReadWhole(src);
  if (!data) {
    std::fprintf(stderr, "vexapack: %s\n", data.error().c_str());
    return 1;
  }
  // The installer would unpack the result to the packed module, and put
  // that in the place of every copy.
  if (!force && vexa::tools::IsPackedModule(*data)) {
    std::fprintf(stderr,
                 "vexapack: %s is a packed module already; packed again, the installer would "
                 "put the packed stream in the place of each copy (--force packs it anyway)\n",
                 src.c_str());
    return 1;
  }
  // A module of exactly the limit is refused too.
  if (data->size() >= vexa::pack::kLargestModule) {
    std::fprintf(stderr, "vexapack: %s is too large for a module (4 GiB or more)\n", src.c_str());
    return 1;
  }
  const Bytes packed = vexa::pack::PackModule(*data);
  const Status status = WriteReplacing(dst, [&](int fd) { return WriteAll(fd, packed, dst); });
  if (!status) {
    std::fprintf(stderr, "vexapack: %s\n", status.error().c_str());
    return 1;
  }
  // The CRC is that of the source, not of the packed file, so it can be compared with the one
  // unpack or check prints for DST. The percentage is the packed size over the original: 30000
  // bytes packed to 12000 give 40.0%. An empty source prints 100.0 to avoid a division by zero.
  std::printf("%s: %zu bytes packed to %zu (%.1f%%), CRC-32 %s\n", dst.c_str(), data->size(),
              packed.size(), data->empty() ? 100.0 : 100.0 * packed.size() / data->size(),
              Hex32(vexa::pack::Crc32(*data)).c_str());
  return 0;
}

int Unpack(const std::string& src, const std::string& dst) {
  // Filled in by the lambda, since a Status can carry an error but no result; read only after
  // success.
  Decoded decoded{};
  const Status status = WriteReplacing(dst, [&](int fd) -> Status {
    // The disk object closes the descriptor it is given; the temporary file
    // keeps its own for the flush and the rename.
    const int own = ::dup(fd);
    if (own < 0) return std::unexpected(Errno("cannot write", dst));
    // Decode closes `own` on success and failure alike. Both descriptors refer to the same open
    // file, so what is written through this one is what WriteReplacing flushes through the other.
    auto result = Decode(src, own, dst);
    // Passing the error on makes WriteReplacing remove the temporary file and leave DST as it was.
    if (!result) return std::unexpected(result.error());
    decoded = *result;
    return {};
  });
  if (!status) {
    std::fprintf(stderr, "vexapack: %s\n", status.error().c_str());
    return 1;
  }
  std::printf("%s: %s %llu bytes, CRC-32 %s\n", dst.c_str(),
              decoded.packed ? "unpacked" : "copied (not packed)",
              static_cast<unsigned long long>(decoded.size), Hex32(decoded.crc).c_str());
  return 0;
}

// Runs the same full decode as Unpack with the output going to /dev/null, so the size and CRC are
// found without keeping a file.
int Check(const std::string& path) {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    std::fprintf(stderr, "vexapack: %s\n", Errno("cannot open", "/dev/null").c_str());
    return 1;
  }
  auto decoded = Decode(path, sink, "/dev/null");
  if (!decoded) {
    std::fprintf(stderr, "vexapack: %s\n", decoded.error().c_str());
    return 1;
  }
  // Decoding succeeded, but as a plain copy. That still exits with 1, so an exit code of 0 means a
  // packed module that decodes.
  if (!decoded->packed) {
    std::fprintf(stderr, "vexapack: %s is not a packed module (the installer copies it as it is)\n",
                 path.c_str());
    return 1;
  }
  std::printf("%s: OK, unpacks to %llu bytes, CRC-32 %s%s\n", path.c_str(),
              static_cast<unsigned long long>(decoded->size), Hex32(decoded->crc).c_str(),
              decoded->header_checked ? " (as its header says)"
                                      : " (header not written by vexapack, not checked)");
  return 0;
}

int LevelTable(const std::string& list, const std::string& dst) {
  auto text = ReadWhole(list);
  if (!text) {
    std::fprintf(stderr, "vexapack: %s\n", text.error().c_str());
    return 1;
  }
  auto table = vexa::tools::BuildLevelTable(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), list);
  if (!table) {
    std::fprintf(stderr, "vexapack: %s\n", table.error().c_str());
    return 1;
  }
  // The table is built completely in memory first, so an error in the list is reported before DST
  // is touched.
  const Bytes bytes(table->begin(), table->end());
  const Status status = WriteReplacing(dst, [&](int fd) { return WriteAll(fd, bytes, dst); });
  if (!status) {
    std::fprintf(stderr, "vexapack: %s\n", status.error().c_str());
    return 1;
  }
  // Each record is 131 bytes long, so a table of 524 bytes holds 4.
  const size_t records = bytes.size() / 131;
  std::printf("%s: %zu %s, %zu bytes\n", dst.c_str(), records, records == 1 ? "record" : "records",
              bytes.size());
  return 0;
}

int Rpd(const std::string& tag, const std::string& level, const std::string& dir) {
  // Returns 1 so that each failure below can be reported and returned in one statement.
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "vexapack: %s\n", vexa::ShowableText(why).c_str());
    return 1;
  };
  auto rpd = vexa::tools::BuildRpdFile(tag, level);
  if (!rpd) return fail(rpd.error());
  auto present = vexa::tools::RpdFilesIn(dir);
  if (!present) return fail(present.error());
  for (const std::string& other : *present) {
    // A file of the same name is no conflict, since this run replaces it; one for another tag or
    // level is.
    if (other != rpd->name) {
      return fail(dir + " holds the RPD file " + other +
                  " already: the installer reads one XR*.* and the clean-up deletes one; "
                  "remove it first");
    }
  }
  // The file of that name already there, in whatever case its host name
  // has, is the one replaced: a second spelling beside it would be invisible
  // to the installer.
  std::string host_name = rpd->name;
  // Taking an error code keeps a directory that cannot be opened from throwing. The loop then
  // finds nothing, and the write below reports the trouble.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::string upper = name;
    for (char& c : upper) {
      // Only the letters a to z are changed, whatever the locale, so the bytes of other characters
      // stay as they are.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // With "xr10501_.001" on the host and XR10501_.001 to be written, the lower-case name is kept
    // and that file is replaced, not joined by a second one.
    if (upper == rpd->name) host_name = name;
  }
  const std::string dst = dir + (dir.ends_with('/') ? "" : "/") + host_name;
  const Bytes bytes(rpd->bytes.begin(), rpd->bytes.end());
  const Status status = WriteReplacing(dst, [&](int fd) { return WriteAll(fd, bytes, dst); });
  if (!status) return fail(status.error());
  std::printf(
      "%s: RPD file of new level %s, ServiceTag %s (fix log C:\\FIXLOG.%s, which must "
      "exist on the machine; %s)\n",
      dst.c_str(), rpd->level.c_str(), rpd->tag.c_str(), rpd->tag.c_str(),
      vexa::tools::KindsTaken(rpd->tag[0]).c_str());
  return 0;
}

// The form is "2026-11-30 12:00:00", 19 characters, well within the buffer. A time that cannot be
// converted gives a phrase that still fits the sentences ShowLog builds.
std::string LocalTime(time_t when) {
  tm local{};
  char text[32];
  if (::localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return "at an unknown time";
  }
  return text;
}

int ShowLog(const std::string& path) {
  std::string error;
  const int fd = OpenForReading(path, error);
  if (fd < 0) {
    std::fprintf(stderr, "vexapack: %s\n", error.c_str());
    return 1;
  }
  // Needed for the modification time alone; the contents are read by ReadWhole through a
  // descriptor of its own.
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  auto bytes = ReadWhole(path);
  if (!bytes || !stat_ok) {
    std::fprintf(stderr, "vexapack: %s\n",
                 bytes ? Errno("cannot read", path).c_str() : bytes.error().c_str());
    return 1;
  }
  // The installer's file times are the host file's: the log was last
  // written when its completion stamp was.
  const std::string when = LocalTime(st.st_mtime);
  const auto reading = vexa::tools::ReadFixLog(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), when);
  for (const std::string& line : reading.lines) std::printf("%s\n", line.c_str());
  // The opening shared by the verdicts on a log with runs, as in "3 runs; the last completed,
  // 2026-11-30 12:00:00".
  const std::string runs =
      std::to_string(reading.runs) + (reading.runs == 1 ? " run" : " runs") + "; the last ";
  std::string verdict;
  // There is no default case, so a new RunEnding needs its own case here or the verdict prints
  // empty.
  switch (reading.last) {
    case vexa::tools::RunEnding::kNoRun:
      verdict = "no run recorded";
      break;
    case vexa::tools::RunEnding::kCompleted:
      verdict = runs + "completed, " + when;
      break;
    case vexa::tools::RunEnding::kCompletedWithErrors:
      verdict = runs + "ended with errors (" + std::to_string(reading.last_errors) +
                (reading.last_errors == 1 ? " error record" : " error records") + "), " + when;
      break;
    case vexa::tools::RunEnding::kDiskFull:
      verdict = runs + "was interrupted: the disk was full (last written " + when + ")";
      break;
    case vexa::tools::RunEnding::kInterrupted:
      verdict = runs +
                "was interrupted: it has no completion record (ended before it completed, or "
                "still running; last written " +
                when + ")";
      break;
  }
  std::printf("%s: %s\n", path.c_str(), verdict.c_str());
  // The exit code tells that the log could be read, not how the run ended: an interrupted run
  // gives 0 as well.
  return 0;
}

int CheckDelivery(const std::string& dir) {
  auto report = vexa::tools::CheckDelivery(dir);
  // This is a check that could not be made at all; what a completed check found is in the report
  // instead.
  if (!report) {
    std::fprintf(stderr, "vexapack: %s\n", report.error().c_str());
    return 1;
  }
  for (const std::string& line : report->seen) std::printf("%s\n", line.c_str());
  // stdout may be buffered while stderr is not. Without the flush, the problems could appear ahead
  // of the lines they belong to when both go to one terminal or file.
  std::fflush(stdout);
  for (const std::string& line : report->problems) {
    std::fprintf(stderr, "vexapack: %s: %s\n", dir.c_str(), line.c_str());
  }
  for (const std::string& line : report->warnings) {
    std::fprintf(stderr, "vexapack: %s: warning: %s\n", dir.c_str(), line.c_str());
  }
  // Tested after the warnings are printed, so a failing delivery shows them too. Warnings alone
  // leave the exit code at 0.
  if (!report->problems.empty()) return 1;
  const size_t warnings = report->warnings.size();
  std::string found = "no problems found";
  if (warnings > 0)
    found += ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
  std::printf("%s: %s\n", dir.c_str(), found.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A request for help wins wherever it stands, even after a command and its operands, so a file
  // really named "-h" has to be given as "./-h".
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (args.empty()) return UsageError("no command given");
  // Recognised only as the sole argument; followed by anything else it is reported below as an
  // unknown option.
  if (args.size() == 1 && args[0] == "--version") {
    std::puts(kVersion);
    return 0;
  }
  // Tested before the command lookup so that a mistyped option is not called an unknown command.
  if (args[0].starts_with("-")) return UsageError("unknown option " + Quoted(args[0]));
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (args[0] == c.name) command = &c;
  }
  if (command == nullptr) return UsageError("unknown command " + Quoted(args[0]));

  std::vector<std::string> operands;
  bool force = false;
  // Options may stand before, between or after the operands: "pack SRC DST --force" works like
  // "pack --force SRC DST".
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--force" && command->takes_force) {
      // Giving the option twice changes nothing, and it does not count as an operand.
      force = true;
    } else if (args[i].size() > 1 && args[i].starts_with("-")) {
      // A lone "-" does not come here: it passes as an operand and is taken as a plain file name,
      // not as standard input. A file name with a leading dash can be given as "./-name".
      return UsageError("unknown option " + Quoted(args[i]) + " for " + std::string(command->name));
    } else {
      operands.push_back(args[i]);
    }
  }
  if (operands.size() != command->count) {
    return UsageError(std::string(command->name) + " needs " + std::string(command->operands) +
                      ", not " + std::to_string(operands.size()) + " operand" +
                      (operands.size() == 1 ? "" : "s"));
  }
  const std::string_view name = command->name;
  if (name == "pack") return Pack(operands[0], operands[1], force);
  if (name == "unpack") return Unpack(operands[0], operands[1]);
  if (name == "check") return Check(operands[0]);
  if (name == "syslevel") return LevelTable(operands[0], operands[1]);
  if (name == "rpd") return Rpd(operands[0], operands[1], operands[2]);
  if (name == "log") return ShowLog(operands[0]);
  // The one command left: the lookup has already turned away names that are not in the table.
  return CheckDelivery(operands[0]);
}

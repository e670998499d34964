#include "tools/sample_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools/pack_module.h"

namespace fs = std::filesystem;

namespace {

struct Writer {
  fs::path root;

  // Gives a file the dates and times of the delivery's build, so that a
  // replaced copy shows where its stamps came from.
  void Stamp(const fs::path& rel) {
    const fs::path path = root / rel;
    tm built{};
    built.tm_year = 2026 - 1900;
    built.tm_mon = 10;  // November
    built.tm_mday = 30;
    built.tm_hour = 12;
    built.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&built), 0}, {std::mktime(&built), 0}};
    const std::string created = "2026-11-30 12:00:00";
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 ||
        setxattr(path.c_str(), "user.vexafix.created", created.data(), created.size(), 0) != 0) {
      throw fs::filesystem_error("cannot stamp", path,
                                 std::error_code(errno, std::generic_category()));
    }
  }

  void File(const fs::path& rel, std::string_view bytes, uint16_t attributes = 0x20) {
    const fs::path path = root / rel;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
      throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    if (attributes != 0x20) {
      char value[8];
      std::snprintf(value, sizeof value, "0x%x", attributes);
      if (setxattr(path.c_str(), "user.DOSATTRIB", value, std::string_view(value).size(), 0) != 0) {
        throw fs::filesystem_error("cannot set attributes", path,
                                   std::error_code(errno, std::generic_category()));
      }
      // Host tools see a read-only file as one, as the installer does.
      if (attributes & 0x01) {
        fs::permissions(path,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      }
    }
  }
};

// Distinct, recognisable contents: the old copies and the staged versions
// differ, so a look at any copy shows whether it was replaced.
std::string ModuleBytes(std::string_view name, std::string_view version, size_t size) {
  std::string bytes = "MZ" + std::string(name) + " " + std::string(version) + "\r\n";
  uint32_t state = 0x2545F491u;
  for (char c : name) state = state * 31 + static_cast<uint8_t>(c);
  while (bytes.size() < size) {
    // Text-like runs with some noise, so packing has something to find.
    state = state * 1103515245u + 12345u;
    if ((state >> 28) < 10) {
      bytes += "Remedial Patchwork module ";
      bytes += name;
      bytes += ' ';
      bytes += version;
      bytes += "\r\n";
    } else {
      bytes.push_back(static_cast<char>(state >> 16));
    }
  }
  bytes.resize(size);
  return bytes;
}

std::string Kernel() {
  std::string bytes = ModuleBytes("VEXKRNL", "1.10", 60000);
  // The date stamp at the second of the kernel's probe offsets.
  bytes.replace(52366, 2, "--");
  bytes.replace(52368, 2, "89");
  return bytes;
}

// A service level file: a header giving the offset of the level record,
// whose current level is XR10400 and previous level XR10300.
std::string ServiceLevelFile(std::string_view product) {
  std::string bytes(64 + 132, '\0');
  bytes[0] = bytes[1] = '\xff';
  bytes.replace(2, 8, "SYSLEVEL");
  bytes.replace(10, product.size(), product);
  bytes[33] = 64;  // little-endian offset 64
  std::string record(132, ' ');
  record.replace(0, 7, "VEXA110");
  record.replace(7, 8, "XR10400_");
  record.replace(15, 8, "XR10300_");
  record.replace(23, 20, "Remedial level file ");
  bytes.replace(64, 132, record);
  return bytes;
}

std::string LevelFixRecord(uint16_t kind, bool in_use, std::string_view path) {
  std::string record(131, '\0');
  record[0] = static_cast<char>(kind & 0xFF);
  record[1] = static_cast<char>(kind >> 8);
  record[2] = in_use ? 0 : '\xff';
  record.replace(3, path.size(), path);
  return record;
}

// A staged module in the packed form.
std::string Packed(const std::string& bytes) {
  const auto packed = vexa::pack::PackModule(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return std::string(packed.begin(), packed.end());
}

}  // namespace

namespace vexa {

NotASampleMachine::NotASampleMachine(const std::filesystem::path& dir)
    : fs::filesystem_error("not empty and not a sample machine", dir,
                           std::make_error_code(std::errc::directory_not_empty)) {}

void WriteSampleMachine(const std::filesystem::path& dir) {
  // Only an earlier sample machine is ever replaced: a directory named by
  // mistake must not be wiped.
  constexpr const char* kMarker = ".vexa-sample-machine";
  if (fs::exists(dir) && !fs::is_empty(dir) && !fs::exists(dir / kMarker)) {
    throw NotASampleMachine(dir);
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / kMarker) << "Written by make_sample_machine; replaced on each run.\n";
  fs::create_directories(dir / "dosdevices");
  Writer w{dir};

  w.File("machine.conf",
         "# What the hardware and the country answer. These are the defaults:\n"
         "# a colour VGA display on a machine of class B, code page 437.\n"
         "adapter_type = 3\n"
         "display_type = 4\n"
         "adapter_memory = 262144\n"
         "machine_model = 0xF8\n"
         "machine_submodel = 0\n"
         "codepage = 437\n");

  // Drive C:, the installed system with a staged delivery.
  const fs::path c = "drive_c";
  w.File(c / "VEXKRNL", Kernel());
  w.File(c / "CONFIG.SYS", "DEVICE=C:\\VEXA\\SYS\\DISK.SYS\r\nLIBPATH=C:\\VEXA\\DLL\r\n");
  w.File(c / "FIXLOG.L10", "ZOR Vexa Remedial Patchwork fix log\r\n");
  // Copies of the modules the delivery fixes, in several directories and
  // in any case: a read-only one the operator is asked about, a hidden one
  // that is no copy to the installer and stays as it is, and the generic
  // display driver that the adapter's driver replaces.
  w.File(c / "vexa/dll/moda.dll", ModuleBytes("MODA.DLL", "1.10.000", 30000));
  w.File(c / "vexa/dll/ZORVGA.DLL", ModuleBytes("ZORVGA.DLL", "1.10.000", 22000));
  w.File(c / "vexa/dll/DISPLAY.DLL", ModuleBytes("DISPLAY.DLL", "1.10.000", 20000));
  w.File(c / "vexa/bin/MODB.EXE", ModuleBytes("MODB.EXE", "1.10.000", 12000), 0x21);
  w.File(c / "vexa/bin/KRAUTIL.EXE", ModuleBytes("KRAUTIL.EXE", "1.10.000", 9000));
  w.File(c / "vexa/sys/MODA.DLL", ModuleBytes("MODA.DLL", "hidden", 30000), 0x22);
  w.File(c / "vexa/sys/WEP.SYS", ModuleBytes("WEP.SYS", "1.10.000", 5000));
  w.File(c / "vexa/SYSLEVEL.VEX", ServiceLevelFile("VEXA BASE"), 0x21);
  w.File(c / "apps/pelix/PELMO2.DLL", ModuleBytes("PELMO2.DLL", "1.10.000", 40000));
  w.File(c / "apps/tools/MODA.DLL", ModuleBytes("MODA.DLL", "1.10.000", 30000));
  // A tree the operator may bypass: an old backup.
  w.File(c / "old/backup/MODA.DLL", ModuleBytes("MODA.DLL", "backup", 30000));
  w.File(c / "old/backup/MODB.EXE", ModuleBytes("MODB.EXE", "backup", 12000));

  // The staged delivery: RPD file, level table and modules, some packed.
  const fs::path z = c / "ZORTEMP";
  w.File(z / "XR10501_.001", std::string("RPD XR10501 1.1") + '\x1a' + "L10\r" +
                                 "Remedial Patchwork delivery record\r\n");
  w.File(z / "SYSLEVEL.FIX", LevelFixRecord(0x5010, true, "C:\\VEXA\\SYSLEVEL.VEX") +
                                 LevelFixRecord(0x5010, true, "D:\\APPS\\SYSLEVEL.APP") +
                                 LevelFixRecord(0x1010, true, "C:\\WORKBNC\\SYSLEVEL.WRK") +
                                 LevelFixRecord(0x5010, false, "C:\\RETIRED\\SYSLEVEL.OLD"));
  const std::pair<fs::path, std::string> staged[] = {
      {z / "VEX/MODA.DLL", Packed(ModuleBytes("MODA.DLL", "1.10.501", 32000))},
      {z / "VEX/ZORVGA.DLL", Packed(ModuleBytes("ZORVGA.DLL", "1.10.501", 24000))},
      {z / "VEX/MODB.EXE", ModuleBytes("MODB.EXE", "1.10.501", 12500)},
      {z / "KRA/KRAUTIL.EXE", ModuleBytes("KRAUTIL.EXE", "1.10.501", 9500)},
      {z / "PELIX/MO2/PELMO2.DLL", Packed(ModuleBytes("PELMO2.DLL", "1.10.501", 41000))},
      {z / "TERVAN/WEP/WEP.SYS", ModuleBytes("WEP.SYS", "1.10.501", 5200)},
  };
  for (const auto& [path, bytes] : staged) {
    w.File(path, bytes);
    w.Stamp(path);
  }

  // Drive D:, more copies.
  const fs::path d = "drive_d";
  w.File(d / "APPS/MODB.EXE", ModuleBytes("MODB.EXE", "1.10.000", 12000));
  w.File(d / "APPS/DISPLAY.DLL", ModuleBytes("DISPLAY.DLL", "1.10.000", 20000));
  w.File(d / "APPS/SYSLEVEL.APP", ServiceLevelFile("VEXA APPS"), 0x21);

  // Diskettes: the unmodified installation diskette is in drive A:, the
  // delivery's first diskette waits beside it.
  const fs::path install = "diskettes/installation";
  w.File(install / "CONFIG.SYS",
         "BUFFERS=30\r\nDEVICE=A:\\VEXA\\DISKETTE.SYS\r\nSET PATH=A:\\;B:\\\r\n");
  w.File(install / "VXM001.MSG", "Vexa system messages\r\n");
  w.File("diskettes/patchwork-1/XR10501_.001", "Remedial Patchwork diskette 1\r\n");

  fs::create_directory_symlink("../drive_c", dir / "dosdevices/c:");
  fs::create_directory_symlink("../diskettes/installation", dir / "dosdevices/a:");
  fs::create_directory_symlink("../drive_d", dir / "dosdevices/d:");
}

}  // namespace vexa

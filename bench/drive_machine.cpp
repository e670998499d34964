// Writes the machine of the whole-drive benchmark: drive C: with 3,000
// directories and 20,000 files, among them 1,000 copies of 50 staged
// modules of 8 to 60 KB (every other one packed), 20 copies of each; the
// start-up checks pass and the run meets no question beyond the bypass.
// Beside the drives, bench/ holds what the benchmark checks against:
// modules.txt (name, packed or plain, the staged file), copies.txt (name,
// the copy's host path), and each module's bytes as installed in
// bench/originals/.
//
//   vexa_drive_machine DIR
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "tools/pack_module.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTopDirectories = 20;
constexpr int kSecondLevel = 10;  // under each top directory
constexpr int kDirectories = 3000;
constexpr int kFiles = 20000;
constexpr int kModules = 50;
constexpr int kCopiesPerModule = 20;

// A small deterministic generator: the same machine on every run.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// Text-like bytes with some noise, so that packing has something to find.
std::string Bytes(Random& random, size_t size, const std::string& tag) {
  std::string bytes = "MZ" + tag + "\r\n";
  while (bytes.size() < size) {
    if (random.Below(10) < 6) {
      bytes += "Remedial Patchwork module " + tag + " entry " + std::to_string(random.Below(9999)) +
               "\r\n";
    } else {
      for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(random.Next()));
    }
  }
  bytes.resize(size);
  return bytes;
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Number(int n, int width) {
  std::string text = std::to_string(n);
  return std::string(width - std::min<int>(width, static_cast<int>(text.size())), '0') + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexa_drive_machine DIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  if (fs::exists(dir) && !fs::is_empty(dir)) {
    std::cerr << "vexa_drive_machine: " << dir << " is not empty\n";
    return 1;
  }
  try {
    Random random;
    const fs::path c = dir / "drive_c";
    const fs::path a = dir / "drive_a";
    fs::create_directories(dir / "dosdevices");
    fs::create_directory_symlink("../drive_c", dir / "dosdevices/c:");
    fs::create_directory_symlink("../drive_a", dir / "dosdevices/a:");

    // The installed system, checked at start-up.
    std::string kernel(60000, 'K');
    kernel.replace(52366, 2, "89");
    Write(c / "VEXKRNL", kernel);
    Write(c / "FIXLOG.L10", "Benchmark fix log\r\n");
    Write(c / "ZORTEMP/XR10501_.001", "RPD XR10501 1.1\x1aL10\rDelivery record\r\n");
    std::string unused(131, '\0');
    unused[2] = '\xff';
    Write(c / "ZORTEMP/SYSLEVEL.FIX", unused);
    Write(a / "CONFIG.SYS", "BUFFERS=30\r\n");
    Write(a / "XR10501_.001", "Remedial Patchwork diskette 1\r\n");

    // The directories, breadth first by level, as host paths below C:.
    std::vector<std::string> directories;
    for (int t = 0; t < kTopDirectories; ++t) directories.push_back("APP" + Number(t, 2));
    for (int t = 0; t < kTopDirectories; ++t) {
      for (int s = 0; s < kSecondLevel; ++s) {
        directories.push_back(directories[t] + "/SUB" + Number(s, 2));
      }
    }
    const int second = kTopDirectories * kSecondLevel;
    const int third = kDirectories - kTopDirectories - second;
    for (int i = 0; i < third; ++i) {
      const int parent = kTopDirectories + i % second;
      directories.push_back(directories[parent] + "/LEAF" + Number(i / second, 2));
    }
    for (const std::string& d : directories) fs::create_directories(c / d);

    // The staged modules and their copies.
    const char* staging[] = {"VEX",       "KRA",        "NUV",       "HOB",
                             "PELIX/GAV", "PELIX/MO1",  "PELIX/MO2", "PELIX/MO3",
                             "PELIX/DUN", "TERVAN/RUX", "TERVAN/WEP"};
    fs::create_directories(dir / "bench/originals");
    std::ofstream modules(dir / "bench/modules.txt");
    std::ofstream copies(dir / "bench/copies.txt");
    if (!modules || !copies) throw std::runtime_error("cannot write the lists in bench/");
    int files = 0;
    for (int m = 0; m < kModules; ++m) {
      const std::string name = "MODULE" + Number(m, 2) + ".DLL";
      const size_t size = 8 * 1024 + random.Below(52 * 1024);
      const std::string bytes = Bytes(random, size, name + " 1.10.501");
      const bool packed = m % 2 == 0;
      const std::string staged = std::string("ZORTEMP/") + staging[m % 11] + "/" + name;
      if (packed) {
        const auto p = vexa::pack::PackModule(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        Write(c / staged, std::string(p.begin(), p.end()));
      } else {
        Write(c / staged, bytes);
      }
      Write(dir / "bench/originals" / name, bytes);
      modules << name << ' ' << (packed ? "packed" : "plain") << ' ' << staged << '\n';
      std::vector<int> chosen;
      while (chosen.size() < kCopiesPerModule) {
        const int d = static_cast<int>(random.Below(kDirectories));
        if (std::find(chosen.begin(), chosen.end(), d) == chosen.end()) chosen.push_back(d);
      }
      for (int d : chosen) {
        const std::string copy = directories[d] + "/" + name;
        Write(c / copy, Bytes(random, 4096 + random.Below(8192), name + " 1.10.000"));
        copies << name << ' ' << copy << '\n';
        ++files;
      }
    }
    // The other files, spread over every directory.
    for (int f = 0; files < kFiles; ++f, ++files) {
      const std::string& d = directories[random.Below(kDirectories)];
      Write(c / d / ("F" + Number(f, 5) + ".DAT"), Bytes(random, 256 + random.Below(1792), "F"));
    }
  } catch (const std::exception& e) {
    std::cerr << "vexa_drive_machine: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

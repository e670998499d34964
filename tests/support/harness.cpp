#include "tests/support/harness.h"

#include <cstdio>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/platform.h"
#include "run/driver.h"

namespace vexa::testing {

int Harness::Run() {
  auto info = LoadMachineInfo(machine_.dir());
  if (!info) throw std::runtime_error(info.error());
  std::unique_ptr<HostDisk> host;
  Disk* disk = disk_override;
  if (disk == nullptr) {
    auto opened = HostDisk::Open(machine_.dir(), info->codepage);
    if (!opened) throw std::runtime_error(opened.error());
    host = std::move(*opened);
    disk = host.get();
  }
  CodePageCountry country(info->codepage);
  Platform platform{
      screen, keys, display, *disk, memory, clock, country_override ? *country_override : country,
      *info};
  return RunProgram(platform);
}

std::string Harness::RowText(int row) const {
  std::string text = Utf8FromCp437(screen.RowText(row));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Harness::ScreenText() const {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    if (row) text += '\n';
    text += RowText(row);
  }
  return text;
}

std::string Harness::Attrs(int row, int column, int count) const {
  std::string out;
  for (int i = 0; i < count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", At(row, column + i).attr);
    if (i) out += ' ';
    out += hex;
  }
  return out;
}

}  // namespace vexa::testing

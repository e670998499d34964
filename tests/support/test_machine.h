// A machine directory in a fresh temporary folder: drives, files with DOS
// attributes, machine.conf. Removed again when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::testing {

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& dir() const { return dir_; }

  // Makes DIR/dosdevices/x: a directory.
  TestMachine& Drive(char letter);
  // Makes DIR/dosdevices/x: a dangling symlink: a drive without a medium.
  TestMachine& EmptyDrive(char letter);
  // Writes a file at a drive path such as "C:\ZORTEMP\XR1.001", making
  // parent directories; attributes go to user.DOSATTRIB unless 0x20.
  TestMachine& File(std::string_view dos_path, std::string_view bytes, uint16_t attributes = 0x20);
  TestMachine& Directory(std::string_view dos_path, std::optional<uint16_t> attributes = {});
  TestMachine& Conf(std::string_view text);

  // Host path of a drive path.
  std::string HostPath(std::string_view dos_path) const;
  bool Exists(std::string_view dos_path) const;
  std::string Read(std::string_view dos_path) const;
  // The attributes as the installer sees them.
  uint16_t Attributes(std::string_view dos_path) const;
  // Every file and directory below a drive, as "C:\A\B" lines in sorted order
  // with their sizes: a snapshot to prove a drive was left untouched.
  std::string Snapshot(char drive) const;

 private:
  std::string dir_;
};

}  // namespace vexa::testing

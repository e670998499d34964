// The fix log's records as a run writes them, for tests that compare a log
// byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace vexa::testing {

// The header of a drive the run processes.
inline std::string DriveHeader(char drive) {
  const std::string rule(27, '-');
  return "\r\n" + rule + "\r\nREPLACE MODULES ON DRIVE " + drive + ":\r\n" + rule + "\r\n";
}

// A staged module's name, padded to 12 characters, its zero byte, CR LF.
inline std::string ModuleLine(std::string name) {
  name.resize(12, ' ');
  name += '\0';
  return name + "\r\n";
}

inline std::string Replaced(std::string_view path) {
  return "Replaced file " + std::string(path) + "\r\n";
}

// The count that ends a module's records.
inline std::string Count(int copies, char drive = 'C') {
  if (copies == 0) return std::string("No files were replaced on drive ") + drive + ":\r\n\r\n";
  return std::to_string(copies) + " file(s) replaced.\r\n\r\n";
}

}  // namespace vexa::testing

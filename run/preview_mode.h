// --preview: the installer's own run on the machine's real drives, through a
// disk that writes nothing, answered from the command line, reported.
#pragma once

#include <string>

#include "run/command_line.h"

namespace vexa {

struct PreviewOutput {
  // 0 when the run would go through; 1 when something would stop it, and
  // for a bad argument.
  int code = 1;
  // The report, for standard output.
  std::string report;
  // A bad argument or an unusable machine: one line, for standard error.
  std::string error;
};

PreviewOutput RunPreview(const CommandLine& line);

}  // namespace vexa

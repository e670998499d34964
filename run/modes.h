// The ways of running the installer besides the interactive one, each the
// same run driven otherwise: what main() hands the command line to.
#pragma once

#include "run/command_line.h"

namespace vexa {

// Writes one line "vexafix: REASON" to stderr, control bytes shown
// escaped, and returns exit code 1.
int FailLine(const std::string& reason);

// --preview: the run with a disk that writes nothing, answered from the
// command line; prints what it would do.
int RunPreviewMode(const CommandLine& line);
// --undo: puts back what the last run changed.
int RunUndoMode(const CommandLine& line);
// --answers: the run answered from a file, without an operator.
int RunAnswersMode(const CommandLine& line);

}  // namespace vexa

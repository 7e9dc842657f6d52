#pragma once
// Running a helper program to completion and reading what it printed.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
};

// Runs argv[0] looked up on PATH (no shell), standard input from /dev/null, standard error
// discarded. Nothing when the program cannot be started.
std::optional<ProcessResult> run_capture(const std::vector<std::string>& argv);

}  // namespace platform

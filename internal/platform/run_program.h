#pragma once
// Runs another program directly (fork and exec, no shell) with an argument
// list, and collects its exit status and output.

#include <chrono>
#include <string>
#include <vector>

namespace corvanel::platform {

struct ProgramResult {
  int status = 0;   // the exit status, or 128 plus the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (an absolute path; PATH is not searched) with `argv`, the
// process environment and no standard input. Each element is one argument,
// whatever it contains. Throws std::system_error when the program cannot be
// started and std::runtime_error "<program>: timed out" when it has not
// ended within `timeout` (it is then killed).
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace corvanel::platform

#pragma once
// Running programs: no shell, a deadline, stdin from /dev/null, stdout collected, stderr dropped.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace utilz {

struct ExecResult {
  std::string output;  // everything the program wrote to stdout, also after a failure or a kill
  int exitCode = -1;   // 0..255 when it ended by itself; -1 on a signal or a failed start
  Error err;           // none exactly when it started and ended with status 0
};

// Runs `exe` (a path, or a bare name looked up on PATH) with `args` in the directory part of
// `exe` (the current directory for a bare name), with the setup's environment. At the deadline
// the child is killed with SIGKILL. Errors: "exit status N", "signal: killed" (or the signal's
// name), or the start error.
ExecResult ExecuteCommandEx(std::chrono::milliseconds timeout, std::string_view exe,
                            const std::vector<std::string>& args);

// True when `path` exists after following links and is not a directory.
bool FileExists(const std::string& path);
// True when `path` exists after following links and is a directory.
bool DirExists(const std::string& path);

}  // namespace utilz

#pragma once
// Shared plumbing of the stand-in programs: errors, the invocation journal and plan, option
// parsing, files, child processes and the daemon loop.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace ovstub {

// Errors and results are the shared layer's.
using utilz::Error;
template <class T>
using Result = utilz::Result<T>;

// "<op> <path>: <strerror>" for an OS failure (the system's own capitalised text).
Error sysError(std::string_view op, std::string_view path, int code);

// The program's own name and every argument after it.
struct Invocation {
  std::string prog;
  std::vector<std::string> args;
};

// A copy of `args` with secrets masked: the value after --sapass and the password of a
// "scheme://user:password@host" URL.
std::vector<std::string> redactArgs(const std::vector<std::string>& args);

// One JSON line {"prog","args","cwd"} for the journal, with the secrets masked.
std::string journalLine(const Invocation& inv, const std::string& cwd);

// Appends the journal line to the file named by OVSTUB_JOURNAL (nothing when unset), in one
// write with O_APPEND so that concurrent programs do not interleave.
Error appendJournal(const Invocation& inv);

// What a plan entry makes an invocation do instead of its normal work.
struct PlanStep {
  std::optional<int> exit;
  std::string stdoutText;
  std::string stderrText;
  int sleepMs = 0;
  std::vector<std::pair<std::string, std::string>> files;  // path -> content
};

// The entry of the JSON plan text whose key (program name and leading arguments joined by
// single blanks) is the longest prefix of the invocation; none when no key matches.
Result<std::optional<PlanStep>> matchPlan(std::string_view planJson, const Invocation& inv);

// Sleeps, writes the files, then the stdout and stderr texts of `step`.
Error performPlanStep(const PlanStep& step);

// Long options of a command: the name without dashes, an optional one-letter alias, and
// whether a value follows.
struct OptSpec {
  std::string_view name;
  char alias = 0;
  bool takesValue = true;
};

// Parsed options by long name; a flag without value maps to "".
class Options {
 public:
  bool has(std::string_view name) const;
  // The option's value, or "" when it was not given.
  std::string get(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> items;
};

// Parses `args` against `specs`. Unknown options, positional words, a missing value and a
// repeated option are errors.
Result<Options> parseOptions(const std::vector<std::string>& args,
                             const std::vector<OptSpec>& specs);

// An error naming the first of `names` that `opts` lacks or holds empty.
Error requireOptions(const Options& opts, const std::vector<std::string_view>& names);

// One command of a program: its leading words and its handler, which gets the words after
// them and returns the exit status.
struct Command {
  std::vector<std::string_view> words;
  std::function<int(const std::vector<std::string>&)> run;
  bool daemon = false;  // a long-lived "serve" command
};

// The whole life of a stand-in: journal, plan, then the command whose words lead the
// arguments (the longest match). Returns the exit status.
int runStandIn(std::string_view prog, int argc, char** argv, const std::vector<Command>& commands);

// Prints "<prog>: <text>" on stderr.
void complain(std::string_view text);
// complain(text), then returns `status`: the way out of a command that failed.
int failWith(int status, std::string_view text);

// --- files ---

// Writes all of `data` to `fd`, retrying short writes and EINTR; `what` names it in errors.
Error writeAll(int fd, std::string_view data, std::string_view what);
// Reads a whole file.
Result<std::string> readFile(const std::string& path);
// Copies a regular file to `dest` atomically with `mode`.
Error copyFileAtomic(const std::string& source, const std::string& dest, unsigned mode);

// The real path of the running program.
std::string selfExe();
// The product data folder of the running program: its folder's sibling "data".
std::string productDataDir();

// --- child processes ---

struct RunResult {
  int exitCode = -1;  // 0..255 when it ended by itself, -1 otherwise
  Error err;          // none exactly when it ended with status 0
};

// Runs argv[0] (looked up on PATH) without a shell, stdin from /dev/null, in its own process
// group, killed at the deadline. Its stdout is collected into `output` when given, otherwise
// sent to our stderr like its stderr (our stdout may be a protocol channel).
RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string* output = nullptr);

// `systemctl <args>` with a 30-second limit; the error names the command and its status.
Error systemctl(const std::vector<std::string>& args);

// --- daemons ---

// Sends `state` ("READY=1", ...) to the service manager's NOTIFY_SOCKET; nothing without one.
Error notifyServiceManager(std::string_view state);

// Announces readiness and waits for SIGTERM or SIGINT; returns 0 then.
int serveUntilStopped(std::string_view what);

}  // namespace ovstub

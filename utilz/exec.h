#pragma once
// Running programs: no shell, a deadline, stdin from /dev/null, stdout collected, stderr dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace utilz {

// The most of a program's output that a run keeps (ExecuteCommandEx's stdout, ExecuteCommandStream's
// stderr); the rest is read and dropped.
inline constexpr size_t kMaxCollectedOutput = 1u << 20;

// What a run of a program gave. ExecuteCommandEx collects stdout and drops stderr;
// ExecuteCommandStream hands stdout to its line handler and collects stderr.
struct ExecResult {
  std::string output{};  // stdout (ExecuteCommandEx), also after a failure or a kill; its first
                         // kMaxCollectedOutput bytes
  std::string errors{};  // stderr (ExecuteCommandStream); its first kMaxCollectedOutput bytes
  int exitCode = -1;     // 0..255 when it ended by itself; -1 on a signal or a failed start
  Error err;             // none exactly when it started and ended with status 0 (and, for a
                         // stream, its output could be read)
  int pid = -1;          // the program's process id, once it was started
  int stoppedBy = 0;     // a stream's stop signal that ended the run while the program ran on
  size_t outputDropped = 0;  // bytes of `output` (or `errors`) past kMaxCollectedOutput, read and dropped
};

// Runs `exe` (a path, or a bare name looked up on PATH) with `args` in the directory part of
// `exe` (the current directory for a bare name), with the setup's environment, and collects its
// stdout (its first kMaxCollectedOutput bytes: a caller that reads a value from it refuses one
// with `outputDropped`). At the deadline the child is killed with SIGKILL. Errors: "exit status
// N", "signal: killed" (or the signal's name), or the start error.
ExecResult ExecuteCommandEx(std::chrono::milliseconds timeout, std::string_view exe,
                            const std::vector<std::string>& args);

// Called with each line of a program's stdout, without its line end.
using LineHandler = std::function<void(std::string_view line)>;

// Whether a streamed program shares the caller's session or gets one of its own.
enum class ChildSession {
  Shared,  // the caller's session, in a process group of its own
  Own,     // a session of its own (setsid): no signal of the caller's terminal (Ctrl-C, a hang-up)
           // reaches it, and the caller's end does not concern it
};

// How ExecuteCommandStream starts and follows a program.
struct StreamOptions {
  ChildSession session = ChildSession::Shared;
  // Signals that, while the program runs, end the run at once: the program is neither waited for
  // nor killed, it runs on; the result has `stoppedBy`, exit code -1 and an error naming the
  // signal. They are caught process-wide, whichever thread they reach; signals that the caller
  // ignores are not watched (a run under nohup stays one). After such an end the watched signals
  // stay caught and are dropped, so that the caller can report and end without a second one
  // ending it first; after a normal end their earlier actions are back. One such run at a time.
  std::vector<int> stopSignals{};
};

// Runs `exe` like ExecuteCommandEx, but hands its stdout to `onLine` (may be empty) line by line
// while it runs, on the calling thread, and collects stderr. A line ends at a line feed (one
// carriage return before it is dropped); text after the last line feed is a last line. A line
// may be up to 1 MiB: a longer one ends the delivery with a reading error, and the rest of the
// output is read and dropped so that the program never blocks on a full pipe. `timeout` <= 0
// means no deadline; at the deadline the program's process group is killed (SIGKILL).
// A failed start or a kill gives exit code -1 and an error; a non-zero status gives that status
// and "exit status N"; status 0 gives no error unless reading failed.
ExecResult ExecuteCommandStream(std::chrono::milliseconds timeout, const LineHandler& onLine, std::string_view exe,
                                const std::vector<std::string>& args, const StreamOptions& options = {});

// True when `path` exists after following links and is not a directory.
bool FileExists(const std::string& path);
// True when `path` exists after following links and is a directory.
bool DirExists(const std::string& path);

}  // namespace utilz

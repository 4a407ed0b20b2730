#pragma once
// The command line: the command tree, its flags, the options they fill, exit codes.

#include <functional>
#include <string>

#include "installer/receipt.h"
#include "installer/run.h"
#include "utilz/result.h"

namespace installer {

// What the subcommands run; each returns the process exit code.
struct CliHandlers {
  std::function<int(const Options&)> install;
  std::function<int(const Options&)> uninstall;
  std::function<int(StatusFormat, CheckDepth)> status;
};

// Parses `argv` (argv[0] is the program) into the run's options and runs the chosen
// handler. Returns the process exit code: the handler's, 0 when help was shown (also the root
// help when no subcommand is given) or the handler is missing, 1 on a
// usage error (the message and the usage go to standard error). Positional arguments after
// `install` or `uninstall` are accepted and ignored; `status` takes none.
// `--sapass-file F` fills the SuperAdmin password from readSecretFile(F) (it excludes
// `--sapass`); when that fails, "Error: --sapass-file: <cause>" goes to standard error and the
// result is 1 without running the handler.
int runCli(int argc, const char* const* argv, const CliHandlers& handlers);

// The same with the real handlers, DoInstall, DoUninstall and DoStatus. The value of --sapass is masked
// in `argv` (maskSecretArguments) once it has been read, before the handler runs.
int runCli(int argc, char** argv);

// The SuperAdmin password from `source`, without one final line end (LF or CR LF): "-" reads
// standard input to its end; anything else must be a regular file of root that group and
// others can neither read nor write, opened without following a link or waiting on a pipe.
// Errors name the file and why it was refused; an empty password is refused too.
utilz::Result<std::string> readSecretFile(const std::string& source);

// Overwrites the value of every --sapass argument ("--sapass P" and "--sapass=P") in place with
// as many '*', so that the process list (/proc/<pid>/cmdline) no longer shows the password.
void maskSecretArguments(int argc, char** argv);

}  // namespace installer

#pragma once
// The command line: the command tree, its flags, the options they fill, exit codes.

#include <functional>

#include "installer/run.h"

namespace installer {

// What the two subcommands run.
struct CliHandlers {
  std::function<void(const Options&)> install;
  std::function<void(const Options&)> uninstall;
};

// Parses `argv` (argv[0] is the program) into the run's options and runs the chosen
// handler. Returns the process exit code: 0 when a handler returned or help was shown (also
// the root help when no subcommand is given), 1 on a usage error (the message and the usage go
// to standard error). Positional arguments after a subcommand are accepted and ignored.
int runCli(int argc, const char* const* argv, const CliHandlers& handlers);

// The same with the real handlers, DoInstall and DoUninstall. The value of --sapass is masked
// in `argv` (maskSecretArguments) once it has been read, before the handler runs.
int runCli(int argc, char** argv);

// Overwrites the value of every --sapass argument ("--sapass P" and "--sapass=P") in place with
// as many '*', so that the process list (/proc/<pid>/cmdline) no longer shows the password.
void maskSecretArguments(int argc, char** argv);

}  // namespace installer

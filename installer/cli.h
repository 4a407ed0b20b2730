#pragma once
// The command line: the command tree, its flags, the settings registry they fill, exit codes.

#include <functional>

namespace installer {

// What the two subcommands run.
struct CliHandlers {
  std::function<void()> install;
  std::function<void()> uninstall;
};

// Parses `argv` (argv[0] is the program) into the settings registry and runs the chosen
// handler. Returns the process exit code: 0 when a handler returned or help was shown (also
// the root help when no subcommand is given), 1 on a usage error (the message and the usage go
// to standard error). Positional arguments after a subcommand are accepted and ignored.
int runCli(int argc, const char* const* argv, const CliHandlers& handlers);

// The same with the real handlers, DoInstall and DoUninstall.
int runCli(int argc, const char* const* argv);

}  // namespace installer

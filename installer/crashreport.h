#pragma once
// Crash reports: a fatal signal or an unhandled exception is reported with a stack trace on
// standard output as well as on standard error, and the process then ends as it would have
// without the report (killed by the same signal; SIGABRT for an exception).

namespace installer {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate
// stack, so a stack overflow is reported too) and the terminate handler. Call once, first.
void installCrashReporter();

}  // namespace installer

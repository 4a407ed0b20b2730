#pragma once
// The setup's own log: one process-wide logger, a log directory that is really writable.

#include <string>
#include <string_view>
#include <vector>

#include "loglib/logger.h"
#include "utilz/error.h"

namespace installer {

// Creates the process-wide logger named `name` plus "-YYYYMMDD-HHMMSS" (local start time):
// every severity, rotating JSON-lines files of 10 MiB with 10 older ones kept. Its first file is
// created at once, in the first folder of getLogDirectory's order (then the working directory)
// that passes the probe and where the file can be created; a taken name gets another name in the
// same folder. When no folder can hold it, returns "no folder can hold the setup's log (tried
// <folders>): <last cause>" and the process-wide logger is empty.
utilz::Error initLogger(std::string_view name);
// The process-wide logger; one that discards everything while none was created.
loglib::Logger& log();
// The path through which the process-wide log is read, as initLogger created it: the link to
// its current file, or the file itself when the link could not be made; empty while initLogger
// has not succeeded.
std::string logFilePath();
// The first of $TMPDIR (or /tmp), /tmp, /var/tmp and $HOME/.local/share/orvanta in which a file
// can really be created; else the working directory; else $TMPDIR or /tmp. Never fails.
std::string getLogDirectory();
// The same over $TMPDIR (or /tmp), /tmp and /var/tmp only. Never fails.
std::string getReliableTempDir();

// The candidate list of getLogDirectory (`withHome`) or getReliableTempDir for the given
// values of TMPDIR and HOME (null: unset).
std::vector<std::string> tempDirCandidates(const char* tmpdir, const char* home, bool withHome);
// The first candidate (empty ones skipped) that is or can be made a directory in which this
// process can create a file; empty when none can. The probe works in a folder
// "orvanta-installer-test" inside the candidate and removes only what it created. A probe
// folder that already exists and is a link, belongs to another user or is writable by group or
// others rules the candidate out and is left alone; an existing file is never opened.
std::string firstWritableDir(const std::vector<std::string>& candidates);

}  // namespace installer

#pragma once
// The setup's own log: one process-wide logger, a log directory that is really writable.

#include <string>
#include <string_view>

#include "loglib/logger.h"
#include "utilz/error.h"

namespace installer {

// Creates the process-wide logger named `name` plus the local start time; returns New's error.
utilz::Error initLogger(std::string_view name);
// The process-wide logger; one that discards everything before initLogger succeeded.
loglib::Logger& log();
// The first candidate directory in which a file can really be created; never fails.
std::string getLogDirectory();
// The same over TMPDIR, /tmp and /var/tmp only; never fails.
std::string getReliableTempDir();

}  // namespace installer

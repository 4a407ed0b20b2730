#pragma once
// Reading the files of a log as written by the rotating file writer: the files behind a log's
// link in name order, and a file's content whether it was compressed or not.

#include <string>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace loglib {

// The files a path stands for. A symbolic link stands for every file of its log, in name order
// (the names carry the time each file was opened): the files in the link's folder named after
// its stem, "." and anything, ending in its extension or the extension plus ".gz", except the
// link itself and the stem's ".error" file. Any other path stands for itself.
utilz::Result<std::vector<std::string>> logFileSet(const std::string& path);

// The whole content of a log file, decompressed when its name ends in ".gz" (in any case).
utilz::Result<std::string> readLogFile(const std::string& path);

}  // namespace loglib

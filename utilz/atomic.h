#pragma once
// Replacing a file so that readers see either the old or the new content, never a mixture.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace utilz {

// Writes `data` to a new temporary file beside `path` (".<name>.<random>.tmp", created
// exclusively with mode 0600, never through a link), flushes it to stable storage, gives it
// `mode`, renames it over `path` and flushes the folder. Until the rename `path` is untouched,
// after it the new content is complete; the temporary file never outlives a failure.
// Errors: "create temporary file next to <path>: ...", "write|sync|set mode on|close <tmp>: ...",
// "rename <tmp> to <path>: ...", and "set mode on <path>: ..." (the new content is in place).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace utilz

#pragma once
// The store of staged program sets: under a root R, R/bin/<name>-<version> holds one complete set
// of programs and its descriptor set.json. A set is built in R/bin/<name>-<version>.incoming and
// renamed into place, so a reader sees either no set or a complete one.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace utilz::relz {

// root/bin/name-version.
std::string SetPath(std::string_view root, std::string_view name, std::string_view version);
// SetPath(root, name, version) joined with base + suffix.
std::string SetFilePath(std::string_view root, std::string_view name, std::string_view version, std::string_view base,
                        std::string_view suffix);

// Stages `files` (staged file name -> source path) as the set of `version`: each copied with mode
// 0755 to <name><suffix> in the set, an earlier set of the same version replaced whole, then the
// older sets pruned (pruneOldSets). Returns the set's folder. A staged name must be a plain name
// (no slash or backslash). On failure no ".incoming" folder is left behind.
Result<std::string> StageSet(std::string_view root, std::string_view name, std::string_view version,
                             const std::map<std::string, std::string>& files, std::string_view suffix);

// The versions of the sets of `name` in root/bin, lowest first. Only folders named
// <name>-<version> count (a leftover .incoming folder does not); a missing root/bin gives none.
Result<std::vector<std::string>> StagedSets(std::string_view root, std::string_view name);

// Keeps the set `keep` and the highest other set of `name`, deletes the others. Errors are
// ignored: pruning is housekeeping.
void pruneOldSets(std::string_view root, std::string_view name, std::string_view keep);

// Copies `source` to `destination` (created with `mode` less the umask, or truncated) and flushes
// it to stable storage.
Error copyFile(const std::string& source, const std::string& destination, mode_t mode);

}  // namespace utilz::relz

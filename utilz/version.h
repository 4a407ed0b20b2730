#pragma once
// Product versions in the semantic-version form: an optional "v", major[.minor[.patch]] (a
// missing part counts as 0), an optional "-" pre-release and an optional "+" build metadata, each
// dot-separated identifiers of [0-9A-Za-z-]. Order is that of Semantic Versioning 2.0.0; build
// metadata never affects it.

#include <string_view>

#include "utilz/error.h"
#include "utilz/result.h"

namespace utilz {

// Whether version `a` is lower than version `b`. Errors: "both versions are required to compare
// them" for an empty text; "parse version \"<text>\": Invalid Semantic Version" for a text
// without the form, "parse version \"<text>\": Error parsing version segment: ..." for a number
// that does not fit 64 bits. `VersionLess(text, "0.0.0")` without error means: text is a version.
Result<bool> VersionLess(std::string_view a, std::string_view b);

// Whether `version` satisfies `op` (">", ">=", "<", "<=", "=", "!=") applied to `target`. Never an
// error: an empty argument, an unknown operator or a text that is no version answer false. A
// version with a pre-release never satisfies a constraint whose target has none, so
// 9.0.0-beta.1 is not "> 8.6.0".
bool CompareVersions(std::string_view version, std::string_view op, std::string_view target);

}  // namespace utilz

#pragma once
// The installed version and the guard against putting this setup's older programs over a newer
// installation (overridden by --allow-downgrade).

#include <string>
#include <string_view>

#include "installer/run.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// The version below which an installation is presumed when its program cannot tell its version.
inline constexpr std::string_view kPresumedOlderThan = "8.4.0";

// Asks the program at `binPath` for its version (`binPath version`, 10 s). The whole trimmed
// output must be a version. Errors: "running <bin> version (exit code N): ...", "<bin> version
// printed nothing", "<bin> version printed \"...\", which is not a version: ...".
utilz::Result<std::string> installedVersion(const std::string& binPath);

// The decision alone: an error only when `allow` is false and `installed` is greater than
// `packaged` (a pre-release or a text that is no version never is).
utilz::Error refuseDowngrade(std::string_view installed, std::string_view packaged, bool allow);

struct GuardOutcome {
  std::string installed;  // empty when the probe failed
  utilz::Error err;       // the refusal, worded for the operator
};

// The step "Checking the installed version": the installed web/REST program's version checked
// against the run's version, and the version found shown below the step line. A failed probe
// passes with an empty version (an installation older than 8.4.0); the refusal is the only
// error, shown on the console; the caller ends the run with it.
GuardOutcome guardAgainstDowngrade(const Run& run);

}  // namespace installer

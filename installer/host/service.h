#pragma once
// Host service control: the setup's only contact with systemd, through `systemctl` and the unit
// directory. Nothing here prints or ends the run; every operation logs and returns its result.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "installer/product.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// Time limit of every single systemctl run.
inline constexpr std::chrono::seconds kSystemctlTimeout{30};
// How long sysStartService waits for a started unit to become active.
inline constexpr std::chrono::seconds kServiceStartWait{30};
// Pause before each activity query while waiting.
inline constexpr std::chrono::milliseconds kServicePollInterval{500};

// Selects the worker units of the legacy version-6 layout or of the current one.
enum class Layout { Current, Legacy };

// True only when `systemctl is-active NAME` ran and exited 0. Inactive, failed and unknown units,
// a missing systemctl and a time-out all answer false (and leave an Error entry).
bool sysIsServiceActive(std::string_view name);

// What `systemctl is-active` says of `unit`: its first word, or, when it says nothing, "active"
// for a query that succeeded and "unknown" for one that did not. Errors: systemctl that cannot
// run or times out ("systemctl is-active <unit>: ...").
utilz::Result<std::string> sysUnitState(const std::string& unit);

// File names in the unit directory that begin with the worker prefix of `layout`, in ascending
// byte order, as found on disk (".service" suffix, drop-in ".d" folders and all). A missing or
// unreadable unit directory yields no names and no error.
utilz::Result<std::vector<std::string>> sysGetAllWorkers(Layout layout);

// The names of sysGetAllWorkers for which sysIsServiceActive answers true, in the same order.
utilz::Result<std::vector<std::string>> sysGetActiveWorkers(Layout layout);

// Polls `systemctl is-active NAME` every 500 ms (the first query 500 ms after the call) until it
// succeeds; failed queries are not reported. Once more than `limit` has passed: the error
// "timeout waiting for service to start".
utilz::Error sysWaitForService(std::string_view name, std::chrono::milliseconds limit);

// `systemctl start NAME`, then sysWaitForService for 30 seconds. A failed start returns the
// runner's error unchanged ("exit status 5").
utilz::Error sysStartService(std::string_view name);

// `systemctl stop NAME`; a failure returns the runner's error unchanged.
utilz::Error sysStopService(std::string_view name);

// `systemctl disable NAME`; a failure returns the runner's error unchanged.
utilz::Error sysDisableService(std::string_view name);

// True when the unit directory holds NAME.service and it is not a directory after following
// links. A path that cannot be examined counts as absent.
bool sysServiceExists(std::string_view name);
// Removes the unit `name` through systemd itself, for a unit whose program is gone: stops it,
// disables it, deletes its file from the unit folder and reloads systemd. A unit or file that is
// not there counts as removed.
utilz::Error sysRemoveUnit(std::string_view name);

// True when the unit directory holds a folder of that name (a drop-in "<unit>.d" folder of an
// administrator's overrides) rather than a unit file. Worker listings include such folders; they
// are not units and are never handed to systemctl.
bool sysIsUnitFolder(std::string_view name);

// Sets the mode of `path` to exactly 0755 (following a link; set-id and sticky bits cleared).
// Returns the system's error, e.g. "chmod /x: no such file or directory".
utilz::Error sysChmodPlusX(const std::string& path);

// Deletes the uninstaller copy and then its signature file; an absent file counts as removed.
// When the first deletion fails the second file is left alone. Errors: "failed to remove
// uninstaller binary: ..." and "failed to remove uninstaller signature: ...".
utilz::Error sysRemoveUninstaller();

}  // namespace installer

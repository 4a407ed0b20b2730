#pragma once
// Whether the installed product runs: the state of its units and the answer of the web/REST
// program's /health. Nothing here prints or ends the run; both return what they found or why not.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/result.h"

namespace installer {

// Where the web/REST program answers its health check.
inline constexpr std::string_view kWebHealthHost = "127.0.0.1";
inline constexpr int kWebHealthPort = 6443;

// One unit of the product and what `systemctl is-active` says of it.
struct UnitState {
  std::string name;   // the unit without ".service" ("ov-velmod", "ov-wrk-alpha")
  std::string state;  // systemctl's word: "active", "inactive", "failed", "activating", ...
};

// ov-velmod, ov-webrest and every ov-wrk-* unit file of the current layout (drop-in folders left
// out), in this order and the workers by name, each with its state. A unit that is not registered
// is listed all the same ("inactive", as systemctl says). A query that answers nothing is
// "active" when it succeeded and "unknown" otherwise. Errors: systemctl that cannot run or
// times out ("systemctl is-active <unit>: ..."), an unreadable unit directory.
utilz::Result<std::vector<UnitState>> productUnitStates();

// GET https://127.0.0.1:6443/health, the server's certificate checked against the one that the
// product's configuration `dataDir`/cfg-ovsv.yaml names (webUISettings.tlsCertFile, as
// readProductConfig reads it), asked again every half second until it answers 200 or `limit` has
// passed (no request outlasts it, however slowly the server sends). Only the status line of an
// answer is read, within its first 4096 bytes: headers and body never are, so a 200 followed by
// anything is a 200, and neither an endless answer nor a huge one costs memory. Returns the time
// until it answered 200. Errors: a configuration that cannot be read or names no certificate, a missing
// certificate, and "https://127.0.0.1:6443/health did not answer 200 within <limit>: <the last
// answer or why there was none>".
utilz::Result<std::chrono::milliseconds> probeWebHealth(std::string_view dataDir, std::chrono::milliseconds limit);

}  // namespace installer

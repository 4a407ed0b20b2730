#pragma once
// Staging the packaged programs as a versioned set for the product's updater, and the probe of
// the staged database program.

#include <string>
#include <string_view>

#include "installer/host/payload.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// What the database program says about itself (`velmod info --json`).
struct velmodInfo {
  std::string LibraryVersion;
  std::string DataLayoutVersion;
  std::string MinCompatibleDataLayoutVersion;
};

// First removes the staging leftovers of earlier runs that a kill left in dataDir/bin (scratch
// folders "setup-payload-*", incoming sets "ov-*.incoming"), unless an updater holds its lock.
// Then lays ov-webrest, ov-wrk and velmod of the payload into the incoming set of dataDir/bin/
// ov-<version>, asks the staged velmod there for its version and data layout, writes the set's
// descriptor and makes it the set. Returns the set's folder. Prints nothing. No incoming set
// survives a failure; one before the files are all in leaves the store as it was, a failed probe
// or descriptor withdraws the version (no set of it remains, the older sets are pruned).
utilz::Result<std::string> stagePayload(const PayloadView& view, const std::string& dataDir, std::string_view version);

// Runs `binPath info --json` (15 s) and parses its output. Errors: "the packaged VelmoDB server
// could not report its version and data layout: ...".
utilz::Result<velmodInfo> probeVelmod(const std::string& binPath);

// The JSON object that starts at the first "{" of `output` and is followed by nothing but white
// space; member names match regardless of letter case, other members are ignored. Errors: "no
// JSON in the output", the decoder's own message, "the output names no library version or data
// layout".
utilz::Result<velmodInfo> parseVelmodInfo(std::string_view output);

}  // namespace installer

#pragma once
// The product as the setup knows it: its programs, its configuration file, its units and the
// name of its staged sets. Its folders are in installer/paths.h. Every other file names these
// through the constants here.

#include <string>
#include <string_view>

#include "installer/paths.h"

namespace installer {

// The programs of an installation, in the bin folder, in the payload and in every staged set.
inline constexpr std::string_view kProgramWebRest = "ov-webrest";
inline constexpr std::string_view kProgramWorker = "ov-wrk";
inline constexpr std::string_view kProgramVelmod = "velmod";
inline constexpr std::string_view kProgramNames[] = {kProgramWebRest, kProgramWorker, kProgramVelmod};

// The database server's configuration and initialisation files, in the data folder and the payload.
inline constexpr std::string_view kConfigFileName = "cfg-ovsv.yaml";
inline constexpr std::string_view kInitFileName = "init-ovsv.yaml";
// The EULA, in the data folder and the payload.
inline constexpr std::string_view kEulaFileName = "ov-eula.pdf";

// Unit names as the callers pass them (systemctl adds ".service" itself).
inline constexpr std::string_view kUnitWebRest = "ov-webrest";
inline constexpr std::string_view kUnitVelmod = "ov-velmod";
inline constexpr std::string_view kUnitWorkerPrefix = "ov-wrk-";
inline constexpr std::string_view kLegacyUnitWebRest = "ov6-webrest";
inline constexpr std::string_view kLegacyUnitVelmod = "ov6-velmodb";
inline constexpr std::string_view kLegacyUnitWorkerPrefix = "ov6-wrk-";

// The name of the product's sets in the staged-set store dataDir/bin.
inline constexpr std::string_view kSetName = "ov";

// `program` in the installed bin folder.
inline std::string installedProgram(std::string_view program) { return std::string(kBinDir) + "/" + std::string(program); }

}  // namespace installer

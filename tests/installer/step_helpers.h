#pragma once
// Helpers of the step tests that run in the step sandbox (tests/harness/namespace.h): files and
// stand-in plans inside the child, the product laid out from the built setup's payload, and the
// console output as plain lines.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/host/payload.h"
#include "installer/host/payload_copy.h"
#include "tests/harness/namespace.h"

namespace installer::steptest {

namespace fs = std::filesystem;
using harness::StepSandbox;

inline const std::string kData = "/opt/Orvanta/Server/data";
inline const std::string kBin = "/opt/Orvanta/Server/bin";

inline void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Steers the stand-ins in the child: `plan` is the JSON object of their plan file.
inline void useStandinPlan(const StepSandbox& box, const nlohmann::json& plan) {
  const std::string path = box.dir() + "/standin-plan.json";
  std::ofstream(path) << (plan.is_null() ? nlohmann::json::object() : plan).dump();
  ::setenv("OVSTUB_PLAN", path.c_str(), 1);
  ::setenv("OVSTUB_JOURNAL", (box.dir() + "/standins.jsonl").c_str(), 1);
}

// The product laid out from the built setup's payload, as a new installation does it.
inline int layOut() {
  auto view = openPayloadViewAt(OV_SETUP_GUI_EXE);
  if (!view) return 90;
  ensureAppFolders();
  if (installFiles(*view, InstallNew)) return 91;
  return 0;
}

inline std::string plain(const std::string& console) { return stripEscapes(console); }

// The lines of the console output, escape sequences removed, progress lines and the failure's
// note of where the log is dropped.
inline std::vector<std::string> lines(const std::string& console) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(plain(console));
  while (std::getline(in, line))
    if (line.find("Copying file") == std::string::npos && !line.starts_with("⊙ Details are in the setup's log: "))
      out.push_back(line);
  return out;
}

}  // namespace installer::steptest

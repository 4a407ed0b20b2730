#pragma once
// Helpers of the step tests that run in the step sandbox (tests/harness/namespace.h): files and
// stand-in plans inside the child, the product laid out from the built setup's payload, and the
// console output as plain lines.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/host/payload.h"
#include "installer/host/payload_copy.h"
#include "installer/install/product_files.h"
#include "installer/run.h"
#include "tests/harness/namespace.h"
#include "utilz/exec.h"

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

// A run of the built setup's payload, as the driver makes it.
inline Run setupRun(InstallType type, Options options = {}) {
  auto view = openPayloadViewAt(OV_SETUP_GUI_EXE);
  if (!view) std::_Exit(90);
  return Run{.options = std::move(options), .type = type, .payload = std::move(*view)};
}

// The product laid out from the built setup's payload, as a new installation does it.
inline int layOut() {
  if (ensureAppFolders() || installFiles(setupRun(InstallNew))) return 1;
  return 0;
}

// The certificate pair that the installed configuration names, made as an installation makes it
// (the stand-in database program's `crt ensure`), so that a TlsHealthServer can serve it.
inline bool makeProductCertificate() {
  const auto r = utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_STANDIN_VELMOD,
                                         {"crt", "ensure", "-c", kData + "/cfg-ovsv.yaml"});
  return r.exitCode == 0;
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

#pragma once
// The one way to write a container test: a suite over throwaway systemd machines (one, or a
// fleet) with what every journey needs: a shell, a unit's state, a machine without the product,
// the setup run with its own log folder and the stand-ins' journal, and what that run left.
// Helpers without a node number speak to the first machine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/container.h"

namespace e2e {

// Each line of `text` that is not empty, as JSON.
inline std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Writes a file on the host side, e.g. below a container's hostOptDir() or hostUnitDir().
inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A run's own folder: /tmp/<run>, or `run` itself when it is a path.
inline std::string runDir(const std::string& run) { return run.starts_with("/") ? run : "/tmp/" + run; }

template <class Derived, size_t Nodes = 1>
class Suite : public harness::ContainerSuite<Derived, Nodes> {
  using Base = harness::ContainerSuite<Derived, Nodes>;

 protected:
  static std::string sh(size_t i, const std::string& script) { return Base::node(i).exec({"sh", "-c", script}).output; }
  static std::string sh(const std::string& script) { return sh(0, script); }
  static int shCode(const std::string& script) { return Base::node(0).exec({"sh", "-c", script}).exitCode; }
  static std::vector<std::string> shLines(const std::string& script) {
    std::vector<std::string> out;
    std::istringstream in(sh(script));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static bool active(size_t i, const std::string& unit) {
    return Base::node(i).exec({"systemctl", "is-active", unit}).exitCode == 0;
  }
  static bool active(const std::string& unit) { return active(0, unit); }
  static std::string enabled(const std::string& unit) {
    return Base::node(0).exec({"systemctl", "is-enabled", unit}).output;
  }

  // Nothing of the product, nor of the legacy one, on machine `i`: units stopped, disabled and
  // gone, product folders and uninstaller copy removed, plus the paths `extra` (shell words).
  static void wipe(size_t i, const std::string& extra = "") {
    sh(i, "systemctl stop 'ov*' 2>/dev/null; systemctl disable $(cd /etc/systemd/system && ls -d ov*.service 2>/dev/null) "
          "2>/dev/null; rm -rf /etc/systemd/system/ov* /etc/systemd/system/*.wants/ov* /opt/Orvanta "
          "/usr/local/bin/ov-setup* " + extra + "; systemctl daemon-reload; systemctl reset-failed");
  }
  static void wipe(const std::string& extra = "") { wipe(0, extra); }

  // Writes `text` and a newline to `path` inside machine `i`.
  static void writeIn(size_t i, const std::string& path, const std::string& text) {
    Base::node(i).exec({"sh", "-c", "cat > " + path + " <<'EOF'\n" + text + "\nEOF"});
  }

  // Runs `cmd` with the run's own folder (runDir) as its log folder and the stand-ins' journal
  // there, plus `env`.
  static utilz::ExecResult run(const std::string& run, const std::vector<std::string>& cmd,
                               std::vector<std::string> env = {},
                               std::chrono::seconds limit = std::chrono::seconds(300)) {
    const std::string dir = runDir(run);
    Base::node(0).exec({"mkdir", "-p", dir});
    env.insert(env.begin(), {"TMPDIR=" + dir, "OVSTUB_JOURNAL=" + dir + "/standins.jsonl", "TERM=dumb"});
    return Base::node(0).exec(cmd, env, limit);
  }
  // The stand-ins' journal of a run: one object per program run, daemons included.
  static std::vector<nlohmann::json> journal(const std::string& run) {
    return jsonLines(sh("cat " + runDir(run) + "/standins.jsonl 2>/dev/null"));
  }
  // The entries of a run's setup logs (the files only, not the link to the current one).
  static std::vector<nlohmann::json> logOf(const std::string& run) {
    return jsonLines(sh("find " + runDir(run) + " -name 'ov-setup-gui-*.jsonl' -type f -exec cat {} +"));
  }
};

}  // namespace e2e

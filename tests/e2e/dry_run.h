#pragma once
// `install --dry-run` beside the real run: what the plan lists, what the real run entered, and a
// listing of the machine that shows whether the dry run changed anything.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// Every file of the product's folders, the units' folder and the uninstaller's, with size and
// time of change, then the state of the product's units: equal before and after a run that
// changed nothing.
inline const std::string kMachineListing =
    "find /opt /etc/systemd/system /usr/local/bin -printf '%p %s %C@\\n' 2>/dev/null | sort; "
    "systemctl list-units 'ov*' --all --no-legend --plain 2>/dev/null";

// The "fn" of each step of a `--dry-run --json` plan, in order.
inline std::vector<std::string> plannedSteps(const nlohmann::json& plan) {
  std::vector<std::string> fns;
  for (const auto& s : plan["steps"]) fns.push_back(s["fn"].get<std::string>());
  return fns;
}

// The planned steps that the setup's log `jsonl` enters ("+entry"), each once, in the order
// first entered.
inline std::vector<std::string> enteredOf(const std::string& jsonl, const std::vector<std::string>& planned) {
  std::vector<std::string> seen;
  std::istringstream in(jsonl);
  for (std::string line; std::getline(in, line);) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("tag", "") != "+entry") continue;
    const std::string fn = e.value("fn", "");
    if (std::find(planned.begin(), planned.end(), fn) != planned.end() &&
        std::find(seen.begin(), seen.end(), fn) == seen.end())
      seen.push_back(fn);
  }
  return seen;
}

}  // namespace e2e

// A recording stand-in for systemctl. Every call appends one JSON line to the journal named by
// OVFAKE_SYSTEMCTL_JOURNAL: {"args":[...],"rule":N,"exit":E}. The answer comes from the JSON plan
// named by OVFAKE_SYSTEMCTL_PLAN, an array of rules
//   {"args":"is-active ov-webrest","exit":3,"stdout":"inactive\n","times":2,"sleepMs":0}
// The rule whose blank-separated "args" is the longest prefix of the call wins (the first one on
// a tie); a rule with "times" answers that many calls and then steps aside. No rule: exit 0.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utilz/fd.h"

namespace {

std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* journal = std::getenv("OVFAKE_SYSTEMCTL_JOURNAL");
  const char* planPath = std::getenv("OVFAKE_SYSTEMCTL_PLAN");

  nlohmann::json plan = nlohmann::json::array();
  if (planPath) {
    std::string text = readFile(planPath);
    if (!text.empty()) plan = nlohmann::json::parse(text, nullptr, false);
    if (plan.is_discarded() || !plan.is_array()) {
      std::fprintf(stderr, "fake systemctl: bad plan %s\n", planPath);
      return 99;
    }
  }

  // How often each rule has answered so far, from the journal.
  std::vector<int> used(plan.size(), 0);
  if (journal) {
    std::istringstream lines(readFile(journal));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      int rule = j.value("rule", -1);
      if (rule >= 0 && static_cast<size_t>(rule) < used.size()) ++used[rule];
    }
  }

  int chosen = -1;
  size_t best = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto& r = plan[i];
    auto prefix = splitBlanks(r.value("args", std::string()));
    int times = r.value("times", 0);
    if (times > 0 && used[i] >= times) continue;
    if (prefix.size() > args.size()) continue;
    if (!std::equal(prefix.begin(), prefix.end(), args.begin())) continue;
    if (chosen < 0 || prefix.size() > best) {
      chosen = static_cast<int>(i);
      best = prefix.size();
    }
  }

  int exitCode = 0;
  std::string out;
  int sleepMs = 0;
  if (chosen >= 0) {
    exitCode = plan[chosen].value("exit", 0);
    out = plan[chosen].value("stdout", std::string());
    sleepMs = plan[chosen].value("sleepMs", 0);
  }

  if (journal) {
    std::string line = nlohmann::json{{"args", args}, {"rule", chosen}, {"exit", exitCode}}.dump() + "\n";
    // One write: O_APPEND keeps the lines of concurrent calls whole.
    const utilz::Fd fd(::open(journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("fake systemctl: journal");
      return 98;
    }
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return exitCode;
}

#include "standins/apply_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standins/config.h"
#include "standins/service.h"
#include "standins/stub.h"
#include "utilz/files.h"
#include "utilz/atomic.h"
#include "standins/web_server.h"
#include "utilz/fd.h"

namespace ovstub {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utilz::Fd;

constexpr const char* kPrograms[] = {"ov-webrest", "ov-wrk", "velmod"};
// How long the units and /health get after a start; OVSTUB_HEALTH_LIMIT_MS (a test hook) sets it.
std::chrono::milliseconds healthLimit() {
  if (const char* ms = std::getenv("OVSTUB_HEALTH_LIMIT_MS"); ms != nullptr && *ms != '\0')
    return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::seconds(30);
}

// A test hook: OVSTUB_UPDATE_PAUSE=<phase>:<ms>:<file> makes the updater, half-way through that
// phase, write its process id into <file> and then wait <ms>, so that a test can stop it, or the
// setup that follows it, at a known point of the update.
void pauseIn(const std::string& phase) {
  const char* hook = std::getenv("OVSTUB_UPDATE_PAUSE");
  if (hook == nullptr) return;
  const std::string v = hook;
  const size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
  if (b == std::string::npos || v.substr(0, a) != phase) return;
  std::ignore = utilz::WriteFileAtomic(v.substr(b + 1), std::to_string(::getpid()) + "\n", 0644);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(v.substr(a + 1, b - a - 1).c_str())));
}

struct UpdateState {
  std::string phase, step, fromVersion, toVersion;
  int exitCode = 0;
  std::string error;
  std::vector<std::string> warnings;
  std::string backupFile, rollbackRefused;
  // What a later run needs to finish or roll back this one if it stops half-way.
  bool inProgress = false;
  std::vector<std::string> activeUnits;  // active when the update began, in stopping order
  bool swapStarted = false;              // the rollback slot is whole and the swap has begun
  std::string recovered;                 // what this run did about an earlier one
};

json stateJson(const UpdateState& s) {
  json j = json::object();
  j["phase"] = s.phase;
  if (!s.step.empty()) j["step"] = s.step;
  if (!s.fromVersion.empty()) j["fromVersion"] = s.fromVersion;
  if (!s.toVersion.empty()) j["toVersion"] = s.toVersion;
  j["exitCode"] = s.exitCode;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.warnings.empty()) j["warnings"] = s.warnings;
  if (!s.backupFile.empty()) j["backupFile"] = s.backupFile;
  if (!s.rollbackRefused.empty()) j["rollbackRefused"] = s.rollbackRefused;
  j["inProgress"] = s.inProgress;
  j["activeUnits"] = s.activeUnits;
  j["swapStarted"] = s.swapStarted;
  if (!s.recovered.empty()) j["recovered"] = s.recovered;
  return j;
}

// The state an earlier run left; none when there is no readable state file.
std::optional<UpdateState> readState(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  json j = json::parse(text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UpdateState s;
  try {
    s.phase = j.value("phase", "");
    s.fromVersion = j.value("fromVersion", "");
    s.toVersion = j.value("toVersion", "");
    s.inProgress = j.value("inProgress", false);
    s.activeUnits = j.value("activeUnits", std::vector<std::string>{});
    s.swapStarted = j.value("swapStarted", false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return s;
}

std::string utcStamp() {
  char buf[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Dotted numbers compared field by field; a non-number compares as text.
bool layoutLess(const std::string& a, const std::string& b) {
  try {
    size_t ia = 0, ib = 0;
    while (ia < a.size() || ib < b.size()) {
      size_t ea = a.find('.', ia), eb = b.find('.', ib);
      long long va = ia < a.size() ? std::stoll(a.substr(ia, ea - ia)) : 0;
      long long vb = ib < b.size() ? std::stoll(b.substr(ib, eb - ib)) : 0;
      if (va != vb) return va < vb;
      ia = ea == std::string::npos ? a.size() : ea + 1;
      ib = eb == std::string::npos ? b.size() : eb + 1;
    }
    return false;
  } catch (const std::exception&) {
    return a < b;
  }
}

// The unit state that `systemctl is-active` prints ("active", "failed", ...), "" when it
// could not run.
std::string unitState(const std::string& unit) {
  std::string out;
  RunResult r = runProgram({"systemctl", "is-active", unit}, std::chrono::seconds(30), &out);
  if (r.exitCode < 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return r.exitCode == 0 && out.empty() ? "active" : out;
}

// The product's units that are registered, in stopping order: workers, web/REST, database.
std::vector<std::string> productUnits() {
  std::vector<std::string> workers;
  std::error_code ec;
  for (fs::directory_iterator it(std::string(kUnitDir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("ov-wrk-") && name.ends_with(".service") && it->is_regular_file(ec)) {
      workers.push_back(name.substr(0, name.size() - 8));
    }
  }
  std::sort(workers.begin(), workers.end());
  for (const char* u : {"ov-webrest", "ov-velmod"}) {
    if (fs::is_regular_file(std::string(kUnitDir) + "/" + u + ".service", ec)) workers.push_back(u);
  }
  return workers;
}

// Copies the regular files of a tree (links and special files are left out).
Error copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  if (Error e = utilz::MkdirAll(to.string(), 0700)) return e;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      if (Error e = utilz::MkdirAll((to / rel).string(), 0700)) return e;
    } else if (type == fs::file_type::regular) {
      if (Error e = copyFileAtomic(it->path().string(), (to / rel).string(), 0600)) return e;
    }
  }
  if (ec) return Error("copy " + from.string() + ": " + ec.message());
  return {};
}

// GET /health of the web/REST daemon: HTTPS on 127.0.0.1:6443, its certificate checked against
// the one the configuration names. OVSTUB_HEALTH_URL (a test hook) names another base URL.
bool healthAnswers(const std::string& dataDir) {
  auto ok = [](const httplib::Result& res) { return res && res->status == 200; };
  if (const char* url = std::getenv("OVSTUB_HEALTH_URL"); url != nullptr && *url != '\0') {
    httplib::Client cli(url);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(5, 0);
    return ok(cli.Get("/health"));
  }
  auto cfg = configOfDataDir(dataDir);
  if (!cfg.ok() || cfg.value().webTlsCertFile.empty()) return false;
  httplib::SSLClient cli(kWebHost, kWebPort);
  cli.set_ca_cert_path(cfg.value().webTlsCertFile.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(5, 0);
  return ok(cli.Get("/health"));
}

class Updater {
 public:
  explicit Updater(bool progress) : progress_(progress) {}

  int run(const Options& opt);

 private:
  // A reader that went away costs the rest of the progress lines, never the update.
  void line(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) std::clearerr(stdout);
  }
  void phase(const std::string& step, int percent, const std::string& text) {
    state_.phase = step;
    state_.step = text;
    saveState();
    if (progress_) line("progress\t" + step + "\t" + std::to_string(percent) + "\t" + text + "\n");
  }
  void saveState() {
    if (statePath_.empty()) return;
    if (Error e = utilz::WriteFileAtomic(statePath_, stateJson(state_).dump(2) + "\n", 0644)) {
      complain("state file: " + e.message());
    }
  }
  int finish(int code, const std::string& message) {
    state_.exitCode = code;
    if (code != kUpdateOk) state_.error = message;
    state_.inProgress = false;
    saveState();
    line("result\t" + state_.phase + "\t" + std::to_string(code) + "\t" + message + "\n");
    if (code != kUpdateOk) complain(message);
    return code;
  }
  Error validateSet();
  Error validateSetJson();  // may throw on members of the wrong type
  Error takeBackup();
  Error stopUnits();
  void startAgain();
  Error swapPrograms(const std::string& from, const char* pausePhase = nullptr);
  Error startUnits(const char* pausePhase = nullptr);
  Error checkHealth();
  int failHealth(const std::string& why);
  void recoverEarlierRun();
  Error startActiveUnits();

  bool progress_;
  UpdateState state_;
  std::string statePath_;
  std::string staged_, bin_, data_, to_;
  std::string installedLayout_, stagedLayout_, stagedMinLayout_;
  bool assumeCompatible_ = false;
};

// An installation whose units were never registered (a new installation interrupted after its
// programs were copied) has nothing to update: the setup must install it whole instead.
Error checkInstallationWhole() {
  std::vector<std::string> missing;
  std::error_code ec;
  for (const char* u : {"ov-velmod", "ov-webrest"}) {
    if (!fs::is_regular_file(std::string(kUnitDir) + "/" + u + ".service", ec)) missing.push_back(u);
  }
  if (missing.empty()) return {};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : " and ") + m;
  return Error("the installation is incomplete: the service" + std::string(missing.size() > 1 ? "s " : " ") + names +
               (missing.size() > 1 ? " are" : " is") +
               " not registered. Run the setup with --force to complete the installation");
}

Error Updater::validateSet() {
  try {
    return validateSetJson();
  } catch (const json::exception& e) {
    return Error(staged_ + "/set.json: " + e.what());
  }
}

Error Updater::validateSetJson() {
  auto text = readFile(staged_ + "/set.json");
  if (!text.ok()) return text.error();
  json set = json::parse(text.value(), nullptr, false);
  if (set.is_discarded() || !set.is_object()) return Error(staged_ + "/set.json is not a JSON object");
  const std::string version = set.value("version", "");
  if (version != to_) return Error("the staged set is version \"" + version + "\", not " + to_);
  const json comps = set.value("components", json::array());
  for (const char* p : kPrograms) {
    auto it = std::find_if(comps.begin(), comps.end(),
                           [&](const json& c) { return c.is_object() && c.value("name", "") == p; });
    if (it == comps.end()) return Error("the staged set lists no component " + std::string(p));
    if (std::string(p) == "velmod") {
      stagedLayout_ = it->value("dataLayoutVersion", "");
      stagedMinLayout_ = it->value("minCompatibleDataLayoutVersion", "");
    }
    if (::access((staged_ + "/" + p).c_str(), X_OK) != 0) {
      return sysError("the staged program", staged_ + "/" + p, errno);
    }
  }
  // The installed server's data layout decides whether a rollback stays possible.
  std::string out;
  RunResult r = runProgram({bin_ + "/velmod", "info", "--json"}, std::chrono::seconds(15), &out);
  size_t brace = out.find('{');
  if (!r.err && brace != std::string::npos) {
    json info = json::parse(out.substr(brace), nullptr, false);
    if (info.is_object()) installedLayout_ = info.value("dataLayoutVersion", "");
  }
  if (!assumeCompatible_ && !installedLayout_.empty() && !stagedMinLayout_.empty() &&
      layoutLess(installedLayout_, stagedMinLayout_)) {
    return Error("the installed data layout " + installedLayout_ +
                 " is older than the staged server supports (" + stagedMinLayout_ + ")");
  }
  return {};
}

Error Updater::takeBackup() {
  const std::string dir = data_ + "/backups/pre-update-" +
                          (state_.fromVersion.empty() ? "unknown" : state_.fromVersion) + "-" + utcStamp();
  if (Error e = utilz::MkdirAll(dir, 0700)) return e;
  state_.backupFile = dir;
  std::error_code ec;
  const std::string cfg = data_ + "/cfg-ovsv.yaml";
  if (fs::is_regular_file(cfg, ec)) {
    if (Error e = copyFileAtomic(cfg, dir + "/cfg-ovsv.yaml", 0600)) return e;
  }
  pauseIn("backup");
  auto conf = configOfDataDir(data_);
  if (!conf.ok()) return conf.error();
  return copyTree(conf.value().metadataPath, fs::path(dir) / "metadata");
}

Error Updater::stopUnits() {
  for (const auto& unit : state_.activeUnits) {
    if (Error e = systemctl({"stop", unit})) return e;
    if (&unit == &state_.activeUnits.front()) pauseIn("stop");
  }
  return {};
}

void Updater::startAgain() {
  for (auto it = state_.activeUnits.rbegin(); it != state_.activeUnits.rend(); ++it) {
    if (Error e = systemctl({"start", *it})) complain(e.message());
  }
}

// Keeps the installed programs in the rollback slot, then puts the staged ones in place.
Error Updater::swapPrograms(const std::string& from, const char* pausePhase) {
  for (const char* p : kPrograms) {
    if (Error e = copyFileAtomic(from + "/" + p, bin_ + "/" + p, 0755)) return e;
    if (pausePhase != nullptr && p == kPrograms[0]) pauseIn(pausePhase);
  }
  return {};
}

Error Updater::startUnits(const char* pausePhase) {
  for (auto it = state_.activeUnits.rbegin(); it != state_.activeUnits.rend(); ++it) {
    if (Error e = systemctl({"start", *it})) return e;
    if (pausePhase != nullptr && it == state_.activeUnits.rbegin()) pauseIn(pausePhase);
  }
  return {};
}

// The units that ran before are active again and, when web/REST is one of them, it answers
// /health within the limit.
Error Updater::checkHealth() {
  const auto deadline = std::chrono::steady_clock::now() + healthLimit();
  for (const auto& unit : state_.activeUnits) {
    for (;;) {
      std::string s = unitState(unit);
      if (s == "active") break;
      // Still starting: wait. Anything else will not get better by itself.
      bool waiting = s == "activating" || s == "reloading";
      if (!waiting || std::chrono::steady_clock::now() >= deadline) {
        return Error("the service " + unit + " is " + (s.empty() ? "unknown" : s) + " after the start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  if (std::find(state_.activeUnits.begin(), state_.activeUnits.end(), "ov-webrest") == state_.activeUnits.end()) return {};
  while (!healthAnswers(data_)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("https://127.0.0.1:6443/health did not answer 200 after the start");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {};
}

int Updater::failHealth(const std::string& why) {
  const std::string reason = "health check failed: " + why;
  if (!installedLayout_.empty() && !stagedLayout_.empty() && installedLayout_ != stagedLayout_) {
    state_.rollbackRefused = "the VelmoDB data layout changed from " + installedLayout_ + " to " +
                             stagedLayout_ + "; the previous binaries cannot read it";
    return finish(kUpdateLeftOnNew, reason);
  }
  phase("rollback", 90, "Restoring the previous version");
  for (const auto& unit : state_.activeUnits) {
    if (Error e = systemctl({"stop", unit})) complain(e.message());
  }
  const std::string slot = data_ + "/bin/rollback";
  if (Error e = swapPrograms(slot)) return finish(kUpdateRestoreFailed, reason + "; restoring failed: " + e.message());
  Error e = startUnits();
  if (!e) e = checkHealth();
  if (e) return finish(kUpdateRestoreFailed, reason + "; the restored version failed too: " + e.message());
  return finish(kUpdateRestored, reason);
}

// An earlier update that stopped half-way (killed, or the machine went down) left its state
// marked in progress; the lock is ours, so it is gone. Its previous programs go back in place
// when the swap had begun, and the units that ran before it run again: the node is as it was
// before that update, and this run then updates it afresh.
void Updater::recoverEarlierRun() {
  auto earlier = readState(statePath_);
  if (!earlier || !earlier->inProgress) return;
  std::string did = "its services were started again";
  if (earlier->swapStarted) {
    if (Error e = swapPrograms(data_ + "/bin/rollback")) {
      did = "its previous programs could not be put back (" + e.message() + ")";
    } else {
      did = "its previous programs were put back and its services started again";
    }
  }
  for (auto it = earlier->activeUnits.rbegin(); it != earlier->activeUnits.rend(); ++it)
    if (Error e = systemctl({"start", *it})) complain(e.message());
  state_.recovered = "an earlier update to " + (earlier->toVersion.empty() ? "an unknown version" : earlier->toVersion) +
                     " stopped during its " + earlier->phase + " phase; " + did;
  std::string first = state_.recovered;
  first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  state_.warnings.push_back(first);
  if (progress_) line("progress\trecover\t1\t" + first + "\n");
}

int Updater::run(const Options& opt) {
  staged_ = opt.get("staged-dir");
  bin_ = opt.get("bin-dir");
  data_ = opt.get("data-dir");
  to_ = opt.get("to-version");
  assumeCompatible_ = opt.has("assume-layout-compatible");
  state_.fromVersion = opt.get("from-version");
  state_.toVersion = to_;
  state_.phase = "parameters";
  if (data_.empty() || !fs::is_directory(data_)) {
    return finish(kUpdateBadParameters, "the data directory \"" + data_ + "\" does not exist");
  }
  if (Error e = utilz::MkdirAll(data_ + "/bin", 0755)) return finish(kUpdateBadParameters, e.message());

  // One updater per node: a second one must not touch the state of the first.
  const std::string lockPath = data_ + "/bin/update.lock";
  const Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return finish(kUpdateRefused, sysError("open", lockPath, errno).message());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return finish(kUpdateBusy, "another update is running on this node");
  statePath_ = data_ + "/bin/update-state.json";  // the lock kept, the state is ours
  recoverEarlierRun();
  state_.inProgress = true;
  int rc = [&] {
    if (Error e = requireOptions(opt, {"staged-dir", "bin-dir", "to-version"})) {
      return finish(kUpdateBadParameters, e.message());
    }
    for (const auto& d : {staged_, bin_}) {
      if (!fs::is_directory(d)) return finish(kUpdateBadParameters, "\"" + d + "\" is not a directory");
    }
    if (state_.fromVersion.empty()) {
      state_.warnings.push_back("The version being updated from is unknown; the rollback slot is not labelled");
    }
    phase("validate", 5, "Checking the staged set");
    if (Error e = checkInstallationWhole()) return finish(kUpdateRefused, e.message());
    if (Error e = validateSet()) return finish(kUpdateRefused, e.message());
    phase("backup", 15, "Taking a backup");
    if (Error e = takeBackup()) return finish(kUpdateRefused, "backup: " + e.message());
    for (const auto& unit : productUnits())
      if (unitState(unit) == "active") state_.activeUnits.push_back(unit);
    phase("stop", 30, "Stopping the services");
    if (Error e = stopUnits()) {
      startAgain();
      return finish(kUpdateStopFailed, e.message());
    }
    phase("swap", 50, "Swapping the programs");
    const std::string slot = data_ + "/bin/rollback";
    std::error_code ec;
    fs::remove_all(slot, ec);
    if (Error e = utilz::MkdirAll(slot, 0755)) {
      startAgain();
      return finish(kUpdateRefused, e.message());
    }
    for (const char* p : kPrograms) {
      if (::access((bin_ + "/" + p).c_str(), F_OK) != 0) continue;
      if (Error e = copyFileAtomic(bin_ + "/" + p, slot + "/" + p, 0755)) {
        startAgain();
        return finish(kUpdateRefused, "keep the previous programs: " + e.message());
      }
    }
    std::ignore = utilz::WriteFileAtomic(slot + "/version", state_.fromVersion + "\n", 0644);
    state_.swapStarted = true;
    saveState();
    if (Error e = swapPrograms(staged_, "swap")) return failHealth("swap: " + e.message());
    phase("start", 70, "Starting the services");
    if (Error e = startUnits("start")) return failHealth(e.message());
    phase("health", 85, "Checking the node's health");
    pauseIn("health");
    if (Error e = checkHealth()) return failHealth(e.message());
    phase("done", 100, "Update complete");
    return finish(kUpdateOk, "Updated to " + to_ + (state_.recovered.empty() ? "" : "; " + state_.recovered));
  }();
  return rc;
}

}  // namespace

int applyUpdate(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"staged-dir"},
                               {"bin-dir"},
                               {"data-dir"},
                               {"to-version"},
                               {"from-version"},
                               {"source"},
                               {"assume-layout-compatible", 0, false},
                               {"progress", 0, false}});
  if (!o.ok()) {
    std::printf("result\tparameters\t%d\t%s\n", kUpdateBadParameters, o.error().message().c_str());
    return failWith(kUpdateBadParameters, o.error().message());
  }
  // Once begun, an update ends in the new or the old version: a reader or a terminal that goes
  // away must not stop it half-way.
  for (int sig : {SIGPIPE, SIGHUP, SIGINT}) ::signal(sig, SIG_IGN);
  Updater u(o.value().has("progress"));
  return u.run(o.value());
}

}  // namespace ovstub

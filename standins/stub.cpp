#include "standins/stub.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "standins/version.h"
#include "utilz/fd.h"
#include "utilz/atomic.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace ovstub {
namespace {

using utilz::Fd;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string gProg = "stand-in";
constexpr std::string_view kMasked = "***";

std::string parentOf(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

std::string currentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

bool startsWith(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (words.size() > args.size()) return false;
  return std::equal(words.begin(), words.end(), args.begin());
}

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

Error writeAll(int fd, std::string_view data, std::string_view what) {
  if (const utilz::IoResult r = utilz::WriteAll(fd, data); r.err) return sysError("write", what, r.err);
  return {};
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) text += " " + std::string(path);
  text += ": ";
  text += std::strerror(code);
  return Error(text);
}

std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (const auto& a : args) {
    if (maskNext) {
      out.emplace_back(kMasked);
      maskNext = false;
      continue;
    }
    maskNext = a == "--sapass";
    std::string v = a;
    if (v.rfind("--sapass=", 0) == 0) v = "--sapass=" + std::string(kMasked);
    // scheme://user:password@host: keep everything but the password.
    size_t scheme = v.find("://");
    if (scheme != std::string::npos) {
      size_t start = scheme + 3;
      size_t at = v.find('@', start);
      size_t colon = v.find(':', start);
      if (at != std::string::npos && colon != std::string::npos && colon < at) {
        v = v.substr(0, colon + 1) + std::string(kMasked) + v.substr(at);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string journalLine(const Invocation& inv, const std::string& cwd) {
  json j = json::object();
  j["prog"] = inv.prog;
  j["args"] = redactArgs(inv.args);
  j["cwd"] = cwd;
  // Invalid UTF-8 in an argument must not make the journal unwritable.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Error appendJournal(const Invocation& inv) {
  const char* path = std::getenv("OVSTUB_JOURNAL");
  if (path == nullptr || *path == '\0') return {};
  Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return sysError("open journal", path, errno);
  const std::string line = journalLine(inv, currentDir());
  // One write call: O_APPEND makes it land whole at the end even with concurrent writers.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysError("write journal", path, errno);
  if (static_cast<size_t>(n) != line.size()) return Error("write journal: short write");
  return {};
}

Result<std::optional<PlanStep>> matchPlan(std::string_view planJson, const Invocation& inv) {
  json plan = json::parse(planJson, nullptr, false);
  if (plan.is_discarded() || !plan.is_object()) return Error("plan is not a JSON object");
  std::vector<std::string> tokens{inv.prog};
  tokens.insert(tokens.end(), inv.args.begin(), inv.args.end());
  const json* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [key, value] : plan.items()) {
    // An entry may be meant for the programs of one version only (the new ones of an update).
    if (value.is_object() && value.contains("version") && value["version"] != json(standinVersion())) continue;
    auto words = splitBlanks(key);
    if (startsWith(tokens, words) && (best == nullptr || words.size() > bestLen)) {
      best = &value;
      bestLen = words.size();
    }
  }
  if (best == nullptr) return std::optional<PlanStep>();
  if (!best->is_object()) return Error("plan entry is not an object");
  PlanStep step;
  try {
    if (best->contains("exit")) step.exit = best->at("exit").get<int>();
    if (best->contains("stdout")) step.stdoutText = best->at("stdout").get<std::string>();
    if (best->contains("stderr")) step.stderrText = best->at("stderr").get<std::string>();
    if (best->contains("sleep_ms")) step.sleepMs = best->at("sleep_ms").get<int>();
    if (best->contains("files")) {
      for (const auto& [p, c] : best->at("files").items()) {
        step.files.emplace_back(p, c.get<std::string>());
      }
    }
  } catch (const json::exception& e) {
    return Error(std::string("plan entry: ") + e.what());
  }
  return std::optional<PlanStep>(std::move(step));
}

Error performPlanStep(const PlanStep& step) {
  if (step.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
  for (const auto& [path, content] : step.files) {
    if (Error e = utilz::MkdirAll(parentOf(path), 0755)) return e;
    if (Error e = utilz::WriteFileAtomic(path, content, 0644)) return e;
  }
  if (Error e = writeAll(STDOUT_FILENO, step.stdoutText, "stdout")) return e;
  return writeAll(STDERR_FILENO, step.stderrText, "stderr");
}

bool Options::has(std::string_view name) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string Options::get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    if (k == name) return v;
  }
  return {};
}

Result<Options> parseOptions(const std::vector<std::string>& args,
                             const std::vector<OptSpec>& specs) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const OptSpec* spec = nullptr;
    std::optional<std::string> inlineValue;
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
      for (const auto& s : specs) {
        if (s.name == name) spec = &s;
      }
    } else if (a.size() == 2 && a[0] == '-') {
      for (const auto& s : specs) {
        if (s.alias != 0 && s.alias == a[1]) spec = &s;
      }
    } else {
      return Error("unexpected argument \"" + a + "\"");
    }
    if (spec == nullptr) return Error("unknown option " + a);
    if (opts.has(spec->name)) return Error("option --" + std::string(spec->name) + " given twice");
    std::string value;
    if (spec->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error("option " + a + " needs a value");
      }
    } else if (inlineValue) {
      return Error("option --" + std::string(spec->name) + " takes no value");
    }
    opts.items.emplace_back(std::string(spec->name), std::move(value));
  }
  return opts;
}

Error requireOptions(const Options& opts, const std::vector<std::string_view>& names) {
  for (auto n : names) {
    if (opts.get(n).empty()) return Error("missing option --" + std::string(n));
  }
  return {};
}

void complain(std::string_view text) {
  std::string line = gProg + ": " + std::string(text) + "\n";
  std::ignore = writeAll(STDERR_FILENO, line, "stderr");
}

int failWith(int status, std::string_view text) {
  complain(text);
  return status;
}

int runStandIn(std::string_view prog, int argc, char** argv,
               const std::vector<Command>& commands) {
  gProg = std::string(prog);
  Invocation inv{std::string(prog), std::vector<std::string>(argv + 1, argv + argc)};
  if (Error e = appendJournal(inv)) complain("OVSTUB_JOURNAL: " + e.message());

  const Command* cmd = nullptr;
  for (const auto& c : commands) {
    std::vector<std::string> words(c.words.begin(), c.words.end());
    if (startsWith(inv.args, words) && (cmd == nullptr || c.words.size() > cmd->words.size())) {
      cmd = &c;
    }
  }

  if (const char* planPath = std::getenv("OVSTUB_PLAN"); planPath != nullptr && *planPath) {
    auto text = readFile(planPath);
    if (!text.ok()) {
      complain("OVSTUB_PLAN: " + text.error().message());
      return 125;
    }
    auto step = matchPlan(text.value(), inv);
    if (!step.ok()) {
      complain("OVSTUB_PLAN " + std::string(planPath) + ": " + step.error().message());
      return 125;
    }
    if (step.value()) {
      const PlanStep& s = *step.value();
      if (Error e = performPlanStep(s)) {
        complain("OVSTUB_PLAN: " + e.message());
        return 125;
      }
      // A daemon whose plan names no exit status goes on to serve after the planned delay,
      // so that a unit can be made to become ready late.
      if (s.exit || cmd == nullptr || !cmd->daemon) return s.exit.value_or(0);
    }
  }

  if (cmd == nullptr) {
    std::string usage = "usage:";
    for (const auto& c : commands) {
      usage += "\n  " + gProg;
      for (auto w : c.words) usage += " " + std::string(w);
      usage += " ...";
    }
    complain(inv.args.empty() ? "no command given" : "unknown command \"" + inv.args[0] + "\"");
    std::ignore = writeAll(STDERR_FILENO, usage + "\n", "stderr");
    return 2;
  }
  // Unusual input (text that is not UTF-8 for a JSON file, say) ends a command with a message
  // and status 1, never with an abort.
  try {
    return cmd->run(std::vector<std::string>(inv.args.begin() + static_cast<long>(cmd->words.size()),
                                             inv.args.end()));
  } catch (const std::exception& e) {
    return failWith(1, e.what());
  }
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  std::string out;
  if (const utilz::IoResult r = utilz::ReadToEnd(fd.get(), out); r.err) return sysError("read", path, r.err);
  return out;
}

Error copyFileAtomic(const std::string& source, const std::string& dest, unsigned mode) {
  auto in = utilz::OpenRegularFile(source);
  if (!in) return utilz::Errorf("copy %s: %w", source, in.error());
  std::string content;
  if (const utilz::IoResult r = utilz::ReadToEnd(in->get(), content); r.err) return sysError("read", source, r.err);
  return utilz::WriteFileAtomic(dest, content, mode);
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string productDataDir() {
  fs::path exe(selfExe());
  return (exe.parent_path().parent_path() / "data").string();
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string* output) {
  RunResult res;
  if (argv.empty()) {
    res.err = Error("run: no program");
    return res;
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The child reports a failed exec through this pipe; a clean exec closes it silently.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = sysError("pipe", "", errno);
    return res;
  }
  Fd errRd(errPipe[0]), errWr(errPipe[1]);
  Fd outRd, outWr;
  if (output != nullptr) {
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      res.err = sysError("pipe", "", errno);
      return res;
    }
    outRd = Fd(outPipe[0]);
    outWr = Fd(outPipe[1]);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    res.err = sysError("fork", "", errno);
    return res;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(output != nullptr ? outWr.get() : STDERR_FILENO, STDOUT_FILENO);
    ::execvp(cargv[0], cargv.data());
    int code = errno;
    ssize_t ignored = ::write(errWr.get(), &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  errWr.reset();
  outWr.reset();
  int execErr = 0;
  const utilz::IoResult execRead = utilz::ReadFull(errRd.get(), &execErr, sizeof execErr);
  const std::string what = argv[0];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool killed = false;
  bool outOpen = output != nullptr;
  for (;;) {
    if (outOpen) {
      pollfd pfd{outRd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        char buf[4096];
        ssize_t r = ::read(outRd.get(), buf, sizeof buf);
        if (r > 0) {
          output->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          outOpen = false;
        }
      }
    }
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid && !outOpen) break;
    if (r < 0 && errno != EINTR && errno != ECHILD) {
      res.err = sysError("wait for", what, errno);
      return res;
    }
    if (r == pid) {
      // Ended, but a grandchild may hold the pipe: read what is there and stop.
      pollfd pfd{outRd.get(), POLLIN, 0};
      while (::poll(&pfd, 1, 0) > 0) {
        char buf[4096];
        ssize_t k = ::read(outRd.get(), buf, sizeof buf);
        if (k <= 0) break;
        output->append(buf, static_cast<size_t>(k));
      }
      break;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (!outOpen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (execRead.done == sizeof execErr) {
    res.err = sysError("start", what, execErr);
  } else if (killed) {
    res.err = Error(what + ": killed after " + std::to_string(timeout.count()) + " ms");
  } else if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.err = Error(what + ": exit status " + std::to_string(res.exitCode));
  } else {
    res.err = Error(what + ": ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return res;
}

Error systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = runProgram(argv, std::chrono::seconds(30));
  if (!r.err) return {};
  std::string cmd = "systemctl";
  for (const auto& a : args) cmd += " " + a;
  if (r.exitCode > 0) return Error(cmd + ": exit status " + std::to_string(r.exitCode));
  return Error(cmd + ": " + r.err.message());
}

Error notifyServiceManager(std::string_view state) {
  const char* addr = std::getenv("NOTIFY_SOCKET");
  if (addr == nullptr || *addr == '\0') return {};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t len = std::strlen(addr);
  if (len >= sizeof sa.sun_path) return Error("NOTIFY_SOCKET: address too long");
  std::memcpy(sa.sun_path, addr, len);
  if (addr[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return sysError("socket", "", errno);
  auto salen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&sa), salen) < 0) {
    return sysError("notify", addr, errno);
  }
  return {};
}

int serveUntilStopped(std::string_view what) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    complain("block signals: " + std::string(std::strerror(errno)));
    return 1;
  }
  std::string line = std::string(what) + " running (pid " + std::to_string(::getpid()) + ")\n";
  std::ignore = writeAll(STDOUT_FILENO, line, "stdout");
  if (Error e = notifyServiceManager("READY=1\nSTATUS=" + std::string(what) + " running")) {
    complain(e.message());
  }
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) continue;  // nothing to reload
    std::ignore = notifyServiceManager("STOPPING=1");
    std::ignore = writeAll(STDOUT_FILENO, std::string(what) + " stopped\n", "stdout");
    return 0;
  }
}

}  // namespace ovstub

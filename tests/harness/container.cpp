/*
 * Boots a disposable systemd-nspawn container from the host's own system and later undoes what the
 * boot set up on the host. Start checks the host, installs exit and signal handlers, sweeps
 * leftovers of dead test processes and calls boot, which makes a locked work folder and cgroups,
 * forks nspawn and waits for its systemd. After that, exec enters the container's namespaces
 * through the PID that boot found. Stop ends the processes before it removes cgroups, mounts and
 * folders, and the destructor calls it too. A process-wide PID table lets a signal or exit reach
 * containers that have not been stopped.
 */
#include "tests/harness/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "utilz/files.h"
#include "utilz/format.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNspawn = "/usr/bin/systemd-nspawn";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kPropagateDir = "/run/systemd/nspawn/propagate";
constexpr const char* kInsidePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Work folders live on /tmp: an overlay's upper folder must not lie inside its lower one, so
// not below /etc, /usr or /var.
constexpr const char* kWorkParent = "/tmp";
constexpr const char* kWorkPrefix = "ovt-";

// Each container starts from a cgroup of its own in every hierarchy nspawn looks at.
std::vector<std::string> cgroupRoots() {
  // The two named hierarchies are tried first and may both be present; the plain mount point
  // counts only when neither is. An empty result makes containerUnavailableReason refuse to start.
  std::vector<std::string> roots;
  for (const char* r : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"})
    if (::access((std::string(r) + "/cgroup.procs").c_str(), F_OK) == 0) roots.emplace_back(r);
  if (roots.empty() && ::access("/sys/fs/cgroup/cgroup.procs", F_OK) == 0) roots.emplace_back("/sys/fs/cgroup");
  return roots;
}

// A file that is missing or cannot be read gives an empty string, not an error. alive, cgroupEmpty
// and sweepStale build on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie is as good as gone.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain ')', so the last one is
  // searched. In "42 (a) b) S 1" the state letter 'S' is two characters after it.
  size_t rp = stat.rfind(')');
  return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

// Waits for our child `pid` to end; true when it did within `limit`.
bool reapWithin(int pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    int st;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means that there is no such child left to wait for, for example because it was reaped
    // before, so it counts as ended.
    if (w == pid || (w < 0 && errno == ECHILD)) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// --- emergency teardown: signals and exit of the test process -------------------------------

constexpr int kMaxLive = 64;
// Slot i of the three arrays describes one container. A zero here marks the slot as free, so this
// entry is the one that claims and releases it.
std::array<std::atomic<int>, kMaxLive> gNspawn{};
std::array<std::atomic<int>, kMaxLive> gPid1{};
// The process that started each container: a forked copy of the test process must not tear
// down its parent's containers.
std::array<std::atomic<int>, kMaxLive> gOwner{};

// Claims the first free slot by swapping its zero for the PID, so two threads cannot take the same
// one. boot passes 0 for `pid1` while the container's systemd is still unknown.
void registerLive(int nspawn, int pid1) {
  for (int i = 0; i < kMaxLive; ++i) {
    int expected = 0;
    if (gNspawn[i].compare_exchange_strong(expected, nspawn)) {
      gPid1[i] = pid1;
      gOwner[i] = ::getpid();
      return;
    }
  }
}

void unregisterLive(int nspawn) {
  for (int i = 0; i < kMaxLive; ++i) {
    if (gNspawn[i] == nspawn) {
      // The slot is released last: once gNspawn is zero another thread may claim it, and a later
      // write to gPid1 would wipe that thread's value.
      gPid1[i] = 0;
      gNspawn[i] = 0;
    }
  }
}

// Async-signal-safe: kill, waitpid and nanosleep only.
void emergencyStop() {
  // Stops in three steps: SIGTERM to each container this process started, polling until they are
  // reaped, then SIGKILL for those still left. `mine` remembers which slots are being waited for.
  const int self = ::getpid();
  bool mine[kMaxLive] = {};
  bool any = false;
  for (int i = 0; i < kMaxLive; ++i) {
    int pid = gNspawn[i].load();
    if (pid > 0 && gOwner[i] == self) {
      mine[i] = true;
      ::kill(pid, SIGTERM);
      any = true;
    }
  }
  if (!any) return;
  timespec tick{0, 50'000'000};
  for (int round = 0; round < 300; ++round) {  // up to 15 s for a clean power-off
    bool left = false;
    for (int i = 0; i < kMaxLive; ++i) {
      if (!mine[i]) continue;
      int st;
      if (::waitpid(gNspawn[i], &st, WNOHANG) == gNspawn[i]) mine[i] = false;
      else left = true;
    }
    if (!left) return;
    ::nanosleep(&tick, nullptr);
  }
  for (int i = 0; i < kMaxLive; ++i) {
    if (!mine[i]) continue;
    ::kill(gNspawn[i], SIGKILL);
    // The container's systemd can outlive nspawn, so it gets a signal of its own. The test for
    // zero matters, since kill(0, ...) would hit the caller's own process group.
    if (gPid1[i] > 0) ::kill(gPid1[i], SIGKILL);
  }
}

// After the teardown the signal is raised again with its default action, so the test process still
// ends by that signal and its parent sees the true cause.
extern "C" void onFatalSignal(int sig) {
  emergencyStop();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The atexit hook covers an ordinary exit, the handlers cover the listed signals. SA_RESETHAND
// drops the handler on entry, so a second signal of the same kind does not start the teardown
// again.
void installEmergencyHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
      struct sigaction sa{};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
    std::atexit(emergencyStop);
  });
}

// --- cleanup helpers -------------------------------------------------------------------------

// The entries of the folder `path`; none when it cannot be read.
std::vector<utilz::DirEntry> listDir(const std::string& path) {
  const utilz::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entries = utilz::ListDirAt(dir.get(), path);
  return entries ? std::move(*entries) : std::vector<utilz::DirEntry>();
}

// Removes a cgroup folder and its children, retrying while their last processes end.
bool removeCgroup(const std::string& path, std::chrono::milliseconds limit) {
  // A cgroup that still has child groups cannot be removed, so the children go first. They are
  // called with a limit of zero, which leaves the waiting to the outermost call: each of its
  // rounds walks the tree again.
  auto end = Clock::now() + limit;
  while (true) {
    bool ok = true;
    for (const auto& e : listDir(path))
      if (e.type == DT_DIR) ok = removeCgroup(path + "/" + e.name, 0ms) && ok;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Looks at the whole subtree, since processes may sit in child groups while the top one lists
// none. A folder that does not exist counts as empty.
bool cgroupEmpty(const std::string& path) {
  if (!readFile(path + "/cgroup.procs").empty()) return false;
  bool empty = true;
  for (const auto& e : listDir(path))
    if (e.type == DT_DIR) empty = cgroupEmpty(path + "/" + e.name) && empty;
  return empty;
}

// Mount points at or below `dir` in our mount table.
std::vector<std::string> mountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream lines(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mp;
    f >> id >> parent >> dev >> root >> mp;
    // The slash keeps siblings apart: for "/tmp/ovt-1", the mount "/tmp/ovt-1/up" matches but
    // "/tmp/ovt-10" does not.
    if (mp == dir || mp.starts_with(dir + "/")) out.push_back(mp);
  }
  return out;
}

int unlinkEntry(const char* path, const struct stat*, int type, FTW*) {
  // FTW_DP is a folder whose contents have been visited already, so rmdir finds it empty. An entry
  // that vanished meanwhile counts as removed; the -1 for other failures ends the walk.
  if (type == FTW_DP) return ::rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
  return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a tree without following links or crossing into other mounts.
bool removeTree(const std::string& path) {
  struct stat st;
  // A path that is already absent is a success, so the cleanup can run after a boot that got only
  // part of the way.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return ::nftw(path.c_str(), unlinkEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

// Expects the container's processes to have ended or to be ending. Mounts are detached before the
// tree is removed, because the walk does not enter them and a mount point cannot be removed while
// in use. A failure is noted in `problems` and the remaining steps still run.
void removeLeftovers(const std::string& name, const std::string& workDir, std::vector<std::string>* problems) {
  for (const auto& root : cgroupRoots())
    if (!removeCgroup(root + "/" + name, 10s)) problems->push_back("cgroup " + root + "/" + name + " still busy");
  std::string propagate = std::string(kPropagateDir) + "/" + name;
  for (const std::string& dir : {propagate, workDir}) {
    // workDir is empty when boot failed before making its folder. Without this check,
    // mountsBelow("") would match each absolute mount point, and the host's own mounts would be
    // detached.
    if (dir.empty()) continue;
    for (const auto& mp : mountsBelow(dir)) {
      problems->push_back("mount left at " + mp);
      ::umount2(mp.c_str(), MNT_DETACH);
    }
    if (!removeTree(dir)) problems->push_back("cannot remove " + dir);
  }
}

// Work folders whose owner has gone (its lock is free) and whose cgroups hold no process are
// leftovers of a test process that was killed: they are removed before a new container starts.
void sweepStale() {
  std::vector<std::string> stale;
  for (const auto& e : listDir(kWorkParent)) {
    if (!e.name.starts_with(kWorkPrefix)) continue;
    std::string dir = std::string(kWorkParent) + "/" + e.name;
    struct stat st;
    // Since /tmp is open to all users, a matching name is not enough: the entry must be a real
    // folder, not a link, and belong to root.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) continue;
    const utilz::Fd lock(::open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // flock belongs to the open file, not to the process. Opening the lock file anew therefore
    // also conflicts with locks held by other containers of this same process, and their folders
    // are left alone.
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(dir);
  }
  for (const auto& dir : stale) {
    std::string name = readFile(dir + "/name");
    // Without a name the cgroup path would be the hierarchy's root itself, so such a folder is
    // kept.
    bool quiet = !name.empty();
    for (const auto& root : cgroupRoots())
      if (!name.empty() && !cgroupEmpty(root + "/" + name) && ::access((root + "/" + name).c_str(), F_OK) == 0)
        quiet = false;
    if (!quiet) continue;
    // What goes wrong in the sweep is dropped, so old leftovers alone do not keep a new container
    // from starting.
    std::vector<std::string> ignored;
    removeLeftovers(name, dir, &ignored);
  }
}

std::string randomHex(size_t n) {
  std::random_device rd;
  std::string s;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) s += kHex[rd() % 16];
  return s;
}

// The container's PID 1: the first descendant of nspawn whose comm is "systemd".
int findPid1(int nspawn) {
  // Takes one snapshot of /proc and searches it level by level downwards from nspawn. The PIDs are
  // the host's, as nsenter and kill need them. A result of -1 means not there yet, and boot asks
  // again.
  std::vector<std::pair<int, int>> procs;  // pid, ppid
  std::vector<std::pair<int, std::string>> comms;
  const auto entries = listDir("/proc");
  if (entries.empty()) return -1;
  for (const auto& e : entries) {
    int pid = std::atoi(e.name.c_str());
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + e.name + "/stat");
    size_t lp = stat.find('('), rp = stat.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos || rp + 4 >= stat.size()) continue;
    // For "812 (systemd) S 790 ..." the text after the last ')' is " S 790", so the parent's PID
    // begins four characters after the parenthesis.
    int ppid = std::atoi(stat.c_str() + rp + 4);
    procs.emplace_back(pid, ppid);
    comms.emplace_back(pid, stat.substr(lp + 1, rp - lp - 1));
  }
  std::vector<int> frontier{nspawn};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (size_t i = 0; i < procs.size(); ++i) {
      for (int f : frontier) {
        if (procs[i].second != f) continue;
        if (comms[i].second == "systemd") return procs[i].first;
        next.push_back(procs[i].first);
      }
    }
    frontier = std::move(next);
  }
  return -1;
}

std::atomic<int> gCounter{0};

}  // namespace

std::string containerUnavailableReason() {
  if (::geteuid() != 0) return "not running as root";
  if (::access(kNspawn, X_OK) != 0) return "systemd-nspawn is not installed (scripts/setup-deps.sh)";
  if (::access(kNsenter, X_OK) != 0) return "nsenter is not installed";
  if (cgroupRoots().empty()) return "no cgroup file system";
  return "";
}

utilz::Result<std::unique_ptr<Container>> Container::Start(const ContainerOptions& opts) {
  if (std::string why = containerUnavailableReason(); !why.empty()) return utilz::Error(why);
  installEmergencyHandlers();
  sweepStale();
  std::unique_ptr<Container> c(new Container());
  if (utilz::Error err = c->boot(opts)) {
    // The console text is read before Stop, which deletes the work folder with the log in it.
    std::string tail = c->consoleTail();
    std::ignore = c->Stop();
    return utilz::Error(err.message() + "\n--- console ---\n" + tail);
  }
  return c;
}

utilz::Error Container::boot(const ContainerOptions& opts) {
  const auto t0 = Clock::now();
  // Gives a name such as "ovt-4711-0-3fa91c": process, counter, random part. It serves as machine
  // name and cgroup name alike; the work folder adds a further random suffix.
  name_ = utilz::Sprintf("%s%d-%d-%s", kWorkPrefix, static_cast<int>(::getpid()), gCounter++, randomHex(6));
  std::string tmpl = std::string(kWorkParent) + "/" + name_ + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return utilz::sysError("mkdtemp", tmpl, errno);
  workDir_ = tmpl;
  // Held for the container's life; a free lock marks the folder as a leftover.
  lock_ = utilz::Fd(::open((workDir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) return utilz::sysError("lock", workDir_, errno);
  // The folder's own name has that extra suffix, so a later sweepStale reads the cgroup name from
  // this file.
  std::ofstream(workDir_ + "/name") << name_;
  unitDir_ = workDir_ + "/units";
  optDir_ = workDir_ + "/opt";
  const std::string up = workDir_ + "/up";
  // The order counts, as mkdir makes no parents: `up` comes before the folders inside it.
  for (const std::string& d : {up, up + "/etc", up + "/usr", up + "/var", unitDir_, optDir_, workDir_ + "/localbin"}) {
    if (::mkdir(d.c_str(), 0755) != 0) return utilz::sysError("mkdir", d, errno);
  }
  // A machine-id of its own: without one systemd treats the boot as a first boot.
  std::ofstream(up + "/etc/machine-id") << randomHex(32) << "\n";

  std::vector<std::string> cgroups;
  for (const auto& root : cgroupRoots()) {
    std::string cg = root + "/" + name_;
    if (::mkdir(cg.c_str(), 0755) != 0) return utilz::sysError("mkdir", cg, errno);
    cgroups.push_back(cg + "/cgroup.procs");
  }

  std::vector<std::string> args = {
      kNspawn,
      "--directory=/",
      "--volatile=yes",
      "--boot",
      "--register=no",
      "--keep-unit",
      "--link-journal=no",
      "--machine=" + name_,
      "--private-network",
      "--console=read-only",
      "--overlay=/etc:" + up + "/etc:/etc",
      "--overlay=/usr:" + up + "/usr:/usr",
      "--overlay=/var:" + up + "/var:/var",
      "--bind=" + optDir_ + ":/opt",
      "--bind=" + workDir_ + "/localbin:/usr/local/bin",
      "--bind=" + unitDir_ + ":/etc/systemd/system",
      "--bind-ro=" + opts.buildDir + ":" + kContainerBuildDir,
  };
  // argv points into the strings of `args`, so `args` must stay unchanged until execv has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string console = workDir_ + "/console.log";

  pid_t pid = ::fork();
  if (pid < 0) return utilz::sysError("fork", kNspawn, errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    // Writing "0" moves the writing process itself. Done before execv, it puts nspawn and whatever
    // it starts into the new cgroups from the beginning.
    for (const auto& procs : cgroups) {
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0\n", 2) != 2) ::_exit(126);
      ::close(fd);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(kNspawn, argv.data());
    ::_exit(127);
  }
  nspawnPid_ = pid;
  // Registered before systemd is found, so an early signal can already stop nspawn.
  registerLive(pid, 0);

  // Counted from the start of boot, and shared by both wait loops below.
  const auto deadline = t0 + opts.bootLimit;
  while (pid1_ <= 0) {
    int st;
    if (::waitpid(nspawnPid_, &st, WNOHANG) == nspawnPid_) {
      unregisterLive(nspawnPid_);
      // The PID has been reaped and may be reused, so Stop must not signal it.
      nspawnPid_ = -1;
      return utilz::Error("systemd-nspawn ended during boot");
    }
    pid1_ = findPid1(nspawnPid_);
    if (pid1_ > 0) break;
    if (Clock::now() > deadline) return utilz::Error("the container's systemd did not appear");
    std::this_thread::sleep_for(50ms);
  }
  // registerLive sets the systemd PID only when it claims a slot. The old slot is given up first,
  // or the container would occupy two.
  unregisterLive(nspawnPid_);
  registerLive(nspawnPid_, pid1_);

  std::string state;
  while (true) {
    auto r = utilz::ExecuteCommandEx(30s, kNsenter,
                                     {"-t", std::to_string(pid1_), "-m", "-u", "-i", "-n", "-p", "-C", "--", "systemctl",
                                      "is-system-running"});
    state = r.output.substr(0, r.output.find('\n'));
    // "degraded" means that booting has finished with some unit failed, which is good enough to
    // run tests. Other answers lead to another round.
    if (state == "running" || state == "degraded") break;
    // alive only looks, and treats a zombie as ended. Reaping is left to Stop.
    if (!alive(nspawnPid_)) return utilz::Error("systemd-nspawn ended during boot");
    if (Clock::now() > deadline)
      return utilz::Error(utilz::Sprintf("container not ready after %d s (state %q)",
                                         static_cast<int>(opts.bootLimit.count()), state));
    std::this_thread::sleep_for(200ms);
  }
  bootTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  return {};
}

utilz::ExecResult Container::exec(const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                                  std::chrono::seconds limit, const std::string& wd) const {
  // The limit is enforced inside: a killed nsenter would leave its child behind in there.
  std::vector<std::string> args = {"-t",    std::to_string(pid1_),
                                   "-m",    "-u",
                                   "-i",    "-n",
                                   "-p",    "-C",
                                   "--wdns=" + wd, "--",
                                   "/usr/bin/timeout", "-k",
                                   "10",    std::to_string(limit.count()),
                                   "/usr/bin/env", "-i",
                                   kInsidePath};
  // env reads NAME=VALUE arguments up to the first one without '=', which is the program, so `env`
  // goes before `cmd`. A PATH in `env` comes after the default one and replaces it.
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), cmd.begin(), cmd.end());
  // The outer limit is a fallback. With 300 s, timeout sends SIGTERM at 300 and SIGKILL at 310,
  // while nsenter itself is given 360.
  return utilz::ExecuteCommandEx(limit + 60s, kNsenter, args);
}

std::string Container::consoleTail(size_t lines) const {
  std::string text = readFile(workDir_ + "/console.log");
  size_t pos = text.size();
  // Steps back one newline per round, with one round extra for the newline that ends the text. For
  // "a\nb\nc\n" and one line, pos goes 6, 5, 3 and the result is "\nc\n". A shorter text comes
  // back whole.
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos);
}

utilz::Error Container::Stop() {
  if (stopped_) return {};
  // Set before the work begins, so the destructor does not repeat a Stop that reported problems.
  stopped_ = true;
  const auto t0 = Clock::now();
  std::vector<std::string> problems;
  if (nspawnPid_ > 0) {
    // The first SIGTERM powers the container off cleanly, a second one forces it.
    ::kill(nspawnPid_, SIGTERM);
    if (!reapWithin(nspawnPid_, 30s)) {
      problems.push_back("no clean power-off");
      ::kill(nspawnPid_, SIGTERM);
      if (!reapWithin(nspawnPid_, 10s)) {
        ::kill(nspawnPid_, SIGKILL);
        reapWithin(nspawnPid_, 10s);
      }
    }
    // Only now, so that a signal during the waits above still finds the container in the table.
    unregisterLive(nspawnPid_);
  }
  if (pid1_ > 0 && alive(pid1_)) {
    // nspawn is gone but the container's systemd lives on: end it by its PID.
    problems.push_back("container systemd outlived nspawn");
    ::kill(pid1_, SIGKILL);
    // This systemd is not our child, so waitpid cannot be used and its state is polled instead.
    auto end = Clock::now() + 10s;
    while (alive(pid1_) && Clock::now() < end) std::this_thread::sleep_for(20ms);
  }
  if (!name_.empty()) removeLeftovers(name_, workDir_, &problems);
  // Released after the folder has been dealt with, so no other test process takes it for a
  // leftover while it is being removed.
  lock_ = utilz::Fd();
  stopTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  if (problems.empty()) return {};
  std::string msg = "container " + name_ + ":";
  for (const auto& p : problems) msg += " " + p + ";";
  return utilz::Error(msg);
}

Container::~Container() {
  if (utilz::Error err = Stop()) std::fprintf(stderr, "%s\n", err.message().c_str());
}

}  // namespace harness

#include "installer/driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/detect.h"
#include "installer/host/payload.h"
#include "installer/log_scope.h"
#include "installer/paths.h"
#include "installer/progress.h"
#include "installer/prompt.h"
#include "installer/selfcheck.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "installer/update/update.h"
#include "utilz/exec.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/trust.h"

#ifndef OV_SETUP_VERSION
#define OV_SETUP_VERSION "8.6.0"
#endif
#ifndef OV_EULA_BASE_URL
#define OV_EULA_BASE_URL "https://orvanta.example"
#endif

namespace installer {

const std::string_view setupVersion = OV_SETUP_VERSION;
const std::string_view eulaURL = OV_EULA_BASE_URL "/eula";

namespace {

#if defined(__linux__)
constexpr std::string_view kTargetOS = "linux";
#else
#error "the setup is built for Linux only"
#endif
#if defined(__x86_64__)
constexpr std::string_view kTargetArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kTargetArch = "arm64";
#else
#error "unsupported target architecture"
#endif

// "Orvanta Server!" in block letters; the sixth row is for descenders (none here). 78 columns.
constexpr std::array<std::string_view, 6> kBannerArt = {
    R"(  ___                         _           ____                              _)",
    R"( / _ \ _ __ __  __ __ _ _ __ | |_  __ _  / ___|  ___  _ __ __  __ ___  _ __| |)",
    R"(| | | | '__|\ \/ // _` | '_ \| __|/ _` | \___ \ / _ \| '__|\ \/ // _ \| '__| |)",
    R"(| |_| | |    \  /| (_| | | | | |_| (_| |  ___) |  __/| |    \  /|  __/| |  |_|)",
    R"( \___/|_|     \/  \__,_|_| |_|\__|\__,_| |____/ \___||_|     \/  \___||_|  (_))",
    R"()",
};


// Closes the process-wide logger (writing out what is queued) when the entry sequence returns.
struct CloseLogOnReturn {
  CloseLogOnReturn() = default;
  CloseLogOnReturn(const CloseLogOnReturn&) = delete;
  CloseLogOnReturn& operator=(const CloseLogOnReturn&) = delete;
  ~CloseLogOnReturn() { log().Close(); }
};

// The exit code of a run that ended with `err` (reported where it happened): 1 after the
// closing line that names the log, 0 without an error.
int exitCodeOf(const utilz::Error& err) {
  if (!err) return 0;
  printWhereTheLogIs();
  return 1;
}

}  // namespace

void printBanner(InstallType type) {
  for (std::string_view line : kBannerArt) println(colorBanner, line);
  newline();
  print(colorLabel, "» Version: ");
  print(colorValue, setupVersion);
  print(colorLabel, " • Operating System: ");
  print(colorValue, kTargetOS);
  print(colorLabel, " • Architecture: ");
  print(colorValue, kTargetArch);
  newline();
  print(colorLabel, "» Install type: ");
  print(colorDone, installTypeName(type));
  newline();
  newline();
}

void printEULA() {
  printRule(kOpeningRuleWidth);
  newline();
  println(colorLabel, "» End User License Agreement (EULA):");
  newline();
  println(colorText, "  You must read and accept all the terms of the EULA before installing");
  println(colorText, "  this software.");
  newline();
  print(colorText, "  The full EULA is available at: ");
  println(colorLink, eulaURL);
  newline();
  println(colorText, "  By typing 'y' at the prompt below, you acknowledge that you have read");
  println(colorText, "  and accept ALL terms of the EULA.");
  newline();
  println(colorText, "  Installation will abort if you do not accept.");
  newline();
}

namespace {

// The process id that the holder of the lock wrote into it; 0 when there is none (yet).
pid_t lockHolder(int fd) {
  char buf[24] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == text.data() || *end != '\n') return 0;
  return pid;
}

}  // namespace

utilz::Error lockRun() {
  const std::string path(kRunLockPath);
  // Only root can create a name in /run and the file is root's alone, so nobody else can plant it
  // or open it to hold the lock; a link is still never followed nor a pipe waited on.
  auto lock = utilz::OpenTrusted(path, {.owner = utilz::TrustOwner::Me, .closed = 0, .access = O_RDWR, .create = 0600});
  if (!lock) {
    const utilz::Error& err = lock.error();
    // Something other than our lock file stands at the name (a link, a folder, another user's file).
    const bool planted = err.hasSysCode(ELOOP) || err.hasSysCode(EISDIR) || err.hasSysCode(EBADFD) || err.hasSysCode(EPERM);
    return planted ? utilz::Errorf("lock: %w; remove it and try again", err) : err;
  }
  utilz::Fd fd = std::move(*lock);
  // Made with the umask applied, or left by an older run with another mode.
  if (::fchmod(fd.get(), 0600) != 0) return utilz::sysError("chmod", path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return utilz::sysError("lock", path, errno);
    if (const pid_t holder = lockHolder(fd.get()); holder > 0)
      return utilz::Errorf("another run of the setup (process %d) holds the lock %s", holder, path);
    // The holder has not written its id yet.
    return utilz::Errorf("another run of the setup holds the lock %s", path);
  }
  // Our id, for a run that is turned away while we hold the lock. Without it that run still
  // stops, only without naming us.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) std::ignore = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  // Deliberately never closed: the lock lasts as long as the process.
  std::ignore = fd.release();
  return {};
}

utilz::Error requireRootAndLock(std::string_view fn) {
  auto stop = [&](const utilz::Error& err, std::string_view comment, std::string_view reason) {
    log().Err()->Svc("selector").Fn(fn).Error(err).Comment("%s", comment).Write();
    println(colorReason, reason, err);
    return err;
  };
  if (::geteuid() != 0)
    return stop(utilz::Error("the setup must be run as root, for example with sudo"), "Setup is not running as root",
                "⊙ Cannot continue:");
  if (utilz::Error err = lockRun()) return stop(err, "Failed to take the lock of the setup", "⊙ Cannot continue:");
  return {};
}

utilz::Error verifySelfIntegrity() {
  auto exe = utilz::ExecutablePath();
  Step step({.fn = "verifySelfIntegrity",
             .comment = "Verifying the integrity of the setup",
             .line = "Verifying the integrity of the setup",
             .strs = {{"path", exe ? exe.value() : std::string("/proc/self/exe")}}});
  utilz::Error err = exe ? verifyExecutable(exe.value(), "/proc/self/exe") : exe.error();
  if (err) {
    return step.failTo(err, "Failed to verify the integrity of the setup",
                       "⊙ Failed to verify the integrity of the setup:");
  }
  step.done("Integrity of the setup verified successfully");
  return {};
}

namespace {

utilz::Error install(const Options& options) {
  if (utilz::Error err = requireRootAndLock("DoInstall")) return err;
  // An update that an earlier run left to the updater is reported first; its updater may still be
  // at work on the programs that the detection looks at.
  auto earlierUpdateUnits = reportEarlierUpdate();
  if (!earlierUpdateUnits) return earlierUpdateUnits.error();

  const InstallType type = getInstallType(options);
  log().Inf()->Svc("selector").Fn("DoInstall").Str("install_type", installTypeName(type)).Write();
  printBanner(type);
  if (utilz::Error err = verifySelfIntegrity()) return err;

  // Only a new installation asks for consent; an update, repair or upgrade was agreed to before.
  if (type == InstallNew) {
    if (options.silent) {
      println(colorDone, "✓ Silent mode enabled, proceeding with installation without confirmation.");
    } else {
      printEULA();
      if (!yesNo("▶ Do you accept the EULA?")) {
        println(colorError, "✗ ERROR");
        println(colorReason, "⊙ Installation aborted by user.");
        return {};
      }
    }
    newline();
  }

  printRule(kOpeningRuleWidth);
  newline();

  auto view = openPayloadView();
  if (!view) {
    log().Err()->Svc("installer").Fn("installFiles").Error(view.error())
        .Comment("Failed to create sub-VFS, setup cannot continue").Write();
    println(colorError, "✗ ERROR: Failed to create sub-VFS, setup cannot continue:", view.error());
    return view.error();
  }

  const Run run{.options = options,
                .type = type,
                .version = setupVersion,
                .payload = std::move(*view),
                .earlierUpdateUnits = std::move(*earlierUpdateUnits)};
  switch (type) {
    case InstallNew: return doNewInstallation(run);
    case InstallUpdate:
    case InstallRepair: return doUpdateOrRepairInstallation(run);
    case InstallUpgrade: return doUpgradeInstallation(run);
    case InstallUninstall: break;  // never detected
  }
  return {};
}

utilz::Error uninstall(const Options& options) {
  if (utilz::Error err = requireRootAndLock("DoUninstall")) return err;

  printBanner(InstallUninstall);
  if (utilz::Error err = verifySelfIntegrity()) return err;
  printRule(kOpeningRuleWidth);
  newline();

  if (options.silent) {
    println(colorDone, "✓ Silent mode enabled, proceeding with uninstallation without confirmation.");
  } else {
    println(colorError, "⚠ WARNING: This will remove all application files and data.");
    println(colorReason, "⊙ This action cannot be undone, and all data will be lost.");
    newline();
    if (!yesNo("▶ Are you sure you want to uninstall the application?")) {
      println(colorDone, "✓ Uninstallation aborted by user.");
      return {};
    }
  }
  newline();
  return doUninstall();
}

// The steps of the sequence of `type`, as planOf lists them.
utilz::Result<std::vector<PlannedStep>> planFor(InstallType type, const Options& options) {
  switch (type) {
    case InstallNew: return planNewInstallation(options);
    case InstallUpdate:
    case InstallRepair: return planUpdateOrRepairInstallation(options);
    case InstallUpgrade: return planUpgradeInstallation(options);
    case InstallUninstall: break;  // never detected
  }
  return std::vector<PlannedStep>{};
}

}  // namespace

int printPlan(const Options& options) {
  const InstallType type = getInstallType(options);
  const auto plan = planFor(type, options);
  if (!plan) {
    std::fprintf(stderr, "Error: %s\n", plan.error().message().c_str());
    return 1;
  }
  if (options.json) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const PlannedStep& s : *plan) steps.push_back({{"fn", s.fn}, {"line", s.line}});
    const nlohmann::ordered_json out = {{"installType", installTypeName(type)}, {"steps", std::move(steps)}};
    writeConsole(out.dump() + "\n");
    return 0;
  }
  print(colorLabel, "» Install type: ");
  print(colorDone, installTypeName(type));
  newline();
  for (const PlannedStep& s : *plan) println(colorText, utilz::Sprintf("  » %s (%s)", s.line, s.fn));
  return 0;
}

int DoInstall(const Options& options) {
  // Reads only: no log, no lock, nothing on the machine changed.
  if (options.dryRun) return printPlan(options);
  if (utilz::Error err = initLogger("ov-setup-gui")) {
    println(colorReason, "Failed to initialize logger:", err);
    return exitCodeOf(err);
  }
  CloseLogOnReturn closeLog;
  return exitCodeOf(install(options));
}

int DoUninstall(const Options& options) {
  // A logger that cannot start ends the uninstallation early, with a message, as a normal return.
  if (utilz::Error err = initLogger("ov-setup-gui")) {
    println(colorReason, "Failed to initialize logger:", err);
    return 0;
  }
  CloseLogOnReturn closeLog;
  return exitCodeOf(uninstall(options));
}

}  // namespace installer

#include "installer/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/status.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/trust.h"

namespace installer {
namespace {

constexpr const char* kRootLong =
    "ov-setup-gui is a command-line interface tool designed to help\n"
    "you set up and configure Orvanta Server! with ease.";
constexpr const char* kInstallLong =
    "This command will install Orvanta Server! on the target system,\n"
    "automatically detecting and executing the appropriate installation\n"
    "steps based on the current state of the system.\n"
    "It can perform a new installation, an update/repair, or an upgrade\n"
    "from a previous version.";
constexpr const char* kUninstallLong =
    "This command will completely uninstall Orvanta Server!,\n"
    "removing all files and data. This action cannot be undone,\n"
    "all Orvanta Server! executable files and configuration \n"
    "data will be lost.";
constexpr const char* kStatusLong =
    "This command shows what the setup would find on this system and how\n"
    "Orvanta Server! is: the installed version, the install type that install\n"
    "would take, the product's services and its health check, the staged sets,\n"
    "the rollback slot, the last update, the newest setup log, and whether the\n"
    "installed programs still match the set they came from.\n"
    "It only reads: it takes no lock, skips the setup's integrity self-check,\n"
    "writes no log and changes nothing, except that root remembers what it\n"
    "verified, so that the next call hashes only files that changed\n"
    "(--full-check hashes every file). Root sees everything and compares the\n"
    "installed files with the receipt of the run that installed them; another\n"
    "user sees what it may read.\n"
    "Exit codes: 0 installed and healthy, 3 installed but a service is down, the\n"
    "health check fails or an installed file is modified or missing, 4 not installed.";
constexpr const char* kSilentHelp =
    "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full).";

// A command's own help shows its long text; the parent's list of subcommands the short one.
class HelpFormatter : public CLI::Formatter {
 public:
  void setLong(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    if (it == long_.end()) return CLI::Formatter::make_description(app);
    return it->second + "\n\n";
  }

  // The help of the command that was being parsed, without its description: for usage errors.
  std::string usage(const CLI::App* root) const {
    const CLI::App* app = root;
    std::string name = root->get_name();
    for (const CLI::App* sub : root->get_subcommands()) {
      app = sub;
      name += " " + sub->get_name();
    }
    return make_usage(app, name) + make_positionals(app) + make_groups(app, CLI::AppFormatMode::Normal) +
           make_subcommands(app, CLI::AppFormatMode::Normal);
  }

 private:
  std::map<const CLI::App*, std::string> long_;
};

// The values the flags are bound to: the options of the run, where the password is to be read
// from, and what is accepted and ignored.
struct FlagValues {
  Options options;
  std::string saPassFile;
  std::vector<std::string> ignoredArgs;
};

// One final line end (LF or CR LF) is how files and terminals end a line, not the password's.
std::string withoutFinalLineEnd(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// Positional arguments after a subcommand are accepted and ignored.
void acceptPositionals(CLI::App* cmd, FlagValues& v) {
  cmd->add_option("args", v.ignoredArgs)->group("");
}

}  // namespace

int runCli(int argc, const char* const* argv, const CliHandlers& handlers) {
  FlagValues v;
  Options& o = v.options;

  CLI::App app{"GUI for setting up Orvanta Server!", "ov-setup-gui"};
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);  // inherited by the subcommands added below
  app.failure_message([formatter](const CLI::App* failed, const CLI::Error& e) {
    return std::string("Error: ") + e.what() + "\n" + formatter->usage(failed);
  });
  formatter->setLong(&app, kRootLong);
  // --silent belongs to the root and is inherited: accepted before or after the subcommand.
  app.add_flag("-S,--silent", o.silent, kSilentHelp);
  app.require_subcommand(0, 1);
  app.set_version_flag("-v,--version", "ov-setup-gui " + std::string(setupVersion), "Print the setup's version and exit");

  CLI::App* install = app.add_subcommand("install", "Installs Orvanta Server!");
  formatter->setLong(install, kInstallLong);
  install->add_flag("-S,--silent", o.silent, kSilentHelp)->group("Global Flags");
  install->add_flag("-R,--repair", o.repair,
                    "Performs a repair installation, and resets the DB configuiration while keeping the data intact");
  install->add_flag("-F,--force", o.forceInstall,
                    "Forces a new installation, even on systems that already have an old version installed");
  install->add_option("--bakfile", o.fromBackup.bakFile, "Initialize from this existing backup file");
  install->add_option("--nodename", o.fromBackup.nodeName, "Name of this node (all lowercase, no spaces, no special chars)");
  install->add_option("--saname", o.fromBackup.saName, "Username of the first SuperAdmin account");
  CLI::Option* saPass = install->add_option("--sapass", o.fromBackup.saPass, "Password of the first SuperAdmin account");
  install->add_option("--sapass-file", v.saPassFile,
                      "Read the password of the first SuperAdmin account from this file (of root, readable by root "
                      "only), or from standard input with -")
      ->excludes(saPass);
  install->add_option("--saemail", o.fromBackup.saEmail, "Email of the first SuperAdmin account");
  install->add_flag("--allow-downgrade", o.allowDowngrade,
                    "Allows installing this setup's version over a newer one the server installed by updating itself");
  CLI::Option* dryRun = install->add_flag(
      "--dry-run", o.dryRun, "Prints what this run would do (the install type and its steps) and changes nothing");
  install->add_flag("--json", o.json, "With --dry-run: print one JSON object")->needs(dryRun);
  acceptPositionals(install, v);

  CLI::App* uninstall = app.add_subcommand("uninstall", "Uninstalls and removes Orvanta Server!");
  formatter->setLong(uninstall, kUninstallLong);
  uninstall->add_flag("-S,--silent", o.silent, kSilentHelp)->group("Global Flags");
  acceptPositionals(uninstall, v);

  CLI::App* status = app.add_subcommand("status", "Shows how Orvanta Server! is installed and whether it is healthy");
  formatter->setLong(status, kStatusLong);
  bool statusJson = false;
  bool statusPrometheus = false;
  CLI::Option* asJson = status->add_flag("--json", statusJson, "Print one JSON object instead of lines for people");
  status->add_flag("--prometheus", statusPrometheus, "Print metrics in the Prometheus text format instead")->excludes(asJson);
  bool statusFullCheck = false;
  status->add_flag("--full-check", statusFullCheck,
                   "Read and hash every installed file, even those verified before and unchanged since");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help requests end with 0; every usage error with 1, whatever the parser's own code.
    return app.exit(e) == 0 ? 0 : 1;
  }

  if (install->parsed()) {
    if (!v.saPassFile.empty()) {
      auto pass = readSecretFile(v.saPassFile);
      if (!pass) {
        std::fprintf(stderr, "Error: --sapass-file: %s\n", pass.error().message().c_str());
        return 1;
      }
      o.fromBackup.saPass = std::move(*pass);
    }
    if (handlers.install) return handlers.install(o);
  } else if (uninstall->parsed()) {
    if (handlers.uninstall) return handlers.uninstall(o);
  } else if (status->parsed()) {
    const StatusFormat format =
        statusJson ? StatusFormat::Json : statusPrometheus ? StatusFormat::Prometheus : StatusFormat::Text;
    if (handlers.status) return handlers.status(format, statusFullCheck ? CheckDepth::Full : CheckDepth::Remembered);
  } else {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

utilz::Result<std::string> readSecretFile(const std::string& source) {
  std::string text;
  if (source == "-") {
    if (const utilz::IoResult r = utilz::ReadToEnd(STDIN_FILENO, text); r.err)
      return utilz::sysError("read", "standard input", r.err);
    text = withoutFinalLineEnd(std::move(text));
    if (text.empty()) return utilz::Error("standard input holds no password");
    return text;
  }
  // Whoever can write the file chooses the password of the first SuperAdmin account, and whoever
  // can read it knows it: only root may do either. A link is not followed and a named pipe is not
  // waited on; the checks are made on what was opened.
  auto fd = utilz::OpenTrusted(source, {.closed = 066});
  if (!fd && fd.error().hasSysCode(ELOOP)) return utilz::Errorf("%w; name the file itself", fd.error());
  if (!fd) return fd.error();
  if (const utilz::IoResult r = utilz::ReadToEnd(fd->get(), text); r.err) return utilz::sysError("read", source, r.err);
  text = withoutFinalLineEnd(std::move(text));
  if (text.empty()) return utilz::Errorf("%s holds no password", source);
  return text;
}

void maskSecretArguments(int argc, char** argv) {
  constexpr std::string_view kFlag = "--sapass";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* value = nullptr;
    if (arg == kFlag && i + 1 < argc) value = argv[++i];
    else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') value = argv[i] + kFlag.size() + 1;
    if (value != nullptr) std::memset(value, '*', std::strlen(value));
  }
}

int runCli(int argc, char** argv) {
  // The password was copied into the options by the parse; the process list must not show it
  // for the rest of the run.
  auto masked = [argc, argv](int (*run)(const Options&)) {
    return [argc, argv, run](const Options& options) {
      maskSecretArguments(argc, argv);
      return run(options);
    };
  };
  return runCli(argc, argv,
                CliHandlers{.install = masked(DoInstall), .uninstall = masked(DoUninstall), .status = DoStatus});
}

}  // namespace installer

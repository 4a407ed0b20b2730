// Failure paths of the installation steps, in the step sandbox: each step runs in a private
// mount namespace against the stand-in programs (steered by their plan) and a recording
// systemctl.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/host/payload.h"
#include "installer/host/payload_copy.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/setuplog.h"
#include "tests/installer/step_helpers.h"
#include "tests/support/health_server.h"
#include "utilz/exec.h"
#include "utilz/files.h"

namespace installer {
namespace {

using namespace steptest;
using ::testing::HasSubstr;

TEST(InstallSteps, FolderStepFailsWhenBinIsAFile) {
  StepSandbox box;
  const auto run = box.run([] {
    // With a file at the folder's name the step cannot create bin, and it has to report the
    // system's reason instead of carrying on.
    writeFile("/opt/Orvanta/Server/bin", "not a folder");
    return ensureAppFolders() ? 1 : 0;
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(lines(run.output),
              ::testing::ElementsAre("» Ensuring necessary directories exist... ✗ ERROR",
                                     "⊙ Failed to ensure bin folder exists: mkdir /opt/Orvanta/Server/bin: not a directory"));
  const auto errors = box.logOf("ensureAppFolders", "Failed to ensure bin folder exists");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "error");
}

TEST(InstallSteps, ExistingFoldersKeepTheirModes) {
  StepSandbox box;
  const auto run = box.run([] {
    ::mkdir("/opt/Orvanta", 0755);
    ::mkdir("/opt/Orvanta/Server", 0755);
    ::mkdir("/opt/Orvanta/Server/data", 0700);
    if (ensureAppFolders()) return 1;
    struct stat data{}, bin{};
    ::stat("/opt/Orvanta/Server/data", &data);
    ::stat("/opt/Orvanta/Server/bin", &bin);
    // The data folder was made beforehand with 0700 and must keep it, while bin is new and gets
    // 0755. Code 2 means wrong modes and code 1 means the step itself failed.
    return (data.st_mode & 07777) == 0700 && (bin.st_mode & 07777) == 0755 ? 0 : 2;
  });
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(lines(run.output), ::testing::ElementsAre("» Ensuring necessary directories exist... ✓ DONE"));
}

TEST(InstallSteps, CopiesFilesWithTheirModesAndKeepsAnEditedConfiguration) {
  StepSandbox box;
  const auto run = box.run([] {
    // The configuration exists before the files are laid out, so the first pass has to leave it
    // alone.
    writeFile(kData + "/cfg-ovsv.yaml", "edited: true\n");
    if (layOut() != 0) return 90;
    // Programs must be executable by all, while the support files checked further down get 0640
    // and so stay closed to other users.
    for (const char* p : {"velmod", "ov-webrest", "ov-wrk"}) {
      struct stat st{};
      if (::stat((kBin + "/" + p).c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) return 2;
    }
    for (const char* f : {"ov-eula.pdf", "init-ovsv.yaml"}) {
      struct stat st{};
      if (::stat((kData + "/" + f).c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) return 3;
    }
    std::ifstream cfg(kData + "/cfg-ovsv.yaml");
    std::string first;
    std::getline(cfg, first);
    if (first != "edited: true") return 4;
    // A repair writes the configuration afresh.
    if (installSupportFiles(steptest::setupRun(InstallRepair))) return 1;
    // The file is opened again because the earlier stream may refer to the old file or hold its
    // contents in a buffer.
    std::ifstream again(kData + "/cfg-ovsv.yaml");
    std::getline(again, first);
    return first == "# Main server configuration" ? 0 : 5;
  });
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string out = plain(run.output);
  EXPECT_THAT(out, HasSubstr("» Copying file 'velmod'..."));
  // The edited configuration is copied once: by the repair only.
  const size_t first = out.find("'cfg-ovsv.yaml'");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("'cfg-ovsv.yaml'", first + 1), std::string::npos) << out;
  // The repair calls installSupportFiles directly, so this entry of installFiles comes from the
  // first pass alone.
  EXPECT_EQ(box.logOf("installFiles", "All files installed successfully").size(), 1u);
}

TEST(InstallSteps, CopyFailureNamesTheFile) {
  StepSandbox box;
  const auto run = box.run([] {
    fs::create_directories(kData + "/ov-eula.pdf/blocked");  // a folder where the EULA goes
    return layOut();
  });
  EXPECT_EQ(run.exitCode, 1);
  // Files copied before the EULA print lines of their own, so the checks look at the end of the
  // output.
  const auto l = lines(run.output);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 3], "✗ ERROR");
  EXPECT_EQ(l[l.size() - 2], "⊙ Unable to install file: ov-eula.pdf");
  EXPECT_EQ(l.back(), "⊙ Reason: open /opt/Orvanta/Server/data/ov-eula.pdf: is a directory");
  const auto errors = box.logOf("installSupportFiles", "Error copying EULA file");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["file"], "ov-eula.pdf");
  // The failure is logged at two levels: the copy routine names the full destination path, and the
  // step names the file.
  EXPECT_EQ(box.logOf("copyFileWithProgress", "Error creating destination file /opt/Orvanta/Server/data/ov-eula.pdf").size(), 1u);
}

// The last step of a sequence that ends in success: the units that must run, then /health, in a
// network of the test's own.
TEST(InstallSteps, CheckThatTheProductRuns) {
  // The expected messages name ov-webrest before the worker, in the order of this list.
  const std::vector<std::string> units = {"ov-velmod", "ov-webrest", "ov-wrk-alpha"};
  const std::string line = "» Checking that Orvanta Server! is running... ";
  struct Case {
    const char* name;
    // Units without a rule count as active, so an empty list means that all services run. The
    // number 2 after "activating" limits that rule to two answers, after which ov-webrest is
    // active as well and the check must succeed.
    std::vector<harness::SystemctlRule> systemctl;
    int health;  // what /health answers; 0: nothing listens
    std::vector<std::string> want;
  } cases[] = {
      {"all active, /health answers", {}, 200, {line + "✓ DONE"}},
      {"web/REST still activating at first", {{"is-active ov-webrest", 3, "activating\n", 2}}, 200, {line + "✓ DONE"}},
      {"web/REST inactive",
       {{"is-active ov-webrest", 3, "inactive\n"}},
       200,
       {line + "✗ ERROR", "⊙ Orvanta Server! is not running: the service ov-webrest is inactive",
        "⊙ See systemctl status ov-webrest and journalctl -u ov-webrest, then run this setup again."}},
      {"a worker failed, web/REST inactive",
       {{"is-active ov-webrest", 3, "inactive\n"}, {"is-active ov-wrk-alpha", 3, "failed\n"}},
       200,
       {line + "✗ ERROR",
        "⊙ Orvanta Server! is not running: the services ov-webrest (inactive) and ov-wrk-alpha (failed) are not active",
        "⊙ See systemctl status ov-webrest and journalctl -u ov-webrest, then run this setup again."}},
      {"/health answers 503",
       {},
       503,
       {line + "✗ ERROR",
        "⊙ Orvanta Server! is not running: https://127.0.0.1:6443/health did not answer 200 within 2 s: it answered 503",
        "⊙ See journalctl -u ov-webrest, then run this setup again."}},
      {"nothing answers /health",
       {},
       0,
       {line + "✗ ERROR",
        "⊙ Orvanta Server! is not running: https://127.0.0.1:6443/health did not answer 200 within 2 s: no connection",
        "⊙ See journalctl -u ov-webrest, then run this setup again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box(c.systemctl);
    const auto run = box.run([&] {
      if (!ovtest::enterPrivateNetwork() || layOut() != 0 || !makeProductCertificate()) return 90;
      writeFile("/etc/systemd/system/ov-wrk-alpha.service", "[Unit]\n");
      // The server lives in this optional until the run's function returns, so it answers during
      // the whole check. For health 0 it is not created and the connection fails.
      std::optional<ovtest::TlsHealthServer> health;
      if (c.health != 0) health.emplace([&] { return c.health; });
      // Laying out the files prints lines as well; this marker shows where the output of the check
      // begins.
      std::printf("<<check>>\n");
      return checkProductRunning(units, std::chrono::seconds(2)) ? 1 : 0;
    });
    const auto all = lines(run.output);
    const auto at = std::find(all.begin(), all.end(), "<<check>>");
    ASSERT_NE(at, all.end()) << run.output << run.errors;
    EXPECT_EQ(std::vector<std::string>(at + 1, all.end()), c.want);
    // Success prints one line, and a failure adds a reason and a hint, so the number of expected
    // lines also gives the expected exit code.
    EXPECT_EQ(run.exitCode, c.want.size() == 1 ? 0 : 1);
    if (c.want.size() > 1) {
      // The failure's entry, then the step's exit entry.
      const auto entries = box.logOf("checkProductRunning");
      ASSERT_GE(entries.size(), 2u);
      EXPECT_EQ(entries[entries.size() - 2]["level"], "error");
      EXPECT_EQ(entries.back()["tag"], "+exit");
    }
  }
}

// The failures of the service steps, each steered through the stand-ins' plan or systemctl.
struct ServiceFailure {
  const char* name;
  nlohmann::json standinPlan;
  std::vector<harness::SystemctlRule> systemctl;
  int exitCode;
  std::vector<std::string> tail;  // the last console lines
  // The step that must log the failure and the text of that entry; both are used to find it in the
  // log.
  const char* fn;
  const char* comment;
};

// Runs the service steps in the order of an installation. A step returns an Error that is true on
// failure, and || stops at the first one, so the last console lines belong to the step that
// failed. Code 90 means that the files could not be laid out.
int installAndStartServices() {
  if (layOut() != 0) return 90;
  writeFile("/opt/site.bak", "backup");
  if (installVelmoDBService() || startVelmoDBService() ||
      initFromBackup({"/opt/site.bak", "Node1", "admin", "s3cret-pass", "a@example.com"}) ||
      installWebRestService() || startWebRestService())
    return 1;
  return 0;
}

TEST(InstallSteps, ServiceStepFailures) {
  const ServiceFailure cases[] = {
      {"velmod svc install fails",
       {{"velmod svc install", {{"exit", 1}, {"stdout", "no unit"}}}},
       {},
       1,
       {"» Installing the \"VelmoDB\" system service... » Generating this installation's database credential... ✓ DONE",
        "✗ ERROR", "⊙ Failed to install VelmoDB service: exit status 1"},
       "installVelmoDBService",
       "Failed to install VelmoDB service"},
      {"velmod crt ensure fails",
       {{"velmod crt ensure", {{"exit", 4}}}},
       {},
       1,
       {"» Configuring the \"VelmoDB\" database server... ✗ ERROR", "⊙ Failed to configure VelmoDB service: exit status 4"},
       "installVelmoDBService",
       "Failed to configure VelmoDB service"},
      {"the database service does not start",
       {},
       {{"start ov-velmod", 5}},
       1,
       {"» Starting the \"VelmoDB\" system service... ✗ ERROR", "⊙ Unable to start service ov-velmod",
        "⊙ Reason: exit status 5", "⊙ Please start it manually and try again"},
       "startVelmoDBService",
       "Unable to start VelmoDB service"},
      {"the backup cannot be read",
       {{"ov-webrest initfrombak", {{"exit", 2}, {"stdout", "bad backup"}}}},
       {},
       1,
       {"» Initializing Orvanta Server! from backup file... ✗ ERROR",
        "⊙ Failed to initialize database from backup: exit status 2"},
       "initFromBackup",
       "Failed to initialize database from backup"},
      {"ov-webrest svc install fails",
       {{"ov-webrest svc install", {{"exit", 1}}}},
       {},
       1,
       {"» Installing the \"Web/REST\" system service... ✗ ERROR", "⊙ Failed to install Web/REST service: exit status 1"},
       "installWebRestService",
       "Failed to install Web/REST service"},
      {"the web/REST service does not start",
       {},
       {{"start ov-webrest", 1}},
       1,
       {"» Starting the \"Web/REST\" system service... ✗ ERROR", "⊙ Unable to start service ov-webrest",
        "⊙ Reason: exit status 1", "⊙ Please start it manually and try again"},
       "startWebRestService",
       "Unable to start web/REST service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box(c.systemctl);
    const auto run = box.run([&] {
      useStandinPlan(box, c.standinPlan);
      return installAndStartServices();
    });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output << run.errors;
    const auto l = lines(run.output);
    // The subtraction below needs at least as many lines as the tail has; with fewer, the iterator
    // would point before the start of the vector.
    ASSERT_GE(l.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<long>(c.tail.size()), l.end()), c.tail) << plain(run.output);
    const auto errors = box.logOf(c.fn, c.comment);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "error");
    EXPECT_TRUE(errors[0].contains("error"));
  }
}

TEST(InstallSteps, ProvisioningFailureIsToleratedAndAllRunsGoOn) {
  StepSandbox box;
  const auto run = box.run([&] {
    // Only the provisioning command fails. The steps after it must still succeed, so the whole
    // sequence is expected to return 0.
    useStandinPlan(box, {{"ov-webrest dbcred provision", {{"exit", 1}, {"stdout", "no"}}}});
    return installAndStartServices();
  });
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  const auto l = lines(run.output);
  EXPECT_THAT(l, ::testing::Contains(
                     "» Installing the \"VelmoDB\" system service... » Generating this installation's database credential... ✗ SKIPPED"));
  EXPECT_THAT(l, ::testing::Contains(
                     "⊙ This installation will use the built-in database credential; it will still work normally."));
  const auto warn = box.logOf("provisionDatabaseCredential", "Could not provision a database credential, continuing with the built-in one");
  // The failure is logged as a warning rather than an error, together with the program's exit
  // status and output.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["resCode"], 1);
  EXPECT_EQ(warn[0]["resOut"], "no");
  // The registration still ran, and the initialisation file is gone afterwards.
  EXPECT_EQ(box.logOf("installVelmoDBService", "VelmoDB service installed successfully").size(), 1u);
  // Compare the test of the registered service below, where no registration takes place and the
  // file stays.
  EXPECT_EQ(box.logOf("installVelmoDBService", "Init file deleted successfully after VelmoDB service installation").size(), 1u);
  // The password given for the backup never reaches the log.
  for (const auto& e : box.logEntries()) EXPECT_EQ(e.dump().find("s3cret-pass"), std::string::npos) << e.dump();
  const auto entry = box.logOf("initFromBackup");
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(entry[0]["node"], "Node1");
  EXPECT_EQ(entry[0]["saname"], "admin");
  EXPECT_EQ(entry[0]["saemail"], "a@example.com");
}

// A run stopped between the registration and the configuration leaves the service registered
// without its certificates: the next run configures it all the same.
TEST(InstallSteps, RegisteredDatabaseServiceIsSkippedButConfiguredAndKeepsTheInitFile) {
  StepSandbox box;
  const auto run = box.run([&] {
    useStandinPlan(box, nlohmann::json::object());
    if (layOut() != 0) return 90;
    // The unit file alone makes the service count as registered, and it is written after the files
    // are laid out but before the step looks for it.
    writeFile("/etc/systemd/system/ov-velmod.service", "[Service]\nExecStart=/bin/true\n");
    if (installVelmoDBService()) return 1;
    // The server certificate shows that the configuration ran although the registration was
    // skipped.
    if (!utilz::FileExists(kData + "/sdb/certs/server.crt")) return 3;
    // The initialisation file is removed after a registration. None happens here, so it must
    // remain.
    return utilz::FileExists(kData + "/init-ovsv.yaml") ? 0 : 2;
  });
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const auto l = lines(run.output);
  // At most two lines are taken, and fewer if the output is shorter, so that the iterator does not
  // move before the start and a short output fails as an ordinary mismatch.
  EXPECT_THAT(std::vector<std::string>(l.end() - std::min<long>(2, static_cast<long>(l.size())), l.end()),
              ::testing::ElementsAre("» Installing the \"VelmoDB\" system service... ✓ SKIPPED",
                                     "» Configuring the \"VelmoDB\" database server... ✓ DONE"));
  EXPECT_EQ(box.logOf("installVelmoDBService", "VelmoDB service already exists, skipping installation").size(), 1u);
  // A database that is already registered must not be given a new credential.
  EXPECT_TRUE(box.logOf("provisionDatabaseCredential").empty());
}

TEST(InstallSteps, UninstallerCopyNeedsTheSignatureFile) {
  StepSandbox box;
  // The test binary has no signature file beside it: the copy stops before the executable.
  const auto run = box.run([] { return installUninstaller() ? 1 : 0; });
  EXPECT_EQ(run.exitCode, 1);
  const auto l = lines(run.output);
  ASSERT_EQ(l.size(), 2u) << plain(run.output);
  EXPECT_EQ(l[0], "» Configuring uninstaller... ✗ ERROR");
  // The path in the message is that of the test binary and differs between builds, so only the
  // text around it is compared.
  EXPECT_THAT(l[1], ::testing::StartsWith("⊙ Failed to copy uninstaller signature: open "));
  EXPECT_THAT(l[1], ::testing::EndsWith(".sig: no such file or directory"));
  EXPECT_FALSE(fs::exists(box.dir() + "/usr-local-bin-ov-setup"));
}

// Reads the file as raw bytes, which makes it usable for executables. A file that cannot be opened
// gives an empty string instead of an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A setup run from a folder that others can write: its name is swapped for another program after
// the self-check. The copy in /usr/local/bin must be the running image all the same, and a named
// pipe at the signature's name is refused at once instead of blocking the run.
TEST(InstallSteps, UninstallerCopyIsTheRunningImageNotTheFileAtItsName) {
  StepSandbox box;
  const auto run = box.run([] {
    // The path is taken before the mount hides the folder, so the swapped files below land at
    // exactly the name the running program was started from.
    const std::string exe = utilz::ExecutablePath().value();
    const std::string dir = fs::path(exe).parent_path();
    // The folder is replaced in this namespace only; the running image stays what it was.
    if (::mount("swapped", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return 90;
    // From here on the name leads to a script. Copying by name would install the script instead of
    // the running program.
    writeFile(exe, "#!/bin/sh\necho someone else's program\n");
    writeFile(exe + ".sig", "signature bytes");
    if (installUninstaller()) return 2;
    // /proc/self/exe leads to the image being executed even though its folder is now covered,
    // which makes it the right thing to compare with.
    if (slurp("/usr/local/bin/ov-setup") != slurp("/proc/self/exe")) return 3;
    // The signature has no running counterpart, so it is read from the file beside the program's
    // name.
    if (slurp("/usr/local/bin/ov-setup.sig") != "signature bytes") return 4;
    struct stat st {};
    if (::stat("/usr/local/bin/ov-setup", &st) != 0 || (st.st_mode & 07777) != 0755) return 5;

    fs::remove(exe + ".sig");
    // Opening a named pipe for reading normally waits until a writer appears, and none does here.
    // The step therefore has to notice the file type without getting stuck in the open.
    if (::mkfifo((exe + ".sig").c_str(), 0600) != 0) return 91;
    // This second attempt must fail, so an error gives the expected code 1 and a success gives 6.
    return installUninstaller() ? 1 : 6;
  }, std::chrono::seconds(240));  // room to read the test binary twice in the sanitizer build
  EXPECT_EQ(run.exitCode, 1) << run.note << plain(run.output);
  const auto l = lines(run.output);
  // One line comes from the first, successful copy and two from the refused one.
  ASSERT_EQ(l.size(), 3u) << plain(run.output);
  EXPECT_EQ(l[0], "» Configuring uninstaller... ✓ DONE");
  EXPECT_EQ(l[1], "» Configuring uninstaller... ✗ ERROR");
  EXPECT_THAT(l[2], ::testing::MatchesRegex("⊙ Failed to copy uninstaller signature: open .*\\.sig: not a regular file"));
}

// Program files are replaced, never rewritten in place: a running program does not block the
// copy, and a copy killed half-way leaves the old file whole.
TEST(InstallSteps, ProgramFilesAreReplacedWhole) {
  StepSandbox box;
  const auto running = box.run([] {
    fs::create_directories(kBin);
    // A real program under the name velmod can be kept running for 30 seconds while the step
    // installs a new file at that name.
    fs::copy_file("/bin/sleep", kBin + "/velmod");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl((kBin + "/velmod").c_str(), "velmod", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(200 * 1000);  // let it start running from the file
    // Linux refuses to open a running program for writing (ETXTBSY), so rewriting velmod in place
    // would fail here. Renaming a finished copy over it works, and the running process keeps the
    // old file.
    const int rc = layOut();
    ::kill(pid, SIGKILL);
    return rc;
  });
  EXPECT_EQ(running.exitCode, 0) << running.note << plain(running.output);

  const auto killed = box.run([] {
    const std::string src = "/opt/big-source", dest = kBin + "/velmod";
    writeFile(dest, "old program");
    {
      std::ofstream(src) << "new";
      // Growing the file to 256 MiB makes the copy long enough to be caught half-way, without
      // writing that much data first.
      fs::resize_file(src, 256u << 20);
    }
    installer::log().Close();  // the copy below must not wait for a log writer it has no thread for
    const pid_t pid = ::fork();
    // The child ends with _exit, so it does not run the exit handlers or flush the output buffers
    // it inherited from its parent.
    if (pid == 0) ::_exit(copyLocalFile(src, dest) ? 1 : 0);
    // Stop the copy as soon as it shows: a temporary sibling, or the destination changing.
    bool seen = false;
    // Up to 10000 rounds with 500 µs of sleep give the copy at least 5 s to show itself; after
    // that the run ends with 92, as nothing was interrupted.
    for (int i = 0; i < 10000 && !seen; ++i) {
      for (const auto& e : fs::directory_iterator(kBin)) seen |= e.path().filename() != "velmod";
      // 11 is the length of "old program", so any other size means that the destination itself has
      // changed.
      seen |= fs::file_size(dest) != 11;
      if (!seen) ::usleep(500);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!seen) return 92;
    // Two results are allowed: the old text, if the kill came before the replacement, or the full
    // 256 MiB, if the copy had already finished. A size in between means that the file was written
    // in place, and gives 8.
    const std::string now = slurp(dest);
    return now == "old program" || now.size() == (256u << 20) ? 0 : 8;
  });
  EXPECT_EQ(killed.exitCode, 0) << killed.note << plain(killed.output);
}

TEST(InstallSteps, UninstallerRemovalFailureIsTolerated) {
  StepSandbox box;
  const auto run = box.run([] {
    writeFile("/usr/local/bin/ov-setup", "x");
    // The folder inside makes the signature's removal fail, while the binary before it is an
    // ordinary file that can be removed.
    fs::create_directories("/usr/local/bin/ov-setup.sig/keep");  // cannot be unlinked
    removeUninstallerIfExists();
    return 7;  // reached: the failure did not end the run
  });
  EXPECT_EQ(run.exitCode, 7);
  const auto l = lines(run.output);
  ASSERT_EQ(l.size(), 4u) << plain(run.output);
  EXPECT_EQ(l[0], "» Removing uninstaller... ✗ ERROR");
  // The reason carries two prefixes: the outer one from this step and the inner one from the
  // removal function, which tells that it was the signature that failed.
  EXPECT_THAT(l[1], ::testing::StartsWith("⊙ Failed to remove uninstaller binary: failed to remove uninstaller signature: "));
  EXPECT_EQ(l[2], "⊙ This is not critical, but you may want to remove this file manually:");
  EXPECT_EQ(l[3], "  ⋮  /usr/local/bin/ov-setup");
}

}  // namespace
}  // namespace installer

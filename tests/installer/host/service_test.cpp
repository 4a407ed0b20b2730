/*
 * Tests the functions that query, start, stop and disable systemd services, list worker units, set
 * file modes and remove the uninstaller. Each test runs them inside a StepSandbox, where a
 * scripted systemctl answers by rule and records its calls. The code in the sandbox prints its
 * results, and the test then compares that output, the recorded calls and the log entries. Rules
 * have to be given when the sandbox is built, and the log is read after the run.
 */
#include "installer/host/service.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/harness/namespace.h"

namespace installer {
namespace {

using harness::StepSandbox;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// One line of content is enough, because the tests using this look at names, file types and modes
// and not at what a unit says.
void touch(const std::string& path) { std::ofstream(path) << "[Unit]\n"; }

// Turns a result into output and an exit status, so that a test can check both from outside the
// sandbox. An empty list prints nothing and counts as success.
int printNames(const utilz::Result<std::vector<std::string>>& r) {
  if (!r) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  for (const auto& n : r.value()) std::printf("%s\n", n.c_str());
  return 0;
}

// An Error converts to true when it holds a failure; success is printed as "ok" so that it differs
// from no output at all. No newline follows, so callers add their own separator.
int printError(const utilz::Error& err) {
  std::printf("%s", err ? err.message().c_str() : "ok");
  return err ? 1 : 0;
}

// The Trace "+entry" entry of `fn` carries `field` = `value`, and a "+exit" entry follows.
void expectTraced(const StepSandbox& box, const std::string& fn, const std::string& field, const std::string& value) {
  // Entries are expected in the order they were written, so the front one belongs to the first
  // call of fn in this sandbox and the back one to the last call.
  auto entries = box.logOf(fn);
  ASSERT_GE(entries.size(), 2u) << fn;
  EXPECT_EQ(entries.front().value("level", ""), "trace");
  EXPECT_EQ(entries.front().value("subsystem", ""), "installer");
  EXPECT_EQ(entries.front().value("tag", ""), "+entry");
  // An empty field name skips the value check, for functions that log no argument on entry.
  if (!field.empty()) {
    EXPECT_EQ(entries.front().value(field, ""), value);
  }
  EXPECT_EQ(entries.back().value("tag", ""), "+exit");
  EXPECT_EQ(entries.back().value("level", ""), "trace");
}

TEST(SysIsServiceActive, AnswersFromExitStatusAlone) {
  struct Case {
    const char* name;
    std::vector<harness::SystemctlRule> plan;
    bool hideSystemctl;
    std::string wantOut;
    std::string wantComment;  // the Debug or Error entry it leaves
    std::string wantError;
  } cases[] = {
      {"active", {{"is-active ov-webrest", 0, "active\n"}}, false, "true", "Service is active", ""},
      // The output is not read: only the status counts.
      {"inactive", {{"is-active", 3, "active\n"}}, false, "false", "Error checking if service is active",
       "exit status 3"},
      {"unknown unit", {{"is-active", 4}}, false, "false", "Error checking if service is active", "exit status 4"},
      {"no systemctl", {}, true, "false", "Error checking if service is active",
       "exec: \"systemctl\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box(c.plan);
    auto run = box.run([&] {
      // The recording systemctl is found through PATH, so a PATH without it gives the lookup
      // error. Nothing is recorded then, which is why the check of the calls is skipped for this
      // case.
      if (c.hideSystemctl) ::setenv("PATH", "/nonexistent", 1);
      std::printf("%s", sysIsServiceActive("ov-webrest") ? "true" : "false");
      return 0;
    });
    ASSERT_EQ(run.exitCode, 0) << run.note << run.errors;
    EXPECT_EQ(run.output, c.wantOut);
    if (!c.hideSystemctl) {
      EXPECT_EQ(box.systemctlCalls(), (Calls{{"is-active", "ov-webrest"}}));
    }
    auto e = box.logOf("sysIsServiceActive", c.wantComment);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("serviceName", ""), "ov-webrest");
    // value() falls back to an empty string, so for the active case this also passes when the
    // entry has no error field.
    EXPECT_EQ(e[0].value("error", ""), c.wantError);
    EXPECT_EQ(e[0].value("level", ""), c.wantError.empty() ? "debug" : "error");
    expectTraced(box, "sysIsServiceActive", "serviceName", "ov-webrest");
  }
}

TEST(SysGetAllWorkers, PrefixMatchSortedWithDropInsAndLayoutsApart) {
  StepSandbox box;
  auto run = box.run([] {
    // The units are created out of order, b before a, so that the sorted result cannot come from
    // creation order. The two webrest units share the start of a worker's name in their layout but
    // lack "wrk-", and must not be listed.
    const std::string d = "/etc/systemd/system/";
    touch(d + "ov6-wrk-b.service");
    touch(d + "ov6-wrk-a.service");
    ::mkdir((d + "ov6-wrk-a.service.d").c_str(), 0755);
    touch(d + "ov-wrk-c.service");
    touch(d + "ov-webrest.service");
    touch(d + "ov6-webrest.service");
    printNames(sysGetAllWorkers(Layout::Legacy));
    std::printf("--\n");
    return printNames(sysGetAllWorkers(Layout::Current));
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  // The drop-in folder ov6-wrk-a.service.d is listed as a worker too: the match goes by the start
  // of the name and does not look at the type or the ending.
  EXPECT_EQ(run.output, "ov6-wrk-a.service\nov6-wrk-a.service.d\nov6-wrk-b.service\n--\nov-wrk-c.service\n");
  EXPECT_TRUE(box.systemctlCalls().empty());

  auto found = box.logOf("sysGetAllWorkers", "Found worker");
  // Both calls write to the same log: three entries from the legacy layout and then one from the
  // current one, so index 1 is the drop-in folder.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[1].value("worker", ""), "ov6-wrk-a.service.d");
  EXPECT_EQ(found[1].value("level", ""), "trace");
  auto totals = box.logOf("sysGetAllWorkers", "Total workers found");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].value("count", -1), 3);
  EXPECT_EQ(totals[1].value("count", -1), 1);
  EXPECT_EQ(box.logOf("sysGetAllWorkers", "Found workers").size(), 2u);
}

TEST(SysGetWorkers, EmptyOrMissingUnitDirectoryIsNoError) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    StepSandbox box;
    auto run = box.run([&] {
      // An empty tmpfs over /etc/systemd leaves no system folder at all.
      if (missing && ::mount("none", "/etc/systemd", "tmpfs", 0, nullptr) != 0) return 9;
      if (printNames(sysGetAllWorkers(Layout::Legacy)) != 0) return 1;
      if (printNames(sysGetActiveWorkers(Layout::Current)) != 0) return 1;
      // Confirms that the folder is absent in the "missing" round and present in the other one, so
      // the listing neither ran against the wrong set-up nor created the folder.
      return fs::exists("/etc/systemd/system") == missing ? 2 : 0;
    });
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(box.systemctlCalls().empty());
    EXPECT_EQ(box.logOf("sysGetActiveWorkers", "Found active workers").at(0).value("count", -1), 0);
  }
}

TEST(SysGetActiveWorkers, KeepsActiveInOrderAskingWithFullFileNames) {
  // The specific rules stand before the general "is-active" rule, which answers 3, inactive, for
  // any other unit.
  StepSandbox box({{"is-active ov6-wrk-b.service", 0}, {"is-active ov6-wrk-c.service", 0}, {"is-active", 3}});
  auto run = box.run([] {
    // ov-wrk-x.service belongs to the other layout. It must not even be asked about, so it is
    // missing from the expected calls below.
    for (const char* n : {"ov6-wrk-c.service", "ov6-wrk-a.service", "ov6-wrk-b.service", "ov-wrk-x.service"})
      touch(std::string("/etc/systemd/system/") + n);
    return printNames(sysGetActiveWorkers(Layout::Legacy));
  });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, "ov6-wrk-b.service\nov6-wrk-c.service\n");
  // The queries follow the sorted list a, b, c, and the names keep their .service ending because
  // they are the file names found in the folder.
  EXPECT_EQ(box.systemctlCalls(), (Calls{{"is-active", "ov6-wrk-a.service"},
                                         {"is-active", "ov6-wrk-b.service"},
                                         {"is-active", "ov6-wrk-c.service"}}));
  EXPECT_EQ(box.logOf("sysGetActiveWorkers", "Found active worker").size(), 2u);
  EXPECT_EQ(box.logOf("sysGetActiveWorkers", "Found active workers").at(0).value("count", -1), 2);
}

TEST(SysWaitForService, PollsUntilActive) {
  // Inactive twice, then active: three queries, failures not reported.
  StepSandbox box({{"is-active ov-velmod", 3, "", 2}, {"is-active ov-velmod", 0}});
  // The 20 seconds are an upper limit. The wait has to end at the third query, when the unit turns
  // active.
  auto run = box.run([] { return printError(sysWaitForService("ov-velmod", std::chrono::seconds(20))); });
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  // This is the vector's fill constructor: three copies of the same call, one for each answer 3, 3
  // and 0.
  EXPECT_EQ(box.systemctlCalls(), Calls(3, {"is-active", "ov-velmod"}));
  EXPECT_EQ(box.logOf("sysWaitForService", "Service is now active").size(), 1u);
  EXPECT_TRUE(box.logOf("sysWaitForService", "Timeout waiting for service to start").empty());
  auto entry = box.logOf("sysWaitForService").at(0);
  EXPECT_EQ(entry.value("tag", ""), "+entry");
  // The timeout is logged in milliseconds, so 20 s appears as 20000.
  EXPECT_EQ(entry.value("timeout", -1), 20000);
}

TEST(SysWaitForService, TimesOut) {
  // Also a query that fails to run at all (exit 1 of a broken systemctl) is only waited past.
  StepSandbox box({{"is-active", 1}});
  // The limit has to be longer than one polling interval, since at least two queries are expected
  // before the timeout.
  auto run = box.run([] { return printError(sysWaitForService("ov-velmod", std::chrono::milliseconds(1200))); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "timeout waiting for service to start");
  EXPECT_GE(box.systemctlCalls().size(), 2u);
  auto e = box.logOf("sysWaitForService", "Timeout waiting for service to start");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value("level", ""), "error");
  EXPECT_EQ(e[0].value("serviceName", ""), "ov-velmod");
}

TEST(SysStartService, StartThenWait) {
  // The failing case has no is-active rule: the list of calls shows that waiting must not begin
  // after a failed start, and the error is the one from the start itself.
  struct Case {
    const char* name;
    std::vector<harness::SystemctlRule> plan;
    std::string want;
    Calls calls;
    std::string comment;
  } cases[] = {
      {"started and active", {{"start", 0}, {"is-active", 0}}, "ok",
       {{"start", "ov-webrest"}, {"is-active", "ov-webrest"}}, "Waiting for service to start"},
      {"start fails: runner's error, no waiting", {{"start", 5}}, "exit status 5", {{"start", "ov-webrest"}},
       "Error starting service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box(c.plan);
    auto run = box.run([] { return printError(sysStartService("ov-webrest")); });
    EXPECT_EQ(run.output, c.want) << run.errors;
    EXPECT_EQ(box.systemctlCalls(), c.calls);
    auto e = box.logOf("sysStartService", c.comment);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("serviceName", ""), "ov-webrest");
    expectTraced(box, "sysStartService", "serviceName", "ov-webrest");
  }
}

TEST(SysStopAndDisable, RunOneVerbAndPassTheRunnersError) {
  struct Case {
    const char* fn;
    // Both functions have the same signature, so a plain function pointer lets one loop cover
    // stopping and disabling.
    utilz::Error (*op)(std::string_view);
    const char* verb;
    int exit;
    std::string want;
    std::string comment;
  } cases[] = {
      {"sysStopService", sysStopService, "stop", 0, "ok", "Service stopped successfully"},
      {"sysStopService", sysStopService, "stop", 5, "exit status 5", "Error stopping service"},
      {"sysDisableService", sysDisableService, "disable", 0, "ok", "Service disabled successfully"},
      {"sysDisableService", sysDisableService, "disable", 1, "exit status 1", "Error disabling service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    StepSandbox box({{c.verb, c.exit}});
    // The space in the name would split it in two if the command passed through a shell without
    // quoting.
    auto run = box.run([&] { return printError(c.op("ov6-wrk-site one")); });
    EXPECT_EQ(run.output, c.want) << run.errors;
    // The unit name travels as one argument, unchanged.
    EXPECT_EQ(box.systemctlCalls(), (Calls{{c.verb, "ov6-wrk-site one"}}));
    auto e = box.logOf(c.fn, c.comment);
    ASSERT_EQ(e.size(), 1u);
    // For the failing cases the logged error must be the same text the caller receives, for
    // example "exit status 5".
    EXPECT_EQ(e[0].value("error", ""), c.exit == 0 ? "" : c.want);
    expectTraced(box, c.fn, "serviceName", "ov6-wrk-site one");
  }
}

TEST(SysServiceExists, FollowsLinksAndRejectsFolders) {
  StepSandbox box;
  auto run = box.run([] {
    const std::string d = "/etc/systemd/system/";
    touch("/opt/real.service");
    touch(d + "plain.service");
    std::ignore = ::symlink("/opt/real.service", (d + "linked.service").c_str());
    // This link's target does not exist. The check follows links, so the link alone does not count
    // as a service.
    std::ignore = ::symlink("/opt/gone.service", (d + "broken.service").c_str());
    ::mkdir((d + "folder.service").c_str(), 0755);
    // Names are passed without an ending although the files are called plain.service and so on, so
    // the function has to add .service itself.
    for (const char* n : {"plain", "linked", "broken", "folder", "absent"})
      std::printf("%s=%d\n", n, sysServiceExists(n) ? 1 : 0);
    return 0;
  });
  EXPECT_EQ(run.output, "plain=1\nlinked=1\nbroken=0\nfolder=0\nabsent=0\n") << run.errors;
  auto debug = box.logOf("sysServiceExists");
  // Entry and exit traces lie between the answers, so the debug entries are picked out; their
  // order follows the order of the five questions.
  std::vector<bool> answers;
  for (const auto& e : debug)
    if (e.value("level", "") == "debug") answers.push_back(e.value("exists", false));
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false, false}));
  expectTraced(box, "sysServiceExists", "serviceName", "plain");
}

TEST(SysChmodPlusX, ExactlyRwxRxRx) {
  StepSandbox box;
  auto run = box.run([] {
    // The two files start from opposite ends: 07777 has to lose its special bits and the write
    // bits for group and others, and 0600 has to gain read and execute bits.
    touch("/opt/prog");
    ::chmod("/opt/prog", 07777);
    touch("/opt/target");
    ::chmod("/opt/target", 0600);
    // Both chmod and stat follow links, so the mode printed for /opt/link is that of /opt/target.
    std::ignore = ::symlink("/opt/target", "/opt/link");
    struct stat st{};
    for (const char* p : {"/opt/prog", "/opt/link"}) {
      printError(sysChmodPlusX(p));
      ::stat(p, &st);
      // The mask keeps the setuid, setgid and sticky bits, so a leftover one would print as a
      // fourth digit, such as 4755.
      std::printf(" %o\n", st.st_mode & 07777);
    }
    printError(sysChmodPlusX("/opt/missing"));
    return 0;
  });
  EXPECT_EQ(run.output, "ok 755\nok 755\nchmod /opt/missing: no such file or directory") << run.errors;
  expectTraced(box, "sysChmodPlusX", "file", "/opt/prog");
}

TEST(SysRemoveUninstaller, RemovesBothAndStopsAtTheFirstFailure) {
  // A non-empty folder in place of a file makes its removal fail.
  auto blocker = [](const std::string& p) {
    ::mkdir(p.c_str(), 0755);
    touch(p + "/x");
  };
  struct Case {
    const char* name;
    // bin and sig place an ordinary file that can be removed, and the blocked flags place a
    // non-empty folder at the same name. The last two fields tell which names must still exist
    // afterwards.
    bool bin, sig, binBlocked, sigBlocked;
    std::string want;
    bool binLeft, sigLeft;
  } cases[] = {
      {"neither present", false, false, false, false, "ok", false, false},
      {"both present", true, true, false, false, "ok", false, false},
      {"binary fails, signature untouched", false, true, true, false,
       "failed to remove uninstaller binary: remove /usr/local/bin/ov-setup: directory not empty", true, true},
      {"signature fails", true, false, false, true,
       "failed to remove uninstaller signature: remove /usr/local/bin/ov-setup.sig: directory not empty", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    auto run = box.run([&] {
      const std::string bin = "/usr/local/bin/ov-setup", sig = "/usr/local/bin/ov-setup.sig";
      if (c.bin) touch(bin);
      if (c.sig) touch(sig);
      if (c.binBlocked) blocker(bin);
      if (c.sigBlocked) blocker(sig);
      printError(sysRemoveUninstaller());
      // The two digits after the bar tell what is left, the binary first. A failed signature gives
      // 01, because the binary is removed before it; a failed binary gives 11, because the
      // signature is not reached.
      std::printf("|%d%d", fs::exists(bin) ? 1 : 0, fs::exists(sig) ? 1 : 0);
      return 0;
    });
    EXPECT_EQ(run.output, c.want + "|" + (c.binLeft ? "1" : "0") + (c.sigLeft ? "1" : "0")) << run.errors;
    if (c.want == "ok") {
      EXPECT_EQ(box.logOf("sysRemoveUninstaller", "Uninstaller removed successfully").size(), 1u);
    } else {
      auto errs = box.logOf("sysRemoveUninstaller", c.binBlocked ? "Failed to remove uninstaller binary"
                                                                  : "Failed to remove uninstaller signature");
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].value("level", ""), "error");
    }
  }
}

}  // namespace
}  // namespace installer

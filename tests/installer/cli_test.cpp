/*
 * Feeds argument lists to runCli and checks the exit code, which handler ran, the options it got
 * and the text on both streams. parse does this inside the test process, with handlers that change
 * nothing on the machine. Tests that need writable arguments, their own standard input or a
 * process that dies by a signal fork a child through ovtest::runChild instead. Such a child
 * reports by what it prints and how it ends, and the parent does the asserting, because a failed
 * expectation inside the child would not reach it.
 */
#include "installer/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/crashreport.h"
#include "tests/installer/child_process.h"
#include "tests/support/throwaway_user.h"
#include "utilz/fd.h"

namespace installer {
namespace {

// One runCli call as seen from outside. An empty `ran` means runCli returned without calling a
// handler, as for help, the version and usage errors. The option fields then keep their defaults,
// and so they do after `status`, whose handler gets no Options.
struct Parsed {
  int code = -1;
  std::string ran;  // "install", "uninstall", "status", "status --json", "status --full-check" or ""
  std::string out;
  std::string err;
  // The options as the handler saw them.
  bool silent = false, repair = false, force = false, allowDowngrade = false;
  // Copies of the strings, so they stay valid after the Options object, which the handlers get by
  // reference.
  std::string bakfile, nodename, saname, sapass, saemail;
};

// Parses `args` with handlers that only record what they would do.
Parsed parse(std::vector<std::string> args) {
  // The program name takes slot 0, as in main. It must go in before the pointers below are
  // collected: an insertion moves the strings and would leave earlier c_str() results dangling.
  args.insert(args.begin(), "ov-setup-gui");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  // Shared by the install and uninstall handlers. It writes into `p` while runCli is still on the
  // stack, so the reference holds.
  auto snapshot = [&p](const char* which, const Options& o) {
    p.ran = which;
    p.silent = o.silent;
    p.repair = o.repair;
    p.force = o.forceInstall;
    p.allowDowngrade = o.allowDowngrade;
    p.bakfile = o.fromBackup.bakFile;
    p.nodename = o.fromBackup.nodeName;
    p.saname = o.fromBackup.saName;
    p.sapass = o.fromBackup.saPass;
    p.saemail = o.fromBackup.saEmail;
  };
  // Capture starts right before the call and ends right after it, so gtest's own failure messages
  // stay out of the compared text. gtest allows one capture per stream at a time, so calls of
  // parse must not nest.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The handlers' return values are part of the check: 0 for install and uninstall, 3 for status,
  // so a status row proves that the code is passed through. Designated initialisers have to follow
  // the order in which the members are declared.
  p.code = runCli(static_cast<int>(argv.size()), argv.data(),
                  {.install = [&](const Options& o) { snapshot("install", o); return 0; },
                   .uninstall = [&](const Options& o) { snapshot("uninstall", o); return 0; },
                   .status = [&](StatusFormat f, CheckDepth d) {
                     // The record has a fixed order, format before depth, whatever order the flags
                     // came in: `status --full-check --json` is recorded as "status --json
                     // --full-check".
                     p.ran = f == StatusFormat::Json ? "status --json" : "status";
                     if (d == CheckDepth::Full) p.ran += " --full-check";
                     return 3;  // the handler's code is the process's
                   }});
  // Text still in the stdio buffer has to reach the capture before it is closed and read back.
  std::fflush(stdout);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CliTest, ParsesTheCommandTree) {
  // `silent` comes last with a default, so a row names it only when it expects true.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string ran;
    bool silent = false;
  };
  // The rows fix these rules: -S counts before or after the command, and twice is fine; surplus
  // words are ignored, so `install uninstall` only installs; short flags can be bundled, as in
  // -SR; --repair belongs to install and is an error in front of it. No command at all shows help
  // and ends with 0.
  const Case cases[] = {
      {{}, 0, ""},
      {{"-S"}, 0, ""},
      {{"install"}, 0, "install"},
      {{"install", "-S"}, 0, "install", true},
      {{"-S", "install"}, 0, "install", true},
      {{"--silent", "install"}, 0, "install", true},
      {{"install", "--silent"}, 0, "install", true},
      {{"uninstall"}, 0, "uninstall"},
      {{"uninstall", "-S"}, 0, "uninstall", true},
      {{"-S", "uninstall"}, 0, "uninstall", true},
      {{"install", "extra", "words"}, 0, "install"},
      {{"uninstall", "now", "-S"}, 0, "uninstall", true},
      {{"install", "uninstall"}, 0, "install"},
      {{"install", "-SR"}, 0, "install", true},
      {{"-S", "install", "-S"}, 0, "install", true},
      {{"--help"}, 0, ""},
      {{"install", "--help"}, 0, ""},
      {{"uninstall", "-h"}, 0, ""},
      {{"status"}, 3, "status"},
      {{"status", "--json"}, 3, "status --json"},
      {{"status", "--full-check", "--json"}, 3, "status --json --full-check"},
      {{"-S", "status"}, 3, "status"},
      {{"status", "--help"}, 0, ""},
      // Usage errors: no handler runs.
      {{"uninstall", "--repair"}, 1, ""},
      {{"uninstall", "--force"}, 1, ""},
      {{"uninstall", "--bakfile", "x"}, 1, ""},
      {{"bogus"}, 1, ""},
      {{"install", "--bogus"}, 1, ""},
      {{"install", "-X"}, 1, ""},
      {{"install", "--bakfile"}, 1, ""},
      {{"--repair", "install"}, 1, ""},
      {{"status", "--repair"}, 1, ""},
      {{"install", "--json"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string desc;
    for (const auto& a : c.args) desc += a + " ";
    Parsed p = parse(c.args);
    EXPECT_EQ(p.code, c.code) << desc << "\nstderr: " << p.err;
    EXPECT_EQ(p.ran, c.ran) << desc;
    // Only install and uninstall hand over Options. For the other rows p.silent is just the
    // default and would prove nothing.
    if (!c.ran.empty() && !c.ran.starts_with("status")) {
      EXPECT_EQ(p.silent, c.silent) << desc;
    }
    // In this table 1 can only come from the parser, since the handlers return 0 or 3.
    if (c.code == 1) {
      // The parser's message and the usage, on standard error only.
      EXPECT_NE(p.err.find("Error: "), std::string::npos) << desc << p.err;
      EXPECT_NE(p.err.find("Usage: ov-setup-gui"), std::string::npos) << desc << p.err;
      EXPECT_EQ(p.out, "") << desc;
    }
  }
}

// Once read, the SuperAdmin password is masked in the process's own arguments, which is what
// /proc/<pid>/cmdline shows every local user.
TEST(CliTest, PasswordArgumentIsMaskedInPlace) {
  auto r = ovtest::runChild([] {
    // Writable arrays, because the masking overwrites the characters where they stand; string
    // literals must not be modified.
    static char args[][32] = {"ov-setup-gui", "install", "--sapass", "Sup3r secret", "--saname",
                              "admin", "--sapass=pa=ss", "-S"};
    char* argv[std::size(args)];
    for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i];
    maskSecretArguments(static_cast<int>(std::size(args)), argv);
    for (char* a : argv) std::printf("%s|", a);
    return 0;
  });
  // The mask is as long as the secret: "Sup3r secret" has 12 characters and gives 12 asterisks. In
  // `--sapass=pa=ss` the value starts after the first `=`, so "pa=ss" gives 5. The value of
  // --saname stays readable.
  EXPECT_EQ(r.out, "ov-setup-gui|install|--sapass|************|--saname|admin|--sapass=*****|-S|");
}

// The password from a file only root can read and write, or from standard input: it never
// stands on a command line. Anything else at the name is refused before the run starts, also
// what another user may have put there in a shared folder.
TEST(CliTest, PasswordFromAFileOfRootOrStandardInput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be root's";
  ovtest::ThrowawayUser other;
  ovtest::TempDir dir;
  // World-writable with the sticky bit, like /tmp: the other user can create entries here but
  // cannot remove or rename root's files.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  // Writes a file and returns its path, so it can stand directly in a table row. The separate
  // chmod sets the exact mode, independent of the umask. It uses EXPECT because gtest's ASSERT
  // macros need a function returning void.
  auto rootFile = [&](const std::string& name, const std::string& text, mode_t mode) {
    ovtest::writeFile(dir / name, text);
    EXPECT_EQ(::chmod((dir / name).c_str(), mode), 0);
    return dir / name;
  };
  const std::string secret = rootFile("secret", "s3cret pass\n", 0600);
  ASSERT_EQ(other.run([&] {
    // O_EXCL makes the call fail if the name already exists, so the file is really created here
    // and belongs to the other user. The link points at the valid root file, which leaves the link
    // itself as the only reason to refuse it. The fifo has no writer, so an ordinary blocking open
    // for reading would hang on it.
    const bool ok = utilz::Fd(::open((dir / "theirs").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) &&
                    ::symlink(secret.c_str(), (dir / "link").c_str()) == 0 &&
                    ::mkfifo((dir / "fifo").c_str(), 0600) == 0;
    return ok ? 0 : 1;
  }), 0);
  // The files are created while the table is built. Exactly one line end is dropped: "pw\r\n"
  // gives "pw", "pw\n\n" gives "pw\n", and "\n" leaves nothing, which is an error. Mode 0400
  // passes, while a single group or others bit is enough to refuse, as in 0640 and 0602. The link
  // and the fifo are the other user's too, yet the expected message names their type, so the type
  // is reported before the owner.
  struct Case {
    std::string file;
    std::string pass;  // when read
    std::string error;  // else the line on standard error
  } cases[] = {
      {secret, "s3cret pass", ""},
      {rootFile("crlf", "pw\r\n", 0600), "pw", ""},
      {rootFile("two", "pw\n\n", 0400), "pw\n", ""},
      {rootFile("group", "pw\n", 0640), "", dir / "group" + " can be read or written by group or others (mode 0640); make it root's alone (chmod 600)"},
      {rootFile("others", "pw\n", 0602), "", dir / "others" + " can be read or written by group or others (mode 0602); make it root's alone (chmod 600)"},
      {rootFile("empty", "\n", 0600), "", dir / "empty" + " holds no password"},
      {dir / "theirs", "", dir / "theirs" + " belongs to user " + std::to_string(other.uid()) + ", not to root"},
      {dir / "link", "", dir / "link" + " is a symbolic link; name the file itself"},
      {dir / "fifo", "", dir / "fifo" + " is not a regular file"},
      {dir / "missing", "", "open " + (dir / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p = parse({"install", "--sapass-file", c.file});
    if (c.error.empty()) {
      EXPECT_EQ(p.code, 0) << p.err;
      EXPECT_EQ(p.ran, "install");
      EXPECT_EQ(p.sapass, c.pass);
    } else {
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.ran, "") << "nothing runs";
      // The whole stream is compared, so no usage text may follow this error, unlike the parser's
      // usage errors.
      EXPECT_EQ(p.err, "Error: --sapass-file: " + c.error + "\n");
    }
  }

  // Standard input, up to its end; one line end less.
  ovtest::ChildOptions o;
  // runChild opens this file as descriptor 0 of the child before the body runs, so the test
  // process keeps its own standard input.
  o.stdinPath = rootFile("typed", "from stdin\n", 0600);
  auto r = ovtest::runChild(
      [] {
        const Parsed p = parse({"install", "--sapass-file", "-"});
        // parse has ended its capture by now, so this print reaches the parent's pipe. The
        // brackets would make a leftover line end visible.
        std::printf("%d %s [%s]", p.code, p.ran.c_str(), p.sapass.c_str());
        return 0;
      },
      o);
  EXPECT_EQ(r.out, "0 install [from stdin]") << r.err;

  // One way or the other, not both.
  Parsed both = parse({"install", "--sapass", "x", "--sapass-file", secret});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.ran, "");
  // rfind with position 0 tests for a prefix: this line has to come first, and more text may
  // follow.
  EXPECT_EQ(both.err.rfind("Error: --sapass excludes --sapass-file\n", 0), 0u) << both.err;
}

TEST(CliTest, VersionFlag) {
  for (const char* flag : {"--version", "-v"}) {
    Parsed p = parse({flag});
    EXPECT_EQ(p.code, 0) << flag << p.err;
    // The version is spelled out here, so this line has to change along with the program's
    // version.
    EXPECT_EQ(p.out, "ov-setup-gui 8.6.0\n") << flag;
    EXPECT_EQ(p.ran, "") << flag;
  }
}

TEST(CliTest, FlagsFillTheirSettingsKeys) {
  // Mixes a short flag, long flags, values as separate arguments and one value joined with `=`.
  Parsed p = parse({"install", "-R", "--force", "--allow-downgrade", "--bakfile", "/b/x.bak", "--nodename=Node 1",
                    "--saname", "admin", "--sapass", "p@ss word", "--saemail", "a@b.c"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.ran, "install");
  EXPECT_TRUE(p.repair);
  EXPECT_TRUE(p.force);
  EXPECT_TRUE(p.allowDowngrade);
  EXPECT_FALSE(p.silent);
  EXPECT_EQ(p.bakfile, "/b/x.bak");
  // The help asks for lowercase names without spaces, but the parser does not enforce it: "Node 1"
  // arrives as typed.
  EXPECT_EQ(p.nodename, "Node 1") << "values are passed on unchanged";
  EXPECT_EQ(p.saname, "admin");
  EXPECT_EQ(p.sapass, "p@ss word");
  EXPECT_EQ(p.saemail, "a@b.c");

  // Short forms, and only some of the initialisation values: no error at this level.
  p = parse({"install", "-F", "-S", "--saname", "root"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(p.force);
  EXPECT_TRUE(p.silent);
  EXPECT_EQ(p.saname, "root");
  EXPECT_EQ(p.bakfile, "");

  // A later parse starts from the defaults again.
  p = parse({"install"});
  // parse returns a new record each time, so a value showing up here would come from state kept
  // between two runCli calls.
  EXPECT_FALSE(p.force || p.repair || p.silent || p.allowDowngrade);
  EXPECT_EQ(p.saname, "");
}

TEST(CliTest, HelpTextsAreShownExactly) {
  Parsed root = parse({});
  EXPECT_NE(root.out.find("ov-setup-gui is a command-line interface tool designed to help\n"
                          "you set up and configure Orvanta Server! with ease."),
            std::string::npos)
      << root.out;
  EXPECT_NE(root.out.find("Installs Orvanta Server!"), std::string::npos);
  EXPECT_NE(root.out.find("Uninstalls and removes Orvanta Server!"), std::string::npos);
  EXPECT_NE(root.out.find("No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full)."),
            std::string::npos);
  EXPECT_EQ(root.err, "");

  Parsed install = parse({"install", "--help"});
  // Adjacent literals without a comma form one string, so the first five lines are a single entry,
  // and their line breaks have to match the help as well.
  for (const char* text : {
           "This command will install Orvanta Server! on the target system,\n"
           "automatically detecting and executing the appropriate installation\n"
           "steps based on the current state of the system.\n"
           "It can perform a new installation, an update/repair, or an upgrade\n"
           "from a previous version.",
           "Performs a repair installation, and resets the DB configuiration while keeping the data intact",
           "Forces a new installation, even on systems that already have an old version installed",
           "Initialize from this existing backup file",
           "Name of this node (all lowercase, no spaces, no special chars)",
           "Username of the first SuperAdmin account",
           "Password of the first SuperAdmin account",
           "Email of the first SuperAdmin account",
           "Allows installing this setup's version over a newer one the server installed by updating itself",
           "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full).",
       }) {
    EXPECT_NE(install.out.find(text), std::string::npos) << text << "\n---\n" << install.out;
  }

  Parsed uninstall = parse({"uninstall", "--help"});
  EXPECT_NE(uninstall.out.find("This command will completely uninstall Orvanta Server!,\n"
                               "removing all files and data. This action cannot be undone,\n"
                               "all Orvanta Server! executable files and configuration \n"
                               "data will be lost."),
            std::string::npos)
      << uninstall.out;
  // An option of install must not be offered in the help of uninstall.
  EXPECT_EQ(uninstall.out.find("--repair"), std::string::npos);
}

// --- Crash reports ----------------------------------------------------------------------------

TEST(CrashReportTest, FatalSignalsAndExceptionsAreReportedOnBothStreams) {
  // `crash` runs in the child, `signal` is what must kill that child, and `headline` must appear
  // in both of its streams.
  struct Case {
    const char* name;
    std::function<void()> crash;
    int signal;
    std::string headline;
  };
  // The segmentation fault's headline stops at "0x" because the address differs from run to run.
  // The exception row expects SIGABRT, since an uncaught exception ends in std::terminate, which
  // aborts.
  const Case cases[] = {
      {"segmentation fault",
       [] {
         // A real fault on an inaccessible page (a null store would be caught by the sanitizers).
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile char*>(page) = 1;
       },
       SIGSEGV, "fatal error: SIGSEGV (segmentation violation) at address 0x"},
      {"abort", [] { std::abort(); }, SIGABRT, "fatal error: SIGABRT (aborted)"},
      {"bus error", [] { ::raise(SIGBUS); }, SIGBUS, "fatal error: SIGBUS (bus error)"},
      {"unhandled exception", [] { throw std::runtime_error("boom"); }, SIGABRT,
       "fatal error: unhandled exception: std::runtime_error: boom"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh child, so the reporter's handlers are never installed in the test
    // process itself.
    auto r = ovtest::runChild([&] {
      installCrashReporter();
      // Nothing may catch the exception on its way out (the test runner would).
      [&]() noexcept { c.crash(); }();
      // Reached only if the crash did not happen. The child then exits normally, termSignal is 0
      // and the check below fails.
      return 0;
    });
    // The reporter must let the process die by the original signal. Ending with an exit code after
    // the report would leave termSignal at 0.
    EXPECT_EQ(r.termSignal, c.signal) << c.name << "\n" << r.err;
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_NE(stream->find(c.headline), std::string::npos) << c.name << "\n" << *stream;
      EXPECT_NE(stream->find("stack trace:\n"), std::string::npos) << c.name;
    }
    // One report only (an exception's abort does not add a second one).
    EXPECT_EQ(r.out.find("fatal error:"), r.out.rfind("fatal error:")) << c.name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace installer

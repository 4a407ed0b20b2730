#include "loglib/syslog_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "loglib/logger.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace loglib {
namespace {

using namespace std::chrono_literals;
using ovtest::TempDir;

// A loopback port that is free for both TCP and UDP right now.
int freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    utilz::Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) continue;
    ::getsockname(t.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    utilz::Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return ntohs(sa.sin_port);
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

bool canConnect(int port) {
  utilz::Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(t.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// rsyslog started by the test as an ordinary foreground process with a private configuration:
// loopback UDP and TCP on one port and a unix socket in its own folder. It writes each message
// it parsed as facility|severity|tag|host|input|raw message|message.
class Rsyslog {
 public:
  Rsyslog() : dir_("ov-rsyslog") {
    if (::access("/usr/sbin/rsyslogd", X_OK) != 0) return;
    port_ = freePort();
    const std::string conf = dir_ / "rsyslog.conf";
    std::ostringstream c;
    c << "global(workDirectory=\"" << dir_.path() << "\")\n"
      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\nmodule(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
      << "input(type=\"imuxsock\" Socket=\"" << socket() << "\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port_ << "\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port_ << "\")\n"
      << "template(name=\"rec\" type=\"string\" string=\"%syslogfacility%|%syslogseverity%|%syslogtag%|%hostname%|"
         "%inputname%|%rawmsg%|%msg%\\n\")\n"
      << "*.* action(type=\"omfile\" file=\"" << out() << "\" template=\"rec\")\n";
    ovtest::writeFile(conf, c.str());
    std::vector<std::string> argv;
    // Never as root: as nobody, in a folder handed to nobody.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr || ::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        ADD_FAILURE() << "cannot hand the folder to nobody";
        return;
      }
      argv = {"setpriv", "--reuid=nobody", "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"};
    }
    for (const char* a : {"/usr/sbin/rsyslogd", "-n", "-f"}) argv.push_back(a);
    argv.push_back(conf);
    argv.push_back("-i");
    argv.push_back(dir_ / "rsyslogd.pid");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = dir_ / "rsyslogd.out";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "spawn rsyslogd: " << std::strerror(rc);
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::stat(socket().c_str(), &st) == 0 && canConnect(port_)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ready_) ADD_FAILURE() << "rsyslogd did not start: " << ovtest::readFile(log);
  }
  ~Rsyslog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string socket() const { return dir_ / "log.sock"; }
  std::string out() const { return dir_ / "received.log"; }

  // The first `n` records rsyslog wrote, split at "|" (the message last, whole); waits for them.
  std::vector<std::vector<std::string>> records(size_t n) const {
    std::vector<std::vector<std::string>> recs;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      recs.clear();
      std::istringstream in(ovtest::readFile(out()));
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        size_t start = 0;
        for (int k = 0; k < 6; ++k) {
          const size_t bar = line.find('|', start);
          if (bar == std::string::npos) break;
          f.push_back(line.substr(start, bar - start));
          start = bar + 1;
        }
        f.push_back(line.substr(start));
        recs.push_back(std::move(f));
      }
      if (recs.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return recs;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

::testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " does not match " << pattern;
}

std::shared_ptr<Logger> syslogLogger(const std::string& network, const std::string& address, int facility) {
  SyslogOptions so;
  so.Network = network;
  so.Address = address;
  so.Tag = "ovtest";
  so.Marker = "@cee: ";
  so.Facility = facility;
  auto r = New("svc", {OptDestination(DstSyslog), OptSyslogOptions(so), OptSeverity(SeverityTrace)});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

TEST(Syslog, RsyslogReceivesEveryNetworkKind) {
  Rsyslog peer;
  if (!peer.ready()) GTEST_SKIP() << "rsyslogd is not available";
  const std::string port = std::to_string(peer.port());
  const std::string tag = "ovtest[" + std::to_string(::getpid()) + "]:";
  const std::string rfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
  struct Case {
    std::string network, address;
    int facility;
    std::string input, host, rawPattern;
  } cases[] = {
      {"udp", "127.0.0.1:" + port, 16, "imudp", "127.0.0.1", "<132>" + rfc3339 + " 127\\.0\\.0\\.1 ovtest\\[\\d+\\]: @cee: \\{.*"},
      {"tcp", "127.0.0.1:" + port, 0, "imtcp", "127.0.0.1", "<4>" + rfc3339 + " 127\\.0\\.0\\.1 ovtest\\[\\d+\\]: @cee: \\{.*"},
      // A local socket: the short time form and no host name (rsyslog fills in its own).
      {"unix", peer.socket(), 3, "imuxsock", "", R"(<28>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d ovtest\[\d+\]: @cee: \{.*)"},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    auto lg = syslogLogger(c.network, c.address, c.facility);
    ASSERT_TRUE(lg);
    lg->Wrn()->Str("via", c.network).Write();
    lg->Err()->Str("via", c.network).Write();
    lg->Close();
    expected += 2;
    const auto recs = peer.records(expected);
    ASSERT_EQ(recs.size(), expected) << c.network;
    for (size_t k = expected - 2; k < expected; ++k) {
      const auto& r = recs[k];
      ASSERT_EQ(r.size(), 7u);
      SCOPED_TRACE(c.network + ": " + r[5]);
      EXPECT_EQ(r[0], std::to_string(c.facility));
      EXPECT_EQ(r[1], k == expected - 2 ? "4" : "3");
      EXPECT_EQ(r[2], tag);
      EXPECT_EQ(r[4], c.input);
      if (!c.host.empty()) {
        EXPECT_EQ(r[3], c.host);
      }
      EXPECT_TRUE(matches(r[6], R"re( @cee: \{"time":".*","level":"(warn|error)","service":"svc","via":")re" +
                                    c.network + "\"\\}"));
    }
    EXPECT_TRUE(matches(recs[expected - 2][5], c.rawPattern));
  }
}

TEST(Syslog, PriorityOfEachLevelAndFacility) {
  struct Case {
    int facility;
    Severity level;
    std::string want;
  } cases[] = {
      {0, SeverityInfo, "<6>"},   {0, SeverityTrace, "<7>"}, {0, SeverityDebug, "<7>"}, {16, SeverityWarn, "<132>"},
      {3, SeverityError, "<27>"}, {23, SeverityError, "<187>"}, {1, SeverityWarn, "<12>"}, {99, SeverityInfo, "<6>"},
  };
  for (const auto& c : cases) {
    syslogWriter w("udp", "127.0.0.1:9", "t", "", c.facility);
    EXPECT_THAT(w.message(c.level, "{}\n", 0), testing::StartsWith(c.want)) << c.facility;
  }
}

TEST(Syslog, HostNameRule) {
  EXPECT_EQ(syslogHostNameFrom("web1"), "web1");
  for (const char* name : {"", "localhost", "localhost.localdomain"})
    EXPECT_TRUE(matches(syslogHostNameFrom(name), R"(localhost-\d{1,6})")) << name;
}

// A loopback listener. With `backlog` 0 and one connection waiting in its queue, further
// connection attempts get no answer at all, like an address that is black-holed.
struct Listener {
  utilz::Fd fd;
  int port = 0;
  explicit Listener(int backlog, int rcvbuf = 0) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Syslog, InterruptEndsAConnectionAttemptAtOnce) {
  Listener blackHole(0);
  Canceller filler;
  auto first = dial("tcp", blackHole.address(), filler);  // fills the queue
  ASSERT_TRUE(first.ok()) << first.error().message();

  syslogWriter w("tcp", blackHole.address(), "t", "", 0);
  auto attempt = std::async(std::launch::async, [&] { return w.writeLine(SeverityInfo, "{}\n"); });
  EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout) << "the attempt should hang until interrupted";
  w.Interrupt();
  ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(attempt.get().message(), "dial tcp " + blackHole.address() + ": operation canceled");
  // Every later line fails without waiting.
  EXPECT_EQ(w.writeLine(SeverityInfo, "{}\n").message(), "dial tcp " + blackHole.address() + ": operation canceled");
}

TEST(Syslog, StallWatchAbandonsAServerThatStopsReading) {
  Listener silent(16, 4096);
  auto lg = [&] {
    SyslogOptions so;
    so.Network = "tcp";
    so.Address = silent.address();
    auto r = New("svc", {OptDestination(DstSyslog), OptSyslogOptions(so), OptStallLimit(300ms)});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value();
  }();
  // The server accepts and never reads: once the socket buffers are full, the writer blocks.
  const std::string big(16384, 'x');
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; i < 5000 && !stop; ++i) lg->Inf()->Str("pad", big).Write();
  });
  utilz::Fd peer;
  for (int i = 0; i < 1000 && !peer; ++i) {
    pollfd p = {silent.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) peer = utilz::Fd(::accept4(silent.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  ASSERT_TRUE(peer);
  std::this_thread::sleep_for(500ms);
  auto closed = std::async(std::launch::async, [&] { lg->Close(); });
  // Interrupt frees the writer, so the close comes back (after two stall limits or so).
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  stop = true;
  producer.join();
}

}  // namespace
}  // namespace loglib

#include "installer/host/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/harness/namespace.h"
#include "tests/support/health_server.h"
#include "utilz/exec.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using harness::StepSandbox;
using namespace std::chrono_literals;

const std::string kData = "/opt/Orvanta/Server/data";

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The shipped configuration at its place, and the certificate pair that it names, made as the
// installation makes it (the stand-in database program's `crt ensure`).
bool installedConfigWithCertificate() {
  fs::create_directories(kData);
  fs::copy_file(OV_SOURCE_DIR "/data/linux_amd64/cfg-ovsv.yaml", kData + "/cfg-ovsv.yaml");
  return utilz::ExecuteCommandEx(30s, OV_STANDIN_VELMOD, {"crt", "ensure", "-c", kData + "/cfg-ovsv.yaml"}).exitCode == 0;
}

TEST(ProductUnitStates, EveryUnitOfTheCurrentLayoutWithSystemctlsWord) {
  StepSandbox box({{"is-active ov-velmod", 0, "active\n"},
                   {"is-active ov-webrest", 3, "inactive\n"},
                   {"is-active ov-wrk-alpha", 3, "failed\n"},
                   {"is-active ov-wrk-beta", 0},
                   {"is-active ov-wrk-gamma", 4}});
  const auto run = box.run([] {
    for (const char* f : {"ov-webrest.service", "ov-wrk-alpha.service", "ov-wrk-gamma.service", "ov-wrk-beta.service",
                          "ov6-wrk-old.service", "ov-wrk-alpha.service.d/override.conf"})
      writeFile(std::string("/etc/systemd/system/") + f, "[Unit]\n");
    auto states = productUnitStates();
    if (!states) {
      std::printf("%s\n", states.error().message().c_str());
      return 1;
    }
    for (const auto& u : *states) std::printf("%s %s\n", u.name.c_str(), u.state.c_str());
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_EQ(run.output,
            "ov-velmod active\nov-webrest inactive\nov-wrk-alpha failed\nov-wrk-beta active\nov-wrk-gamma unknown\n");
}

TEST(ProductUnitStates, SystemctlThatCannotRunIsAnError) {
  StepSandbox box;
  const auto run = box.run([] {
    ::setenv("PATH", "/nonexistent", 1);
    auto states = productUnitStates();
    std::printf("%s", states ? "states" : states.error().message().c_str());
    return 0;
  });
  EXPECT_EQ(run.output, "systemctl is-active ov-velmod: exec: \"systemctl\": executable file not found in $PATH");
}

// Each case in a network namespace of its own: port 6443 of the machine plays no part.
TEST(ProbeWebHealth, AnswersAndFailures) {
  const std::string prefix = "https://127.0.0.1:6443/health did not answer 200 within 1 s: ";
  struct Case {
    const char* name;
    int server;  // 0: none; else the status it answers
    bool otherCertificate;
    bool noCertificateInConfig;
    std::string want;  // "ok" or the error
  } cases[] = {
      {"answers 200", 200, false, false, "ok"},
      {"answers 503", 503, false, false, prefix + "it answered 503"},
      {"nothing listens", 0, false, false, prefix + "no connection"},
      {"another certificate", 200, true, false, prefix + "its certificate is not the configured one ("},
      {"the configuration names none", 200, false, true,
       kData + "/cfg-ovsv.yaml names no web/REST certificate (webUISettings.tlsCertFile)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    const auto run = box.run([&] {
      if (!ovtest::enterPrivateNetwork() || !installedConfigWithCertificate()) return 90;
      std::string cert = ovtest::kProductCert, key = ovtest::kProductKey;
      if (c.otherCertificate) {
        writeFile("/opt/other.yaml", "webUISettings:\n  tlsCertFile: /opt/other/s.crt\n  tlsKeyFile: /opt/other/s.key\n");
        if (utilz::ExecuteCommandEx(30s, OV_STANDIN_VELMOD, {"crt", "ensure", "-c", "/opt/other.yaml"}).exitCode != 0)
          return 91;
        cert = "/opt/other/s.crt", key = "/opt/other/s.key";
      }
      if (c.noCertificateInConfig) writeFile(kData + "/cfg-ovsv.yaml", "listenAddress: 127.0.0.1:41415\n");
      std::optional<ovtest::TlsHealthServer> server;
      if (c.server != 0) server.emplace([&] { return c.server; }, cert, key);
      auto took = probeWebHealth(kData, 1s);
      std::printf("%s", took ? "ok" : took.error().message().c_str());
      return 0;
    });
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_THAT(run.output, ::testing::StartsWith(c.want));
  }
}

// A socket listening on 127.0.0.1:6443, where web/REST answers; -1 when it cannot be had.
int listenOnHealthPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(kWebHealthPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) return -1;
  return s;
}

// Serves TLS on 127.0.0.1:6443 with the product's certificate: each connection gets `head`, then
// `filler` again and again until the peer is gone. Runs until the process ends.
bool startTlsSender(std::string head, std::string filler) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, ovtest::kProductCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ovtest::kProductKey.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  const int s = listenOnHealthPort();
  if (s < 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([s, ctx, head = std::move(head), filler = std::move(filler)] {
    while (true) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1 && SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0)
        while (SSL_write(ssl, filler.data(), static_cast<int>(filler.size())) > 0) {
        }
      SSL_free(ssl);
      ::close(c);
    }
  }).detach();
  return true;
}

// Only the status line is read, and only within the first 4 KiB: neither endless headers nor an
// endless first line hold the probe or fill its memory.
TEST(ProbeWebHealth, ReadsOnlyTheStatusLine) {
  const std::string prefix = "https://127.0.0.1:6443/health did not answer 200 within 1 s: ";
  const std::string endless(64 << 10, 'x');
  struct Case {
    const char* name;
    std::string head, filler, want;
  } cases[] = {
      {"200, then headers without end", "HTTP/1.1 200 OK\r\nX-Filler: ", endless, "ok"},
      {"a first line without end", "HTTP/1.1 200 OK", endless, prefix + "it answered no HTTP status line within 4096 bytes"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", endless, prefix + "it answered no HTTP status line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    const auto run = box.run([&] {
      if (!ovtest::enterPrivateNetwork() || !installedConfigWithCertificate()) return 90;
      if (!startTlsSender(c.head, c.filler)) return 91;
      auto took = probeWebHealth(kData, 1s);
      std::printf("%s", took ? "ok" : took.error().message().c_str());
      std::fflush(stdout);
      std::_Exit(0);  // not waiting for the server's thread
    }, 30s);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, c.want);
  }
}

// A daemon that starts answering within the limit is waited for.
TEST(ProbeWebHealth, WaitsForADaemonThatIsStillStarting) {
  StepSandbox box;
  const auto run = box.run([&] {
    if (!ovtest::enterPrivateNetwork() || !installedConfigWithCertificate()) return 90;
    const auto ready = std::chrono::steady_clock::now() + 1500ms;
    ovtest::TlsHealthServer server([&] { return std::chrono::steady_clock::now() < ready ? 503 : 200; });
    auto took = probeWebHealth(kData, 10s);
    if (!took) std::printf("%s", took.error().message().c_str());
    return took && *took >= 1500ms ? 0 : 1;
  });
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
}

// Listens on 127.0.0.1:6443 as a local user could while web/REST is down: takes each connection
// and sends the start of a TLS record, then one byte every 200 ms, so that no single wait of the
// client ever times out. Runs until the process ends.
bool startTricklingListener() {
  const int s = listenOnHealthPort();
  if (s < 0) return false;
  std::thread([s] {
    while (true) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // a handshake record of 16 KiB
        if (::send(c, header, sizeof header, MSG_NOSIGNAL) != sizeof header) return;
        while (::send(c, "\0", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
        ::close(c);
      }).detach();
    }
  }).detach();
  return true;
}

// A server that takes the request and does not answer, or answers a byte at a time, holds the
// caller no longer than its limit (the bound is far above the limit and below one request's own
// read timeout).
TEST(ProbeWebHealth, ASlowServerHoldsTheCallerNoLongerThanTheLimit) {
  for (const bool trickling : {false, true}) {
    SCOPED_TRACE(trickling ? "trickling" : "silent");
    StepSandbox box;
    const auto run = box.run([&] {
      if (!ovtest::enterPrivateNetwork() || !installedConfigWithCertificate()) return 90;
      std::optional<ovtest::TlsHealthServer> silent;
      if (!trickling) {
        silent.emplace([] {
          std::this_thread::sleep_for(6s);
          return 200;
        });
      } else if (!startTricklingListener()) {
        return 91;
      }
      const auto start = std::chrono::steady_clock::now();
      auto took = probeWebHealth(kData, 1s);
      const auto spent = std::chrono::steady_clock::now() - start;
      if (took) std::_Exit(92);
      std::printf("%s", took.error().message().c_str());
      std::fflush(stdout);
      std::_Exit(spent < 4s ? 0 : 93);  // not waiting for the servers' threads
    }, 30s);
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_THAT(run.output, ::testing::StartsWith("https://127.0.0.1:6443/health did not answer 200 within 1 s: "));
  }
}

}  // namespace
}  // namespace installer

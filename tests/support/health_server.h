#pragma once
// Stand-ins for the web/REST daemon's /health in tests: plain HTTP on a loopback port of its own
// (for the stand-in updater's OVSTUB_HEALTH_URL), or HTTPS on 127.0.0.1:6443 with the product's
// certificate, as the installed daemon serves it, inside a network namespace of the test's own.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/ssl.h>

namespace ovtest {

// The web/REST daemon's /health on a loopback port of its own, answering what `status` says.
class HealthServer {
 public:
  explicit HealthServer(int status) : HealthServer([status] { return status; }) {}
  explicit HealthServer(std::function<int()> status) {
    svr_.Get("/health", [status](const httplib::Request&, httplib::Response& res) { res.status = status(); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~HealthServer() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Gives the calling process a network namespace of its own with its loopback up (root only), so
// that what a test serves or asks on 127.0.0.1 never meets the machine's own ports. Call it in the
// forked child of a sandbox, before any thread starts. False when it cannot.
inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// The product's certificate and key, as the shipped configuration names them.
inline const std::string kProductCert = "/opt/Orvanta/Server/data/sdb/certs/server.crt";
inline const std::string kProductKey = "/opt/Orvanta/Server/data/sdb/certs/server.key";

// The installed web/REST daemon's /health: HTTPS on 127.0.0.1:6443 with the certificate `cert`
// and key `key`, read again at each connection (an installation makes them while it runs, after
// the server started), answering what `status` says. Without the files the handshake fails, as
// with a daemon that is not up yet. Use it inside enterPrivateNetwork().
class TlsHealthServer {
 public:
  // `bodyBytes` > 0: each answer carries a body of that many bytes, made as it is sent.
  explicit TlsHealthServer(std::function<int()> status = [] { return 200; }, std::string cert = kProductCert,
                           std::string key = kProductKey, size_t bodyBytes = 0)
      : cert_(std::move(cert)), key_(std::move(key)), svr_([this](SSL_CTX& ctx) {
          SSL_CTX_set_cert_cb(&ctx, &TlsHealthServer::loadPair, this);
          return true;
        }) {
    svr_.Get("/health", [status, bodyBytes](const httplib::Request&, httplib::Response& res) {
      res.status = status();
      if (bodyBytes == 0) return;
      res.set_content_provider(bodyBytes, "text/plain", [](size_t, size_t length, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'x');
        return sink.write(chunk.data(), std::min(length, chunk.size()));
      });
    });
    if (!svr_.bind_to_port("127.0.0.1", 6443)) return;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the join would wait for ever.
    for (int i = 0; i < 5000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsHealthServer() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsHealthServer(const TlsHealthServer&) = delete;
  TlsHealthServer& operator=(const TlsHealthServer&) = delete;

  // False when port 6443 could not be bound.
  bool listening() const { return thread_.joinable(); }

 private:
  static int loadPair(SSL* ssl, void* self) {
    const auto* s = static_cast<const TlsHealthServer*>(self);
    return SSL_use_certificate_chain_file(ssl, s->cert_.c_str()) == 1 &&
                   SSL_use_PrivateKey_file(ssl, s->key_.c_str(), SSL_FILETYPE_PEM) == 1
               ? 1
               : 0;
  }

  std::string cert_, key_;
  httplib::SSLServer svr_;
  std::thread thread_;
};

// A TlsHealthServer answering 200 with the product's certificate (and a body of `bodyBytes`), in
// a process of its own that ends with the calling process: for a sandbox that executes the built
// setup in the caller after enterPrivateNetwork(). False when the process could not be made.
inline bool serveProductHealthWhileAlive(size_t bodyBytes = 0) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) return true;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(0);
  // The caller's descriptors stay the caller's: nothing of this process holds its pipes.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  ::close_range(3, ~0U, 0);
  TlsHealthServer server([] { return 200; }, kProductCert, kProductKey, bodyBytes);
  if (!server.listening()) std::_Exit(1);
  while (true) ::pause();
}

}  // namespace ovtest

#include "installer/host/health.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <openssl/x509.h>

#include "installer/host/product_config.h"
#include "installer/host/service.h"
#include "installer/log_scope.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "utilz/fd.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kHealthPollInterval{500};
// The least a request is given, however close the deadline.
constexpr milliseconds kHealthMinRequestTime{100};

// The certificate that web/REST serves, as the configuration names it.
utilz::Result<std::string> webCertificate(std::string_view dataDir) {
  const std::string config = std::string(dataDir) + "/" + std::string(kConfigFileName);
  auto read = readProductConfig(config);
  if (!read) return read.error();
  const std::string& cert = read->webTlsCertFile;
  if (utilz::TrimSpace(cert).empty())
    return utilz::Errorf("%s names no web/REST certificate (webUISettings.tlsCertFile)", config);
  struct stat st{};
  if (::stat(cert.c_str(), &st) != 0) return utilz::sysError("the web/REST certificate", cert, errno);
  return cert;
}

// Why one GET of /health was not a 200, in words.
std::string whyNot(const httplib::Result& res, const httplib::SSLClient& client) {
  if (res) return utilz::Sprintf("it answered %d", res->status);
  switch (res.error()) {
    case httplib::Error::Connection: return "no connection";
    case httplib::Error::ConnectionTimeout: return "the connection timed out";
    case httplib::Error::Read: return "no answer";
    case httplib::Error::SSLConnection: return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "the certificate could not be loaded";
    case httplib::Error::SSLServerVerification:
      return utilz::Sprintf("its certificate is not the configured one (%s)",
                            X509_verify_cert_error_string(client.get_openssl_verify_result()));
    default: return utilz::Lower(httplib::to_string(res.error()));
  }
}

// Cuts the connection of one request when `deadline` comes. The client's timeouts bound each wait
// on the socket, not the request: a peer that sends a byte now and then (any local user may listen
// on the port while web/REST is down) would hold the request without end. Only the reading side
// is shut: the waiting read ends at once, and the client's writes raise no SIGPIPE.
class ConnectionCutter {
 public:
  explicit ConnectionCutter(Clock::time_point deadline) {
    try {
      thread_ = std::thread([this, deadline] {
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, deadline, [this] { return done_; }) && sock_) ::shutdown(sock_.get(), SHUT_RD);
      });
    } catch (const std::system_error&) {
      // No thread: the request keeps the client's own timeouts.
    }
  }
  ~ConnectionCutter() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ConnectionCutter(const ConnectionCutter&) = delete;
  ConnectionCutter& operator=(const ConnectionCutter&) = delete;

  // Keeps a duplicate of the request's socket: the cut reaches the connection, and the number
  // cannot meanwhile be reused by a file that the client's close made room for.
  void watch(int sock) {
    std::lock_guard lk(mu_);
    sock_ = utilz::Fd(::fcntl(sock, F_DUPFD_CLOEXEC, 0));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  utilz::Fd sock_;
  std::thread thread_;
};

std::string inWords(milliseconds d) {
  if (d.count() % 1000 == 0) return utilz::Sprintf("%d s", d.count() / 1000);
  return utilz::Sprintf("%d ms", d.count());
}

}  // namespace

utilz::Result<std::vector<UnitState>> productUnitStates() {
  LogScope scope({.fn = "productUnitStates", .severity = loglib::SeverityTrace});
  std::vector<std::string> units = {std::string(kUnitVelmod), std::string(kUnitWebRest)};
  auto workers = sysGetAllWorkers(Layout::Current);
  if (!workers) return workers.error();
  constexpr std::string_view kSuffix = ".service";
  for (const std::string& w : *workers)
    if (w.ends_with(kSuffix) && !sysIsUnitFolder(w)) units.push_back(w.substr(0, w.size() - kSuffix.size()));
  std::vector<UnitState> states;
  for (std::string& unit : units) {
    auto state = sysUnitState(unit);
    if (!state) return state.error();
    scope.entry(loglib::SeverityDebug)->Str("unit", unit).Str("state", *state).Comment("Unit state").Write();
    states.push_back({std::move(unit), std::move(*state)});
  }
  return states;
}

utilz::Result<milliseconds> probeWebHealth(std::string_view dataDir, milliseconds limit) {
  auto cert = webCertificate(dataDir);
  if (!cert) return cert.error();
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::string last;
  while (true) {
    // No single request may outlast the caller's limit: a server that accepts and never answers,
    // or answers a byte at a time, would otherwise hold the caller.
    const milliseconds left =
        std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), kHealthMinRequestTime);
    ConnectionCutter cutter(Clock::now() + left);
    httplib::SSLClient client(std::string(kWebHealthHost), kWebHealthPort);
    client.set_ca_cert_path(*cert);
    client.enable_server_certificate_verification(true);
    client.set_socket_options([&cutter](int sock) { cutter.watch(sock); });
    client.set_connection_timeout(std::min(left, milliseconds(2000)));
    client.set_read_timeout(std::min(left, milliseconds(5000)));
    client.set_write_timeout(std::min(left, milliseconds(5000)));
    const httplib::Result res = client.Get("/health");
    if (res && res->status == 200) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    last = whyNot(res, client);
    if (Clock::now() + kHealthPollInterval >= deadline) break;
    std::this_thread::sleep_for(kHealthPollInterval);
  }
  return utilz::Errorf("https://%s:%d/health did not answer 200 within %s: %s", kWebHealthHost, kWebHealthPort,
                       inWords(limit), last);
}

}  // namespace installer

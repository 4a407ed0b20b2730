#include "installer/host/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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
// The longest a connection is waited for.
constexpr milliseconds kHealthConnectTime{2000};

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

// The most of an answer that is read: its status line must lie within it. Headers and body are
// never read, whatever the server sends.
constexpr size_t kMaxAnswerHead = 4096;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// Waits until `fd` is ready for `events`; false when `deadline` came first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;  // ready, or an error that the next call reports
    if (n < 0 && errno != EINTR) return true;
  }
}

enum class TlsIo { Done, Failed, TimedOut };

// Runs the TLS operation `op` on the non-blocking `ssl` until it succeeds or fails, waiting on
// its socket `fd` as it asks, never past `deadline`. `result` is op's last return value.
template <class Op>
TlsIo untilDone(SSL* ssl, int fd, Clock::time_point deadline, Op op, int& result) {
  while (true) {
    ERR_clear_error();
    result = op();
    if (result > 0) return TlsIo::Done;
    const int e = SSL_get_error(ssl, result);
    const short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return TlsIo::Failed;
    if (!waitFor(fd, events, deadline)) return TlsIo::TimedOut;
  }
}

// The status code of an HTTP/1.x status line ("HTTP/1.1 200 OK"); 0 when it is none.
int statusOf(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return 0;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return 0;
  return code >= 100 ? code : 0;
}

// One GET /health over TLS on a connection of its own, the server's certificate checked against
// the file `cert` (also for the address 127.0.0.1), ended by `deadline` whatever the server does.
// Only the status line is read (at most kMaxAnswerHead bytes). Returns the status code, or why
// there was none, in words.
std::variant<int, std::string> askHealth(const std::string& cert, Clock::time_point deadline) {
  utilz::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return utilz::Sprintf("no socket: %s", utilz::Lower(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(kWebHealthPort));
  ::inet_pton(AF_INET, std::string(kWebHealthHost).c_str(), &addr.sin_addr);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::string("no connection");
    if (!waitFor(sock.get(), POLLOUT, std::min(deadline, Clock::now() + kHealthConnectTime)))
      return std::string("the connection timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::string("no connection");
  }

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), cert.c_str(), nullptr) != 1)
    return std::string("the certificate could not be loaded");
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1) return std::string("the TLS handshake failed");
  // Verified after the handshake, so that a certificate that is not the configured one is told
  // apart from a handshake that failed; the address is part of the check.
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), std::string(kWebHealthHost).c_str());
  int rc = 0;
  switch (untilDone(ssl.get(), sock.get(), deadline, [&] { return SSL_connect(ssl.get()); }, rc)) {
    case TlsIo::Done: break;
    case TlsIo::Failed: return std::string("the TLS handshake failed");
    case TlsIo::TimedOut: return std::string("the TLS handshake did not end in time");
  }
  if (const long verified = SSL_get_verify_result(ssl.get());
      verified != X509_V_OK || SSL_get0_peer_certificate(ssl.get()) == nullptr)
    return utilz::Sprintf("its certificate is not the configured one (%s)",
                          X509_verify_cert_error_string(verified != X509_V_OK ? verified : X509_V_ERR_UNSPECIFIED));

  const std::string request = utilz::Sprintf("GET /health HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n",
                                             kWebHealthHost, kWebHealthPort);
  const auto sent = untilDone(ssl.get(), sock.get(), deadline,
                              [&] { return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())); }, rc);
  if (sent != TlsIo::Done) return std::string("the request could not be sent");

  char head[kMaxAnswerHead];
  size_t got = 0;
  while (got < sizeof head) {
    const auto read = untilDone(ssl.get(), sock.get(), deadline,
                                [&] { return SSL_read(ssl.get(), head + got, static_cast<int>(sizeof head - got)); }, rc);
    if (read != TlsIo::Done) break;
    got += static_cast<size_t>(rc);
    const std::string_view seen(head, got);
    if (const size_t end = seen.find('\n'); end != std::string_view::npos) {
      if (const int code = statusOf(seen.substr(0, end)); code != 0) return code;
      return std::string("it answered no HTTP status line");
    }
  }
  if (got == 0) return std::string("no answer");
  if (got == sizeof head) return utilz::Sprintf("it answered no HTTP status line within %d bytes", kMaxAnswerHead);
  return std::string("its answer ended within the status line");
}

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
    const auto answer = askHealth(*cert, std::max(deadline, Clock::now() + kHealthMinRequestTime));
    if (const int* code = std::get_if<int>(&answer); code != nullptr && *code == 200)
      return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    last = std::holds_alternative<int>(answer) ? utilz::Sprintf("it answered %d", std::get<int>(answer))
                                               : std::get<std::string>(answer);
    if (Clock::now() + kHealthPollInterval >= deadline) break;
    std::this_thread::sleep_for(kHealthPollInterval);
  }
  return utilz::Errorf("https://%s:%d/health did not answer 200 within %s: %s", kWebHealthHost, kWebHealthPort,
                       inWords(limit), last);
}

}  // namespace installer

/*
 * Formats log lines as syslog messages and sends them over a Unix, TCP or UDP socket. A write
 * connects on demand, builds the message in a reused buffer, sends it, and on failure reconnects
 * and sends it once more. Sockets are non-blocking and every wait for the peer or a name lookup
 * also watches the canceller, so another thread can end a blocked write. One mutex serialises
 * writers; a second guards only the connection handle and is taken after the first. Cancelling is
 * final: nothing resets it, so no new connection can be made afterwards.
 */
#include "loglib/syslog_writer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace loglib {
namespace {

using utilz::Fd;

// Waits until `fd` shows `events` or `cancel` is set. ECANCELED when cancelled.
int waitFor(int fd, short events, const Canceller& cancel) {
  for (;;) {
    // Cancellation is tested before and after the poll, so it wins even when the descriptor is
    // ready too. An interrupted poll just goes round again.
    if (cancel.cancelled()) return ECANCELED;
    pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) return errno;
    if (cancel.cancelled()) return ECANCELED;
    // Any event counts, including POLLERR and POLLHUP, which poll reports unasked. Zero therefore
    // means "try the call now", and that call finds the actual error.
    if (n > 0 && p[0].revents != 0) return 0;
  }
}

// One getaddrinfo result, copied so that it outlives freeaddrinfo; sockaddr_storage has room for
// the address of either IP family.
struct Address {
  int family = 0;
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// The addresses of host:port. A name that is not numeric is looked up on a helper thread so
// that the wait for it can be cancelled; a lookup left behind ends on its own.
utilz::Result<std::vector<Address>> resolve(const std::string& host, const std::string& port, int socktype,
                                            const Canceller& cancel) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Address> found;
    Fd wake;  // written when done, so that the waiter's poll ends
  };
  // Shared ownership lets a cancelled caller return while the detached thread still writes its
  // result: whichever ends last frees the state. For the same reason the lambda copies host and
  // port instead of referring to them.
  auto lk = std::make_shared<Lookup>();
  auto run = [lk, host, port, socktype](int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    // An empty host passes null, which without AI_PASSIVE gives the loopback address, so ":514"
    // means port 514 on this machine.
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    std::vector<Address> found;
    for (addrinfo* a = res; a; a = a->ai_next) {
      Address ad;
      ad.family = a->ai_family;
      std::memcpy(&ad.sa, a->ai_addr, a->ai_addrlen);
      ad.len = a->ai_addrlen;
      found.push_back(ad);
    }
    if (res) ::freeaddrinfo(res);
    return std::make_pair(rc, std::move(found));
  };
  // With both numeric flags nothing is looked up, so this call may run on the caller's thread.
  // EAI_NONAME then means that the host or the port is a name, and only this case needs the helper
  // thread.
  auto [rc, found] = run(AI_NUMERICHOST | AI_NUMERICSERV);
  if (rc == EAI_NONAME) {
    lk->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lk->wake) return utilz::sysError("eventfd", "", errno);
    try {
      std::thread([lk, run] {
        auto [r, f] = run(0);
        std::lock_guard g(lk->mu);
        lk->rc = r;
        lk->found = std::move(f);
        lk->done = true;
        const uint64_t one = 1;
        std::ignore = ::write(lk->wake.get(), &one, sizeof one);
      }).detach();
    } catch (const std::system_error& e) {
      return utilz::Error(std::string("lookup ") + host + ": " + e.what());
    }
    if (int e = waitFor(lk->wake.get(), POLLIN, cancel)) return utilz::sysError("lookup", host, e);
    // The helper writes the eventfd while holding the mutex, after storing its result, so once
    // woken the caller finds rc and found complete.
    std::lock_guard g(lk->mu);
    rc = lk->rc;
    found = std::move(lk->found);
  }
  if (rc != 0) return utilz::Error("lookup " + host + ": " + ::gai_strerror(rc));
  if (found.empty()) return utilz::Error("lookup " + host + ": no address");
  return found;
}

// Connects a non-blocking socket, waiting for a connection in progress.
utilz::Result<Fd> connectTo(int family, int type, const sockaddr* sa, socklen_t len, const Canceller& cancel) {
  Fd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return utilz::Error(utilz::sysErrorText(errno), errno);
  for (;;) {
    if (cancel.cancelled()) return utilz::Error(utilz::sysErrorText(ECANCELED), ECANCELED);
    if (::connect(fd.get(), sa, len) == 0) return fd;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && family == AF_UNIX) {
      // A local stream socket whose backlog is full: wait a little and try again.
      pollfd p = {cancel.fd(), POLLIN, 0};
      // Polls only the canceller, so the 10 ms pause ends early when cancelled.
      std::ignore = ::poll(&p, 1, 10);
      continue;
    }
    if (e != EINPROGRESS) return utilz::Error(utilz::sysErrorText(e), e);
    if (int w = waitFor(fd.get(), POLLOUT, cancel)) return utilz::Error(utilz::sysErrorText(w), w);
    // Being writable only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int soErr = 0;
    socklen_t n = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &n) != 0) soErr = errno;
    if (soErr != 0) return utilz::Error(utilz::sysErrorText(soErr), soErr);
    return fd;
  }
}

// The host part of the socket's own address.
std::string localHost(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

const char* programName() { return program_invocation_short_name; }

}  // namespace

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The flag is set before the eventfd is written, so a thread woken by the descriptor sees it.
// Nothing here reads the eventfd back, so it stays readable and wakes every later poll too.
void Canceller::cancel() {
  cancelled_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  std::ignore = ::write(fd_.get(), &one, sizeof one);
}

utilz::Result<Fd> dial(const std::string& network, const std::string& address, const Canceller& cancel) {
  auto fail = [&](const utilz::Error& cause) { return utilz::Errorf("dial %s %s: %w", network, address, cause); };
  if (network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Keeps one byte for the closing NUL, which the zeroed struct supplies and the length below
    // counts.
    if (address.size() >= sizeof sun.sun_path) return fail(utilz::Error("socket path too long"));
    std::memcpy(sun.sun_path, address.data(), address.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&sun);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    auto r = connectTo(AF_UNIX, SOCK_DGRAM, sa, len, cancel);
    // EPROTOTYPE means that the socket at this path is of another type, so a listener that takes
    // streams is tried second.
    if (!r && r.error().hasSysCode(EPROTOTYPE)) r = connectTo(AF_UNIX, SOCK_STREAM, sa, len, cancel);
    if (!r) return fail(r.error());
    return r;
  }
  int type = 0;
  if (network == "tcp") type = SOCK_STREAM;
  if (network == "udp") type = SOCK_DGRAM;
  if (type == 0) return fail(utilz::Error("unknown network " + network));
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:514"
  // gives "[::1]" and "514", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail(utilz::Error("missing port in address"));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addrs = resolve(host, address.substr(colon + 1), type, cancel);
  if (!addrs) return fail(addrs.error());
  utilz::Error last;
  // The first address that connects wins. The list is never empty here, since resolve reports that
  // as an error, so after the loop `last` holds the cause from the last address tried.
  for (const Address& a : addrs.value()) {
    auto r = connectTo(a.family, type, reinterpret_cast<const sockaddr*>(&a.sa), a.len, cancel);
    if (r) return r;
    last = r.error();
    if (cancel.cancelled()) break;
  }
  return fail(last);
}

// A missing or generic name gets a number from 0 to 999999, so that machines all called localhost
// can be told apart: a random 4123456789 gives "localhost-456789". If getrandom fails, process id
// and time supply the number.
std::string syslogHostNameFrom(std::string_view name) {
  if (!name.empty() && !name.starts_with("localhost")) return std::string(name);
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(std::time(nullptr));
  return "localhost-" + std::to_string(r % 1000000);
}

const std::string& syslogHostName() {
  // Computed once per process, so a random suffix stays the same across reconnects.
  static const std::string name = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    return syslogHostNameFrom(buf);
  }();
  return name;
}

char syslogDigit(Severity level) {
  switch (level) {
    case SeverityTrace:
    case SeverityDebug:
      return '7';
    case SeverityWarn:
      return '4';
    case SeverityError:
      return '3';
    default:
      return '6';
  }
}

// An empty tag becomes the program's name, and a facility outside 0 to 23 becomes 0, which keeps
// the priority at 191 or less. An address starting with "/" selects the local message format.
syslogWriter::syslogWriter(std::string network, std::string address, std::string tag, std::string marker,
                           int facility)
    : network_(std::move(network)),
      address_(std::move(address)),
      tag_(tag.empty() ? programName() : std::move(tag)),
      marker_(std::move(marker)),
      facility_(facility >= 0 && facility <= 23 ? facility : 0),
      local_(address_.starts_with("/")),
      pid_(static_cast<int>(::getpid())) {}

syslogWriter::~syslogWriter() { std::ignore = close(); }

std::string syslogWriter::message(Severity level, std::string_view line, std::time_t now) {
  std::string m;
  appendMessage(m, level, line, now);
  return m;
}

void syslogWriter::appendMessage(std::string& m, Severity level, std::string_view line, std::time_t now) {
  // Priority is facility times eight plus the severity digit: facility 16 with SeverityError gives
  // 16 * 8 + 3 = 131, written "<131>".
  const int prio = facility_ * 8 + (syslogDigit(level) - '0');
  m += '<';
  char num[8];
  m.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, prio).ptr - num));
  m += '>';
  // The time text is rebuilt only when the second changes. This cache is written without a lock
  // here, so calls must not overlap; writeLine holds writeMu_.
  if (now != stampSecond_) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    if (local_) {
      std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
    } else {
      // RFC 3339 with the zone offset, "Z" for UTC.
      const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      // Offset in minutes: -12600 seconds gives -210, written "-03:30". The sign is printed
      // separately because hours and minutes come from the absolute value.
      const long off = tm.tm_gmtoff / 60;
      if (off == 0)
        std::snprintf(buf + n, sizeof buf - n, "Z");
      else
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60,
                      std::labs(off) % 60);
    }
    stamp_ = buf;
    stampSecond_ = now;
  }
  m += stamp_;
  if (!local_) {
    m += ' ';
    m += host_;
  }
  m += ' ';
  m += tag_;
  m += '[';
  m.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, pid_).ptr - num));
  m += "]: ";
  m += marker_;
  m += line;
  // On a stream the newline is what separates one message from the next; a line that already ends
  // in one gets no second.
  if (m.back() != '\n') m += '\n';
}

// The caller holds writeMu_. connMu_ is needed as well, so that Interrupt cannot shut down a
// descriptor number that has just been closed and perhaps reused.
void syslogWriter::dropConnLocked() {
  std::lock_guard lk(connMu_);
  std::ignore = conn_.reset();
}

utilz::Error syslogWriter::connectLocked() {
  dropConnLocked();
  // Dialling runs without connMu_, so Interrupt is not held up by a slow connection. If it fails,
  // conn_ stays empty and the next writeLine tries again.
  auto fd = dial(network_, address_, cancel_);
  if (!fd) return fd.error();
  int type = 0;
  socklen_t n = sizeof type;
  // The type is asked of the socket because a "unix" dial may end with either a datagram or a
  // stream one.
  stream_ = ::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM;
  host_ = local_ ? syslogHostName() : localHost(fd->get());
  std::lock_guard lk(connMu_);
  conn_ = std::move(fd.value());
  return {};
}

utilz::Error syslogWriter::sendLocked(std::string_view msg) {
  // Read without connMu_: conn_ changes only under writeMu_, which the caller holds. MSG_NOSIGNAL
  // below turns a broken connection into an error instead of a SIGPIPE.
  const int fd = conn_.get();
  while (!msg.empty()) {
    const ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A datagram goes whole or not at all.
      if (!stream_) return {};
      msg.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS)
      return utilz::sysError("write " + network_, address_, e);
    if (int w = waitFor(fd, POLLOUT, cancel_)) return utilz::sysError("write " + network_, address_, w);
  }
  return {};
}

utilz::Error syslogWriter::writeLine(Severity level, std::string_view line) {
  std::lock_guard lk(writeMu_);
  if (!conn_) {
    if (utilz::Error err = connectLocked()) return err;
  }
  msg_.clear();
  appendMessage(msg_, level, line, std::time(nullptr));
  // sendLocked shortens only its own view, so msg_ is still whole for the second attempt. After a
  // cancellation the reconnect fails and its error is returned.
  if (!sendLocked(msg_)) return {};
  if (utilz::Error err = connectLocked()) return err;
  return sendLocked(msg_);
}

// Takes only connMu_, never writeMu_, which a blocked writer would be holding.
void syslogWriter::Interrupt() {
  cancel_.cancel();
  std::lock_guard lk(connMu_);
  // Wakes a write blocked on the connection; the descriptor itself is closed by its owner.
  if (conn_) std::ignore = ::shutdown(conn_.get(), SHUT_RDWR);
}

utilz::Error syslogWriter::close() {
  // Cancels before locking; otherwise this would wait for a writer blocked on its peer. A second
  // close finds no connection and returns no error.
  cancel_.cancel();
  std::lock_guard lk(writeMu_);
  std::lock_guard ck(connMu_);
  if (!conn_) return {};
  if (int e = conn_.reset()) return utilz::sysError("close " + network_, address_, e);
  return {};
}

}  // namespace loglib

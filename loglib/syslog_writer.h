#pragma once
// The syslog destination: every JSON line becomes one syslog message over tcp, udp or a local
// unix socket (datagram or stream, whichever the socket accepts).
//
//   <PRI>TIMESTAMP HOST TAG[PID]: MARKER{...json...}\n     over tcp and udp
//   <PRI>Mmm dd hh:mm:ss TAG[PID]: MARKER{...json...}\n    over a local socket (address "/...")
//
// PRI is facility * 8 + the level's severity digit. Every connection attempt and every blocked
// write can be given up at once with Interrupt(), so that an abandoned pipeline never keeps its
// writer task waiting on the network.

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"
#include "utilz/result.h"
#include "utilz/fd.h"
#include "utilz/format.h"

namespace loglib {

// A one-way switch that wakes every poll waiting on it; it stays on once set.
class Canceller {
 public:
  Canceller();
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled: poll it beside the descriptor that is waited for.
  int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  utilz::Fd fd_;
};

// Connects to `address` on `network` ("tcp" and "udp": host:port or [v6]:port; "unix": a socket
// path, tried as a datagram socket and then as a stream socket). The attempt has no time limit
// of its own; `cancel` ends it at once. The descriptor is non-blocking and close-on-exec.
utilz::Result<utilz::Fd> dial(const std::string& network, const std::string& address, const Canceller& cancel);

// The machine's host name, read once; when it cannot be read or begins with "localhost",
// "localhost-" and a random number below 1000000.
const std::string& syslogHostName();
// The rule above for a given name ("" when it could not be read).
std::string syslogHostNameFrom(std::string_view name);

// The syslog severity digit of a line's level: 7 trace and debug, 6 info, 4 warn, 3 error,
// 2 fatal, 1 panic.
char syslogDigit(Severity level);

class syslogWriter : public LineWriter, public Interrupter {
 public:
  // `facility` 0-23; does not connect yet. An empty tag becomes the program's name.
  syslogWriter(std::string network, std::string address, std::string tag, std::string marker, int facility);
  ~syslogWriter() override;

  // Sends one line (connecting first when needed). When the write fails it connects again and
  // writes once more; returns the result of that attempt or the connection error.
  utilz::Error writeLine(Severity level, std::string_view line) override;
  // Gives up a connection attempt or write in progress; every later attempt fails at once.
  void Interrupt() override;
  bool closable() const override { return true; }
  // Stops connecting for good and closes the connection.
  utilz::Error close() override;

  // The message of one line at `now`, as it goes out on the current connection kind.
  std::string message(Severity level, std::string_view line, std::time_t now);

 private:
  void appendMessage(std::string& out, Severity level, std::string_view line, std::time_t now);
  utilz::Error connectLocked();
  utilz::Error sendLocked(std::string_view msg);
  void dropConnLocked();

  const std::string network_, address_, tag_, marker_;
  const int facility_;
  const bool local_;  // the address is a socket path: short time form, no host name
  const int pid_;
  Canceller cancel_;

  std::mutex writeMu_;  // connecting and writing, one at a time
  bool stream_ = false;
  std::string host_;  // the host name of the current connection
  std::string msg_;
  std::time_t stampSecond_ = -1;
  std::string stamp_;

  std::mutex connMu_;  // guards conn_ alone, so that Interrupt never waits for a write
  utilz::Fd conn_;
};

}  // namespace loglib

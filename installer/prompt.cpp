#include "installer/prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "installer/console.h"
#include "utilz/format.h"

namespace installer {

namespace {

constexpr std::array<int, 4> kTtySignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to put the terminal back; set only while a prompt waits.
volatile sig_atomic_t gTtyRaw = 0;
int gTtyFd = -1;
termios gTtySaved{};
std::array<struct sigaction, kTtySignals.size()> gPrevActions{};

extern "C" void restoreTtyAndReraise(int sig) {
  if (gTtyRaw) {
    tcsetattr(gTtyFd, TCSANOW, &gTtySaved);
    gTtyRaw = 0;
  }
  for (size_t i = 0; i < kTtySignals.size(); ++i) {
    if (kTtySignals[i] == sig) sigaction(sig, &gPrevActions[i], nullptr);
  }
  // The signal is blocked inside its handler: it is delivered with the old action on return.
  raise(sig);
}

// The controlling terminal in raw mode (no line buffering, no echo) for the life of the object.
class RawTerminal {
 public:
  RawTerminal() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios saved{};
    if (tcgetattr(fd_, &saved) != 0) return;
    gTtyFd = fd_;
    gTtySaved = saved;
    struct sigaction act {};
    act.sa_handler = restoreTtyAndReraise;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < kTtySignals.size(); ++i) {
      sigaction(kTtySignals[i], nullptr, &gPrevActions[i]);
      // A signal the process ignores (nohup) stays ignored.
      if (gPrevActions[i].sa_handler != SIG_IGN) sigaction(kTtySignals[i], &act, nullptr);
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gTtyRaw = 1;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
      restore();
      return;
    }
    ready_ = true;
  }

  ~RawTerminal() {
    if (ready_) {
      // Keys beyond the first (the rest of an escape sequence) must not reach the shell.
      tcflush(fd_, TCIFLUSH);
      restore();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // One byte from the terminal; false when none can be read.
  bool readKey(char& key) const {
    if (!ready_) return false;
    while (true) {
      ssize_t got = ::read(fd_, &key, 1);
      if (got == 1) return true;
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  void restore() {
    tcsetattr(fd_, TCSANOW, &gTtySaved);
    gTtyRaw = 0;
    for (size_t i = 0; i < kTtySignals.size(); ++i) sigaction(kTtySignals[i], &gPrevActions[i], nullptr);
  }

  int fd_ = -1;
  bool ready_ = false;
};

}  // namespace

bool yesNo(std::string_view question) {
  print(promptStyle, utilz::Sprintf("%s [y/N] ", question));
  char key = 0;
  bool got = false;
  {
    RawTerminal tty;
    got = tty.readKey(key);
  }
  newline();
  return got && (key == 'y' || key == 'Y');
}

}  // namespace installer

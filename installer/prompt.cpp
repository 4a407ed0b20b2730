#include "installer/prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "installer/console.h"
#include "utilz/files.h"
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
    tty_ = utilz::Fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty_) return;
    const int fd = tty_.get();
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return;
    gTtyFd = fd;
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
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
      restore();
      return;
    }
    ready_ = true;
  }

  ~RawTerminal() {
    if (ready_) {
      // Keys beyond the first (the rest of an escape sequence) must not reach the shell.
      tcflush(tty_.get(), TCIFLUSH);
      restore();
    }
  }

  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // One byte from the terminal; false when none can be read.
  bool readKey(char& key) const {
    if (!ready_) return false;
    return utilz::ReadFull(tty_.get(), &key, 1).done == 1;
  }

 private:
  void restore() {
    tcsetattr(tty_.get(), TCSANOW, &gTtySaved);
    gTtyRaw = 0;
    for (size_t i = 0; i < kTtySignals.size(); ++i) sigaction(kTtySignals[i], &gPrevActions[i], nullptr);
  }

  utilz::Fd tty_;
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

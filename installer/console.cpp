#include "installer/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "installer/setuplog.h"

namespace installer {

// ---- Colour support ----------------------------------------------------------------------

namespace {

bool termHasColors(std::string_view term) {
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "xterm", "screen", "tmux", "rxvt", "vt100", "vt220", "linux", "ansi",
      "cygwin", "konsole", "alacritty", "kitty", "putty", "eterm", "wezterm", "foot"};
  for (std::string_view p : kPrefixes) {
    if (term.starts_with(p)) return true;
  }
  for (std::string_view part : {"color", "256", "truecolor", "direct"}) {
    if (term.find(part) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool detectColorSupport(const EnvLookup& getenv) {
  auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  if (!value("NO_COLOR").empty()) return false;
  for (const char* name : {"FORCE_COLOR", "CLICOLOR_FORCE"}) {
    std::string_view v = value(name);
    if (!v.empty() && v != "0") return true;
  }
  std::string_view term = value("TERM");
  if (term.empty() || term == "dumb") return false;
  return termHasColors(term) || !value("COLORTERM").empty();
}

bool colorEnabled() {
  static const bool enabled = detectColorSupport([](const char* name) { return std::getenv(name); });
  return enabled;
}

// ---- Text forms --------------------------------------------------------------------------

std::string stripEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c != '\x1b') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;  // the ESC itself
    if (i >= n) break;
    const char kind = text[i++];
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x3f) {
        ++i;
      }
      if (i < n) ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A string sequence ends at BEL or at ESC backslash.
      while (i < n) {
        if (text[i] == '\a') {
          ++i;
          break;
        }
        if (text[i] == '\x1b' && i + 1 < n && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      // Two-byte forms, possibly with intermediate bytes.
      while (i < n && static_cast<unsigned char>(kind) >= 0x20 && static_cast<unsigned char>(kind) <= 0x2f &&
             static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x2f) {
        ++i;
      }
      if (static_cast<unsigned char>(kind) >= 0x20 && static_cast<unsigned char>(kind) <= 0x2f && i < n) ++i;
    }
  }
  return out;
}

std::string styleSequence(Style style) { return "\x1b[" + std::string(style.sgr) + "m"; }

std::string paint(Style style, std::string_view text, bool color) {
  if (text.empty()) return {};
  if (!color) return stripEscapes(text);
  const std::string start = styleSequence(style);
  std::string out = start;
  // A reset inside the text would end the colour early: re-apply it after each one.
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(kResetSequence, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit - pos + kResetSequence.size()));
    out.append(start);
    pos = hit + kResetSequence.size();
  }
  out.append(kResetSequence);
  return out;
}

std::string ruleLine(int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.append(kGlyphRule);
  return out;
}

// ---- Console output ----------------------------------------------------------------------

void prepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number: this one.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void writeConsole(std::string_view bytes) {
  if (!bytes.empty()) std::ignore = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void print(Style style, std::string_view text) { writeConsole(paint(style, text, colorEnabled())); }

void newline() { writeConsole("\n"); }

void printRule(int width) { println(colorText, ruleLine(width)); }

void printStepLine(std::string_view what) {
  print(colorText, utilz::Sprintf("%s %s... ", kGlyphStep, what));
}

void printDetail(std::string_view label, std::string_view name, std::string_view tail) {
  print(colorLabel, utilz::Sprintf("  %s %s", kGlyphDetail, label));
  print(colorValue, name);
  print(colorLabel, tail);
}

// ---- Ending a run ------------------------------------------------------------------------

void fail(const utilz::Error& /*err*/) {
  // Where the details are: the reason lines say what, the log says how far the run got.
  if (std::string path = logFilePath(); !path.empty()) println(colorText, "⊙ Details are in the setup's log:", path);
  std::fflush(stdout);
  std::fflush(stderr);
  log().Flush();
  // No destructors and no atexit handlers: the open steps must not write their "+exit".
  _exit(1);
}

// ---- The yes/no prompt -------------------------------------------------------------------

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

// ---- The step skeleton -------------------------------------------------------------------

Fields runFields(const utilz::ExecResult& res) {
  return [code = res.exitCode, out = res.output](loglib::LogEntry& e) {
    e.Num("resCode", code).Str("resOut", out);
  };
}

Fields operator+(Fields first, Fields more) {
  return [first = std::move(first), more = std::move(more)](loglib::LogEntry& e) {
    if (first) first(e);
    if (more) more(e);
  };
}

Step::Step(StepInfo info)
    : fn_(info.fn), svc_(info.svc), exitTag_(info.exitTag), severity_(info.severity) {
  auto e = entry(severity_);
  e->Tag("+entry");
  if (!info.comment.empty()) e->Comment("%s", info.comment);
  for (const auto& [key, value] : info.strs) e->Str(key, value);
  if (info.more) info.more(*e);
  e->Write();
  if (!info.line.empty()) printStepLine(info.line);
}

Step::~Step() { entry(severity_)->Tag(exitTag_).Write(); }

loglib::EntryPtr Step::entry(loglib::Severity severity) const {
  auto e = log().Sev(severity);
  e->Svc(svc_).Fn(fn_);
  return e;
}

void Step::skippedAfter(const utilz::Error& err, std::string_view comment, std::string_view explanation,
                        const Fields& extra) const {
  println(colorError, "✗ SKIPPED");
  println(colorText, explanation);
  auto e = entry(loglib::SeverityWarn);
  if (extra) extra(*e);
  e->Error(err).Comment("%s", comment).Write();
}

void Step::detailsFollow() const { println(colorDone, kGlyphDetails); }

void Step::error(const utilz::Error& err, std::string_view comment, const Fields& extra) const {
  auto e = entry(loglib::SeverityError);
  if (extra) extra(*e);
  e->Error(err).Comment("%s", comment).Write();
  println(colorError, "✗ ERROR");
}

void Step::failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo,
                  const Fields& extra) const {
  error(err, comment, extra);
  println(colorReason, failedTo, err);
  fail(err);
}

void Step::failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                  std::initializer_list<std::string_view> hints, const Fields& extra) const {
  error(err, comment, extra);
  println(colorReason, what);
  println(colorReason, "⊙ Reason:", err);
  for (std::string_view hint : hints) println(colorReason, hint);
  fail(err);
}

}  // namespace installer

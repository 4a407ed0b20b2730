/*
 * Decides whether console text is coloured, builds its styled or plain form and writes it to
 * standard output. The styled print helpers hand their text to paint, which adds the style's
 * sequences or strips the text's own, and the result leaves through writeConsole, which flushes
 * after each piece. They share one piece of state, the colour decision that colorEnabled keeps
 * after its first call, so changes to the environment after the first styled print have no effect.
 */
#include "installer/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "utilz/format.h"
#include "utilz/text.h"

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
  // Catches names outside the prefix list: "st-256color" matches no prefix but contains "color".
  for (std::string_view part : {"color", "256", "truecolor", "direct"}) {
    if (term.find(part) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool detectColorSupport(const EnvLookup& getenv) {
  // Unset and empty variables both come back as an empty view, so the tests below treat them
  // alike.
  auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  if (!value("NO_COLOR").empty()) return false;
  for (const char* name : {"FORCE_COLOR", "CLICOLOR_FORCE"}) {
    std::string_view v = value(name);
    // A "0" does not turn colour off; it only leaves the decision to the next variable and then to
    // TERM.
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
    // A lone ESC at the end of the text is dropped.
    if (i >= n) break;
    const char kind = text[i++];
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x3f) {
        ++i;
      }
      // Takes the final byte: for ESC [ 1 ; 3 1 m the loop passes "1;31" and this passes the "m".
      if (i < n) ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A string sequence ends at BEL or at ESC backslash.
      while (i < n) {
        if (text[i] == '\a') {
          ++i;
          break;
        }
        // An ESC not followed by a backslash counts as part of the string. Without any terminator,
        // the rest of the text is dropped.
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
      // For ESC ( B, "(" is an intermediate byte, so "B" must go too; ESC 7 is already complete
      // after its second byte.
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
    // Copies up to and including the reset, then restarts the style: "a", reset, "b" becomes
    // start, "a", reset, start, "b", reset.
    out.append(text.substr(pos, hit - pos + kResetSequence.size()));
    out.append(start);
    pos = hit + kResetSequence.size();
  }
  out.append(kResetSequence);
  return out;
}

std::vector<std::string> consoleNoticeLines(std::string_view text, int width) {
  constexpr std::string_view kPrefix = "  ⋮ ";
  constexpr int kPrefixWidth = 4;
  // Leaves room for the prefix and one spare column: a width of 80 wraps the text at 75.
  const int wrap = width < 1 ? 0 : width - kPrefixWidth - 1;
  std::vector<std::string> lines = utilz::WordWrap(text, wrap);
  for (std::string& l : lines) l.insert(0, kPrefix);
  return lines;
}

std::string ruleLine(int width) {
  std::string out;
  // The glyph takes several bytes in UTF-8, so it is appended as a string; a width of zero or less
  // gives an empty line.
  for (int i = 0; i < width; ++i) out.append("─");
  return out;
}

// ---- Console output ----------------------------------------------------------------------

void prepareStandardStreams() {
  // Going upwards matters: once the lower numbers are taken, the lowest free one is the descriptor
  // being filled.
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
  // Text without a line end, such as a step line, would otherwise stay in the buffer while the
  // step runs.
  std::fflush(stdout);
}

void print(Style style, std::string_view text) { writeConsole(paint(style, text, colorEnabled())); }

void newline() { writeConsole("\n"); }

void printRule(int width) { println(colorText, ruleLine(width)); }

void printStepLine(std::string_view what) {
  print(colorText, utilz::Sprintf("» %s... ", what));
}

void printDetail(std::string_view label, std::string_view name, std::string_view tail) {
  print(colorLabel, utilz::Sprintf("  ⋮ %s", label));
  print(colorValue, name);
  print(colorLabel, tail);
}

}  // namespace installer

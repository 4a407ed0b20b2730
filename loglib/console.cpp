#include "loglib/console.h"

#include <array>
#include <span>
#include <vector>

#include "loglib/line_pairs.h"
#include "utilz/text.h"

namespace loglib {
namespace {

struct LevelLook {
  std::string_view label;
  int color;
};

LevelLook levelLook(const LinePair* level) {
  if (level && level->isString) {
    const std::string& v = level->value;
    if (v == "trace") return {"TRC", 35};
    if (v == "debug") return {"DBG", 33};
    if (v == "info") return {"INF", 32};
    if (v == "warn") return {"WRN", 31};
    if (v == "error") return {"ERR", 31};
    if (v == "fatal") return {"FTL", 31};
    if (v == "panic") return {"PNC", 31};
  }
  return {"???", 90};
}

// `text` from the line, its control characters made visible, in `color` when `on`.
void colored(std::string& out, std::string_view text, int color, bool on) {
  if (!on) {
    utilz::AppendEscapedControls(out, text);
    return;
  }
  const char open[5] = {'\x1b', '[', static_cast<char>('0' + color / 10), static_cast<char>('0' + color % 10), 'm'};
  out.append(open, sizeof open);
  utilz::AppendEscapedControls(out, text);
  out += "\x1b[0m";
}

// The double-quoted form with backslash escapes (as utilz::quote), appended in place.
void appendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  static constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7f] = t['"'] = t['\\'] = true;
    return t;
  }();
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\a':
        out += 'a';
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      case '\v':
        out += 'v';
        break;
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// A value as it is shown: a string quoted, anything else as its JSON text. What the quoting
// leaves (C1 controls, broken UTF-8) and a raw value's bytes are made visible as well.
void appendValue(std::string& out, const LinePair& p) {
  if (!p.isString) {
    utilz::AppendEscapedControls(out, p.value);
    return;
  }
  thread_local std::string quoted;
  quoted.clear();
  appendQuoted(quoted, p.value);
  utilz::AppendEscapedControls(out, quoted);
}

// A line that is shown as it is: its control characters made visible, its line feed kept.
void appendVerbatim(std::string& out, std::string_view line) {
  const bool lf = line.ends_with('\n');
  if (lf) line.remove_suffix(1);
  utilz::AppendEscapedControls(out, line);
  if (lf) out += '\n';
}

enum class Slot { None, Time, Level, Message, Hidden };

Slot slotOf(std::string_view key) {
  if (key == "time") return Slot::Time;
  if (key == "level") return Slot::Level;
  if (key == "message" || key == "msg" || key == "_msg") return Slot::Message;
  if (key == "caller" || key == "callerfunc" || key == "stack") return Slot::Hidden;
  return Slot::None;
}

int messageRank(std::string_view key) { return key == "message" ? 0 : key == "msg" ? 1 : 2; }

}  // namespace

void appendConsoleLine(std::string& out, std::string_view line, bool color) {
  // The writer task renders every line: keep the pairs' storage from line to line.
  thread_local std::vector<LinePair> storage;
  size_t count = 0;
  if (!parseLinePairsInto(line, storage, count)) {
    appendVerbatim(out, line);
    return;
  }
  const std::span<const LinePair> pairs(storage.data(), count);
  const LinePair* time = nullptr;
  const LinePair* level = nullptr;
  const LinePair* message = nullptr;
  for (const LinePair& p : pairs) {
    switch (slotOf(p.key)) {
      case Slot::Time:
        if (!time) time = &p;
        break;
      case Slot::Level:
        if (!level) level = &p;
        break;
      case Slot::Message:
        // "message" wins over "msg", which wins over "_msg".
        if (!message || messageRank(p.key) < messageRank(message->key)) message = &p;
        break;
      default:
        break;
    }
  }
  if (!time) {
    appendVerbatim(out, line);
    return;
  }
  colored(out, time->value, 90, color);
  out += ' ';
  const LevelLook look = levelLook(level);
  colored(out, look.label, look.color, color);
  out += ' ';
  colored(out, ">", 36, color);
  for (const LinePair& p : pairs) {
    if (slotOf(p.key) != Slot::None) continue;
    out += ' ';
    if (color && p.key == "error" && !(p.value == "null" && !p.isString)) {
      out += "\x1b[31m";
      utilz::AppendEscapedControls(out, p.key);
      out += '=';
      appendValue(out, p);
      out += "\x1b[0m";
      continue;
    }
    if (color) {
      out += "\x1b[36m";
      utilz::AppendEscapedControls(out, p.key);
      out += "=\x1b[0m";
    } else {
      utilz::AppendEscapedControls(out, p.key);
      out += '=';
    }
    appendValue(out, p);
  }
  out += ' ';
  // A message's own final line feed ends the line; anything else in it is made visible.
  if (message) appendVerbatim(out, message->value);
  if (out.empty() || out.back() != '\n') out += '\n';
}

}  // namespace loglib

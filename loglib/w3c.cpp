#include "loglib/w3c.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace loglib {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // "/" is encoded as %2F and turned back at once: it stays as it is.
  t['-'] = t['.'] = t['_'] = t['~'] = t['/'] = true;
  return t;
}();

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendFieldOrDash(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += '-';
    return;
  }
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kUnreserved[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == ' ') {
      out += '+';
    } else {
      const char esc[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
      out.append(esc, 3);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// w3cControlEscape appended, with each double quote doubled when `doubleQuotes`.
void appendControlEscaped(std::string& out, std::string_view s, bool doubleQuotes) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!isControl(c) && !(doubleQuotes && c == '"')) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\"\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char esc[4] = {'\\', 'x', kLowerHex[c >> 4], kLowerHex[c & 15]};
        out.append(esc, 4);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void appendString(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += '-';
    return;
  }
  out += '"';
  appendControlEscaped(out, s, true);
  out += '"';
}

// "2025-03-04 10:11:12" in UTC, formatted once per second per thread.
std::string_view utcDateTime(TimePoint now) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[64];
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  if (secs != cachedSecond) {
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = secs;
  }
  return std::string_view(text, 19);
}

// The columns after date and time, in order, and how each is encoded.
enum Column {
  ColClientIP,
  ColUsername,
  ColServerIP,
  ColServerPort,
  ColMethod,
  ColURIStem,
  ColURIQuery,
  ColStatus,
  ColSrvToCliBytes,
  ColCliToSrvBytes,
  ColTimeTaken,
  ColUserAgent,
  ColNode,
  ColSession,
  ColProtocol,
  ColSender,
  ColLatencyHuman,
  ColComment,
  kColumns
};
constexpr std::array<bool, kColumns> kQuoted = [] {
  std::array<bool, kColumns> q{};
  q[ColUserAgent] = q[ColLatencyHuman] = q[ColComment] = true;
  return q;
}();

// Which column a key feeds; `fallback` marks the second key of a column, used only when the
// first one gives an empty value.
struct KeyColumn {
  std::string_view key;
  Column column;
  bool fallback;
};
constexpr KeyColumn kKeyColumns[] = {
    {"clientIp", ColClientIP, false},        {"username", ColUsername, false},
    {"serverIp", ColServerIP, false},        {"serverPort", ColServerPort, false},
    {"method", ColMethod, false},            {"path", ColURIStem, false},
    {"relPath", ColURIStem, true},           {"queryString", ColURIQuery, false},
    {"relTargetPath", ColURIQuery, true},    {"statusCode", ColStatus, false},
    {"status", ColStatus, true},             {"srvToCliBytes", ColSrvToCliBytes, false},
    {"cliToSrvBytes", ColCliToSrvBytes, false}, {"latencyMillisec", ColTimeTaken, false},
    {"userAgent", ColUserAgent, false},      {"nodeId", ColNode, false},
    {"sessionId", ColSession, false},        {"protocol", ColProtocol, false},
    {"service", ColSender, false},           {"latencyHuman", ColLatencyHuman, false},
    {"comment", ColComment, false},
};

const KeyColumn* columnOf(std::string_view key) {
  for (const KeyColumn& k : kKeyColumns)
    if (k.key.size() == key.size() && k.key == key) return &k;
  return nullptr;
}

enum class Slot { Field, Time, Level, Message, Hidden };

Slot slotOf(std::string_view key) {
  if (key == "time") return Slot::Time;
  if (key == "level") return Slot::Level;
  if (key == "message" || key == "msg" || key == "_msg") return Slot::Message;
  if (key == "caller" || key == "callerfunc" || key == "stack") return Slot::Hidden;
  return Slot::Field;
}

int messageRank(std::string_view key) { return key == "message" ? 0 : key == "msg" ? 1 : 2; }

void appendCommentLine(std::string& out, std::string_view when, const LinePair* level, const LinePair& message,
                       const std::vector<LinePair>& pairs) {
  out += "# ";
  out += when;
  out += ' ';
  if (level) out += level->value;
  const size_t open = out.size();
  out += " {";
  const size_t listStart = out.size();
  for (const LinePair& p : pairs) {
    if (slotOf(p.key) != Slot::Field) continue;
    appendControlEscaped(out, p.key, false);
    out += ':';
    if (p.isString) out += '"';
    appendControlEscaped(out, p.value, false);
    if (p.isString) out += '"';
    out += ' ';
  }
  // The pair list trimmed of white space at both ends.
  size_t begin = listStart;
  while (begin < out.size() && std::isspace(static_cast<unsigned char>(out[begin]))) ++begin;
  size_t end = out.size();
  while (end > begin && std::isspace(static_cast<unsigned char>(out[end - 1]))) --end;
  if (begin == end) {
    out.resize(open);
    out += " > ";
  } else {
    out.erase(end);
    out.erase(listStart, begin - listStart);
    out += "} > ";
  }
  appendControlEscaped(out, message.value, false);
  out += "\r\n";
}

}  // namespace

std::string w3cFieldOrDash(std::string_view text) {
  std::string out;
  appendFieldOrDash(out, text);
  return out;
}

std::string w3cString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

std::string w3cControlEscape(std::string_view text) {
  std::string out;
  appendControlEscaped(out, text, false);
  return out;
}

std::string w3cHeader(std::string_view logName, TimePoint now) {
  std::string h = "#";
  h += logName;
  h += "\r\n#Version: 1.0\r\n#Date: ";
  h += utcDateTime(now);
  h +=
      "\r\n#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
      "cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment\r\n";
  return h;
}

void w3cFormatter(std::string& out, std::string_view jsonLine, TimePoint now) {
  // The writer task renders every line: keep the pairs' storage from line to line.
  thread_local std::vector<LinePair> pairs;
  if (!parseLinePairs(jsonLine, pairs)) {
    out += jsonLine;
    return;
  }
  const LinePair* time = nullptr;
  const LinePair* level = nullptr;
  const LinePair* message = nullptr;
  std::array<const LinePair*, kColumns> primary{};
  std::array<const LinePair*, kColumns> second{};
  for (const LinePair& p : pairs) {
    switch (slotOf(p.key)) {
      case Slot::Time:
        if (!time) time = &p;
        break;
      case Slot::Level:
        if (!level) level = &p;
        break;
      case Slot::Message:
        if (!message || messageRank(p.key) < messageRank(message->key)) message = &p;
        break;
      case Slot::Hidden:
        break;
      case Slot::Field:
        // The last pair of a key counts.
        if (const KeyColumn* k = columnOf(p.key)) (k->fallback ? second : primary)[k->column] = &p;
        break;
    }
  }
  if (!time) {
    out += jsonLine;
    return;
  }
  const std::string_view when = utcDateTime(now);
  if (message) {
    appendCommentLine(out, when, level, *message, pairs);
    return;
  }
  out += when;
  for (int c = 0; c < kColumns; ++c) {
    const LinePair* p = primary[c];
    if ((!p || p->value.empty()) && second[c]) p = second[c];
    const std::string_view v = p ? std::string_view(p->value) : std::string_view();
    out += ' ';
    if (kQuoted[c])
      appendString(out, v);
    else
      appendFieldOrDash(out, v);
  }
  out += "\r\n";
}

utilz::Error W3CWriter::writeLine(Level level, std::string_view line) {
  buf_.clear();
  w3cFormatter(buf_, line, std::chrono::system_clock::now());
  utilz::Error err = file_->writeLine(level, buf_);
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  return err;
}

}  // namespace loglib

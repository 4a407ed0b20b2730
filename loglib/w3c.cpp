#include "loglib/w3c.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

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

// The bytes that w3cControlEscape changes, and those that w3cString changes besides them.
constexpr std::array<bool, 256> kControl = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = true;
  return t;
}();
constexpr std::array<bool, 256> kControlOrQuote = [] {
  std::array<bool, 256> t = kControl;
  t['"'] = true;
  return t;
}();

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

// The index of the first byte that may be special: whole words of eight bytes without a
// control byte, DEL or (when `quotes`) a double quote are passed over at once.
size_t plainWords(std::string_view s, bool quotes) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t del = w ^ (kOnes * 0x7f), quote = w ^ (kOnes * '"');
    // Flags a byte below 0x20, and a byte equal to DEL or a quote (as a zero of del or quote).
    uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del);
    if (quotes) hit |= (quote - kOnes) & ~quote;
    if (hit & kHighs) break;
  }
  return i;
}

// w3cControlEscape appended, with each double quote doubled when `doubleQuotes`.
void appendControlEscaped(std::string& out, std::string_view s, bool doubleQuotes) {
  const std::array<bool, 256>& special = doubleQuotes ? kControlOrQuote : kControl;
  size_t run = 0;
  for (size_t i = plainWords(s, doubleQuotes); i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!special[c]) continue;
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

enum class Slot { Field, Time, Level, Message, Hidden };

// What a key means to a line: "time", "level" and the message keys are taken out, the caller
// keys dropped, and the keys of the columns feed them (`fallback` marks the second key of a
// column, used only when the first one gives an empty value). Any other key is a field that
// feeds no column.
struct KeyRole {
  std::string_view key;
  Slot slot;
  Column column = kColumns;
  bool fallback = false;
  int messageRank = 0;  // "message" before "msg" before "_msg"
};
constexpr KeyRole kKeyRoles[] = {
    {"time", Slot::Time},
    {"level", Slot::Level},
    {"message", Slot::Message, kColumns, false, 0},
    {"msg", Slot::Message, kColumns, false, 1},
    {"_msg", Slot::Message, kColumns, false, 2},
    {"caller", Slot::Hidden},
    {"callerfunc", Slot::Hidden},
    {"stack", Slot::Hidden},
    {"clientIp", Slot::Field, ColClientIP},
    {"username", Slot::Field, ColUsername},
    {"serverIp", Slot::Field, ColServerIP},
    {"serverPort", Slot::Field, ColServerPort},
    {"method", Slot::Field, ColMethod},
    {"path", Slot::Field, ColURIStem},
    {"relPath", Slot::Field, ColURIStem, true},
    {"queryString", Slot::Field, ColURIQuery},
    {"relTargetPath", Slot::Field, ColURIQuery, true},
    {"statusCode", Slot::Field, ColStatus},
    {"status", Slot::Field, ColStatus, true},
    {"srvToCliBytes", Slot::Field, ColSrvToCliBytes},
    {"cliToSrvBytes", Slot::Field, ColCliToSrvBytes},
    {"latencyMillisec", Slot::Field, ColTimeTaken},
    {"userAgent", Slot::Field, ColUserAgent},
    {"nodeId", Slot::Field, ColNode},
    {"sessionId", Slot::Field, ColSession},
    {"protocol", Slot::Field, ColProtocol},
    {"service", Slot::Field, ColSender},
    {"latencyHuman", Slot::Field, ColLatencyHuman},
    {"comment", Slot::Field, ColComment},
};

// The keys of kKeyRoles by length, since every key of every line is looked up: at most four
// keys share a length, and none is longer than 15 bytes.
constexpr size_t kMaxKeyLength = 15;
constexpr auto kRolesByLength = [] {
  std::array<std::array<int8_t, 4>, kMaxKeyLength + 1> t{};
  for (auto& row : t) row.fill(-1);
  for (size_t i = 0; i < std::size(kKeyRoles); ++i) {
    auto& row = t[kKeyRoles[i].key.size()];
    size_t k = 0;
    while (row[k] >= 0) ++k;  // a fifth key of one length fails to compile here
    row[k] = static_cast<int8_t>(i);
  }
  return t;
}();

// The role of a key; null for a field that feeds no column.
const KeyRole* roleOf(std::string_view key) {
  if (key.size() > kMaxKeyLength) return nullptr;
  for (const int8_t i : kRolesByLength[key.size()]) {
    if (i < 0) break;
    // Short keys of one length: a plain loop settles most of them at the first byte.
    const std::string_view k = kKeyRoles[i].key;
    size_t at = 0;
    while (at < k.size() && k[at] == key[at]) ++at;
    if (at == k.size()) return &kKeyRoles[i];
  }
  return nullptr;
}

bool isField(std::string_view key) {
  const KeyRole* r = roleOf(key);
  return !r || r->slot == Slot::Field;
}

// A pair's key and value as text: the line's own bytes, or, when they hold escapes, their
// unescaped form in `scratch` (valid until its next use).
std::string_view keyText(const LinePairView& p, std::string& scratch) {
  if (!p.keyEscaped) return p.key;
  scratch.clear();
  appendUnescaped(scratch, p.key);
  return scratch;
}
std::string_view valueText(const LinePairView& p, std::string& scratch) {
  if (!p.valueEscaped) return p.value;
  scratch.clear();
  appendUnescaped(scratch, p.value);
  return scratch;
}

void appendCommentLine(std::string& out, std::string_view when, const LinePairView* level,
                       const LinePairView& message, std::span<const LinePairView> pairs) {
  std::string scratch;
  out += "# ";
  out += when;
  out += ' ';
  if (level) out += valueText(*level, scratch);
  const size_t open = out.size();
  out += " {";
  const size_t listStart = out.size();
  for (const LinePairView& p : pairs) {
    const std::string_view key = keyText(p, scratch);
    if (!isField(key)) continue;
    appendControlEscaped(out, key, false);
    out += ':';
    if (p.isString) out += '"';
    appendControlEscaped(out, valueText(p, scratch), false);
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
  appendControlEscaped(out, valueText(message, scratch), false);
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
  // The writer task renders every line: the pairs are views into it, their storage kept from
  // line to line, and only a key or value that holds escapes is copied to be unescaped.
  thread_local std::vector<LinePairView> storage;
  thread_local std::string scratch;
  size_t count = 0;
  if (!parseLinePairViews(jsonLine, storage, count)) {
    out += jsonLine;
    return;
  }
  const std::span<const LinePairView> pairs(storage.data(), count);
  const LinePairView* time = nullptr;
  const LinePairView* level = nullptr;
  const LinePairView* message = nullptr;
  int messageRank = 0;
  // The pairs of the columns, valid where `filled` has their bit (primary at the column's bit,
  // second 32 bits higher): the arrays are not cleared for every line.
  std::array<const LinePairView*, kColumns> primary;
  std::array<const LinePairView*, kColumns> second;
  uint64_t filled = 0;
  static_assert(kColumns <= 32);
  for (const LinePairView& p : pairs) {
    const KeyRole* role = roleOf(keyText(p, scratch));
    if (!role) continue;
    switch (role->slot) {
      case Slot::Time:
        if (!time) time = &p;
        break;
      case Slot::Level:
        if (!level) level = &p;
        break;
      case Slot::Message:
        if (!message || role->messageRank < messageRank) {
          message = &p;
          messageRank = role->messageRank;
        }
        break;
      case Slot::Hidden:
        break;
      case Slot::Field:
        // The last pair of a key counts.
        (role->fallback ? second : primary)[role->column] = &p;
        filled |= uint64_t{1} << (role->column + (role->fallback ? 32 : 0));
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
    const LinePairView* p = filled >> c & 1 ? primary[c] : nullptr;
    // An escaped value is never empty, so the line's own bytes tell whether one is.
    if ((!p || p->value.empty()) && filled >> (c + 32) & 1) p = second[c];
    const std::string_view v = p ? valueText(*p, scratch) : std::string_view();
    if (v.empty()) {
      out.append(" -", 2);
      continue;
    }
    out += ' ';
    if (kQuoted[c])
      appendString(out, v);
    else
      appendFieldOrDash(out, v);
  }
  out += "\r\n";
}

utilz::Error W3CWriter::writeLine(Severity level, std::string_view line) {
  buf_.clear();
  w3cFormatter(buf_, line, std::chrono::system_clock::now());
  utilz::Error err = file_->writeLine(level, buf_);
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  return err;
}

}  // namespace loglib

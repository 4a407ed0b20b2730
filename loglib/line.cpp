/*
 * Turns values into JSON text and builds the time stamp of a log line. The append functions grow a
 * caller's string, while the write functions store through a raw pointer without any bounds check,
 * so the caller must provide the room first. Both string paths take their escapes from one table
 * and so agree byte for byte. Floating-point values pass a check for NaN and infinity before any
 * digits are produced. Time stamps reuse a per-thread text that is rebuilt only when the second
 * changes.
 */
#include "loglib/line.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace loglib {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each byte: 0 when copied as it is, else the letter of its two-byte escape, or 'u' for
// the \u00XX form.
constexpr std::array<char, 256> kEscape = [] {
  // Zero-filled first, so bytes from 0x80 up are copied and UTF-8 passes through unchanged. The
  // named escapes must follow the loop, since they replace its 'u' for tab, newline and carriage
  // return.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\''] = 'u';
  t['<'] = 'u';
  return t;
}();

// Needs 0 <= v <= 99; a larger value would give a first character that is no digit.
void appendTwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The shortest decimal that reads back to `v`. Plain notation places those digits around the
// point and pads with zeros: to_chars in fixed form would write every integer digit of a large
// value (1152921504606846976 for 2^60, where 1152921504606847000 reads back the same).
template <class F>
void appendShortest(std::string& out, F v) {
  const F mag = std::fabs(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Zero is kept out of this branch: its "0e+00" goes through the plain path and ends as "0".
  if (mag != 0 && (mag < F(1e-6) || mag >= F(1e21))) {
    // Two-digit negative exponents lose their leading zero: e-07 becomes e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For "1e-07" the 7 moves over the 0. Positive exponents start at 21 here, so they have no
      // leading zero to drop.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const std::string_view sci(buf, n);
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  if (sci[0] == '-') out += '-';
  if (exp < 0) {
    // 1.5e-05 has digits "15" and exp -5: four zeros after the point give 0.000015.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    // 1.5e+03 has two digits and needs exp + 1 = 4, so two zeros are added: 1500.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 1.2345e+02 splits after exp + 1 = 3 digits: 123.45.
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

// JSON has no number for these values, so they become strings. True means the value is already
// written and the caller must add nothing.
template <class F>
bool appendNonFinite(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return true;
  }
  return false;
}

// The "YYYY-MM-DD HH:MM:SS" part changes once a second; each thread keeps the last one per clock.
struct SecondCache {
  // Matches no real second, so the first use fills `text` before it is copied.
  int64_t sec = INT64_MIN;
  char text[19];
};

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // `run` marks the first byte not yet copied, so plain stretches go out in one append instead of
  // byte by byte.
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscape[c];
    if (e == 0) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (e != 'u') {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out += '"';
}

namespace {

char* writeEscape(char* p, unsigned char c, char e) {
  p[0] = '\\';
  if (e != 'u') {
    p[1] = e;
    return p + 2;
  }
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 15];
  return p + 6;
}

}  // namespace

namespace detail {

// `c` must be a byte the table escapes; a plain one has entry 0, which would land behind the
// backslash.
char* writeEscapedByte(char* p, unsigned char c) { return writeEscape(p, c, kEscape[c]); }

// One input byte can take six output bytes, so the room at `p` must allow for that.
char* writeJSONEscapedBytes(char* p, const char* q, const char* end) {
  for (; q != end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    const char e = kEscape[c];
    if (e == 0)
      *p++ = static_cast<char>(c);
    else
      p = writeEscape(p, c, e);
  }
  return p;
}

}  // namespace detail

char* writeJSONString(char* p, std::string_view s) {
  *p++ = '"';
  p = writeJSONEscaped(p, s);
  *p++ = '"';
  return p;
}

void appendJSONStrings(std::string& out, std::span<const std::string> list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, list[i]);
  }
  out += ']';
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendFloat64(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  // Up to 2^53 every whole number is exact in a double, so the cheaper integer path gives the same
  // value. Negative zero also lands here and loses its sign.
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
    appendInt(out, static_cast<int64_t>(v));
    return;
  }
  appendShortest(out, v);
}

void appendFloat32(std::string& out, float v) {
  if (appendNonFinite(out, v)) return;
  // Stays a float: 0.1f gives 0.1, where widening it to double first would give
  // 0.10000000149011612.
  appendShortest(out, v);
}

void appendDurationMs(std::string& out, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Magnitude in unsigned arithmetic so that the most negative duration has one too.
  const uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Written apart from the digits, because -0.5 ms has the whole part 0, which carries no sign.
  if (ns < 0) out += '-';
  appendUint(out, mag / 1000000);
  const uint64_t rest = mag % 1000000;
  if (rest == 0) return;
  char frac[7] = {'.'};
  uint64_t r = rest;
  // Filled from the right so that leading zeros stay: a rest of 50 ns becomes .000050.
  for (int i = 6; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + r % 10);
    r /= 10;
  }
  out.append(frac, sizeof frac);
}

void appendLineTime(std::string& out, std::chrono::system_clock::time_point t, bool localTime) {
  char buf[kLineTimeSize];
  writeLineTime(buf, t, localTime);
  out.append(buf, sizeof buf);
}

// Writes exactly 23 characters and no terminator.
void writeLineTime(char* out, std::chrono::system_clock::time_point t, bool localTime) {
  // One cache for UTC and one for local time; being per thread, they need no lock.
  thread_local SecondCache caches[2];
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t sec = ms / 1000;
  int64_t milli = ms % 1000;
  // Division truncates towards zero, so times before 1970 are corrected: -1 ms becomes second -1
  // with 999 ms.
  if (milli < 0) {
    milli += 1000;
    --sec;
  }
  SecondCache& c = caches[localTime ? 1 : 0];
  if (c.sec != sec) {
    const std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    if (localTime)
      localtime_r(&tt, &tm);
    else
      gmtime_r(&tt, &tm);
    const int year = tm.tm_year + 1900;
    char* p = c.text;
    // Years outside 0..9999 cannot occur on a working clock; clamp rather than overflow.
    const int y = year < 0 ? 0 : (year > 9999 ? 9999 : year);
    appendTwoDigits(p, y / 100);
    appendTwoDigits(p + 2, y % 100);
    p[4] = '-';
    appendTwoDigits(p + 5, tm.tm_mon + 1);
    p[7] = '-';
    appendTwoDigits(p + 8, tm.tm_mday);
    p[10] = ' ';
    appendTwoDigits(p + 11, tm.tm_hour);
    p[13] = ':';
    appendTwoDigits(p + 14, tm.tm_min);
    p[16] = ':';
    appendTwoDigits(p + 17, tm.tm_sec);
    c.sec = sec;
  }
  std::memcpy(out, c.text, sizeof c.text);
  out[19] = '.';
  out[20] = static_cast<char>('0' + milli / 100);
  out[21] = static_cast<char>('0' + milli / 10 % 10);
  out[22] = static_cast<char>('0' + milli % 10);
}

std::string_view levelName(Severity level) {
  switch (level) {
    case SeverityTrace:
      return "trace";
    case SeverityDebug:
      return "debug";
    case SeverityNone:
    case SeverityInfo:
      return "info";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
  }
  // Reached by a value outside the enumerators, which reads as info too.
  return "info";
}

}  // namespace loglib

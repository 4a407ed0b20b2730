#pragma once
// The JSON-lines encoding of log entries: strings, numbers, durations, the time stamp and
// the level names. Every function appends to a caller-owned buffer so that a pooled line
// buffer is filled without temporary strings.

#include <bit>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "loglib/writer.h"

namespace loglib {

// The longest line the library writes, without its line feed: an entry whose line would be
// longer keeps the fields that fit and records how many bytes it dropped ("truncated"), with
// room left for the code of a signed line. Readers of logs take a longer line as one the library
// did not write, and skip it without keeping it in memory.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// `s` as a JSON string in double quotes: \t \n \r \" \\ as two-byte escapes; every other byte
// below 0x20, the apostrophe and '<' as \u00XX; bytes from 0x7F up copied unchanged.
void appendJSONString(std::string& out, std::string_view s);
// The same form written at `p`, which must have room for jsonStringRoom(s.size()) bytes; returns
// the end of what was written.
char* writeJSONString(char* p, std::string_view s);
// Room for the quoted form of n bytes, with slack for whole-word stores.
constexpr size_t jsonStringRoom(size_t n) { return 10 + 6 * n; }
// The escaped bytes alone, without the quotes; needs room for 6 * s.size() + 8 bytes.
constexpr size_t jsonEscapedRoom(size_t n) { return 8 + 6 * n; }

namespace detail {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kHigh = 0x8080808080808080ull;
// High bit set in each byte of `x` that is not zero (exact, no borrow across bytes).
constexpr uint64_t nonZeroBytes(uint64_t x) { return ((x & kLow7) + kLow7) | x; }
// High bit set in each byte of `v` that needs an escape: below 0x20, '"', '\\', '\'', '<'.
constexpr uint64_t escapeMask(uint64_t v) {
  const uint64_t keep = nonZeroBytes(v & (0xe0 * kOnes)) & nonZeroBytes(v ^ ('"' * kOnes)) &
                        nonZeroBytes(v ^ ('\\' * kOnes)) & nonZeroBytes(v ^ ('\'' * kOnes)) &
                        nonZeroBytes(v ^ ('<' * kOnes));
  return ~keep & kHigh;
}
char* writeEscapedByte(char* p, unsigned char c);
char* writeJSONEscapedBytes(char* p, const char* q, const char* end);
}  // namespace detail

// Inline because it runs for every string field: plain text moves eight bytes at a time, stored
// whole (the room allows it) while the output advances past the clean ones only.
inline char* writeJSONEscaped(char* p, std::string_view s) {
  const char* q = s.data();
  const char* const end = q + s.size();
  if constexpr (std::endian::native != std::endian::little) return detail::writeJSONEscapedBytes(p, q, end);
  for (;;) {
    uint64_t v;
    size_t r = static_cast<size_t>(end - q);
    if (r >= 8) {
      std::memcpy(&v, q, 8);
      r = 8;
    } else if (r == 0) {
      return p;
    } else if (s.size() >= 8) {
      // The last bytes as the tail of the text's last word; bytes already handled shift out.
      std::memcpy(&v, end - 8, 8);
      v >>= 8 * (8 - r);
    } else if (r >= 4) {
      // A short text as two overlapping halves, never read past either end.
      uint32_t lo, hi;
      std::memcpy(&lo, q, 4);
      std::memcpy(&hi, end - 4, 4);
      v = lo | (static_cast<uint64_t>(hi) << (8 * (r - 4)));
    } else {
      return detail::writeJSONEscapedBytes(p, q, end);
    }
    std::memcpy(p, &v, 8);
    const uint64_t m = detail::escapeMask(v) & (detail::kHigh >> (8 * (8 - r)));
    if (m == 0) {
      p += r;
      q += r;
      continue;
    }
    const size_t k = static_cast<size_t>(std::countr_zero(m) / 8);
    p = detail::writeEscapedByte(p + k, static_cast<unsigned char>(q[k]));
    q += k + 1;
  }
}
char* writeJSONEscaped(char* p, std::string_view s);
// A JSON array of strings in the form of appendJSONString.
void appendJSONStrings(std::string& out, std::span<const std::string> list);
void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
// Whole values up to 2^53 in magnitude as integers; otherwise the shortest decimal that reads
// back the same, in exponent form below 1e-6 and from 1e21 ("1e-7", "1e+21"). NaN and the
// infinities as the strings "NaN", "+Inf" and "-Inf".
void appendFloat64(std::string& out, double v);
// As appendFloat64 without the integer case, with float's own shortest digits.
void appendFloat32(std::string& out, float v);
// Milliseconds: "2000", "1.500000", "-3"; six digits of sub-millisecond remainder when it is
// not zero.
void appendDurationMs(std::string& out, std::chrono::nanoseconds d);
// "2006-01-02 15:04:05.000" on the local clock or on UTC; no zone designator.
void appendLineTime(std::string& out, std::chrono::system_clock::time_point t, bool localTime);
constexpr size_t kLineTimeSize = 23;
// The same kLineTimeSize bytes written at `p`.
void writeLineTime(char* p, std::chrono::system_clock::time_point t, bool localTime);
// The level name written under "level" ("trace", "debug", "info", "warn", "error"); "info" for
// anything else.
std::string_view levelName(Severity level);

}  // namespace loglib

#pragma once
// The JSON-lines encoding of log entries: strings, numbers, durations, the time stamp and
// the level names. Every function appends to a caller-owned buffer so that a pooled line
// buffer is filled without temporary strings.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "loglib/writer.h"

namespace loglib {

// `s` as a JSON string in double quotes: \t \n \r \" \\ as two-byte escapes; every other byte
// below 0x20, the apostrophe and '<' as \u00XX; bytes from 0x7F up copied unchanged.
void appendJSONString(std::string& out, std::string_view s);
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
// The level name written under "level" ("trace", "debug", "info", "warn", "error", "fatal",
// "panic").
std::string_view levelName(Level level);

}  // namespace loglib

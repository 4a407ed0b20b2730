#pragma once
// The descriptor of a staged set, set.json.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace utilz::relz {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One program of the set.
struct Component {
  std::string Name;
  std::string Version;
  std::string DataLayoutVersion;               // left out of the JSON when empty
  std::string MinCompatibleDataLayoutVersion;  // left out of the JSON when empty
  // The program file's size and SHA-256 (hex), when the set records them; left out when not.
  std::optional<uint64_t> Size{};
  std::string Sha256{};
};

struct SetInfo {
  std::string Product;
  std::string Version;
  std::string Channel;   // left out of the JSON when empty
  Time IndexPublishedOn; // left out of the JSON when it is the zero time
  std::vector<Component> Components;
  Time StagedOn;         // the current time when zero

  // The first of: "set descriptor names no product", "... names no version", "... lists no
  // components", "... has a component without a name or a version" (blank counts as empty).
  Error Validate() const;
};

// Validate for a descriptor that may be missing: "no set descriptor" for null.
Error Validate(const SetInfo* info);

// The descriptor as JSON: members in field order, empty optional members left out, times in
// RFC 3339 UTC with the fraction's trailing zeros dropped, two-space indent, no final line end.
// Fails for text that is not valid UTF-8.
Result<std::string> EncodeSetInfo(const SetInfo& info);

// Validates `info`, sets a zero StagedOn to now and writes setDir/set.json (mode 0644) atomically.
// Errors: those of Validate unchanged, "encode set descriptor: ...", those of WriteFileAtomic.
Error WriteSetInfo(const std::string& setDir, SetInfo info);

// Larger than this, a set.json is not a set descriptor.
inline constexpr size_t kMaxSetInfoSize = 1u << 20;

// Reads setDir/set.json, which the store's writer or another party (a server that updates itself)
// made: the texts, and each component's members, where they have the expected type (others are
// left empty; the times are not read). Not validated. Errors: a file that cannot be read or is
// larger than kMaxSetInfoSize, "<path> is not a set descriptor" for anything but a JSON object.
Result<SetInfo> ReadSetInfo(const std::string& setDir);

// "2026-12-15T06:50:01.25Z": RFC 3339 in UTC, fraction without trailing zeros, none when zero.
std::string FormatRFC3339(Time t);

}  // namespace utilz::relz

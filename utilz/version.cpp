/*
 * Compares version texts by parsing each into three numbers and a list of pre-release identifiers,
 * then ordering those field by field. Both public functions share parse and compare and differ in
 * how they treat bad input: VersionLess reports which text failed, while CompareVersions answers
 * false. Build metadata is checked for form but not stored, so it cannot influence the order.
 */
#include "utilz/version.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "utilz/format.h"

namespace utilz {
namespace {

// The identifiers are views into the parsed text, which must outlive this value.
struct SemVer {
  int64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty: a release
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Dot-separated non-empty identifiers up to `stop` (or the end); returns where it stopped, or
// npos when the form is broken.
size_t scanIdentifiers(std::string_view s, size_t pos, char stop, std::vector<std::string_view>* out) {
  while (true) {
    const size_t begin = pos;
    while (pos < s.size() && isIdentChar(s[pos])) ++pos;
    if (pos == begin) return std::string_view::npos;
    if (out) out->push_back(s.substr(begin, pos - begin));
    if (pos == s.size() || s[pos] == stop) return pos;
    if (s[pos] != '.') return std::string_view::npos;
    ++pos;
  }
}

Result<SemVer> parse(std::string_view s) {
  const Error invalid("Invalid Semantic Version");
  size_t pos = 0;
  if (pos < s.size() && s[pos] == 'v') ++pos;
  std::string_view nums[3];
  int count = 0;
  while (count < 3) {
    const size_t begin = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos == begin) return invalid;
    nums[count++] = s.substr(begin, pos - begin);
    if (count < 3 && pos < s.size() && s[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  SemVer v;
  if (pos < s.size() && s[pos] == '-') {
    pos = scanIdentifiers(s, pos + 1, '+', &v.pre);
    if (pos == std::string_view::npos) return invalid;
  }
  if (pos < s.size() && s[pos] == '+') {
    // Build metadata runs to the end of the text. A NUL character inside it stops the scan early
    // and is then rejected as leftover text.
    pos = scanIdentifiers(s, pos + 1, '\0', nullptr);
    if (pos == std::string_view::npos) return invalid;
  }
  if (pos != s.size()) return invalid;

  int64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  // Only the parts found are converted, so "v8.6" becomes 8, 6 and the default 0. The segments
  // hold digits alone, which leaves overflow as the way conversion can fail.
  for (int i = 0; i < count; ++i) {
    auto [end, ec] = std::from_chars(nums[i].data(), nums[i].data() + nums[i].size(), *fields[i]);
    if (ec != std::errc() || end != nums[i].data() + nums[i].size())
      return Errorf("Error parsing version segment: parsing %q: value out of range", nums[i]);
  }
  return v;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return !s.empty();
}

// Numeric identifiers compare as numbers of any length.
int compareIdentifier(std::string_view a, std::string_view b) {
  const bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, and equal lengths compare digit by
    // digit as text: "10" beats "9", and "007" equals "7". An all-zero identifier becomes empty,
    // below any other number.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one containing a letter or hyphen, so "1" comes before
  // "alpha".
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  const int64_t x[3] = {a.major, a.minor, a.patch}, y[3] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  // With equal numbers, a release ranks above its pre-releases: 1.0.0-rc is lower than 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compareIdentifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When all shared identifiers are equal the longer list is higher, so "alpha" comes before
  // "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

Result<bool> VersionLess(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return Error("both versions are required to compare them");
  auto va = parse(a);
  if (!va) return Errorf("parse version %q: %w", a, va.error());
  auto vb = parse(b);
  if (!vb) return Errorf("parse version %q: %w", b, vb.error());
  return compare(*va, *vb) < 0;
}

bool CompareVersions(std::string_view version, std::string_view op, std::string_view target) {
  if (version.empty() || op.empty() || target.empty()) return false;
  auto t = parse(target);
  auto v = parse(version);
  if (!t || !v) return false;
  // This precedes the operator, so even "!=" answers false here. A false result therefore does not
  // imply that the opposite operator would hold.
  if (!v->pre.empty() && t->pre.empty()) return false;
  const int c = compare(*v, *t);
  if (op == ">") return c > 0;
  if (op == ">=") return c >= 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == "=") return c == 0;
  if (op == "!=") return c != 0;
  return false;
}

}  // namespace utilz

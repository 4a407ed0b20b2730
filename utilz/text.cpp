/*
 * Fits text to a terminal, makes foreign text printable and does small ASCII parsing jobs.
 * Wrapping and escaping share decode, which walks UTF-8 one code point at a time: WordWrap splits
 * at line feeds and hands each paragraph to wrapParagraph, while AppendEscapedControls asks
 * mustEscape about each decoded sequence. The ASCII helpers work byte by byte and ignore the
 * locale. Nothing is kept between calls.
 */
#include "utilz/text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace utilz {
namespace {

// One code point decoded from UTF-8 at `pos`, and its length in bytes. A byte that starts no
// valid sequence counts as one code point of its own, so broken text still wraps.
struct CodePoint {
  uint32_t value;
  size_t len;
};

// Needs `pos` inside `s`. A surrogate is not refused here: ED A0 80 comes back as U+D800 with
// length 3, and mustEscape judges it by value.
CodePoint decode(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is taken as a single byte, so nothing past the end
  // is read.
  if (len == 0 || pos + len > s.size()) return {b0, 1};
  // Keeps the payload bits of the first byte; each later byte adds six. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool isBreakableBlank(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0x1680: case 0x2028: case 0x2029: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A && c != 0x2007;
  }
}

struct Word {
  std::string_view text;
  int length;  // code points
};

// Appends at least one line to `out`. `start` is npos between words and otherwise the offset where
// the current word began; the words are views into `para`.
void wrapParagraph(std::string_view para, int width, std::vector<std::string>& out) {
  std::vector<Word> words;
  size_t start = std::string_view::npos;
  int length = 0;
  for (size_t pos = 0; pos < para.size();) {
    const CodePoint cp = decode(para, pos);
    if (isBreakableBlank(cp.value)) {
      if (start != std::string_view::npos) words.push_back({para.substr(start, pos - start), length});
      start = std::string_view::npos;
    } else {
      if (start == std::string_view::npos) start = pos, length = 0;
      ++length;
    }
    pos += cp.len;
  }
  if (start != std::string_view::npos) words.push_back({para.substr(start), length});

  if (words.empty()) {
    out.emplace_back();
    return;
  }
  std::string line(words[0].text);
  int lineLength = words[0].length;
  for (size_t i = 1; i < words.size(); ++i) {
    // The 1 is the joining space. At width 10, "hello big world" grows from 5 to 9, then 9 + 1 + 5
    // = 15 is too long, so "world" starts a new line.
    if (width > 0 && lineLength + 1 + words[i].length > width) {
      out.push_back(std::move(line));
      line.assign(words[i].text);
      lineLength = words[i].length;
      continue;
    }
    line += ' ';
    line += words[i].text;
    lineLength += 1 + words[i].length;
  }
  out.push_back(std::move(line));
}

// Whether the code point decoded from a sequence beginning with `first` must be shown escaped:
// a control character, or a sequence that is not valid UTF-8 (a stray byte, an overlong form,
// which could carry a control character past a check, a surrogate or a value past U+10FFFF).
bool mustEscape(const CodePoint& cp, unsigned char first) {
  switch (cp.len) {
    // Length 1 with a byte from 0x80 up means that decode found no valid sequence there.
    case 1: return first >= 0x80 || (first < 0x20 && first != '\t') || first == 0x7f;
    // Two-byte values start at U+0080, so this catches the C1 controls: C2 85 is escaped, C2 A0 is
    // kept.
    case 2: return cp.value <= 0x9f;
    case 3: return cp.value < 0x800 || (cp.value >= 0xd800 && cp.value <= 0xdfff);
    // Reached by length 4: F4 90 80 80 decodes to 0x110000, just past the last code point, and is
    // escaped.
    default: return cp.value < 0x10000 || cp.value > 0x10ffff;
  }
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Plain ASCII text, by far the most common, is copied whole.
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if ((b < 0x20 && b != '\t') || b >= 0x7f) break;
    ++pos;
  }
  out.append(text.substr(0, pos));
  while (pos < text.size()) {
    const CodePoint cp = decode(text, pos);
    if (!mustEscape(cp, static_cast<unsigned char>(text[pos]))) {
      out.append(text.substr(pos, cp.len));
    } else {
      // Escapes the whole sequence byte by byte: C2 85 becomes "\xc2\x85". After a failed decode
      // the length is 1, so C3 followed by "A" gives "\xc3A" and the letter survives.
      for (size_t i = 0; i < cp.len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    pos += cp.len;
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  // Enough when nothing is escaped; each escaped byte takes four characters, so the string may
  // still grow.
  out.reserve(text.size());
  AppendEscapedControls(out, text);
  return out;
}

int TerminalWidth(std::FILE* file) {
  if (!file) return 0;
  const int fd = ::fileno(file);
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col > 0 ? ws.ws_col : 0;
}

std::vector<std::string> WordWrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  while (true) {
    const size_t nl = text.find('\n');
    // Without a line feed `nl` is npos and substr takes the whole rest. "a\n" goes round twice and
    // gives "a" and an empty line.
    wrapParagraph(text.substr(0, nl), width, lines);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

namespace {
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t b = text.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kBlank) - b + 1);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // Must come first: it keeps the subtraction below from wrapping round and gives std::equal two
  // ranges of the same length.
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

bool ParseInt(std::string_view text, int64_t& out) {
  // The number of sign characters, 0 or 1, and so the index of the first digit.
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == digits) return false;
  // Checking the digits here also rejects "+-5", which would become a valid "-5" once the plus is
  // removed.
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (text[0] == '+') text.remove_prefix(1);  // from_chars takes "-" but not "+"
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Catches overflow: 9223372036854775808 is refused, -9223372036854775808 still fits. `out` is
  // assigned only after this test.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

}  // namespace utilz

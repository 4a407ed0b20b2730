#include "loglib/line_pairs.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace loglib {
namespace {

// Four hex digits at s[i..i+4) into v; i moves past what was read.
bool hex4(std::string_view s, size_t& i, unsigned& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s[i++];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

void putUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Fills pairs[0..count), reusing the elements already there.
  bool object(std::vector<LinePairView>& pairs, size_t& count) {
    count = 0;
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    if (eat('}')) return atEnd();
    for (;;) {
      if (count == pairs.size()) pairs.emplace_back();
      LinePairView& p = pairs[count];
      p = LinePairView{};
      skipSpace();
      if (!string(p.key, p.keyEscaped)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      if (peek() == '"') {
        p.isString = true;
        if (!string(p.value, p.valueEscaped)) return false;
      } else {
        const size_t start = i_;
        if (!skipValue()) return false;
        p.value = std::string_view(s_.data() + start, i_ - start);
      }
      ++count;
      skipSpace();
      if (eat(',')) continue;
      if (eat('}')) return atEnd();
      return false;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }

  // The index of the next '"' or '\\' from `from` on (the end when there is none). Most strings
  // of a log line are a few bytes long: eight bytes at a time in a register settle them without
  // the call and set-up of a library search per string.
  size_t plainRunEnd(size_t from) const {
    static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    constexpr uint64_t kQuotes = kOnes * '"', kBackslashes = kOnes * '\\';
    const char* const base = s_.data();
    size_t i = from;
    for (; i + 8 <= s_.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, base + i, 8);
      const uint64_t q = w ^ kQuotes, b = w ^ kBackslashes;
      // A byte of q or b is zero where w holds a quote or a backslash; the lowest flagged byte
      // is the first such byte (a false flag can only sit above a true one).
      const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs;
      if (hit) return i + static_cast<size_t>(std::countr_zero(hit) / 8);
    }
    for (; i < s_.size(); ++i)
      if (base[i] == '"' || base[i] == '\\') return i;
    return i;
  }

  // A string: its body between the quotes, and whether it holds escapes, which are checked here
  // so that appendUnescaped cannot fail.
  bool string(std::string_view& body, bool& escaped) {
    if (!eat('"')) return false;
    const size_t start = i_;
    for (;;) {
      i_ = plainRunEnd(i_);
      if (i_ >= s_.size()) return false;
      if (s_[i_++] == '"') {
        body = std::string_view(s_.data() + start, i_ - 1 - start);
        return true;
      }
      escaped = true;
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(s_, i_, cp)) return false;
          break;
        }
        default:
          return false;
      }
    }
  }

  bool skipString() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') ++i_;
    }
    return false;
  }

  // Skips a non-string value: a literal or number token, or a bracketed array or object.
  bool skipValue() {
    const char c = peek();
    if (c == '[' || c == '{') {
      int depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++i_;
        if (d == '[' || d == '{')
          ++depth;
        else if ((d == ']' || d == '}') && --depth == 0)
          return true;
      }
      return false;
    }
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++i_;
    }
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

void appendUnescaped(std::string& out, std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    const size_t esc = body.find('\\', i);
    if (esc == std::string_view::npos) {
      out.append(body.data() + i, body.size() - i);
      return;
    }
    out.append(body.data() + i, esc - i);
    i = esc + 1;
    if (i >= body.size()) return;
    switch (const char e = body[i++]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(body, i, cp)) return;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
          const size_t save = i;
          i += 2;
          unsigned lo = 0;
          if (hex4(body, i, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        putUTF8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
    }
  }
}

bool parseLinePairViews(std::string_view line, std::vector<LinePairView>& pairs, size_t& count) {
  count = 0;
  if (Parser(line).object(pairs, count)) return true;
  count = 0;
  return false;
}

bool parseLinePairsInto(std::string_view line, std::vector<LinePair>& pairs, size_t& count) {
  thread_local std::vector<LinePairView> views;
  count = 0;
  size_t n = 0;
  if (!parseLinePairViews(line, views, n)) return false;
  for (; count < n; ++count) {
    if (count == pairs.size()) pairs.emplace_back();
    const LinePairView& v = views[count];
    LinePair& p = pairs[count];
    p.key.clear();
    p.value.clear();
    appendUnescaped(p.key, v.key);
    if (v.isString)
      appendUnescaped(p.value, v.value);
    else
      p.value.assign(v.value);
    p.isString = v.isString;
  }
  return true;
}

bool parseLinePairs(std::string_view line, std::vector<LinePair>& pairs) {
  size_t count = 0;
  const bool ok = parseLinePairsInto(line, pairs, count);
  pairs.resize(count);
  return ok;
}

}  // namespace loglib

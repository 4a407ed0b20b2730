#include "loglib/line_pairs.h"

#include <cstring>

namespace loglib {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Fills pairs[0..count), reusing the elements (and their strings' room) already there.
  bool object(std::vector<LinePair>& pairs, size_t& count) {
    count = 0;
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    if (eat('}')) return atEnd();
    for (;;) {
      if (count == pairs.size()) pairs.emplace_back();
      LinePair& p = pairs[count];
      p.key.clear();
      p.value.clear();
      p.isString = false;
      skipSpace();
      if (!string(p.key)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      if (peek() == '"') {
        p.isString = true;
        if (!string(p.value)) return false;
      } else {
        const size_t start = i_;
        if (!skipValue()) return false;
        p.value.assign(s_.substr(start, i_ - start));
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

  bool hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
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

  static void putUTF8(std::string& out, unsigned cp) {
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

  // The index of the next '"' or '\\' from `from` on (the end when there is none).
  size_t plainRunEnd(size_t from) const {
    const char* const base = s_.data();
    const size_t n = s_.size() - from;
    const void* q = std::memchr(base + from, '"', n);
    const size_t quote = q ? static_cast<size_t>(static_cast<const char*>(q) - base) : s_.size();
    const void* b = std::memchr(base + from, '\\', quote - from);
    return b ? static_cast<size_t>(static_cast<const char*>(b) - base) : quote;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      size_t run = plainRunEnd(i_);
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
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
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            const size_t save = i_;
            i_ += 2;
            unsigned lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          putUTF8(out, cp);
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

bool parseLinePairsInto(std::string_view line, std::vector<LinePair>& pairs, size_t& count) {
  count = 0;
  if (Parser(line).object(pairs, count)) return true;
  count = 0;
  return false;
}

bool parseLinePairs(std::string_view line, std::vector<LinePair>& pairs) {
  size_t count = 0;
  const bool ok = parseLinePairsInto(line, pairs, count);
  pairs.resize(count);
  return ok;
}

}  // namespace loglib

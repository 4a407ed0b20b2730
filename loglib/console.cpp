#include "loglib/console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "utilz/error.h"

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

struct LevelLook {
  std::string_view label;
  int color;
};

LevelLook levelLook(const LinePair* level) {
  if (level && level->isString) {
    const std::string& v = level->value;
    if (v == "trace") return {"TRC", 35};
    if (v == "debug") return {"DBG", 33};
    if (v == "info") return {"INF", 32};
    if (v == "warn") return {"WRN", 31};
    if (v == "error") return {"ERR", 31};
    if (v == "fatal") return {"FTL", 31};
    if (v == "panic") return {"PNC", 31};
  }
  return {"???", 90};
}

void colored(std::string& out, std::string_view text, int color, bool on) {
  if (!on) {
    out += text;
    return;
  }
  const char open[5] = {'\x1b', '[', static_cast<char>('0' + color / 10), static_cast<char>('0' + color % 10), 'm'};
  out.append(open, sizeof open);
  out += text;
  out += "\x1b[0m";
}

// The double-quoted form with backslash escapes (as utilz::quote), appended in place.
void appendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  static constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7f] = t['"'] = t['\\'] = true;
    return t;
  }();
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\a':
        out += 'a';
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      case '\v':
        out += 'v';
        break;
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendValue(std::string& out, const LinePair& p) {
  if (p.isString)
    appendQuoted(out, p.value);
  else
    out += p.value;
}

enum class Slot { None, Time, Level, Message, Hidden };

Slot slotOf(std::string_view key) {
  if (key == "time") return Slot::Time;
  if (key == "level") return Slot::Level;
  if (key == "message" || key == "msg" || key == "_msg") return Slot::Message;
  if (key == "caller" || key == "callerfunc" || key == "stack") return Slot::Hidden;
  return Slot::None;
}

int messageRank(std::string_view key) { return key == "message" ? 0 : key == "msg" ? 1 : 2; }

}  // namespace

bool parseLinePairs(std::string_view line, std::vector<LinePair>& pairs) {
  size_t count = 0;
  const bool ok = Parser(line).object(pairs, count);
  pairs.resize(ok ? count : 0);
  return ok;
}

void appendConsoleLine(std::string& out, std::string_view line, bool color) {
  // The writer task renders every line: keep the pairs' storage from line to line.
  thread_local std::vector<LinePair> storage;
  size_t count = 0;
  if (!Parser(line).object(storage, count)) {
    out += line;
    return;
  }
  const std::span<const LinePair> pairs(storage.data(), count);
  const LinePair* time = nullptr;
  const LinePair* level = nullptr;
  const LinePair* message = nullptr;
  for (const LinePair& p : pairs) {
    switch (slotOf(p.key)) {
      case Slot::Time:
        if (!time) time = &p;
        break;
      case Slot::Level:
        if (!level) level = &p;
        break;
      case Slot::Message:
        // "message" wins over "msg", which wins over "_msg".
        if (!message || messageRank(p.key) < messageRank(message->key)) message = &p;
        break;
      default:
        break;
    }
  }
  if (!time) {
    out += line;
    return;
  }
  colored(out, time->value, 90, color);
  out += ' ';
  const LevelLook look = levelLook(level);
  colored(out, look.label, look.color, color);
  out += ' ';
  colored(out, ">", 36, color);
  for (const LinePair& p : pairs) {
    if (slotOf(p.key) != Slot::None) continue;
    out += ' ';
    if (color && p.key == "error" && !(p.value == "null" && !p.isString)) {
      out += "\x1b[31m";
      out += p.key;
      out += '=';
      appendValue(out, p);
      out += "\x1b[0m";
      continue;
    }
    if (color) {
      out += "\x1b[36m";
      out += p.key;
      out += "=\x1b[0m";
    } else {
      out += p.key;
      out += '=';
    }
    appendValue(out, p);
  }
  out += ' ';
  if (message) out += message->value;
  if (out.empty() || out.back() != '\n') out += '\n';
}

ConsoleWriter::ConsoleWriter(std::shared_ptr<ByteWriter> out, bool color, CloseTarget closeTarget)
    : out_(std::move(out)), color_(color), closeTarget_(closeTarget) {}

utilz::Error ConsoleWriter::writeLine(Level, std::string_view line) {
  buf_.clear();
  appendConsoleLine(buf_, line, color_);
  utilz::Error err = out_->write(buf_);
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  return err;
}

bool ConsoleWriter::closable() const { return closeTarget_ == CloseTarget::WhenClosable && out_->closable(); }

utilz::Error ConsoleWriter::close() {
  if (!closable()) return {};
  return out_->close();
}

utilz::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utilz::sysError("write", fd_ == 1 ? "stdout" : fd_ == 2 ? "stderr" : "log stream", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace loglib

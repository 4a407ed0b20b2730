/*
 * Turns a printf-like format and a list of typed arguments into text. The formatting entry points
 * share one loop, which copies literal text, reads the flags, width, precision and verb after each
 * percent sign, and takes the arguments strictly in order. Plain strings and decimal integers
 * without options are appended directly; other values are rendered into a temporary string and
 * then padded to the width. A missing verb or argument raises no error but leaves a marker in the
 * text. When an error is being built, the loop also hands back the first error that a %w verb
 * took.
 */
#include "utilz/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace utilz {
namespace {

// The largest width or precision taken.
constexpr int64_t kMaxWidth = 1000000;

// One parsed verb with its options. A width or precision of -1 means "not given", which differs
// from an explicit 0: "%.0f" prints no decimals, "%f" prints six.
struct Spec {
  bool minus = false, zero = false, plus = false;
  int width = -1, precision = -1;
  char verb = 0;
};

// Width counts bytes, not characters. An absent width (-1) makes `fill` negative, so the body goes
// out unpadded; a body longer than the width is never cut. '-' wins over '0'.
void pad(std::string& out, std::string_view body, const Spec& sp) {
  const int fill = sp.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (sp.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out += body[0];
    out.append(static_cast<size_t>(fill), '0');
    out += body.substr(1);
  } else {
    out.append(static_cast<size_t>(fill), sp.zero ? '0' : ' ');
    out += body;
  }
}

// Without a precision argument, to_chars gives the fewest digits that read back as the same
// double, so 0.1 stays "0.1".
std::string shortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Hexadecimal of a negative Int is a sign and the magnitude, not two's complement: -255 gives
// "-ff". Precision has no effect on integers.
std::string integerText(const FmtArg& a, const Spec& sp) {
  std::string s;
  if (a.kind() == FmtArg::Kind::Int) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, a.int64(), sp.verb == 'x' ? 16 : 10);
    s.assign(buf, r.ptr);
    // Zero counts as non-negative here and becomes "+0". The sign is added before padding so that
    // pad can put zeros behind it: 42 with "%+05d" gives "+0042".
    if (sp.plus && a.int64() >= 0) s.insert(s.begin(), '+');
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, a.uint64(), sp.verb == 'x' ? 16 : 10);
    s.assign(buf, r.ptr);
    if (sp.plus) s.insert(s.begin(), '+');
  }
  return s;
}

// The plain text of a value, as %v and %s show it.
std::string plainText(const FmtArg& a, const Spec& sp) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: {
      std::string_view s = a.str();
      // Precision cuts strings only, counted in bytes: "%.3s" of "abcdef" gives "abc".
      if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) s = s.substr(0, sp.precision);
      return std::string(s);
    }
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: return integerText(a, sp);
    case FmtArg::Kind::Float: return shortestFloat(a.flt());
    case FmtArg::Kind::Bool: return a.boolean() ? "true" : "false";
    case FmtArg::Kind::Err: return a.err() ? a.err().message() : "<nil>";
  }
  return {};
}

std::string fixedFloat(double d, const Spec& sp) {
  if (std::isnan(d) || std::isinf(d)) return shortestFloat(d);
  char buf[512];
  // With the default six decimals even the largest double, 309 digits before the point, fits the
  // buffer.
  std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : "%.*f", sp.precision < 0 ? 6 : sp.precision, d);
  return buf;
}

// Gives the unpadded text. A kind that does not suit the verb mostly falls back to its plain text,
// so %x of a string is the string itself; %d of a float and %t of a non-bool are marked instead,
// as in "%!d(float64=1.5)".
std::string render(const FmtArg& a, const Spec& sp) {
  switch (sp.verb) {
    case 'd':
    case 'x':
      if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) return integerText(a, sp);
      if (a.kind() == FmtArg::Kind::Float && sp.verb == 'd') return "%!d(float64=" + shortestFloat(a.flt()) + ")";
      return plainText(a, sp);
    case 'f':
      if (a.kind() == FmtArg::Kind::Float) return fixedFloat(a.flt(), sp);
      if (a.kind() == FmtArg::Kind::Int) return fixedFloat(static_cast<double>(a.int64()), sp);
      if (a.kind() == FmtArg::Kind::Uint) return fixedFloat(static_cast<double>(a.uint64()), sp);
      return plainText(a, sp);
    case 'c':
      if (a.kind() == FmtArg::Kind::Int) return std::string(1, static_cast<char>(a.int64()));
      return plainText(a, sp);
    // Precision is applied before quoting, so the closing quote and the escapes stay whole.
    case 'q': return quote(plainText(a, sp));
    case 't':
      if (a.kind() == FmtArg::Kind::Bool) return a.boolean() ? "true" : "false";
      return "%!t(" + plainText(a, sp) + ")";
    default: return plainText(a, sp);  // s, v, w
  }
}

void fill(std::string& out, std::string_view fmt, std::initializer_list<FmtArg> args, const Error** wrapped) {
  auto next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') sp.minus = true;
      else if (c == '0') sp.zero = true;
      else if (c == '+') sp.plus = true;
      else break;
    }
    // A number beyond kMaxWidth is no sane width or precision (and would build a huge text):
    // it is dropped and marked, the verb then formatted without it.
    auto number = [&](int& into, std::string_view bad) {
      if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return;
      int64_t v = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // Stops growing once past the limit, so a long run of digits cannot overflow `v`, while
        // the loop still consumes them all.
        if (v <= kMaxWidth) v = v * 10 + (fmt[i] - '0');
        ++i;
      }
      if (v > kMaxWidth) {
        out += bad;
        into = -1;
        return;
      }
      into = static_cast<int>(v);
    };
    number(sp.width, "%!(BADWIDTH)");
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, because `number` then leaves the value alone.
      sp.precision = 0;
      number(sp.precision, "%!(BADPREC)");
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    // Keeps a pointer to the caller's error, valid only while the arguments live. Empty errors and
    // later %w verbs do not set it.
    if (sp.verb == 'w' && wrapped && !*wrapped && a.kind() == FmtArg::Kind::Err && a.err()) *wrapped = &a.err();
    // The common verbs without flags, width or precision go straight into `out`, with no
    // temporary text per argument.
    const bool plainSpec = !sp.minus && !sp.zero && !sp.plus && sp.width < 0 && sp.precision < 0;
    if (plainSpec && a.kind() == FmtArg::Kind::Str && (sp.verb == 's' || sp.verb == 'v' || sp.verb == 'd')) {
      out += a.str();
      continue;
    }
    // %x, %c, %q and %f are left out because they need render; 24 bytes hold any int64, at most 20
    // characters with its sign.
    if (plainSpec && a.kind() == FmtArg::Kind::Int && (sp.verb == 'd' || sp.verb == 'v' || sp.verb == 's')) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.int64());
      out.append(buf, r.ptr);
      continue;
    }
    pad(out, render(a, sp), sp);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 passes
  // unchanged; the byte 0x1b becomes "\x1b".
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// `out` must not be the buffer that `fmt` or an argument views, since growing it can move that
// text.
void appendFormat(std::string& out, std::string_view fmt, std::initializer_list<FmtArg> args) {
  fill(out, fmt, args, nullptr);
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  fill(out, fmt, args, nullptr);
  return out;
}

// The cause is attached only when a %w verb met a non-empty error; otherwise the message stands
// alone.
Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  const Error* wrapped = nullptr;
  fill(out, fmt, args, &wrapped);
  if (wrapped) return Error(std::move(out), *wrapped);
  return Error(std::move(out));
}

}  // namespace utilz

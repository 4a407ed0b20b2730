#pragma once
// The console's palette and colour rules, and the prints every console line goes through (all on
// standard output).

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utilz/error.h"
#include "utilz/text.h"

namespace installer {

// ---- Palette -----------------------------------------------------------------------------

// A console style: the parameters of one SGR escape sequence, written as ESC [ sgr m.
struct Style {
  std::string_view sgr;
};

inline constexpr Style colorBanner{"38;2;244;91;6"};
inline constexpr Style colorLabel{"38;2;102;102;102"};
inline constexpr Style colorValue{"38;2;0;122;255"};
inline constexpr Style colorDone{"38;2;0;193;89"};
inline constexpr Style colorReason{"38;2;255;59;48"};
inline constexpr Style colorText{"38;2;164;164;164"};
inline constexpr Style colorLink{"38;2;0;158;255"};
inline constexpr Style colorSuccess{"38;2;71;203;116"};
inline constexpr Style colorError{"38;2;255;94;59"};
// Plain white bold: not a palette colour, but under the same colour-support rule.
inline constexpr Style promptStyle{"37;1"};

inline constexpr std::string_view kResetSequence = "\x1b[0m";

// ---- Glyphs ------------------------------------------------------------------------------
//
// Written as they are inside the console texts: "»" a step starts (and a banner label), "✓" done
// or skipped with nothing to do, "✗" "✗ ERROR" and "✗ SKIPPED", "⊙" a reason or note line, "⚠" a
// warning line, "▶" a yes/no question, "▷" indented detail lines follow, "⋮" one indented detail
// line, "•" the separator of the banner's version line, "─" the rule line.

// Rule line widths: where an entry sequence opens the work, and where a sequence closes.
inline constexpr int kOpeningRuleWidth = 78;
inline constexpr int kClosingRuleWidth = 79;

// ---- Colour support ----------------------------------------------------------------------

// Reads one environment variable; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// Whether the environment shows a terminal that can display colours. NO_COLOR (non-empty) turns
// colour off; FORCE_COLOR or CLICOLOR_FORCE (non-empty, not "0") turns it on; otherwise a
// colour-capable TERM or a set COLORTERM turns it on, and TERM unset or "dumb" leaves it off.
// Whether stdout is a terminal plays no part: redirected output keeps its colours.
bool detectColorSupport(const EnvLookup& getenv);

// The decision for this process, made once from its environment at the first call.
bool colorEnabled();

// ---- Text forms --------------------------------------------------------------------------

// `text` removed of every escape sequence (CSI, OSC and two-byte ESC sequences).
std::string stripEscapes(std::string_view text);

// `text` as it reaches the console in `style`: with colour, the style's sequence, the text (each
// reset sequence inside it followed by the style's sequence again) and the reset sequence;
// without colour, the text bare and stripped of escape sequences. An empty text stays empty.
std::string paint(Style style, std::string_view text, bool color);

// The escape sequence that switches to `style` (ESC [ sgr m), whatever the colour support.
std::string styleSequence(Style style);

// `text` wrapped for a terminal of `width` columns (none when `width` < 1), each line behind
// the detail prefix "  ⋮ ".
std::vector<std::string> consoleNoticeLines(std::string_view text, int width);

// A run of `width` rule glyphs.
std::string ruleLine(int width);

// The plain text of a value in a line print: an error as its message, with its control
// characters made visible (utilz::EscapeControls), because error messages carry text from
// elsewhere (program output, the updater's state file, file names) and must not steer the
// terminal. Text from elsewhere that is not an error goes through utilz::EscapeControls before
// it is printed; the log keeps every such text as it was.
inline std::string_view textOf(std::string_view s) { return s; }
inline const std::string& textOf(const std::string& s) { return s; }
inline std::string_view textOf(const char* s) { return s ? s : ""; }
inline std::string textOf(const utilz::Error& e) { return utilz::EscapeControls(e.message()); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string textOf(T v) {
  return std::to_string(v);
}

// ---- Console output (all on standard output) ---------------------------------------------

// Call first thing in the process. A closed descriptor 0, 1 or 2 gets /dev/null, so that no file
// the setup opens later (its log) takes the place of a standard stream; SIGPIPE is ignored, so
// that a reader of the output that goes away (`| head`) costs the rest of the console output but
// never ends the run half-way (the log keeps the record). Children get SIGPIPE back.
void prepareStandardStreams();

// Writes `bytes` to standard output as they are and flushes it. A write that fails is lost
// output and nothing more.
void writeConsole(std::string_view bytes);
// The print: `text` in `style`, no line end.
void print(Style style, std::string_view text);
// The line print: `values` joined by single blanks, in `style` as a whole, then a line end.
template <class... V>
void println(Style style, const V&... values) {
  std::string line;
  [[maybe_unused]] bool first = true;
  ((line.append(first ? "" : " "), line.append(textOf(values)), first = false), ...);
  writeConsole(paint(style, line, colorEnabled()) + "\n");
}
// A bare line end: completes a line, or makes an empty (uncoloured) line.
void newline();
// A rule line of `width` glyphs in colorText with a line end.
void printRule(int width);
// "» <what>... " in colorText, without a line end: the step line, completed by the outcome.
void printStepLine(std::string_view what);

// An indented detail line without its outcome: "  ⋮ <label>" in colorLabel, `name` in
// colorValue, then `tail` (e.g. "... ") in colorLabel; the caller completes it with "✓ DONE".
void printDetail(std::string_view label, std::string_view name, std::string_view tail = "... ");

}  // namespace installer

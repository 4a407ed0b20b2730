#pragma once
// What every step shares on the console and in the log: the palette, the glyphs, the rule lines,
// the two kinds of print, the step skeleton, `fail` and the yes/no prompt.
//
// A typical step:
//
//   void startVelmoDBService() {
//     Step step({.fn = "startVelmoDBService",
//                .comment = "Starting VelmoDB system service",
//                .line = "Starting the \"VelmoDB\" system service"});
//     if (auto err = sysStartService("ov-velmod")) {
//       step.failOn(err, "Unable to start VelmoDB service", "⊙ Unable to start service ov-velmod",
//                   {"⊙ Please start it manually and try again"});
//     }
//     step.done("VelmoDB service started successfully");
//   }  // the "+exit" entry is written here

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "loglib/logger.h"
#include "utilz/error.h"
#include "utilz/exec.h"
#include "utilz/format.h"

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

inline constexpr std::string_view kGlyphStep = "»";      // a step starts; a banner label
inline constexpr std::string_view kGlyphDone = "✓";      // done, skipped with nothing to do
inline constexpr std::string_view kGlyphFailed = "✗";    // "✗ ERROR", "✗ SKIPPED"
inline constexpr std::string_view kGlyphReason = "⊙";    // a reason or note line
inline constexpr std::string_view kGlyphWarning = "⚠";   // a warning line
inline constexpr std::string_view kGlyphQuestion = "▶";  // a yes/no question
inline constexpr std::string_view kGlyphDetails = "▷";   // indented detail lines follow
inline constexpr std::string_view kGlyphDetail = "⋮";    // one indented detail line
inline constexpr std::string_view kGlyphBullet = "•";    // separator of the banner's version line
inline constexpr std::string_view kGlyphRule = "─";      // rule line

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

// A run of `width` rule glyphs.
std::string ruleLine(int width);

// The plain text of a value in a line print: an error as its message.
inline std::string_view textOf(std::string_view s) { return s; }
inline const std::string& textOf(const std::string& s) { return s; }
inline std::string_view textOf(const char* s) { return s ? s : ""; }
inline const std::string& textOf(const utilz::Error& e) { return e.message(); }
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

// ---- Ending a run ------------------------------------------------------------------------

// Ends the run after a failed step: names the setup's log file ("⊙ Details are in the setup's
// log: <path>", when there is one), flushes standard output and the process-wide logger (so the
// step's Error entry reaches the log file) and ends the process with exit code 1 at once. No
// destructor runs, so the "+exit" entries of the open steps are not written. `err` was already
// printed and logged by the step and is not shown again.
[[noreturn]] void fail(const utilz::Error& err);

// ---- The yes/no prompt -------------------------------------------------------------------

// Prints "<question> [y/N] " in promptStyle, reads one keystroke from the controlling terminal
// (not from standard input) without waiting for Enter, then writes a line end. True only for
// "y" or "Y"; any other key, and no controlling terminal, give false. The terminal's mode is
// restored on every way out, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process
// while it waits.
bool yesNo(std::string_view question);

// ---- The step skeleton -------------------------------------------------------------------

// Adds fields to a log entry.
using Fields = std::function<void(loglib::LogEntry&)>;

// The exit code and captured output of a program run, as `Num("resCode")` and `Str("resOut")`.
Fields runFields(const utilz::ExecResult& res);

// Adds the fields `more` after those of `first`.
Fields operator+(Fields first, Fields more);

// How a step (or a lower-level routine) opens and closes its log scope.
struct StepInfo {
  std::string_view fn{};       // the log function name
  std::string_view comment{};  // the "+entry" comment; none when empty
  std::string_view line{};     // the step line ("Starting the ..."); nothing is printed when empty
  std::vector<std::pair<std::string, std::string>> strs{};  // Str fields of the "+entry" entry
  Fields more{};  // further "+entry" fields (lists, numbers), after `strs`
  std::string_view svc = "installer";
  loglib::Severity severity = loglib::SeverityInfo;  // of "+entry" and the exit entry
  std::string_view exitTag = "+exit";                // "-exit" on the update path
};

// One step: writes the "+entry" entry, prints the step line, and writes the exit entry when it
// goes out of scope, on every way out except `fail`. Lower-level routines use it with
// `severity = SeverityTrace` and no `line`: log scope only, nothing on the console.
class Step {
 public:
  explicit Step(StepInfo info);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  const std::string& fn() const { return fn_; }

  // An entry of this step at `severity` with its service and function already set.
  loglib::EntryPtr entry(loglib::Severity severity) const;

  // A Debug note on a sub-action.
  template <class... A>
  void note(std::string_view fmt, const A&... args) const {
    entry(loglib::SeverityDebug)->Comment(fmt, args...).Write();
  }
  // An Info entry with a comment, nothing on the console.
  template <class... A>
  void info(std::string_view fmt, const A&... args) const {
    entry(loglib::SeverityInfo)->Comment(fmt, args...).Write();
  }

  // Success: "✓ DONE" in colorDone with a line end, and an Info entry with the comment.
  template <class... A>
  void done(std::string_view fmt, const A&... args) const {
    println(colorDone, "✓ DONE");
    info(fmt, args...);
  }

  // Nothing to do: "✓ SKIPPED" in colorDone with a line end, and an Info entry saying why.
  template <class... A>
  void skipped(std::string_view fmt, const A&... args) const {
    println(colorDone, "✓ SKIPPED");
    info(fmt, args...);
  }

  // A tolerated failure: "✗ SKIPPED" in colorError, `explanation` (a "⊙ " line) in colorText,
  // and a Warning entry with the error, `extra` and `comment`. The step then goes on or returns.
  void skippedAfter(const utilz::Error& err, std::string_view comment, std::string_view explanation,
                    const Fields& extra = {}) const;

  // "▷" in colorDone with a line end: indented detail lines follow below the step line.
  void detailsFollow() const;

  // A failure: an Error entry (service, function, `extra`, the error, `comment`) and "✗ ERROR" in
  // colorError with a line end. The caller prints the reason lines and calls `fail`.
  void error(const utilz::Error& err, std::string_view comment, const Fields& extra = {}) const;

  // error(), then the line print of `failedTo` (e.g. "⊙ Failed to install VelmoDB service:")
  // and the error in colorReason, then `fail`.
  [[noreturn]] void failTo(const utilz::Error& err, std::string_view comment,
                           std::string_view failedTo, const Fields& extra = {}) const;

  // error(), then in colorReason `what` (e.g. "⊙ Unable to start service ov-velmod"), the line
  // print of "⊙ Reason:" and the error, and each hint line; then `fail`.
  [[noreturn]] void failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                           std::initializer_list<std::string_view> hints = {},
                           const Fields& extra = {}) const;

 private:
  std::string fn_;
  std::string svc_;
  std::string exitTag_;
  loglib::Severity severity_;
};

// An indented detail line without its outcome: "  ⋮ <label>" in colorLabel, `name` in
// colorValue, then `tail` (e.g. "... ") in colorLabel; the caller completes it with "✓ DONE".
void printDetail(std::string_view label, std::string_view name, std::string_view tail = "... ");

}  // namespace installer

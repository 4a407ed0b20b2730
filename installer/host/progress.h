#pragma once
// The terminal progress bar of the payload copies: one line per file, redrawn in place.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace installer {

struct ProgressBarOptions {
  std::string description;  // shown before the bar, escape sequences included
  uint64_t total = 0;       // bytes
  int width = 0;            // columns of the whole line; 0: the terminal's width
  bool redraw = true;       // false: draw only the finished line (output is not a terminal)
  bool color = true;        // false: the line is drawn without escape sequences
  std::chrono::milliseconds throttle{65};
};

// Draws at 0 % when created; add() redraws at most once per throttle interval; finish() draws
// the complete line and its line end, once. No drawn line is wider than `width` less one column
// (a line that fills the last column makes some terminals wrap, and every redraw would leave a
// row behind): the bar shrinks first, down to a few cells, then the rate goes, then the
// description is shortened, then the byte counts go; whatever still does not fit is cut.
class ProgressBar {
 public:
  explicit ProgressBar(ProgressBarOptions opts);
  ~ProgressBar();  // finishes
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void set(uint64_t done);
  void finish();

  // The line for `done` bytes at `elapsed` (no carriage return, no line end).
  std::string render(uint64_t done, std::chrono::nanoseconds elapsed) const;

 private:
  void draw(uint64_t done);

  ProgressBarOptions opts_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  uint64_t done_ = 0;
  bool finished_ = false;
};

// "1.5 MiB", "512 B": a byte count for people.
std::string humanBytes(uint64_t n);
// The width of the terminal on standard output, or 80 when it is not a terminal.
int terminalColumns();
// The number of columns `text` takes: UTF-8 characters, escape sequences not counted.
int visibleWidth(std::string_view text);
// `text` cut after `cols` columns, its escape sequences kept (and a reset added when one was cut
// off after a colour began).
std::string cutVisible(std::string_view text, int cols);

}  // namespace installer

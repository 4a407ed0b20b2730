#include "installer/host/progress.h"

#include <algorithm>
#include <cstdio>

#include "installer/console.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// One character of the bar in its colour: each cell carries its own sequence and reset, so
// a bar cut anywhere still leaves the terminal uncoloured.
std::string cell(Style s, char c) { return styleSequence(s) + c + std::string(kResetSequence); }

}  // namespace

std::string humanBytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return utilz::Sprintf("%d B", n);
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  return utilz::Sprintf("%.1f %s", v, kUnits[unit]);
}

int terminalColumns() {
  const int cols = utilz::TerminalWidth(stdout);
  return cols > 0 ? cols : 80;
}

int visibleWidth(std::string_view text) {
  int cols = 0;
  for (const char c : stripEscapes(text))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++cols;  // count lead bytes only
  return cols;
}

std::string cutVisible(std::string_view text, int cols) {
  std::string out;
  int used = 0;
  bool styled = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      // An SGR sequence: ESC [ parameters m.
      size_t end = text.find('m', i);
      if (end == std::string_view::npos) break;
      std::string_view seq = text.substr(i, end + 1 - i);
      out.append(seq);
      styled = seq != kResetSequence;
      i = end + 1;
      continue;
    }
    const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && used == cols) {
      if (styled) out.append(kResetSequence);
      return out;
    }
    if (lead) ++used;
    out.push_back(text[i++]);
  }
  return out;
}

ProgressBar::ProgressBar(ProgressBarOptions opts) : opts_(std::move(opts)), start_(Clock::now()) {
  if (opts_.width <= 0) opts_.width = terminalColumns();
  if (opts_.redraw) draw(0);
  lastDraw_ = start_;
}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::render(uint64_t done, std::chrono::nanoseconds elapsed) const {
  constexpr int kMinBarCells = 5;
  constexpr int kMinDescription = 12;  // "» Copying fi…": enough to tell what the line is
  const uint64_t total = opts_.total;
  if (done > total) done = total;
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  const double secs = std::chrono::duration<double>(elapsed).count();
  const uint64_t rate = secs > 0 ? static_cast<uint64_t>(static_cast<double>(done) / secs) : 0;
  const std::string pct = utilz::Sprintf(" %3d%% ", percent);
  const std::string counts = humanBytes(done) + "/" + humanBytes(total);
  // The last column stays free, because a line that fills it makes some terminals wrap.
  const int avail = opts_.width - 1;
  const int descWidth = visibleWidth(opts_.description);
  const int fixed = visibleWidth(pct) + 2;  // the percentage and the brackets

  // What gives way, in order: bar cells, the rate, description columns, the byte counts.
  const std::string tails[] = {utilz::Sprintf(" (%s, %s/s)", counts, humanBytes(rate)),
                               utilz::Sprintf(" (%s)", counts), ""};
  std::string description = opts_.description;
  std::string tail;
  int barCells = kMinBarCells;
  auto room = [&](const std::string& t) { return avail - fixed - visibleWidth(t) - kMinBarCells; };
  if (room(tails[0]) >= descWidth) {
    tail = tails[0];
    barCells += room(tail) - descWidth;
  } else if (room(tails[1]) >= descWidth) {
    tail = tails[1];
    barCells += room(tail) - descWidth;
  } else {
    // The description keeps at least a few columns; the counts go before that.
    tail = room(tails[1]) >= kMinDescription ? tails[1] : tails[2];
    const int cols = room(tail);
    if (cols < descWidth) description = cutVisible(opts_.description, std::max(cols - 1, 0)) + "…";
    else barCells += cols - descWidth;
  }
  const int filled = total == 0 ? barCells : static_cast<int>(done * static_cast<uint64_t>(barCells) / total);

  std::string line = description + pct + styleSequence(colorText) + "[" + std::string(kResetSequence);
  for (int i = 0; i < barCells; ++i) {
    if (i < filled - 1 || (i == filled - 1 && filled == barCells)) line += cell(colorDone, '=');
    else if (i == filled - 1) line += cell(colorDone, '>');
    else line += '-';
  }
  line += styleSequence(colorText) + "]" + std::string(kResetSequence) + tail;
  if (visibleWidth(line) > avail) line = cutVisible(line, std::max(avail, 0));
  return opts_.color ? line : stripEscapes(line);
}

void ProgressBar::draw(uint64_t done) {
  const std::string line = "\r" + render(done, Clock::now() - start_);
  writeConsole(line);
}

void ProgressBar::set(uint64_t done) {
  done_ = done;
  if (finished_ || !opts_.redraw) return;
  const auto now = Clock::now();
  if (now - lastDraw_ < opts_.throttle) return;
  lastDraw_ = now;
  draw(done);
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  // Drawn complete also after a failed copy, so the line never stays half-drawn.
  const std::string line = (opts_.redraw ? "\r" : "") + render(opts_.total, Clock::now() - start_) + "\n";
  writeConsole(line);
}

}  // namespace installer

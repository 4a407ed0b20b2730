// `status --prometheus`: the report in the Prometheus text exposition format, for node_exporter's
// textfile collector. Every family has its HELP and TYPE lines; label values are escaped, and text
// from elsewhere (versions that programs print, unit names) has its control bytes made visible first.

#include <charconv>
#include <string>
#include <string_view>

#include "installer/status.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

// A label value in the exposition format: backslash, double quote and line feed escaped; control
// bytes and invalid UTF-8 shown as \xHH first, so the value stays one valid UTF-8 line.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : utilz::EscapeControls(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The shortest text that reads back as `value` ("1", "0.012").
std::string number(double value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ec == std::errc() ? end : buf);
}

struct Label {
  std::string_view name;
  std::string value;
};

class Exposition {
 public:
  // Opens a family: its HELP and TYPE lines.
  Exposition& family(std::string_view name, std::string_view help) {
    name_ = name;
    text_ += utilz::Sprintf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
    return *this;
  }
  Exposition& sample(double value, std::initializer_list<Label> labels = {}) {
    text_ += name_;
    if (labels.size() != 0) {
      text_ += '{';
      bool first = true;
      for (const Label& l : labels) {
        text_ += utilz::Sprintf("%s%s=\"%s\"", first ? "" : ",", l.name, labelValue(l.value));
        first = false;
      }
      text_ += '}';
    }
    text_ += ' ' + number(value) + '\n';
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string_view name_;
  std::string text_;
};

double flag(bool b) { return b ? 1 : 0; }

}  // namespace

std::string statusPrometheus(const StatusReport& r, const StatusVerdict& v) {
  Exposition e;
  e.family("orvanta_status_exit_code", "The exit code of `ov-setup-gui status`: 0 healthy, 3 not healthy, 4 not installed.")
      .sample(v.exitCode);
  e.family("orvanta_installed", "Whether Orvanta Server! is installed.").sample(flag(r.installed));
  e.family("orvanta_healthy",
           "Whether the installed product is healthy: its services active, /health answering, its programs as "
           "installed, no run stopped half-way.")
      .sample(flag(v.exitCode == kStatusHealthy));
  e.family("orvanta_problems", "How many problems keep the installed product from being healthy.")
      .sample(static_cast<double>(v.problems.size()));
  e.family("orvanta_info", "The installed version (empty when not installed or unknown) and this setup's version.")
      .sample(1, {{"installed_version", r.installedVersion}, {"setup_version", r.setupVersion}});

  if (!r.units.empty()) {
    e.family("orvanta_unit_active", "Whether a unit of the product is active, by unit.");
    for (const UnitState& u : r.units) e.sample(flag(u.state == "active"), {{"unit", u.name}});
  }
  e.family("orvanta_units_readable", "Whether the units' states could be read.").sample(flag(r.unitsError.empty()));

  if (r.health) {
    e.family("orvanta_health_up", "Whether web/REST's /health answered 200.").sample(flag(r.health->ok));
    if (r.health->ms)
      e.family("orvanta_health_seconds", "How long web/REST's /health took to answer.")
          .sample(static_cast<double>(*r.health->ms) / 1000.0);
  }

  if (r.installed) {
    e.family("orvanta_files_compared", "Whether the installed files could be compared with a record of them.")
        .sample(flag(r.files.source != FileSource::None));
    e.family("orvanta_files_modified", "How many installed files differ from what was installed.")
        .sample(static_cast<double>(r.files.modified.size()));
    e.family("orvanta_files_missing", "How many installed files are missing.")
        .sample(static_cast<double>(r.files.missing.size()));
  }

  e.family("orvanta_unfinished", "Whether a run of this kind stopped half-way and is taken up by the next `install`.");
  for (Unfinished u : {Unfinished::New, Unfinished::Update, Unfinished::Upgrade})
    e.sample(flag(r.unfinished == u), {{"run", std::string(unfinishedWord(u))}});

  if (r.updater) {
    const bool readable = static_cast<bool>(*r.updater);
    e.family("orvanta_updater_state_readable", "Whether the last updater's state file could be read.")
        .sample(flag(readable));
    if (readable) {
      const executorState& u = **r.updater;
      e.family("orvanta_updater_in_progress", "Whether the last updater is at work or stopped before its end.")
          .sample(flag(u.InProgress));
      if (!u.InProgress)
        e.family("orvanta_updater_exit_code", "The exit code of the last updater that ended.").sample(u.ExitCode);
    }
  }
  return e.text();
}

}  // namespace installer

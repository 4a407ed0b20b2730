/*
 * Asks an installed program for its version and refuses to go on when that version is newer than
 * this setup's. The guard step runs the probe first and hands its text to the comparison, which
 * has no side effects of its own. A probe that fails does not stop the run: the result then has
 * neither version nor error, so callers must read an empty version as unknown.
 */
#include "installer/update/guard.h"

#include "installer/console.h"
#include "installer/host/programs.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "installer/step.h"
#include "utilz/format.h"
#include "utilz/text.h"
#include "utilz/version.h"

namespace installer {
namespace {

// Limit in bytes for the trimmed output: 256 are still tried as a version, 257 are refused by
// size.
constexpr size_t kMaxVersionText = 256;

}  // namespace

utilz::Result<std::string> installedVersion(const std::string& binPath) {
  LogScope scope(
      {.fn = "installedVersion", .strs = {{"binPath", binPath}}, .severity = loglib::SeverityTrace, .exitTag = "-exit"});
  // Arguments and timeout come from the standard version command; only the program is exchanged,
  // so a binary at another path is asked in the same way.
  ProgramCommand cmd = webrestVersion();
  cmd.exe = binPath;
  const utilz::ExecResult res = runProgram(cmd);
  if (res.err) return utilz::Errorf("running %s version (exit code %d): %w", binPath, res.exitCode, res.err);
  const std::string text(utilz::TrimSpace(res.output));
  if (text.empty()) return utilz::Errorf("%s version printed nothing", binPath);
  // No version is that long; quoting it whole would flood the console line that names it.
  if (text.size() > kMaxVersionText || res.outputDropped > 0)
    return utilz::Errorf("%s version printed %d bytes, which is not a version", binPath,
                         res.output.size() + res.outputDropped);
  // Only whether the comparison could be made matters, not its answer: it serves as the syntax
  // check.
  if (auto check = utilz::VersionLess(text, "0.0.0"); !check)
    return utilz::Errorf("%s version printed %q, which is not a version: %w", binPath, text, check.error());
  return text;
}

utilz::Error refuseDowngrade(std::string_view installed, std::string_view packaged, bool allow) {
  // Equal versions pass, so the same version can be installed again: 8.5.0 over 8.5.0 is allowed,
  // while 8.4.2 over 8.5.0 is refused unless `allow` is set.
  if (allow || !utilz::CompareVersions(installed, ">", packaged)) return {};
  return utilz::Errorf(
      "The installed Orvanta Server! is version %s, newer than this setup's %s. This server updated itself. Run the "
      "current setup, or pass --allow-downgrade to install the older version deliberately.",
      installed, packaged);
}

GuardOutcome guardAgainstDowngrade(const Run& run) {
  Step step({.fn = "guardAgainstDowngrade",
             .line = "Checking the installed version",
             .severity = loglib::SeverityTrace,
             .exitTag = "-exit"});
  auto installed = installedVersion(installedProgram(kProgramWebRest));
  if (!installed) {
    step.entry(loglib::SeverityInfo)
        ->Error(installed.error())
        .Comment("Version probe failed, treating the installation as older than %s", kPresumedOlderThan)
        .Write();
    step.done();
    println(colorLabel, utilz::Sprintf("  ⋮ Installed version: older than %s", kPresumedOlderThan));
    return {};
  }
  const bool allow = run.options.allowDowngrade;
  if (utilz::Error err = refuseDowngrade(*installed, run.version, allow)) {
    step.entry(loglib::SeverityError)
        ->Str("installed", *installed)
        .Str("packaged", run.version)
        .Comment("Refusing to replace a newer Orvanta Server! with an older one")
        .Write();
    // The version found is returned beside the refusal, so `installed` being filled does not mean
    // that the guard passed; check `err`.
    return {*installed, step.failed(err)};
  }
  step.entry(loglib::SeverityInfo)
      ->Str("installed", *installed)
      .Str("packaged", run.version)
      .Comment("Downgrade guard passed (allowDowngrade=%t)", allow)
      .Write();
  // The step line is closed first, so that the version appears below it.
  step.done();
  print(colorLabel, "  ⋮ Installed version: ");
  println(colorValue, *installed);
  return {*installed, {}};
}

}  // namespace installer

#include "installer/update/staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "installer/host/programs.h"
#include "installer/log_scope.h"
#include "installer/product.h"
#include "installer/selfcheck.h"
#include "installer/update/updater_state.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/relz/relz.h"
#include "utilz/relz/setinfo.h"
#include "utilz/text.h"

namespace installer {
namespace {

using utilz::Error;

// Folders of dataDir/bin that only a staging makes and that outlive it only when it was killed:
// the scratch folders of earlier setups and the incoming sets of the store.
bool stagingLeftover(std::string_view name) {
  return name.starts_with("setup-payload-") || (name.starts_with(std::string(kSetName) + "-") && name.ends_with(".incoming"));
}

// Removes the staging leftovers in `bin`. Called under the run lock, so no other staging of this
// setup runs; an updater at work (a server that updates itself) may be staging, and is left alone.
void removeStagingLeftovers(const LogScope& scope, const std::string& dataDir, const std::string& bin) {
  if (updaterRunning(dataDir)) return;
  auto dir = utilz::OpenDir(bin);
  if (!dir) return;
  auto entries = utilz::ListDirAt(dir->get(), bin);
  if (!entries) return;
  for (const utilz::DirEntry& e : *entries) {
    if (!stagingLeftover(e.name)) continue;
    // A folder only: nothing is removed through a link or in place of someone's file.
    const auto st = utilz::StatAt(dir->get(), e.name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    const std::string path = bin + "/" + e.name;
    if (Error err = utilz::RemoveAllAt(dir->get(), e.name)) {
      scope.entry(loglib::SeverityWarn)->Str("path", path).Error(err).Comment("Failed to remove a staging leftover").Write();
      continue;
    }
    scope.entry(loglib::SeverityInfo)->Str("path", path).Comment("Removed the staging leftover of an earlier run").Write();
  }
}

}  // namespace

utilz::Result<velmodInfo> parseVelmodInfo(std::string_view output) {
  const size_t brace = output.find('{');
  if (brace == std::string_view::npos) return Error("no JSON in the output");
  const std::string_view text = utilz::TrimSpace(output.substr(brace));
  velmodInfo info;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return Error("the output is not a JSON object");
    std::map<std::string, std::string*> fields = {
        {"libraryversion", &info.LibraryVersion},
        {"datalayoutversion", &info.DataLayoutVersion},
        {"mincompatibledatalayoutversion", &info.MinCompatibleDataLayoutVersion},
    };
    for (const auto& [key, value] : j.items()) {
      auto it = fields.find(utilz::Lower(key));
      if (it == fields.end() || value.is_null()) continue;
      if (!value.is_string()) return utilz::Errorf("member %q is not a text", key);
      *it->second = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (utilz::TrimSpace(info.LibraryVersion).empty() || utilz::TrimSpace(info.DataLayoutVersion).empty())
    return Error("the output names no library version or data layout");
  return info;
}

utilz::Result<velmodInfo> probeVelmod(const std::string& binPath) {
  const ProgramCommand cmd = velmodInfoJson(binPath);
  const utilz::ExecResult res = runProgram(cmd);
  constexpr std::string_view kCannotReport = "the packaged VelmoDB server could not report its version and data layout: %w";
  if (res.err) return utilz::Errorf(kCannotReport, res.err);
  auto info = parseVelmodInfo(res.output);
  if (!info) return utilz::Errorf(kCannotReport, info.error());
  return info;
}

utilz::Result<std::string> stagePayload(const PayloadView& view, const std::string& dataDir, std::string_view version) {
  LogScope scope(
      {.fn = "stagePayload", .strs = {{"dataDir", dataDir}, {"version", std::string(version)}}, .exitTag = "-exit"});
  const std::string bin = dataDir + "/bin";
  if (Error e = utilz::MkdirAll(bin, 0755)) return utilz::Errorf("prepare %s: %w", bin, e);
  removeStagingLeftovers(scope, dataDir, bin);
  // The programs go straight into the incoming set; until it is committed, every way out
  // removes it again.
  auto incoming = utilz::relz::Incoming::Begin(dataDir, kSetName, version);
  if (!incoming) return utilz::Errorf("stage the packaged binaries: %w", incoming.error());
  for (std::string_view program : kProgramNames) {
    auto file = view.open(program);
    if (!file) return utilz::Errorf("extract %s: %w", program, file.error());
    auto out = incoming->add(program);
    if (!out) return utilz::Errorf("extract %s: %w", program, out.error());
    if (Error e = file->writeNewFile(std::move(*out), incoming->path(program), 0755))
      return utilz::Errorf("extract %s: %w", program, e);
  }
  // The staged database program, not the installed one, tells what the set brings.
  auto info = probeVelmod(incoming->path(kProgramVelmod));
  if (!info) {
    incoming->withdraw();
    return info.error();
  }
  utilz::relz::SetInfo set;
  set.Product = std::string(kSetName);
  set.Version = std::string(version);
  set.Components = {
      {std::string(kProgramWebRest), std::string(version), "", ""},
      {std::string(kProgramWorker), std::string(version), "", ""},
      {std::string(kProgramVelmod), info->LibraryVersion, info->DataLayoutVersion, info->MinCompatibleDataLayoutVersion},
  };
  // Sizes and digests of what was staged: the run's receipt must find these very files in place
  // after the updater's swap, and `status` can compare with them.
  for (utilz::relz::Component& c : set.Components) {
    const std::string staged = incoming->path(c.Name);
    auto digest = sha256File(staged);
    struct stat st {};
    if (!digest || ::stat(staged.c_str(), &st) != 0) {
      incoming->withdraw();
      return utilz::Errorf("hash the staged %s: %w", c.Name, digest ? utilz::sysError("stat", staged, errno) : digest.error());
    }
    c.Size = static_cast<uint64_t>(st.st_size);
    c.Sha256 = hexDigest(*digest);
  }
  set.StagedOn = std::chrono::system_clock::now();
  if (Error e = incoming->describe(set)) {
    incoming->withdraw();
    return utilz::Errorf("write the staged set descriptor: %w", e);
  }
  auto setDir = incoming->commit();
  if (!setDir) return utilz::Errorf("stage the packaged binaries: %w", setDir.error());
  scope.entry(loglib::SeverityInfo)
      ->Str("setDir", *setDir)
      .Str("velmodVersion", info->LibraryVersion)
      .Str("dataLayout", info->DataLayoutVersion)
      .Comment("Packaged binaries staged")
      .Write();
  return *setDir;
}

}  // namespace installer

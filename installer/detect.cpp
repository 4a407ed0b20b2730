#include "installer/detect.h"

#include <iterator>

#include "installer/log_scope.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "installer/progress.h"
#include "installer/update/guard.h"
#include "utilz/files.h"
#include "utilz/version.h"

namespace installer {
namespace {

struct InstallTypeWords {
  InstallType type;
  std::string_view name;  // the banner's and the log's
  std::string_view word;  // status --json's
};

constexpr InstallTypeWords kInstallTypeWords[] = {
    {InstallNew, "new installation", "new"},
    {InstallUpdate, "update", "update"},
    {InstallRepair, "repair", "update"},
    {InstallUpgrade, "upgrade", "upgrade"},
    {InstallUninstall, "uninstallation", "uninstall"},
};

// In the order of InstallAction.
constexpr std::string_view kActionWords[] = {"new", "update", "upgrade", "repair", "nothing", "downgrade"};
static_assert(std::size(kActionWords) == static_cast<size_t>(InstallAction::Downgrade) + 1);

const InstallTypeWords* wordsOf(InstallType type) {
  for (const InstallTypeWords& w : kInstallTypeWords)
    if (w.type == type) return &w;
  return nullptr;
}

}  // namespace

std::string_view installTypeName(InstallType type) {
  const InstallTypeWords* w = wordsOf(type);
  return w ? w->name : "unknown";
}

std::string_view installTypeWord(InstallType type) {
  const InstallTypeWords* w = wordsOf(type);
  return w ? w->word : "new";
}

std::string_view installActionWord(InstallAction action) { return kActionWords[static_cast<int>(action)]; }

bool productInstalled() {
  return utilz::FileExists(installedProgram(kProgramWebRest)) && utilz::FileExists(installedProgram(kProgramWorker));
}

InstallType getInstallType(const Options& options) {
  LogScope scope({.fn = "getInstallType", .svc = "selector", .severity = loglib::SeverityTrace});
  auto trace = [&](std::string_view tag) { scope.entry(loglib::SeverityTrace)->Tag(tag).Write(); };

  if (options.forceInstall) return InstallNew;
  // An upgrade stopped half-way is finished, whatever it left behind.
  if (upgradeUnfinished()) {
    trace("upgrade_resume");
    return InstallUpgrade;
  }
  // So is a new installation: half a product is no installation to update.
  if (newInstallationUnfinished()) {
    trace("new_resume");
    return InstallNew;
  }
  if (productInstalled()) {
    trace("update_match");
    if (options.repair) {
      trace("repair_match");
      return InstallRepair;
    }
    return InstallUpdate;
  }
  // Either database folder means the current layout was already begun: no legacy upgrade.
  const std::string data(kDataDir);
  if (utilz::DirExists(std::string(kLegacyDataDir)) && !utilz::DirExists(data + "/sdb/data") &&
      !utilz::DirExists(data + "/sdb/metadata")) {
    trace("upgrade_match");
    return InstallUpgrade;
  }
  return InstallNew;
}

Installation detectInstallation() {
  Installation found;
  found.installed = productInstalled();
  if (!found.installed) return found;
  if (auto v = installedVersion(installedProgram(kProgramWebRest))) found.version = *v;
  else found.versionError = v.error().message();
  return found;
}

InstallAction installAction(InstallType type, const Installation& found, std::string_view setupVersion, bool healthy) {
  if (type == InstallUpgrade) return InstallAction::Upgrade;
  // Not installed, or a new installation that stopped half-way: `install` goes through it whole.
  if (type == InstallNew || !found.installed) return InstallAction::New;
  // A version the program cannot tell is taken for an older one, as the run's guard does.
  if (found.version.empty()) return InstallAction::Update;
  if (refuseDowngrade(found.version, setupVersion, /*allow=*/false)) return InstallAction::Downgrade;
  if (!utilz::CompareVersions(found.version, "=", setupVersion)) return InstallAction::Update;
  return healthy ? InstallAction::Nothing : InstallAction::Repair;
}

}  // namespace installer

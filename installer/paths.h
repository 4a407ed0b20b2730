#pragma once
// The fixed paths of the product on the host: product folders, the unit directory and the
// uninstaller copy. Every other file names them through these constants.

#include <string_view>

namespace installer {

inline constexpr std::string_view kProductRoot = "/opt/Orvanta/Server";
inline constexpr std::string_view kBinDir = "/opt/Orvanta/Server/bin";
inline constexpr std::string_view kDataDir = "/opt/Orvanta/Server/data";
inline constexpr std::string_view kLegacyRoot = "/opt/Orvanta/ServerV6";
inline constexpr std::string_view kLegacyBinDir = "/opt/Orvanta/ServerV6/bin";
inline constexpr std::string_view kLegacyDataDir = "/opt/Orvanta/ServerV6/data";

// What an upgrade from the legacy installation keeps until it completes: its progress record and
// the export folders of the legacy databases, in a folder only root may enter.
inline constexpr std::string_view kUpgradeDir = "/opt/Orvanta/Server/.upgrade";
inline constexpr std::string_view kUpgradeRecord = "/opt/Orvanta/Server/.upgrade/progress.json";

// An update whose updater a run of this setup started and whose outcome that run did not see (it
// was stopped while the updater ran on): the next run reports the outcome first. Root's alone.
inline constexpr std::string_view kUpdateDir = "/opt/Orvanta/Server/.update";
inline constexpr std::string_view kUpdateRecord = "/opt/Orvanta/Server/.update/updater.json";

// A new installation under way: written before its first step, removed after its last, so that
// a run stopped in between is finished by the next one as a new installation, not taken for an
// update of half a product. Root's alone.
inline constexpr std::string_view kInstallDir = "/opt/Orvanta/Server/.install";
inline constexpr std::string_view kInstallRecord = "/opt/Orvanta/Server/.install/progress.json";

// What the last run that laid the product down placed (receipt.json), and what `status` run as
// root verified of it since (verified.json, a cache). Root's alone; no run is under way because
// of them: a run removes the folder before its first change and writes the receipt at its end.
inline constexpr std::string_view kReceiptDir = "/opt/Orvanta/Server/.receipt";
inline constexpr std::string_view kReceiptPath = "/opt/Orvanta/Server/.receipt/receipt.json";
inline constexpr std::string_view kVerifiedPath = "/opt/Orvanta/Server/.receipt/verified.json";

// systemd unit files are looked for here and nowhere else.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// The copy of the setup that serves as the uninstaller, and its signature file.
inline constexpr std::string_view kUninstallerPath = "/usr/local/bin/ov-setup";
inline constexpr std::string_view kUninstallerSigPath = "/usr/local/bin/ov-setup.sig";

// Held by the one `install` or `uninstall` run at a time. Directly in /run, where only root can
// create a name (/run/lock is open to everyone), so that no other user can plant, link or hold it.
inline constexpr std::string_view kRunLockPath = "/run/ov-setup-gui.lock";

}  // namespace installer

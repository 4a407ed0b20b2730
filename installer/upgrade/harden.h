#pragma once
// Narrowing the permissions of the product's data: the data folder, the database and metadata
// trees, the TLS certificate and key files with their folders, and the configuration file.
// Folders to at most 0750, files to at most 0640; nothing is ever widened.

#include <string>
#include <vector>

#include "utilz/perm.h"

namespace installer {

inline constexpr mode_t kProductDirMax = 0750;
inline constexpr mode_t kProductFileMax = 0640;

// The paths to narrow.
struct productPaths {
  std::string root;                   // the product data folder
  std::string databasePath;           // the database tree
  std::string metadataPath;           // the metadata tree
  std::vector<std::string> tlsFiles;  // TLS certificate and key files (a path may repeat)
  std::string configFile;             // the installed configuration file
};

// The paths of the configuration file root/cfg-ovsv.yaml: "databasePath" and "metadataPath"
// (when not empty) replace root/sdb/data and root/sdb/metadata; "tlsCertFile", "tlsKeyFile",
// "webUISettings.tlsCertFile" and "webUISettings.tlsKeyFile", in this order, add each one that
// is not empty to tlsFiles. Keys are read as readProductConfig reads them (exact names). A file
// that cannot be read or parsed gives the defaults. Never fails.
productPaths productPathsFromConfig(const std::string& root);

// Narrows the root, the database and metadata trees (when they are folders) and their parent
// folders (other than the root), each TLS file's folder and the file, and the configuration
// file; returns what happened, in that order. A TLS folder outside the root that holds anything
// besides the configured TLS files is shared with other programs: it is left as it is and
// recorded as skipped. A path met a second time is not handled again. Never fails.
std::vector<utilz::TightenEntry> tightenProductTree(const productPaths& paths);

// The step: narrows the product's files under /opt/Orvanta/Server/data and prints a summary of
// what was narrowed or left as it was. Never ends the run.
void tightenProductFiles();

}  // namespace installer

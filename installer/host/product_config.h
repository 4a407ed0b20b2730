#pragma once
// The keys of the product's configuration file data/cfg-ovsv.yaml that the setup reads. The
// database server reads its file with exact key names, as the shipped file writes them: so does
// the setup, so that both see the same values (a key in another letter case is not the product's
// and is not read).

#include <cstddef>
#include <string>

#include "utilz/result.h"

namespace installer {

// Larger than this, the file is not one of ours.
inline constexpr size_t kMaxProductConfigSize = 16u << 20;

// The values as written; a key that is missing or whose value is not a scalar is empty.
struct ProductConfig {
  std::string databasePath;    // databasePath
  std::string metadataPath;    // metadataPath
  std::string tlsCertFile;     // tlsCertFile
  std::string tlsKeyFile;      // tlsKeyFile
  std::string webTlsCertFile;  // webUISettings.tlsCertFile
  std::string webTlsKeyFile;   // webUISettings.tlsKeyFile
};

// Reads `path` (a regular file of at most kMaxProductConfigSize bytes; a named pipe does not hold
// the read up). Errors: a file that cannot be read or is too large, and "read <path>: <why>" for
// text that is not YAML.
utilz::Result<ProductConfig> readProductConfig(const std::string& path);

}  // namespace installer

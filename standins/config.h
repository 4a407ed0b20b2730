#pragma once
// The database server's configuration file, as far as the stand-ins use it.

#include <string>

#include "standins/stub.h"

namespace ovstub {

struct VelmodConfig {
  std::string metadataPath;
  std::string databasePath;
  std::string listenAddress;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string webTlsCertFile;  // webUISettings.tlsCertFile
  std::string webTlsKeyFile;   // webUISettings.tlsKeyFile
};

// Reads the YAML file at `path`. Keys that are missing stay empty; an unreadable or
// unparsable file, or one that is not a mapping, is an error.
Result<VelmodConfig> readVelmodConfig(const std::string& path);

// The configuration in `dataDir`/cfg-ovsv.yaml, with the folders defaulting to
// `dataDir`/sdb/data and `dataDir`/sdb/metadata and the address to 127.0.0.1:41415 when the
// file or the keys are missing.
Result<VelmodConfig> configOfDataDir(const std::string& dataDir);

}  // namespace ovstub

/*
 * Turns the server's YAML configuration into a VelmodConfig. configOfDataDir looks for the file in
 * a data folder, has readVelmodConfig parse it, and then fills in defaults. Errors come back as
 * Result values, and YAML exceptions are caught here.
 */
#include "standins/config.h"

#include <sys/stat.h>

#include <cerrno>

#include <yaml-cpp/yaml.h>

namespace ovstub {
namespace {

std::string scalar(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  // A key that is missing, null, a list or a mapping gives an empty string, so configOfDataDir
  // treats a bare "databasePath:" as not set.
  return n && n.IsScalar() ? n.as<std::string>() : std::string();
}

}  // namespace

Result<VelmodConfig> readVelmodConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  try {
    YAML::Node root = YAML::Load(text.value());
    if (!root.IsMap()) return Error("config " + path + ": not a YAML mapping");
    VelmodConfig c;
    c.metadataPath = scalar(root, "metadataPath");
    c.databasePath = scalar(root, "databasePath");
    c.listenAddress = scalar(root, "listenAddress");
    c.tlsCertFile = scalar(root, "tlsCertFile");
    c.tlsKeyFile = scalar(root, "tlsKeyFile");
    if (const YAML::Node web = root["webUISettings"]; web && web.IsMap()) {
      c.webTlsCertFile = scalar(web, "tlsCertFile");
      c.webTlsKeyFile = scalar(web, "tlsKeyFile");
    }
    return c;
  } catch (const YAML::Exception& e) {
    return Error("config " + path + ": " + e.what());
  }
}

Result<VelmodConfig> configOfDataDir(const std::string& dataDir) {
  const std::string path = dataDir + "/cfg-ovsv.yaml";
  VelmodConfig c;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto r = readVelmodConfig(path);
    if (!r.ok()) return r.error();
    c = r.value();
  } else if (errno != ENOENT) {
    // Only ENOENT means "use the defaults"; a denied stat, for example, must not pass for a
    // missing file.
    return sysError("stat", path, errno);
  }
  // Defaults go in after parsing, so a file that sets just one key still gets the others.
  if (c.databasePath.empty()) c.databasePath = dataDir + "/sdb/data";
  if (c.metadataPath.empty()) c.metadataPath = dataDir + "/sdb/metadata";
  if (c.listenAddress.empty()) c.listenAddress = "127.0.0.1:41415";
  return c;
}

}  // namespace ovstub

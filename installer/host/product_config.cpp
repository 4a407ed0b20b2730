/*
 * Turns the YAML text of a configuration file into six plain strings. The size-limited read comes
 * first, then the parse, then one lookup per key, and a failed read or parse leaves as an error
 * result.
 */
#include "installer/host/product_config.h"

#include <yaml-cpp/yaml.h>

#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

std::string scalar(const YAML::Node& map, const char* key) {
  // Looking up a key in a scalar node would throw. With this test, an empty file or a bare word
  // gives empty fields.
  if (!map.IsMap()) return {};
  const YAML::Node n = map[key];
  return n && n.IsScalar() ? n.Scalar() : std::string();
}

}  // namespace

utilz::Result<ProductConfig> readProductConfig(const std::string& path) {
  auto text = utilz::ReadFileBounded(path, kMaxProductConfigSize);
  if (!text) return text.error();
  try {
    // A const root: reading a missing key must not add it.
    const YAML::Node root = YAML::Load(*text);
    ProductConfig c;
    c.databasePath = scalar(root, "databasePath");
    c.metadataPath = scalar(root, "metadataPath");
    c.tlsCertFile = scalar(root, "tlsCertFile");
    c.tlsKeyFile = scalar(root, "tlsKeyFile");
    if (root.IsMap()) {
      const YAML::Node web = root["webUISettings"];
      if (web) {
        c.webTlsCertFile = scalar(web, "tlsCertFile");
        c.webTlsKeyFile = scalar(web, "tlsKeyFile");
      }
    }
    return c;
  } catch (const YAML::Exception& e) {
    return utilz::Errorf("read %s: %s", path, e.what());
  }
}

}  // namespace installer

// The reader of the product's configuration file: the shipped file's keys, exact key names (as
// the database server reads them), and files it refuses.

#include "installer/host/product_config.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using ovtest::TempDir;

// The file from the source tree, not an installed copy, so the test needs no installation.
std::string shipped() { return std::string(OV_SOURCE_DIR) + "/data/linux_amd64/cfg-ovsv.yaml"; }

TEST(ProductConfig, TheShippedFile) {
  auto c = readProductConfig(shipped());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->databasePath, "/opt/Orvanta/Server/data/sdb/data");
  EXPECT_EQ(c->metadataPath, "/opt/Orvanta/Server/data/sdb/metadata");
  EXPECT_EQ(c->tlsCertFile, "/opt/Orvanta/Server/data/sdb/certs/server.crt");
  EXPECT_EQ(c->tlsKeyFile, "/opt/Orvanta/Server/data/sdb/certs/server.key");
  // The web certificate comes from its own key under `webUISettings`; in the shipped file it has
  // the same path as the server's.
  EXPECT_EQ(c->webTlsCertFile, "/opt/Orvanta/Server/data/sdb/certs/server.crt");
  EXPECT_EQ(c->webTlsKeyFile, "/opt/Orvanta/Server/data/sdb/certs/server.key");
}

// Key names match exactly: the setup and the database server must see the same certificate.
TEST(ProductConfig, KeyNamesMatchExactly) {
  // An empty expected string means that the reader found no usable value. That is not an error: a
  // key in another letter case, a list where a scalar belongs, or a document that is no mapping
  // still reads successfully.
  struct Case {
    const char* name;
    const char* yaml;
    std::string db, webCert;
  } cases[] = {
      {"exact names", "databasePath: /d\nwebUISettings:\n  tlsCertFile: /w.crt\n", "/d", "/w.crt"},
      {"another letter case is another key", "DatabasePath: /d\nwebuisettings:\n  tlsCertFile: /w.crt\n", "", ""},
      {"a nested key in another case", "webUISettings:\n  TLSCertFile: /w.crt\n", "", ""},
      {"a dotted name is no nested key", "webUISettings.tlsCertFile: /w.crt\n", "", ""},
      {"values that are not scalars", "databasePath: [/d]\nwebUISettings: /flat\n", "", ""},
      {"not a mapping", "- databasePath\n", "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovtest::writeFile(dir.file("cfg-ovsv.yaml"), c.yaml);
    auto read = readProductConfig(dir.file("cfg-ovsv.yaml"));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->databasePath, c.db);
    EXPECT_EQ(read->webTlsCertFile, c.webCert);
  }
}

// The start of the message tells the stages apart: `open` for a file that cannot be opened, `read`
// for one whose content is refused. The missing-file check must run first, before anything is
// written to the path.
TEST(ProductConfig, FilesItRefuses) {
  TempDir dir;
  const std::string path = dir.file("cfg-ovsv.yaml");
  EXPECT_TRUE(readProductConfig(path).error().message().starts_with("open " + path + ": ")) << "missing";
  ovtest::writeFile(path, "databasePath: [unclosed\n");
  EXPECT_TRUE(readProductConfig(path).error().message().starts_with("read " + path + ": ")) << "not YAML";
  // A single comment line of the limit plus 3 bytes (`# ` and the newline). It is valid YAML, so
  // only its size can be the reason for refusing it.
  ovtest::writeFile(path, "# " + std::string(kMaxProductConfigSize, 'x') + "\n");
  EXPECT_EQ(readProductConfig(path).error().message(),
            "read " + path + ": larger than " + std::to_string(kMaxProductConfigSize) + " bytes");
}

}  // namespace
}  // namespace installer

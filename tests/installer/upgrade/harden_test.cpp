// Narrowing of the product's files: the paths read from the configuration, the order and
// outcomes of the narrowing, and the step's summary line.

#include "installer/upgrade/harden.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/console.h"
#include "tests/harness/namespace.h"
#include "tests/support/temp_dir.h"

namespace utilz {
// Checks which product paths are taken from the configuration, how their permissions are narrowed,
// and what the step prints and logs about it. Path reading runs against small YAML files in a
// temporary folder. Narrowing runs on a prepared tree, where the order of the returned entries is
// part of the contract, and then a second time on the same tree. The step itself runs in a sandbox
// because it works on the fixed product path. The printer lives in the namespace of the entry
// type, where GoogleTest finds it by argument-dependent lookup and so shows readable entries on a
// mismatch.
void PrintTo(const TightenEntry& e, std::ostream* os) {
  *os << "{" << e.Path << ", " << tightenOutcomeText(e.Outcome) << ", \"" << e.Note << "\"}";
}
}  // namespace utilz

namespace installer {
namespace {

namespace fs = std::filesystem;
using ovtest::TempDir;
using ::testing::ElementsAre;
using utilz::TightenEntry;

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type bits but keeps setuid, setgid and sticky. If lstat fails, the test is marked
// failed and the zeroed structure gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mode is set by chmod after the write, so the umask cannot change it. Missing parent folders
// are created with default modes, which is why tests call putDir on a folder whose mode matters. A
// failed assertion leaves this helper but not the calling test.
void put(const std::string& path, mode_t mode, std::string_view text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  ovtest::writeFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void putDir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A key that is absent, empty or not plain text must leave its default in place, and a file that
// cannot be parsed counts as no configuration at all.
TEST(ProductPathsFromConfig, ReadsPathsWithDefaults) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no configuration file
    std::string db, meta;
    std::vector<std::string> tls;
  } cases[] = {
      {"no file", nullptr, "R/sdb/data", "R/sdb/metadata", {}},
      {"not YAML", "databasePath: [unclosed\n", "R/sdb/data", "R/sdb/metadata", {}},
      {"the shipped pairs name each file twice",
       "databasePath: /d\nmetadataPath: /m\ntlsCertFile: /c/s.crt\ntlsKeyFile: /c/s.key\n"
       "webUISettings:\n  tlsCertFile: /c/s.crt\n  tlsKeyFile: /c/s.key\n",
       "/d", "/m", {"/c/s.crt", "/c/s.key", "/c/s.crt", "/c/s.key"}},
      // The database server reads exact names: a key in another letter case is none of its paths.
      {"keys only in their own letter case", "DATABASEPATH: /d\nWebUiSettings:\n  TLSKEYFILE: /w.key\n", "R/sdb/data",
       "R/sdb/metadata", {}},
      {"empty and non-text values keep the defaults",
       "databasePath: \"\"\nmetadataPath:\n  nested: /x\ntlsCertFile:\ntlsKeyFile: [/a]\nwebUISettings: /flat\n",
       "R/sdb/data", "R/sdb/metadata", {}},
      {"a dotted name is only a nested key", "webUISettings.tlsCertFile: /dotted.crt\ntlsCertFile: 42\n", "R/sdb/data",
       "R/sdb/metadata", {"42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string R = dir.path();
    if (c.yaml) ovtest::writeFile(R + "/cfg-ovsv.yaml", c.yaml);
    // The table is written before the temporary folder exists, so a leading "R/" stands for it:
    // "R/sdb/data" becomes the folder's path plus "/sdb/data", while "/d" passes unchanged.
    auto fill = [&](std::string s) { return s.starts_with("R/") ? R + s.substr(1) : s; };
    const productPaths p = productPathsFromConfig(R);
    EXPECT_EQ(p.root, R);
    EXPECT_EQ(p.databasePath, fill(c.db));
    EXPECT_EQ(p.metadataPath, fill(c.meta));
    // The list keeps the order of the configuration, top-level files before those of
    // webUISettings, and keeps repeats. Duplicates are left to the narrowing, which records a file
    // named twice once.
    EXPECT_EQ(p.tlsFiles, c.tls);
    EXPECT_EQ(p.configFile, R + "/cfg-ovsv.yaml");
  }
}

TEST(ProductPathsFromConfig, ConfigurationThatIsANamedPipeGivesTheDefaults) {
  TempDir dir;
  // Opening a named pipe for reading blocks until a writer appears. A reader that opened the
  // configuration without looking at its type would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "cfg-ovsv.yaml").c_str(), 0600), 0);
  const productPaths p = productPathsFromConfig(dir.path());
  EXPECT_EQ(p.databasePath, dir / "sdb/data");
  EXPECT_TRUE(p.tlsFiles.empty());
}

// The order of the Part of the product: root, the trees, their parents, TLS folders and files,
// the configuration; links, named pipes and shared folders refused or left alone.
TEST(TightenProductTree, NarrowsInOrderAndLeavesSharedFoldersAlone) {
  TempDir dir;
  const std::string R = dir / "data", certs = R + "/sdb/certs", own = dir / "own-tls", shared = dir / "shared-tls";
  putDir(R, 0755);
  put(R + "/sdb/data/OV_a.db", 0644);
  // Set after the put above, which creates this folder on the way to the database file with a
  // default mode.
  putDir(R + "/sdb", 0775);
  put(certs + "/server.crt", 0644);
  // Already narrow, so the first pass has no entry for this file in the expected list.
  put(certs + "/server.key", 0600);
  put(own + "/web.crt", 0666);
  putDir(own, 0755);
  put(shared + "/web.key", 0644);
  // This unlisted file is what makes the folder shared. The folder and this file must keep their
  // modes, while the configured key beside it is still narrowed.
  put(shared + "/someone-elses.pem", 0644);
  putDir(shared, 0755);
  ASSERT_EQ(::symlink((certs + "/server.crt").c_str(), (dir / "link.crt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0644), 0);
  put(R + "/cfg-ovsv.yaml", 0644);

  // The metadata folder is not created in this test, and no entry is expected for it: a missing
  // tree is passed over without a failure.
  productPaths p{R, R + "/sdb/data", R + "/sdb/metadata", {}, R + "/cfg-ovsv.yaml"};
  // The certificate appears twice but is expected once in the result. The link and the pipe lie
  // directly in the temporary folder, so that folder is judged as a TLS folder too and, holding
  // other things, is skipped.
  p.tlsFiles = {certs + "/server.crt", certs + "/server.key", certs + "/server.crt", own + "/web.crt",
                shared + "/web.key",   dir / "link.crt",       dir / "fifo.key"};
  const std::string kShared =
      "holds files besides the configured TLS files, left as it is for the other programs that use it";
  const auto entries = tightenProductTree(p);
  EXPECT_THAT(entries,
              ElementsAre(TightenEntry{R, utilz::TightenNarrowed, ""},
                          TightenEntry{R + "/sdb/data", utilz::TightenNarrowed, ""},
                          TightenEntry{R + "/sdb/data/OV_a.db", utilz::TightenNarrowed, ""},
                          TightenEntry{R + "/sdb", utilz::TightenNarrowed, ""},
                          TightenEntry{certs, utilz::TightenNarrowed, ""},
                          TightenEntry{certs + "/server.crt", utilz::TightenNarrowed, ""},
                          TightenEntry{own, utilz::TightenNarrowed, ""},
                          TightenEntry{own + "/web.crt", utilz::TightenNarrowed, ""},
                          TightenEntry{shared, utilz::TightenSkipped, kShared},
                          TightenEntry{shared + "/web.key", utilz::TightenNarrowed, ""},
                          TightenEntry{dir.path(), utilz::TightenSkipped, kShared},
                          TightenEntry{dir / "link.crt", utilz::TightenFailed,
                                       dir / "link.crt is a symbolic link, its permissions are left to the operator"},
                          TightenEntry{dir / "fifo.key", utilz::TightenFailed,
                                       dir / "fifo.key is neither a regular file nor a directory"},
                          TightenEntry{R + "/cfg-ovsv.yaml", utilz::TightenNarrowed, ""}));
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared + "/someone-elses.pem"), 0644u);
  // The folder holding nothing but configured TLS files goes from 0755 to 0750: others lose
  // access, the group keeps read and search.
  EXPECT_EQ(modeOf(own), 0750u);

  // A second pass finds everything narrow: only the root and the configuration are recorded,
  // besides what cannot be narrowed.
  const auto again = tightenProductTree(p);
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(again.front(), (TightenEntry{R, utilz::TightenUnchanged, ""}));
  EXPECT_EQ(again.back(), (TightenEntry{R + "/cfg-ovsv.yaml", utilz::TightenUnchanged, ""}));
}

// Escape sequences are removed before splitting, so colours and cursor moves cannot break the
// exact comparisons.
std::vector<std::string> consoleLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(stripEscapes(out));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The step on the product's own path: the summary line for nothing to do and for one failure
// (a TLS key configured as a named pipe: no hang, one path left as it was).
TEST(TightenProductFiles, SummaryLines) {
  harness::StepSandbox box;
  auto run = box.run([] {
    // Folder and configuration are narrow from the start, and the certificate named in the
    // configuration does not exist. That must count neither as narrowed nor as failed.
    putDir("/opt/Orvanta/Server/data", 0750);
    put("/opt/Orvanta/Server/data/cfg-ovsv.yaml", 0640, "tlsCertFile: /opt/Orvanta/Server/data/sdb/certs/s.crt\n");
    tightenProductFiles();
    return 0;
  });
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(consoleLines(run.output),
              ElementsAre("» Restricting the permissions of the product's own files... ✓ DONE (0 path(s) narrowed)"));
  const auto info = box.logOf("tightenProductFiles");
  // One record for the entry, one with the counts and one for the exit. The size is asserted first
  // because the lines below index into the list.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0]["tag"], "+entry");
  EXPECT_EQ(info[1]["changed"], 0);
  EXPECT_EQ(info[1]["failed"], 0);
  EXPECT_EQ(info[2]["tag"], "+exit");

  // A fresh sandbox keeps the files and log records of the first run out of the counts below.
  harness::StepSandbox box2;
  run = box2.run([] {
    putDir("/opt/Orvanta/Server/data/sdb/certs", 0755);
    ::mkfifo("/opt/Orvanta/Server/data/sdb/certs/s.key", 0644);
    put("/opt/Orvanta/Server/data/cfg-ovsv.yaml", 0644, "tlsKeyFile: /opt/Orvanta/Server/data/sdb/certs/s.key\n");
    tightenProductFiles();
    return 0;
  });
  // A path that could not be narrowed is reported as a warning and does not fail the step.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(consoleLines(run.output),
              ElementsAre("» Restricting the permissions of the product's own files... ⊙ DONE with 1 path(s) left as "
                          "they were: /opt/Orvanta/Server/data/sdb/certs/s.key (/opt/Orvanta/Server/data/sdb/certs/s.key "
                          "is neither a regular file nor a directory)"));
  const auto warn = box2.logOf("tightenProductFiles", "permissions not narrowed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["path"], "/opt/Orvanta/Server/data/sdb/certs/s.key");
  EXPECT_EQ(box2.logOf("tightenProductFiles", "permissions narrowed").size(), 4u);  // data, sdb, certs, cfg
}

}  // namespace
}  // namespace installer

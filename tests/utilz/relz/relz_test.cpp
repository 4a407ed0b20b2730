/*
 * Checks how versioned sets of program files are put into a store's bin folder, listed and pruned,
 * and how the descriptor set.json in a set is written and read. StageSet does a whole staging in
 * one call; Incoming splits it into Begin, add, describe and commit. Both work in a folder ending
 * in .incoming that takes the set's final name at the end, so the tests compare the listing of bin
 * after success, failure and abandonment. The SetInfo tests pin the exact JSON, the refusals and
 * the tolerance of the reader.
 */
#include "utilz/relz/relz.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "utilz/relz/setinfo.h"

namespace utilz::relz {
namespace {

namespace fs = std::filesystem;
using ovtest::TempDir;
using Names = std::vector<std::string>;

// A store under `root` holding the sets `versions` (each with one file) and a source program.
struct Store {
  // Must stay the first member: root and source are initialised from it in declaration order.
  TempDir dir;
  std::string root = dir.file("data");
  std::string source = dir.file("prog");
  // Each set starts with a single file named "old", so a test can tell a replaced set from one
  // left in place. Without versions, root is not created at all.
  explicit Store(const Names& versions = {}) {
    ovtest::writeFile(source, "program bytes");
    for (const auto& v : versions) {
      fs::create_directories(SetPath(root, "ov", v));
      ovtest::writeFile(SetFilePath(root, "ov", v, "old", ""), "x");
    }
  }
  Names bin() const { return ovtest::listDir(root + "/bin"); }
};

// What stays is the new set plus the highest of the others, whether that one is older or newer.
// From 8.4.0, 8.5.0 and 8.5.1, staging 8.6.0 leaves 8.5.1 and 8.6.0; with 8.7.0 present, 8.7.0 is
// the one kept beside it.
TEST(StageSet, PrunesToTheNewAndTheHighestOtherSet) {
  struct Case {
    const char* name;
    Names before;
    Names after;
  } cases[] = {
      {"older sets", {"8.4.0", "8.5.0", "8.5.1"}, {"ov-8.5.1", "ov-8.6.0"}},
      {"a newer set stays, the same version is replaced", {"8.7.0", "8.6.0"}, {"ov-8.6.0", "ov-8.7.0"}},
      {"empty store", {}, {"ov-8.6.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.before);
    fs::create_directories(s.root + "/bin/other-1.0.0");  // another name is never touched
    auto dir = StageSet(s.root, "ov", "8.6.0", {{"ov-webrest", s.source}, {"velmod", s.source}}, "");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, s.root + "/bin/ov-8.6.0");
    Names want = c.after;
    want.push_back("other-1.0.0");
    // "other-1.0.0" sorts before the "ov-" names, so the list is sorted again after the append to
    // match the order of the listing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(s.bin(), want);
    EXPECT_EQ(ovtest::listDir(*dir), (Names{"ov-webrest", "velmod"}));  // the replaced set's file is gone
    EXPECT_EQ(ovtest::readFile(*dir + "/velmod"), "program bytes");
    struct stat st{};
    ASSERT_EQ(::stat((*dir + "/velmod").c_str(), &st), 0);
    // The execute bits for owner, group and others must all be set on the staged copy.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
  }
}

// The leftover stands for a staging that was cut short. It is not listed as a version, and its
// junk must not end up in the finished set. The last argument of StageSet is appended to each file
// name, giving velmod.new.
TEST(StageSet, LeftoverIncomingIsReplacedAndNeverASet) {
  Store s({"8.5.1"});
  fs::create_directories(s.root + "/bin/ov-8.6.0.incoming/junk");
  auto sets = StagedSets(s.root, "ov");
  ASSERT_TRUE(sets.ok());
  EXPECT_EQ(*sets, Names{"8.5.1"});
  auto dir = StageSet(s.root, "ov", "8.6.0", {{"velmod", s.source}}, ".new");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(s.bin(), (Names{"ov-8.5.1", "ov-8.6.0"}));
  EXPECT_EQ(ovtest::listDir(*dir), Names{"velmod.new"});
}

// PROG and MISSING are placeholders, since the real paths exist only once the Store is built. The
// backslash row expects two backslashes in the message, because the name is quoted with escapes.
TEST(StageSet, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string message;
  } cases[] = {
      {"no files", {}, "a staged set needs at least one file"},
      {"slash", {{"a/velmod", "PROG"}}, "staged file name \"a/velmod\" is not a plain name"},
      {"backslash", {{"a\\velmod", "PROG"}}, "staged file name \"a\\\\velmod\" is not a plain name"},
      {"empty name", {{"", "PROG"}}, "staged file name \"\" is not a plain name"},
      {"missing source", {{"velmod", "MISSING"}}, "stage velmod: open source binary: open MISSING: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s({"8.6.0"});
    std::map<std::string, std::string> files;
    std::string missing = s.dir.file("missing");
    for (auto [k, v] : c.files) files[k] = v == "PROG" ? s.source : missing;
    std::string message = c.message;
    // 7 is the length of "MISSING"; messages without the word stay as they are.
    if (auto at = message.find("MISSING"); at != std::string::npos) message.replace(at, 7, missing);
    auto dir = StageSet(s.root, "ov", "8.6.0", files, "");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), message);
    EXPECT_EQ(s.bin(), Names{"ov-8.6.0"});  // no .incoming left, the earlier set untouched
  }
}

// Versions compare by number, so 8.10.0 follows 8.9.0, although byte order would put it first. A
// pre-release comes before its release, and 8.6 ranks as 8.6.0, above 8.6.0-rc.1. A plain file, a
// name without a version number and a link to a set are not counted.
TEST(StagedSets, VersionsLowestFirst) {
  Store s({"8.10.0", "8.6", "8.6.0-rc.1", "8.9.0"});
  ovtest::writeFile(s.root + "/bin/ov-9.0.0", "a file, not a set");
  fs::create_directories(s.root + "/bin/ov-latest");
  fs::create_directory_symlink(s.root + "/bin/ov-8.9.0", s.root + "/bin/ov-9.1.0");
  auto sets = StagedSets(s.root, "ov");
  ASSERT_TRUE(sets.ok());
  EXPECT_EQ(*sets, (Names{"8.6.0-rc.1", "8.6", "8.9.0", "8.10.0"}));

  // A store that does not exist yet gives an empty list, not an error.
  TempDir empty;
  auto none = StagedSets(empty.file("nothing"), "ov");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A valid descriptor for the tests to alter. The first component leaves both data layout versions
// empty and the second sets them, so one value covers both forms. The 250 milliseconds show how a
// fraction of a second is written.
SetInfo sample() {
  SetInfo info;
  info.Product = "ov";
  info.Version = "8.6.0";
  info.Components = {{"ov-webrest", "8.6.0", "", ""}, {"velmod", "4.3.0", "12", "10"}};
  info.StagedOn = Time(std::chrono::seconds(1765782000)) + std::chrono::milliseconds(250);
  return info;
}

TEST(Incoming, TheSetAppearsWithItsDescriptorOrNotAtAll) {
  Store s({"8.6.0"});  // an earlier set of the same version
  // add hands back an open file for the caller to fill; success here means that all four bytes
  // were written.
  auto addProgram = [](Incoming& in) {
    auto f = in.add("velmod");
    return f.ok() && ::write(f->get(), "prog", 4) == 4;
  };
  {
    auto in = Incoming::Begin(s.root, "ov", "8.6.0");
    ASSERT_TRUE(in.ok()) << in.error().message();
    ASSERT_TRUE(addProgram(*in));
    EXPECT_EQ(in->add("a/velmod").error().message(), "staged file name \"a/velmod\" is not a plain name");
    EXPECT_EQ(in->path("velmod"), s.root + "/bin/ov-8.6.0.incoming/velmod");
    // While the new set is being built, the earlier set of the same version stays in place beside
    // it.
    EXPECT_EQ(s.bin(), (Names{"ov-8.6.0", "ov-8.6.0.incoming"}));
  }  // never committed
  EXPECT_EQ(s.bin(), Names{"ov-8.6.0"});
  EXPECT_EQ(ovtest::listDir(s.root + "/bin/ov-8.6.0"), Names{"old"});

  auto in = Incoming::Begin(s.root, "ov", "8.6.0");
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_TRUE(addProgram(*in));
  // A refused descriptor does not spoil the staging: the valid one that follows is accepted and
  // the commit succeeds.
  SetInfo bad = sample();
  bad.Components.clear();
  EXPECT_EQ(in->describe(bad).message(), "set descriptor lists no components");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(in->describe(sample()));
  auto dir = in->commit();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, s.root + "/bin/ov-8.6.0");
  EXPECT_EQ(s.bin(), Names{"ov-8.6.0"});
  // The earlier set is replaced as a whole, not merged: its file "old" is gone.
  EXPECT_EQ(ovtest::listDir(*dir), (Names{"set.json", "velmod"}));
  EXPECT_EQ(ovtest::readFile(*dir + "/set.json"), *EncodeSetInfo(sample()));

  // A set that cannot be described withdraws its version: no set of it is left, the rest pruned.
  Store w({"8.4.0", "8.5.0", "8.6.0"});
  {
    auto withdrawn = Incoming::Begin(w.root, "ov", "8.6.0");
    ASSERT_TRUE(withdrawn.ok()) << withdrawn.error().message();
    ASSERT_TRUE(addProgram(*withdrawn));
    withdrawn->withdraw();
  }
  // 8.6.0 is gone although it was in the store before Begin. Pruning then keeps only the highest
  // set left, so 8.5.0 stays and 8.4.0 goes.
  EXPECT_EQ(w.bin(), Names{"ov-8.5.0"});
}

// Pins the member order, the two-space indent and the absence of a final newline. Empty strings
// are left out instead of written as "": the first component has only a name and a version, and a
// descriptor without a channel has no such member.
TEST(SetInfo, JsonBytes) {
  SetInfo full = sample();
  full.Channel = "stable";
  full.IndexPublishedOn = Time(std::chrono::seconds(1765781000));
  full.Components[1].MinCompatibleDataLayoutVersion = "";
  struct Case {
    const char* name;
    SetInfo info;
    std::string json;
  } cases[] = {
      {"setup's descriptor", sample(),
       "{\n  \"product\": \"ov\",\n  \"version\": \"8.6.0\",\n  \"components\": [\n    {\n      \"name\": \"ov-webrest\",\n"
       "      \"version\": \"8.6.0\"\n    },\n    {\n      \"name\": \"velmod\",\n      \"version\": \"4.3.0\",\n"
       "      \"dataLayoutVersion\": \"12\",\n      \"minCompatibleDataLayoutVersion\": \"10\"\n    }\n  ],\n"
       "  \"stagedOn\": \"2025-12-15T07:00:00.25Z\"\n}"},
      {"every member", full,
       "{\n  \"product\": \"ov\",\n  \"version\": \"8.6.0\",\n  \"channel\": \"stable\",\n"
       "  \"indexPublishedOn\": \"2025-12-15T06:43:20Z\",\n  \"components\": [\n    {\n      \"name\": \"ov-webrest\",\n"
       "      \"version\": \"8.6.0\"\n    },\n    {\n      \"name\": \"velmod\",\n      \"version\": \"4.3.0\",\n"
       "      \"dataLayoutVersion\": \"12\"\n    }\n  ],\n  \"stagedOn\": \"2025-12-15T07:00:00.25Z\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeSetInfo(c.info);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes, c.json);
  }
  // The fraction is as long as it needs to be, with trailing zeros dropped: 1500 microseconds are
  // 0.0015 s, one nanosecond takes all nine digits, and a whole second has no fraction.
  EXPECT_EQ(FormatRFC3339(Time(std::chrono::nanoseconds(1))), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339(Time(std::chrono::microseconds(1500))), "1970-01-01T00:00:00.0015Z");
}

// Each row breaks one thing in a valid descriptor, so the message can only come from that edit.
// White space alone counts as blank. Messages are compared by their start, because the encoding
// error goes on with further detail.
TEST(SetInfo, ValidateAndWrite) {
  struct Case {
    const char* name;
    void (*edit)(SetInfo&);
    const char* message;
  } cases[] = {
      {"blank product", [](SetInfo& i) { i.Product = " \t"; }, "set descriptor names no product"},
      {"no version", [](SetInfo& i) { i.Version = ""; }, "set descriptor names no version"},
      {"no components", [](SetInfo& i) { i.Components.clear(); }, "set descriptor lists no components"},
      {"component without version", [](SetInfo& i) { i.Components[1].Version = " "; },
       "set descriptor has a component without a name or a version"},
      {"not UTF-8", [](SetInfo& i) { i.Channel = "\xff"; }, "encode set descriptor: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetInfo info = sample();
    c.edit(info);
    Error err = WriteSetInfo(dir.path(), info);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
    // A refused descriptor must leave nothing behind, not even a partial file; the next rows rely
    // on the folder still being empty.
    EXPECT_TRUE(ovtest::listDir(dir.path()).empty());
  }
  EXPECT_EQ(Validate(nullptr).message(), "no set descriptor");

  SetInfo info = sample();
  // A zero StagedOn makes the writer put in a time of its own. The check looks only for a year
  // starting with 20, as the epoch itself would print as 1970.
  info.StagedOn = {};
  ASSERT_FALSE(WriteSetInfo(dir.path(), info));
  const std::string json = ovtest::readFile(dir.file("set.json"));
  EXPECT_NE(json.find("\"stagedOn\": \"20"), std::string::npos) << json;
  EXPECT_NE(json.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("set.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// What the writer wrote reads back (sizes and hashes included); what another party wrote is read
// where its members have the expected type; a file too large or not an object is refused.
TEST(SetInfo, ReadBack) {
  TempDir dir;
  SetInfo info = sample();
  info.Components[0].Size = 4096;
  info.Components[0].Sha256 = "ab01";
  ASSERT_FALSE(WriteSetInfo(dir.path(), info));
  auto read = ReadSetInfo(dir.path());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Product, "ov");
  EXPECT_EQ(read->Version, "8.6.0");
  ASSERT_EQ(read->Components.size(), 2u);
  EXPECT_EQ(read->Components[0].Size, 4096u);
  EXPECT_EQ(read->Components[0].Sha256, "ab01");
  EXPECT_EQ(read->Components[1].Name, "velmod");
  EXPECT_EQ(read->Components[1].MinCompatibleDataLayoutVersion, "10");
  // Size is optional: unset means not known, which differs from a size of 0.
  EXPECT_FALSE(read->Components[1].Size);

  // A member of the wrong type reads as absent: product 7 becomes empty, and both the size of -1
  // and the numeric hash are dropped. The entry 3 is no object and is left out, so one component
  // remains. Reading is looser than writing, which refuses an empty product or a component without
  // a version.
  ovtest::writeFile(dir.file("set.json"),
                    R"({"product": 7, "version": "9.0.0", "components": [3, {"name": "ov-wrk", "size": -1, "sha256": 5}]})");
  read = ReadSetInfo(dir.path());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Product, "");
  ASSERT_EQ(read->Components.size(), 1u);
  EXPECT_EQ(read->Components[0].Name, "ov-wrk");
  EXPECT_FALSE(read->Components[0].Size);
  EXPECT_EQ(read->Components[0].Sha256, "");

  ovtest::writeFile(dir.file("set.json"), "[]");
  EXPECT_EQ(ReadSetInfo(dir.path()).error().message(), dir.file("set.json") + " is not a set descriptor");
  // The two quotes push the file two bytes over the limit, so the size is reported and not the
  // wrong JSON type.
  ovtest::writeFile(dir.file("set.json"), "\"" + std::string(kMaxSetInfoSize, 'x') + "\"");
  EXPECT_EQ(ReadSetInfo(dir.path()).error().message(),
            "read " + dir.file("set.json") + ": larger than " + std::to_string(kMaxSetInfoSize) + " bytes");
}

}  // namespace
}  // namespace utilz::relz

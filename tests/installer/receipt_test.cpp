// The receipt: its text and what reading it refuses, the disk compared with it (configuration
// only told), and the digests remembered between two comparisons, which a changed file never
// passes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/receipt.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A program, the configuration and a unit file in `dir`, and their receipt.
struct Installed {
  ovtest::TempDir dir;
  std::string program = dir / "ov-webrest", config = dir / "cfg-ovsv.yaml", unit = dir / "ov-webrest.service";
  Receipt receipt;

  Installed() {
    ovtest::writeFile(program, std::string(20000, 'p'));
    ::chmod(program.c_str(), 0755);
    ovtest::writeFile(config, "port: 6443\n");
    ::chmod(config.c_str(), 0600);
    ovtest::writeFile(unit, "[Service]\n");
    ::chmod(unit.c_str(), 0644);
    receipt = Receipt{.setupVersion = "8.6.0", .journey = "update", .writtenAt = "2026-12-18T01:02:03Z"};
    for (auto [path, kind] : {std::pair{program, ReceiptKind::Program}, {config, ReceiptKind::Configuration},
                              {unit, ReceiptKind::Unit}})
      receipt.files.push_back(*measureFile(path, kind, nullptr));
  }
};

// Overwrites one byte at `offset` in place: the size stays.
void changeByte(const std::string& path, off_t offset, char c) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
}

TEST(Receipt, TextRoundTripAndWhatReadingRefuses) {
  Installed in;
  const std::string text = encodeReceipt(in.receipt);
  EXPECT_THAT(text, HasSubstr(R"("kind": "program")"));
  EXPECT_THAT(text, HasSubstr(R"("mode": "0755")"));
  auto back = decodeReceipt(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeReceipt(*back), text);
  EXPECT_EQ(back->files[0].sha256.size(), 64u);

  const std::string file = R"({"path":"/a","kind":"program","size":1,"mode":"0755","sha256":")" +
                           std::string(64, 'a') + R"("})";
  auto receiptWith = [](const std::string& f) {
    return R"({"setupVersion":"8.6.0","journey":"update","writtenAt":"x","files":[)" + f + "]}";
  };
  ASSERT_TRUE(decodeReceipt(receiptWith(file)).ok());
  struct Case {
    std::string text, why;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"journey":"update","writtenAt":"x","files":[]})", "setupVersion, journey or writtenAt missing"},
      {receiptWith(R"({"path":"/a"})"), "a member missing"},
      {receiptWith(R"({"path":"a","kind":"program","size":1,"mode":"0755","sha256":")" + std::string(64, 'a') + R"("})"),
       "not absolute"},
      {receiptWith(R"({"path":"/a","kind":"tool","size":1,"mode":"0755","sha256":")" + std::string(64, 'a') + R"("})"),
       "an unknown kind"},
      {receiptWith(R"({"path":"/a","kind":"program","size":1,"mode":"rwx","sha256":")" + std::string(64, 'a') + R"("})"),
       "octal"},
      {receiptWith(R"({"path":"/a","kind":"program","size":1,"mode":"0755","sha256":"AB"})"), "64 lower-case"},
  };
  for (const Case& c : cases) {
    auto r = decodeReceipt(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(c.why)) << c.text;
  }
}

TEST(Receipt, TheDiskComparedWithIt) {
  struct Case {
    const char* name;
    std::function<void(const Installed&)> change;
    std::vector<std::string> ReceiptCheck::*list;  // where the changed file shows; none: nowhere
    std::string Installed::*file;
  } cases[] = {
      {"unchanged", [](const Installed&) {}, nullptr, nullptr},
      {"program cut to 4 KiB", [](const Installed& i) { fs::resize_file(i.program, 4096); }, &ReceiptCheck::modified,
       &Installed::program},
      {"program byte changed, size kept", [](const Installed& i) { changeByte(i.program, 100, 'x'); },
       &ReceiptCheck::modified, &Installed::program},
      {"program made writable by others", [](const Installed& i) { ::chmod(i.program.c_str(), 0777); },
       &ReceiptCheck::modified, &Installed::program},
      {"program replaced by a link to an equal file",
       [](const Installed& i) {
         fs::copy_file(i.program, i.dir / "copy");
         fs::remove(i.program);
         fs::create_symlink(i.dir / "copy", i.program);
       },
       &ReceiptCheck::modified, &Installed::program},
      {"program gone", [](const Installed& i) { fs::remove(i.program); }, &ReceiptCheck::missing, &Installed::program},
      {"unit file edited", [](const Installed& i) { ovtest::writeFile(i.unit, "[Service]\nUser=nobody\n"); },
       &ReceiptCheck::modified, &Installed::unit},
      {"configuration edited", [](const Installed& i) { ovtest::writeFile(i.config, "port: 7443\n"); },
       &ReceiptCheck::configChanged, &Installed::config},
      {"configuration gone", [](const Installed& i) { fs::remove(i.config); }, &ReceiptCheck::configChanged,
       &Installed::config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    c.change(in);
    const ReceiptCheck got = checkReceipt(in.receipt, nullptr, CheckDepth::Full);
    for (auto list : {&ReceiptCheck::modified, &ReceiptCheck::missing, &ReceiptCheck::unreadable,
                      &ReceiptCheck::configChanged}) {
      if (list == c.list) EXPECT_THAT(got.*list, ElementsAre(in.*c.file));
      else EXPECT_THAT(got.*list, IsEmpty());
    }
  }
}

// A remembered digest is taken for a file whose identity and times are those remembered, so long
// as those times lie well before the hashing; a byte changed at the same size with the
// modification time put back still changes the change time, and is found.
TEST(Receipt, RememberedDigestsServeOnlyTheVeryFileTheyWereTakenFrom) {
  Installed in;
  const std::string program = in.program;
  VerifiedFiles verified;
  ASSERT_THAT(checkReceipt(in.receipt, &verified, CheckDepth::Remembered).modified, IsEmpty());
  ASSERT_TRUE(verified.changed);
  ASSERT_TRUE(verified.byPath.contains(program));
  // Just hashed: the file's times lie within the window of doubt, so the entry is not served yet.
  VerifiedFiles doubtful = verified;
  doubtful.byPath[program].sha256 = std::string(64, '0');
  EXPECT_THAT(checkReceipt(in.receipt, &doubtful, CheckDepth::Remembered).modified, IsEmpty());

  // Hashed long after the file's last change: served as it is, even when it lies (which shows
  // that the file was not read), but not on a full check.
  VerifiedFiles settled = verified;
  settled.byPath[program].hashedAtNs += 10'000'000'000;
  settled.byPath[program].sha256 = std::string(64, '0');
  EXPECT_THAT(checkReceipt(in.receipt, &settled, CheckDepth::Remembered).modified, ElementsAre(program));
  EXPECT_THAT(checkReceipt(in.receipt, &settled, CheckDepth::Full).modified, IsEmpty());

  // A byte changed in place, the size kept and the modification time restored.
  settled = verified;
  settled.byPath[program].hashedAtNs += 10'000'000'000;
  settled.changed = false;
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  changeByte(program, 5000, 'q');
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  EXPECT_THAT(checkReceipt(in.receipt, &settled, CheckDepth::Remembered).modified, ElementsAre(program));
  EXPECT_TRUE(settled.changed);  // the new digest replaces the old one
}

}  // namespace
}  // namespace installer

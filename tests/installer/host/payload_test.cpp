/*
 * Checks the payload reader against ELF files built in memory. The helpers work in layers: one
 * lays out the payload section as an index followed by the files' bytes, a second wraps sections
 * in an ELF file, and a third writes the result to a temporary directory for the reader to open.
 * Tests then take a view, open payload files from it by name, and read or copy them. The damage
 * tests change chosen bytes at fixed offsets, so those offsets, the two layout constants and the
 * order of the sample items have to stay in step. The last test reads a real built setup instead
 * and is compiled only when its path is defined.
 */
#include "installer/host/payload.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/error_matchers.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "utilz/error.h"

namespace installer {
namespace {

using ovtest::readFile;
using ovtest::TempDir;
using ovtest::writeFile;

namespace fs = std::filesystem;

// Overwrites bytes in place, in the host's byte order, at any alignment. The string does not grow,
// so `at + sizeof v` must not pass its end.
template <class T>
void put(std::string& s, size_t at, T v) {
  std::memcpy(s.data() + at, &v, sizeof v);
}

// --- A small ELF writer: just enough of a file for the section lookup. ---

struct Section {
  std::string name;
  std::string bytes;
  uint32_t type = SHT_PROGBITS;
  uint64_t claimedSize = 0;  // when non-zero, the header says this size instead
};

// Lays the file out as ELF header, section bytes, name table, padding, section headers. The ELF
// header's space is reserved first and filled last, because it needs the final offset and count of
// the section headers.
std::string buildElf(const std::vector<Section>& sections) {
  std::string out(sizeof(Elf64_Ehdr), '\0');
  std::string names(1, '\0');
  std::vector<Elf64_Shdr> headers(1);  // section 0 is the null section
  auto add = [&](const std::string& name, const std::string& bytes, uint32_t type, uint64_t claimed) {
    Elf64_Shdr sh{};
    // The name offset is taken before the name is appended. The table starts with one NUL, so with
    // `.text` first and `.ovpayload` second the offsets are 1 and 7.
    sh.sh_name = static_cast<uint32_t>(names.size());
    names += name + '\0';
    sh.sh_type = type;
    sh.sh_offset = out.size();
    // Only the header carries the claimed size; the bytes written stay the real ones, which is how
    // a section can seem to run past the end of the file.
    sh.sh_size = claimed ? claimed : bytes.size();
    out += bytes;
    headers.push_back(sh);
  };
  for (const Section& s : sections) add(s.name, s.bytes, s.type, s.claimedSize);
  // The name table is itself a section and holds its own name. Its index is the header count
  // before its header is pushed, and its name begins where the names collected so far end.
  size_t strIndex = headers.size();
  std::string strtab = names + ".shstrtab" + '\0';
  Elf64_Shdr sh{};
  sh.sh_name = static_cast<uint32_t>(names.size());
  sh.sh_type = SHT_STRTAB;
  sh.sh_offset = out.size();
  sh.sh_size = strtab.size();
  out += strtab;
  headers.push_back(sh);
  while (out.size() % 8) out += '\0';

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  // The section headers come last in the file, starting at a multiple of 8. The case that cuts the
  // file's tail relies on this order.
  eh.e_shoff = out.size();
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<uint16_t>(headers.size());
  eh.e_shstrndx = static_cast<uint16_t>(strIndex);
  for (const Elf64_Shdr& h : headers) out.append(reinterpret_cast<const char*>(&h), sizeof h);
  std::memcpy(out.data(), &eh, sizeof eh);
  return out;
}

// --- The payload section as the build lays it out: index, then the files' bytes. ---

struct Item {
  std::string name;
  std::string content;
  uint32_t mode = 0644;
};

// Index header: 8 bytes of magic, the file count at 8, the entry size at 12. Each entry: the name
// in 64 bytes, then offset at 64, size at 72 and mode at 80; the last 4 bytes stay zero.
constexpr size_t kHeader = 16;
constexpr size_t kEntry = 88;

// Offsets count from the start of the section, and contents follow the index without gaps. For the
// three items of `kItems` the index ends at 16 + 3 * 88 = 280, so `velmod` (18 bytes) lies at 280,
// `cfg-ovsv.yaml` (18 bytes) at 298, and `empty.txt` at 316, which is also the section's end.
std::string buildPayload(const std::vector<Item>& items) {
  std::string sec(kHeader + items.size() * kEntry, '\0');
  std::memcpy(sec.data(), "OVPAYLD1", 8);
  put<uint32_t>(sec, 8, static_cast<uint32_t>(items.size()));
  put<uint32_t>(sec, 12, kEntry);
  for (size_t i = 0; i < items.size(); ++i) {
    // An index and not a pointer, since appending the content below may move the string's buffer.
    size_t e = kHeader + i * kEntry;
    std::memcpy(sec.data() + e, items[i].name.data(), std::min<size_t>(items[i].name.size(), 64));
    put<uint64_t>(sec, e + 64, sec.size());
    put<uint64_t>(sec, e + 72, items[i].content.size());
    put<uint32_t>(sec, e + 80, items[i].mode);
    sec += items[i].content;
  }
  return sec;
}

// Repeatable pseudo-random bytes from a xorshift generator, so a chunk copied to the wrong place
// shows up in a comparison. The seed must not be zero, or every byte would be zero.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Not in name order, so the sorted list from `names()` is put to the test. `velmod` must stay
// first, as the damage cases expect it in entry 0. Its literal is split because `E` and `F` would
// otherwise be read as part of the hex escape.
const std::vector<Item> kItems = {
    {"velmod", "\x7f" "ELF program bytes", 0755},
    {"cfg-ovsv.yaml", "listen: 127.0.0.1\n", 0644},
    {"empty.txt", "", 0600},
};

// Puts sections before and after the payload, so the reader has to find it by name and apply the
// section's own offset.
std::string writeElfWithPayload(const TempDir& dir, const std::string& payload) {
  std::string path = dir.file("exe");
  writeFile(path, buildElf({{".text", "\x90\x90\xc3"}, {".ovpayload", payload}, {".debug_x", "dbg"}}));
  return path;
}

TEST(PayloadView, OpensFilesByBareNameWithContentSizeAndMode) {
  TempDir dir;
  auto view = openPayloadViewAt(writeElfWithPayload(dir, buildPayload(kItems)));
  ASSERT_THAT(view, ovtest::IsOk());
  EXPECT_EQ(view->names(), (std::vector<std::string>{"cfg-ovsv.yaml", "empty.txt", "velmod"}));
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.name);
    auto f = view->open(item.name);
    ASSERT_THAT(f, ovtest::IsOk());
    EXPECT_EQ(f->name(), item.name);
    EXPECT_EQ(f->size(), item.content.size());
    EXPECT_EQ(f->mode(), item.mode);
    auto all = f->readAll();
    ASSERT_THAT(all, ovtest::IsOk());
    EXPECT_EQ(*all, item.content);
  }
}

TEST(PayloadView, PreadStaysWithinTheFile) {
  TempDir dir;
  auto view = openPayloadViewAt(writeElfWithPayload(dir, buildPayload({{"a", "0123456789"}, {"b", "XYZ"}})));
  ASSERT_THAT(view, ovtest::IsOk());
  auto f = view->open("a");
  ASSERT_TRUE(f);
  struct Case {
    uint64_t offset;
    size_t len;
    std::string want;
  };
  // The bytes of `b` directly follow those of `a`, so 10 bytes asked for at offset 7 must give
  // `789` and not run on into `XYZ`. A read at the end (10) or past it (99) succeeds with 0 bytes.
  for (const Case& c : std::vector<Case>{{0, 4, "0123"}, {7, 10, "789"}, {10, 4, ""}, {99, 4, ""}}) {
    std::string buf(c.len, '?');
    auto n = f->pread(buf.data(), buf.size(), c.offset);
    ASSERT_THAT(n, ovtest::IsOk());
    EXPECT_EQ(buf.substr(0, *n), c.want) << "offset " << c.offset;
  }
  // The view may go away; the file keeps its descriptor.
  view = utilz::Error("gone");
  auto all = f->readAll();
  ASSERT_THAT(all, ovtest::IsOk());
  EXPECT_EQ(*all, "0123456789");
  EXPECT_FALSE(f->readAll(5)) << "a file over the limit is not read whole";
}

TEST(PayloadView, UnknownNameDoesNotExist) {
  TempDir dir;
  auto view = openPayloadViewAt(writeElfWithPayload(dir, buildPayload(kItems)));
  ASSERT_TRUE(view);
  // Names are compared whole and not resolved as paths: `velmod/` and `../velmod` are simply
  // unknown, even though `velmod` exists.
  for (const char* name : {"ov-wrk", "", "velmod/", "../velmod"}) {
    auto f = view->open(name);
    EXPECT_THAT(f, ovtest::HasMessage(std::string("open ") + name + ": file does not exist")) << name;
    EXPECT_TRUE(utilz::isNotExist(f.error()));
  }
}

TEST(PayloadView, MissingOrDamagedPayloadFailsCleanly) {
  const std::string good = buildPayload(kItems);
  struct Case {
    const char* what;
    std::function<std::string()> file;  // the whole file's bytes
    std::string wantSuffix;             // the end of the error text
  };
  // Each returned function owns a copy of a good payload and damages that copy, so cases do not
  // affect each other. The damage would add up if one were called twice.
  auto withPayload = [](std::function<void(std::string&)> damage) {
    return [damage, p = buildPayload(kItems)]() mutable {
      damage(p);
      return buildElf({{".text", "\xc3"}, {".ovpayload", p}});
    };
  };
  // The claimed 4096 extra bytes exceed the name table and headers that follow the payload. In the
  // overflow case 280 + (2^64 - 1) wraps to 279, inside the 316-byte section, so a check on the
  // plain sum would pass it. The duplicate case writes `velmod` and a NUL over a longer name, so
  // the name must end at the first NUL.
  const std::vector<Case> cases = {
      {"not an ELF file", [] { return std::string("#!/bin/sh\necho hello\n"); }, "is not an ELF file"},
      {"empty file", [] { return std::string(); }, "is not an ELF file"},
      {"no payload section", [] { return buildElf({{".text", "\xc3"}}); }, "has no .ovpayload section"},
      {"section of another type",
       [&] { return buildElf({{".ovpayload", good, SHT_NOBITS}}); }, "has the wrong type"},
      {"section past the end of the file",
       [&] { return buildElf({{".ovpayload", good, SHT_PROGBITS, good.size() + 4096}}); },
       "lies beyond the end of the file"},
      {"section header table cut off",
       [&] {
         std::string f = buildElf({{".ovpayload", good}});
         return f.substr(0, f.size() - 10);
       },
       "has damaged section headers"},
      {"wrong magic", withPayload([](std::string& p) { p[0] = 'X'; }), "the index has a wrong magic number"},
      {"section shorter than the index header", withPayload([](std::string& p) { p.resize(10); }),
       "the index is cut short"},
      {"count beyond the section", withPayload([](std::string& p) { put<uint32_t>(p, 8, 1000); }),
       "the index is cut short"},
      {"absurd count", withPayload([](std::string& p) { put<uint32_t>(p, 8, 0xffffffffu); }),
       "the index claims 4294967295 files"},
      {"file beyond the section",
       withPayload([](std::string& p) { put<uint64_t>(p, kHeader + 72, 1u << 30); }),
       "file velmod lies outside the payload"},
      {"size that overflows",
       withPayload([](std::string& p) { put<uint64_t>(p, kHeader + 72, ~uint64_t{0}); }),
       "file velmod lies outside the payload"},
      {"file inside the index", withPayload([](std::string& p) { put<uint64_t>(p, kHeader + 64, 0); }),
       "file velmod lies outside the payload"},
      {"name with a slash", withPayload([](std::string& p) { p[kHeader + 2] = '/'; }),
       "index entry 0 has an invalid name"},
      {"name without its end",
       withPayload([](std::string& p) { std::memset(p.data() + kHeader, 'a', 64); }),
       "index entry 0 has an invalid name"},
      {"empty name", withPayload([](std::string& p) { std::memset(p.data() + kHeader, 0, 64); }),
       "index entry 0 has an invalid name"},
      {"duplicate name",
       withPayload([](std::string& p) { std::memcpy(p.data() + kHeader + kEntry, "velmod\0", 7); }),
       "file velmod appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("exe");
    writeFile(path, c.file());
    auto view = openPayloadViewAt(path);
    ASSERT_FALSE(view);
    const std::string& msg = view.error().message();
    // The length is compared first, because `size() - wantSuffix.size()` would wrap on a shorter
    // message and `compare` would throw.
    EXPECT_TRUE(msg.size() >= c.wantSuffix.size() &&
                msg.compare(msg.size() - c.wantSuffix.size(), c.wantSuffix.size(), c.wantSuffix) == 0)
        << msg;
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
  }
}

TEST(PayloadView, MissingExecutableIsAnError) {
  TempDir dir;
  auto view = openPayloadViewAt(dir.file("nothing"));
  EXPECT_THAT(view, ovtest::HasMessage("open payload: open " + dir.file("nothing") + ": no such file or directory"));
}

// Opens the running program through `/proc/self/exe`; the missing section has to come back as an
// error that names that path.
TEST(PayloadView, TestProgramItselfCarriesNoPayload) {
  auto view = openPayloadView();
  EXPECT_THAT(view, ovtest::HasMessage("open payload: /proc/self/exe has no .ovpayload section"));
}

// Copies a multi-chunk file (larger than one copy_file_range call) to destinations that
// force each copy method: same file system (copy_file_range), tmpfs (sendfile after EXDEV)
// and an append-only file (read/write after both refuse). The copy starts at the
// destination's current position.
TEST(PayloadFile, CopyToWorksWithEveryMethodAndReportsProgress) {
  TempDir dir;
  // 17 MiB and 12345 bytes: chunks of 8 MiB, for example, would take three calls, the least that
  // the check on `calls` accepts.
  const std::string big = patternBytes((17u << 20) + 12345);
  auto view = openPayloadViewAt(writeElfWithPayload(dir, buildPayload({{"cfg", "x"}, {"ov-wrk", big, 0755}})));
  ASSERT_THAT(view, ovtest::IsOk());
  auto f = view->open("ov-wrk");
  ASSERT_TRUE(f);

  std::string shmDir = "/dev/shm";
  struct Case {
    std::string what;
    std::string path;
    int flags;
  };
  // On a descriptor opened with `O_APPEND`, `copy_file_range` fails with `EBADF` and `sendfile`
  // with `EINVAL`.
  std::vector<Case> cases = {{"same file system", dir.file("out-same"), O_WRONLY},
                             {"append-only file", dir.file("out-append"), O_WRONLY | O_APPEND}};
  struct stat st;
  char shmTmpl[] = "/dev/shm/ov-payload-test-XXXXXX";
  // `mkdtemp` writes the real name into `shmTmpl`, which the path below and the removal at the end
  // both use. Without a usable `/dev/shm` this case is left out and the test does not fail.
  const bool haveShm = ::stat(shmDir.c_str(), &st) == 0 && ::mkdtemp(shmTmpl) != nullptr;
  if (haveShm) cases.push_back({"other file system", std::string(shmTmpl) + "/out", O_WRONLY});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file must exist beforehand, as the flags neither create nor truncate. A copy that began
    // at offset 0 instead of 4 would destroy `HEAD`.
    writeFile(c.path, "HEAD");
    int fd = ::open(c.path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 4);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    utilz::Error err = f->copyTo(fd, [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });
    ::close(fd);
    ASSERT_THAT(err, ovtest::IsOk());
    std::string got = readFile(c.path);
    EXPECT_EQ(got.size(), 4 + big.size());
    // A plain truth check, so a mismatch does not print two strings of 17 MiB.
    EXPECT_TRUE(got == "HEAD" + big) << "content differs";
    ASSERT_GE(calls.size(), 3u) << "one call per chunk";
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, big.size());
      if (i) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
      }
    }
    EXPECT_EQ(calls.back().first, big.size());
  }
  if (haveShm) {
    std::error_code ec;
    fs::remove_all(shmTmpl, ec);
  }
}

TEST(PayloadFile, CopyToEdgeCases) {
  TempDir dir;
  auto view = openPayloadViewAt(writeElfWithPayload(dir, buildPayload(kItems)));
  ASSERT_TRUE(view);

  // An empty file writes nothing and still reports itself complete.
  auto empty = view->open("empty.txt");
  ASSERT_TRUE(empty);
  int fd = ::open(dir.file("out-empty").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  EXPECT_FALSE(empty->copyTo(fd, [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); }));
  ::close(fd);
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(readFile(dir.file("out-empty")), "");

  // A destination that cannot be written: the error names the payload file.
  auto prog = view->open("velmod");
  ASSERT_TRUE(prog);
  writeFile(dir.file("ro"), "");
  // Opened for reading only, so writing to it fails with `EBADF`.
  fd = ::open(dir.file("ro").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  utilz::Error err = prog->copyTo(fd);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("copy velmod: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("bad file descriptor"), std::string::npos) << err.message();

  // A file that was never opened fails every read instead of crashing.
  PayloadFile none;
  EXPECT_EQ(none.readAll().error().message(), "payload file is not open");
  EXPECT_EQ(none.copyTo(1).message(), "payload file is not open");
}

#ifdef OV_SETUP_GUI_EXE
// The build's embedding and this reader agree: the built setup carries the shipped files.
TEST(PayloadView, BuiltSetupCarriesTheShippedFiles) {
  auto view = openPayloadViewAt(OV_SETUP_GUI_EXE);
  ASSERT_THAT(view, ovtest::IsOk());
  std::vector<std::string> names = view->names();
  for (const char* shipped : {"cfg-ovsv.yaml", "ov-eula.pdf"}) {
    SCOPED_TRACE(shipped);
    auto f = view->open(shipped);
    ASSERT_THAT(f, ovtest::IsOk());
    auto content = f->readAll();
    ASSERT_THAT(content, ovtest::IsOk());
    EXPECT_TRUE(*content == readFile(std::string(OV_SOURCE_DIR) + "/data/linux_amd64/" + shipped));
  }
  // The programs, once the build makes them, are embedded executable.
  for (const char* program : {"ov-webrest", "ov-wrk", "velmod"}) {
    auto f = view->open(program);
    // A program that is not embedded is skipped; only those present are checked for all three
    // execute bits and the ELF magic.
    if (!f) continue;
    EXPECT_EQ(f->mode() & 0111, 0111u) << program;
    std::string magic(4, '\0');
    auto n = f->pread(magic.data(), 4, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(magic, "\x7f" "ELF") << program;
  }
}
#endif

}  // namespace
}  // namespace installer

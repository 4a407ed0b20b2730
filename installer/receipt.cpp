/*
 * Records what a run placed on the host, one entry per file with path, kind, size, mode and
 * SHA-256, and compares that list with the disk later. placedFiles names the files, measureFile
 * turns a path into an entry, and the entries travel as JSON through writeReceipt and readReceipt
 * to checkReceipt, which sorts the differences. Hashing goes through digestOf, which can reuse
 * digests from a VerifiedFiles cache that the caller loads with readVerified and stores with
 * writeVerified. A damaged receipt is an error, while a damaged cache only costs another hashing.
 * writeReceipt creates the shared folder; writeVerified needs it to be there already.
 */
#include "installer/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "installer/paths.h"
#include "installer/product.h"
#include "installer/selfcheck.h"
#include "utilz/atomic.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/trust.h"

namespace installer {
namespace {

using json = nlohmann::ordered_json;
using utilz::Error;

// Indexed by the value of ReceiptKind, so the order must be that of the enum. The words are stored
// in receipts: after a change of one, decodeReceipt refuses older receipts that hold it.
constexpr std::string_view kKindWords[] = {"program", "configuration", "eula", "unit", "uninstaller"};
// Catches a kind added without its word, but not two words swapped.
static_assert(std::size(kKindWords) == static_cast<size_t>(ReceiptKind::Uninstaller) + 1);

// Both records are small: a few files, a few hundred bytes each.
constexpr size_t kMaxRecordSize = 1u << 20;

// A digest remembered from a file whose times lie this close to the moment of hashing may miss a
// write in the same clock tick (or within a coarse file system's time step): it is hashed again.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// Device and inode catch a file replaced by a rename. The change time is compared as well because
// a program can set the modification time back, which itself moves the change time.
bool sameIdentity(const VerifiedFile& v, const struct stat& st) {
  return v.dev == st.st_dev && v.ino == st.st_ino && v.size == static_cast<uint64_t>(st.st_size) &&
         v.mtimeNs == nanos(st.st_mtim) && v.ctimeNs == nanos(st.st_ctim);
}

// Leaves hashedAtNs and sha256 for digestOf to fill in.
VerifiedFile identityOf(const struct stat& st) {
  return VerifiedFile{.dev = st.st_dev, .ino = st.st_ino, .size = static_cast<uint64_t>(st.st_size),
                      .mtimeNs = nanos(st.st_mtim), .ctimeNs = nanos(st.st_ctim)};
}

// The digest of the open regular file `fd` (whose status is `st`): remembered when `verified` has
// it for this very file, else read, and then remembered when the file did not change meanwhile.
utilz::Result<std::string> digestOf(int fd, const struct stat& st, const std::string& path, VerifiedFiles* verified,
                                    CheckDepth depth) {
  // Another depth skips the lookup only: the fresh digest is still remembered below.
  if (verified != nullptr && depth == CheckDepth::Remembered) {
    auto it = verified->byPath.find(path);
    // The later of the two times must lie more than two seconds before the hashing. With a change
    // time of 12 s, a digest taken at 14 s is not reused, since 12 + 2 < 14 is false, but one
    // taken at 15 s is.
    if (it != verified->byPath.end() && sameIdentity(it->second, st) &&
        std::max(it->second.mtimeNs, it->second.ctimeNs) + kRacyWindowNs < it->second.hashedAtNs)
      return it->second.sha256;
  }
  // Taken before the first byte is read, so that the racy window is measured from the earliest
  // moment the digest can stand for, however long the hashing takes.
  const int64_t hashedAt = nowNs();
  auto digest = sha256Fd(fd, path);
  if (!digest) return digest.error();
  std::string hex = hexDigest(*digest);
  struct stat after {};
  // A file that changed during the hashing still yields its digest, but nothing is remembered, as
  // the digest may mix old and new content.
  if (verified != nullptr && ::fstat(fd, &after) == 0 && sameIdentity(identityOf(st), after)) {
    VerifiedFile v = identityOf(st);
    v.hashedAtNs = hashedAt;
    v.sha256 = hex;
    verified->byPath[path] = std::move(v);
    verified->changed = true;
  }
  return hex;
}

// The text of the open file `fd`, at most kMaxRecordSize bytes.
utilz::Result<std::string> readRecordText(int fd, const std::string& path) {
  std::string text;
  char buf[8192];
  for (;;) {
    const utilz::IoResult r = utilz::ReadFull(fd, buf, sizeof buf);
    if (r.err) return utilz::sysError("read", path, r.err);
    text.append(buf, r.done);
    // Checked after each block, so the text never grows past the limit by more than one buffer.
    if (text.size() > kMaxRecordSize) return utilz::Errorf("read %s: larger than %d bytes", path, kMaxRecordSize);
    // A short block marks the end of the file. A text of exactly 8192 bytes takes a second round,
    // which reads nothing.
    if (r.done < sizeof buf) return text;
  }
}

// The receipt's folder, made when missing; refused unless a real folder of root closed to others.
Error ensureReceiptDir() {
  const std::string dir(kReceiptDir);
  if (Error err = utilz::MkdirAll(std::string(kProductRoot), 0755)) return err;
  // EEXIST also comes up when a file or a link has the name, so OpenTrusted below decides whether
  // what is there will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return utilz::sysError("mkdir", dir, errno);
  auto fd = utilz::OpenTrusted(dir, {.kind = utilz::TrustKind::Dir});
  return fd ? Error() : fd.error();
}

// Digests are compared as strings, so upper-case digits would make equal digests look different.
bool isHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view receiptKindWord(ReceiptKind kind) { return kKindWords[static_cast<int>(kind)]; }

// Programs, configuration, EULA and uninstaller files are listed whether they exist or not, so
// measuring an absent one gives an error. The two units are listed only when something has their
// name, be it a dangling link.
std::vector<std::pair<std::string, ReceiptKind>> placedFiles() {
  std::vector<std::pair<std::string, ReceiptKind>> files;
  for (std::string_view program : kProgramNames) files.emplace_back(installedProgram(program), ReceiptKind::Program);
  const std::string data(kDataDir);
  files.emplace_back(data + "/" + std::string(kConfigFileName), ReceiptKind::Configuration);
  files.emplace_back(data + "/" + std::string(kEulaFileName), ReceiptKind::Eula);
  for (std::string_view unit : {kUnitVelmod, kUnitWebRest}) {
    const std::string path = std::string(kUnitDir) + "/" + std::string(unit) + ".service";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) files.emplace_back(path, ReceiptKind::Unit);
  }
  files.emplace_back(std::string(kUninstallerPath), ReceiptKind::Uninstaller);
  files.emplace_back(std::string(kUninstallerSigPath), ReceiptKind::Uninstaller);
  return files;
}

utilz::Result<ReceiptFile> measureFile(const std::string& path, ReceiptKind kind, VerifiedFiles* verified,
                                       CheckDepth depth) {
  // No link followed, no wait on a pipe planted at the name.
  utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // With O_NOFOLLOW a link at the name fails with ELOOP. checkReceipt recognises this message by
  // its ending, so the wording here and below must stay in step with it.
  if (!fd) return errno == ELOOP ? utilz::Errorf("%s is not a regular file", path) : utilz::sysError("open", path, errno);
  struct stat st {};
  // Asked of the descriptor, so that size, mode and digest belong to the same file even if the
  // name is given to another one meanwhile.
  if (::fstat(fd.get(), &st) != 0) return utilz::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return utilz::Errorf("%s is not a regular file", path);
  auto hex = digestOf(fd.get(), st, path, verified, depth);
  if (!hex) return hex.error();
  return ReceiptFile{.path = path, .kind = kind, .size = static_cast<uint64_t>(st.st_size),
                     .mode = static_cast<mode_t>(st.st_mode & 07777), .sha256 = std::move(*hex)};
}

// A file lands in at most one list, and in none when it matches. A configuration file that is gone
// or differs goes to configChanged instead of missing or modified; one that cannot be read goes to
// unreadable like the others.
ReceiptCheck checkReceipt(const Receipt& receipt, VerifiedFiles* verified, CheckDepth depth) {
  ReceiptCheck check;
  for (const ReceiptFile& want : receipt.files) {
    const bool config = want.kind == ReceiptKind::Configuration;
    // A file of another size or mode is modified without being read.
    struct stat st {};
    const bool there = ::lstat(want.path.c_str(), &st) == 0;
    // Any other failure of lstat falls through to measureFile, whose error then chooses the list.
    if (!there && errno == ENOENT) {
      (config ? check.configChanged : check.missing).push_back(want.path);
      continue;
    }
    if (there && (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want.size ||
                  (st.st_mode & 07777) != want.mode)) {
      (config ? check.configChanged : check.modified).push_back(want.path);
      continue;
    }
    auto got = measureFile(want.path, want.kind, verified, depth);
    if (!got) {
      // The file can vanish or be replaced between lstat and the open, so both cases are sorted
      // again here.
      if (isNotExist(got.error())) (config ? check.configChanged : check.missing).push_back(want.path);
      else if (got.error().message().ends_with("is not a regular file"))
        (config ? check.configChanged : check.modified).push_back(want.path);
      else check.unreadable.push_back(want.path);
      continue;
    }
    // Size and mode are compared once more because the opened file may not be the one lstat saw.
    if (got->size != want.size || got->mode != want.mode || got->sha256 != want.sha256)
      (config ? check.configChanged : check.modified).push_back(want.path);
  }
  return check;
}

// "0755": permission bits as chmod takes them.
std::string octalMode(mode_t mode) {
  // Room for four octal digits and the terminator: the mask allows 7777 at most. Kept as text
  // because a JSON number would show 0755 as 493.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string encodeReceipt(const Receipt& r) {
  json files = json::array();
  for (const ReceiptFile& f : r.files)
    files.push_back(json{{"path", f.path},
                         {"kind", std::string(receiptKindWord(f.kind))},
                         {"size", f.size},
                         {"mode", octalMode(f.mode)},
                         {"sha256", f.sha256}});
  return json{{"setupVersion", r.setupVersion}, {"journey", r.journey}, {"writtenAt", r.writtenAt}, {"files", files}}
             .dump(2) +
         "\n";
}

// All or nothing: one bad entry refuses the whole receipt. Unknown members are ignored, and an
// empty list of files is accepted.
utilz::Result<Receipt> decodeReceipt(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("not a receipt: not a JSON object");
  auto text_ = [&j](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  Receipt r;
  auto version = text_("setupVersion"), journey = text_("journey"), at = text_("writtenAt");
  if (!version || !journey || !at) return Error("not a receipt: setupVersion, journey or writtenAt missing");
  r.setupVersion = *version, r.journey = *journey, r.writtenAt = *at;
  if (!j.contains("files") || !j["files"].is_array()) return Error("not a receipt: no list of files");
  for (const json& f : j["files"]) {
    const auto bad = [&f](std::string_view why) { return utilz::Errorf("not a receipt: %s in %s", why, f.dump()); };
    // Each contains comes before its lookup, because operator[] on a const object must not be
    // given a missing key.
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("kind") || !f["kind"].is_string() ||
        !f.contains("size") || !f["size"].is_number_unsigned() || !f.contains("mode") || !f["mode"].is_string() ||
        !f.contains("sha256") || !f["sha256"].is_string())
      return bad("a member missing or of another type");
    ReceiptFile out;
    out.path = f["path"].get<std::string>();
    if (!out.path.starts_with("/")) return bad("a path that is not absolute");
    const std::string kind = f["kind"].get<std::string>();
    auto it = std::find(std::begin(kKindWords), std::end(kKindWords), kind);
    if (it == std::end(kKindWords)) return bad("an unknown kind");
    // The position in kKindWords is the enum value, the reverse of receiptKindWord.
    out.kind = static_cast<ReceiptKind>(it - std::begin(kKindWords));
    out.size = f["size"].get<uint64_t>();
    const std::string mode = f["mode"].get<std::string>();
    unsigned bits = 0;
    int used = 0;
    // %n tells how many characters were consumed: "0755" gives 493 with 4 used, while "075x" stops
    // at 3 of 4 and is refused. "77777" passes the length test but exceeds 07777.
    if (mode.empty() || mode.size() > 5 || std::sscanf(mode.c_str(), "%o%n", &bits, &used) != 1 ||
        used != static_cast<int>(mode.size()) || bits > 07777)
      return bad("a mode that is not octal permission bits");
    out.mode = static_cast<mode_t>(bits);
    out.sha256 = f["sha256"].get<std::string>();
    if (!isHexDigest(out.sha256)) return bad("a SHA-256 that is not 64 lower-case hexadecimal digits");
    r.files.push_back(std::move(out));
  }
  return r;
}

utilz::Result<std::optional<Receipt>> readReceipt() {
  const std::string path(kReceiptPath);
  auto fd = utilz::OpenTrusted(path, {});
  // No file, or a parent that is not a folder, means no receipt; any other failure is passed on as
  // an error.
  if (!fd && (isNotExist(fd.error()) || fd.error().hasSysCode(ENOTDIR))) return std::optional<Receipt>();
  if (!fd) return utilz::Errorf("read the receipt: %w", fd.error());
  auto text = readRecordText(fd->get(), path);
  if (!text) return utilz::Errorf("read the receipt: %w", text.error());
  auto receipt = decodeReceipt(*text);
  if (!receipt) return utilz::Errorf("read the receipt: %s: %w", path, receipt.error());
  return std::optional<Receipt>(std::move(*receipt));
}

Error writeReceipt(const Receipt& receipt) {
  if (Error err = ensureReceiptDir()) return utilz::Errorf("write the receipt: %w", err);
  if (Error err = utilz::WriteFileAtomic(std::string(kReceiptPath), encodeReceipt(receipt), 0600))
    return utilz::Errorf("write the receipt: %w", err);
  return {};
}

// Takes the cache of verified digests along, as it lies in the same folder.
Error forgetReceipt() { return utilz::RemoveAll(std::string(kReceiptDir)); }

VerifiedFiles readVerified() {
  VerifiedFiles out;
  const std::string path(kVerifiedPath);
  auto fd = utilz::OpenTrusted(path, {});
  if (!fd) return out;
  auto text = readRecordText(fd->get(), path);
  if (!text) return out;
  const json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [p, e] : j.items()) {
    try {
      VerifiedFile v{.dev = e.at("dev").get<uint64_t>(), .ino = e.at("ino").get<uint64_t>(),
                     .size = e.at("size").get<uint64_t>(), .mtimeNs = e.at("mtimeNs").get<int64_t>(),
                     .ctimeNs = e.at("ctimeNs").get<int64_t>(), .hashedAtNs = e.at("hashedAtNs").get<int64_t>(),
                     .sha256 = e.at("sha256").get<std::string>()};
      // Entries are judged one by one, so a bad one does not cost the others.
      if (isHexDigest(v.sha256)) out.byPath[p] = std::move(v);
    } catch (const json::exception&) {
      // An entry of another shape is no entry: the file is hashed again.
    }
  }
  return out;
}

Error writeVerified(const VerifiedFiles& verified, const std::vector<std::string>& paths) {
  // Only opened, never created: without the receipt's folder nothing is remembered.
  if (auto dir = utilz::OpenTrusted(std::string(kReceiptDir), {.kind = utilz::TrustKind::Dir}); !dir)
    return utilz::Errorf("remember what was verified: %w", dir.error());
  json j = json::object();
  // Only the given paths are written, which drops entries for other files. A path without a
  // remembered digest is skipped.
  for (const std::string& p : paths) {
    auto it = verified.byPath.find(p);
    if (it == verified.byPath.end()) continue;
    const VerifiedFile& v = it->second;
    j[p] = json{{"dev", v.dev}, {"ino", v.ino}, {"size", v.size}, {"mtimeNs", v.mtimeNs},
                {"ctimeNs", v.ctimeNs}, {"hashedAtNs", v.hashedAtNs}, {"sha256", v.sha256}};
  }
  if (Error err = utilz::WriteFileAtomic(std::string(kVerifiedPath), j.dump(1) + "\n", 0600))
    return utilz::Errorf("remember what was verified: %w", err);
  return {};
}

}  // namespace installer

#pragma once
// The receipt: what the last run that laid the product down placed, file by file (path, size,
// mode, SHA-256), written when that run ends, and what `status` compares the disk with, whatever
// the programs say about themselves. Beside it, what `status` run as root already verified (keyed
// by the file's identity and times), so that a repeated check reads no file that did not change.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// What a file of the receipt is. Only configuration, which the operator may change on purpose,
// may differ from the receipt without the installation being damaged.
enum class ReceiptKind { Program, Configuration, Eula, Unit, Uninstaller };

// The word of `kind` in the receipt ("program", "configuration", "eula", "unit", "uninstaller").
std::string_view receiptKindWord(ReceiptKind kind);

struct ReceiptFile {
  std::string path;
  ReceiptKind kind = ReceiptKind::Program;
  uint64_t size = 0;
  mode_t mode = 0;     // permission bits (07777)
  std::string sha256;  // lower-case hexadecimal
};

struct Receipt {
  std::string setupVersion;
  std::string journey;    // the install type's name: "new installation", "update", "repair", "upgrade"
  std::string writtenAt;  // RFC 3339, UTC
  std::vector<ReceiptFile> files{};
};

// The files that a run laying the product down leaves in place, in the receipt's order: the three
// programs, the configuration and the EULA in the data folder, the unit files of ov-velmod and
// ov-webrest (written by the programs' own `svc install`; listed only when there), the
// uninstaller copy and its signature file.
std::vector<std::pair<std::string, ReceiptKind>> placedFiles();

// What `status` run as root verified: per path, the file's identity and times when it was hashed,
// and its digest. An entry counts only while device, inode, size, modification and change times
// (nanoseconds) are all the same, and only when those times lie well before the moment of hashing
// (a write in the same clock tick as the hashing would leave the times as they were).
struct VerifiedFile {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  int64_t hashedAtNs = 0;
  std::string sha256{};
};
struct VerifiedFiles {
  std::map<std::string, VerifiedFile> byPath;
  bool changed = false;  // entries were added or replaced since it was read
};

// How much a comparison trusts what was verified before.
enum class CheckDepth {
  Remembered,  // a file whose identity and times are as verified is not read again
  Full,        // every file is read and hashed
};

// The file at `path` measured: opened without following a link or waiting on a pipe, a regular
// file, its size, permission bits and SHA-256. `verified` (may be null) serves and takes digests
// as described above. Errors: the open's ("open <path>: no such file or directory", isNotExist
// true), "<path> is not a regular file", read errors.
utilz::Result<ReceiptFile> measureFile(const std::string& path, ReceiptKind kind, VerifiedFiles* verified,
                                       CheckDepth depth = CheckDepth::Remembered);

// The disk compared with a receipt, by path: `modified` (another size, mode or digest, or no
// longer a regular file), `missing`, `unreadable`, and the
// configuration among them, which goes to `configChanged` instead (changed or missing alike).
struct ReceiptCheck {
  std::vector<std::string> modified, missing, unreadable, configChanged;
};
ReceiptCheck checkReceipt(const Receipt& receipt, VerifiedFiles* verified, CheckDepth depth);

// The receipt as JSON text, and back. Reading refuses anything that is not the object this setup
// writes: "not a receipt: <why>".
std::string encodeReceipt(const Receipt& receipt);
utilz::Result<Receipt> decodeReceipt(std::string_view text);

// The receipt at kReceiptPath: none when there is none. One that is not a regular file of root
// closed to others, is larger than 1 MiB or is not a receipt is an error naming the path.
utilz::Result<std::optional<Receipt>> readReceipt();
// Writes the receipt whole (0600) into its folder (root's, 0700, made when missing).
utilz::Error writeReceipt(const Receipt& receipt);
// Removes the receipt and what was verified of it; none there is no error.
utilz::Error forgetReceipt();

// What was verified, from kVerifiedPath: empty when there is none or when it is not a regular file
// of root closed to others, or not what this setup writes (it is only a cache).
VerifiedFiles readVerified();
// Writes it whole (0600) beside the receipt, keeping only the entries of `paths`. The receipt's
// folder must be there: a cache is never the first thing in it.
utilz::Error writeVerified(const VerifiedFiles& verified, const std::vector<std::string>& paths);

}  // namespace installer

#pragma once
// Verification of a signed log: one chain over one or more files, checked line by line, and
// optionally against anchors kept elsewhere.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/logger.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace loglib {

struct VerifiedFile {
  std::string path;
  std::vector<uint64_t> seqs;  // the chain segments that begin in the file, in order
  uint64_t lines = 0;
};

struct ChainVerdict {
  bool verified = false;
  std::string chainID;
  std::vector<VerifiedFile> files;  // in chain order
  uint64_t lines = 0;
  uint64_t anchorsChecked = 0;
  // The first break when not verified: where, and why.
  std::string breakFile;
  uint64_t breakLine = 0;  // 1-based; 0 when the break is not at one line
  std::string reason;
};

// Verifies the files of one chain with `key` (the raw key bytes: the digest of the chain
// secret). The files are put in chain order by the sequence numbers of their opening lines;
// empty files (a new file before its first line) take no part. A chain that starts above
// sequence 0 is accepted (retention removes old files); a gap between two sequence numbers is
// not. Every anchor of the chain with a sequence number from the first file's on must be met:
// its segment holds at least its line count, and the code at that line is the anchor's. Reasons:
// "changed line, or a line removed before it", "inserted line", "reordered line",
// "line without a code", "missing chain-opening line", "truncated last line",
// "file missing between chain_seq A and B", "prev_mac does not match the last code of F",
// "chain-opening line of another chain", "changed chain-opening line",
// "line longer than <kMaxLineBytes> bytes" (skipped in bounded memory), and anchors not met. Only
// a line in the exact form the signer gives opening lines opens a segment, and even such a line
// counts as an ordinary one where it follows the chain as one: an entry that carries the opening
// line's keys among its own does not break its log. An error only when a file cannot be read;
// with `owner` (the files of a log's link), a file is also refused when it is a link, or it
// belongs to neither that user nor root, or group or others can write it.
utilz::Result<ChainVerdict> verifyChain(const std::vector<std::string>& files, std::string_view key,
                                        const std::vector<ChainAnchor>& anchors = {},
                                        std::optional<uid_t> owner = std::nullopt);

// The chain key of a secret text: its SHA-256 digest, as OptChainSignature makes it.
std::string chainKey(std::string_view secret);

// Anchors from JSON lines in the form of anchorJSON (blank lines skipped).
utilz::Result<std::vector<ChainAnchor>> parseAnchors(std::string_view text);

}  // namespace loglib

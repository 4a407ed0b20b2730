#include "loglib/chain_verify.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "loglib/chain.h"
#include "loglib/line_pairs.h"
#include "loglib/log_files.h"
#include "loglib/retention.h"
#include "utilz/format.h"

namespace loglib {
namespace {

constexpr std::string_view kMacKey = ",\"mac\":\"";
constexpr size_t kMacHex = 2 * kMacSize;
constexpr std::string_view kOpeningMark = "\"chain_init\":\"1\"";

// Whether a line holds the opening mark anywhere. Every line is searched: a searcher whose skip
// table is made once jumps ahead where a byte-wise find stops at every double quote.
bool holdsOpeningMark(std::string_view text) {
  static const std::boyer_moore_horspool_searcher searcher(kOpeningMark.begin(), kOpeningMark.end());
  return std::search(text.begin(), text.end(), searcher) != text.end();
}

struct Line {
  std::string_view content;  // the signed bytes
  unsigned char mac[kMacSize];
  bool opening = false;
};

constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();
int hexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Splits `line` (without its line feed) into content and code; false when it carries none.
bool parseLine(std::string_view line, Line& out) {
  constexpr size_t kTail = kMacKey.size() + kMacHex + 2;  // ,"mac":"<hex>"}
  if (line.size() < kTail || line.substr(line.size() - 2) != "\"}") return false;
  const size_t at = line.size() - kTail;
  if (line.substr(at, kMacKey.size()) != kMacKey) return false;
  const char* h = line.data() + at + kMacKey.size();
  for (size_t i = 0; i < kMacSize; ++i) {
    const int hi = hexValue(h[2 * i]), lo = hexValue(h[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.mac[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  out.content = line.substr(0, at);
  out.opening = holdsOpeningMark(out.content);
  return true;
}

std::string hexOf(const unsigned char* p) {
  std::string s;
  appendHex(s, p, kMacSize);
  return s;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view asBytes(const unsigned char* p) { return std::string_view(reinterpret_cast<const char*>(p), kMacSize); }

// A file of the chain and the sequence number of the opening line it begins with.
struct ChainFile {
  std::string path;
  std::optional<uint64_t> firstSeq;
};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

class Verifier {
 public:
  Verifier(std::string_view key, const std::vector<ChainAnchor>& anchors) : hmac_(key), anchors_(anchors) {}

  utilz::Result<ChainVerdict> run(const std::vector<ChainFile>& files) {
    for (size_t k = 0; k < files.size(); ++k) {
      auto reader = LogLineReader::open(files[k].path);
      if (!reader) return reader.error();
      VerifiedFile vf{files[k].path, {}, 0};
      auto outcome = verifyFile(*reader, vf);
      if (!outcome) return outcome.error();
      if (*outcome == Outcome::Empty) continue;
      v_.lines += vf.lines;
      v_.files.push_back(std::move(vf));
      if (*outcome == Outcome::Broken) {
        if (utilz::Error err = readRest(*reader, files, k + 1)) return err;
        return std::move(v_);
      }
    }
    if (!started_) {
      fail("", 0, "no signed lines");
      return std::move(v_);
    }
    checkAnchorsReached();
    if (v_.reason.empty()) v_.verified = true;
    return std::move(v_);
  }

 private:
  enum class Outcome { Empty, Verified, Broken };

  void fail(const std::string& file, uint64_t line, std::string reason) {
    v_.breakFile = file;
    v_.breakLine = line;
    v_.reason = std::move(reason);
  }
  bool breakAt(const std::string& file, uint64_t line, std::string reason) {
    fail(file, line, std::move(reason));
    return false;
  }
  Outcome brokenAt(const std::string& file, uint64_t line, std::string reason) {
    fail(file, line, std::move(reason));
    return Outcome::Broken;
  }

  // A file that cannot be read is an error even when the chain broke before it: after a break,
  // the rest of the file and the files after it are still read to their end.
  static utilz::Error readRest(LogLineReader& current, const std::vector<ChainFile>& files, size_t from) {
    if (utilz::Error err = readToEnd(current)) return err;
    for (size_t k = from; k < files.size(); ++k) {
      auto reader = LogLineReader::open(files[k].path);
      if (!reader) return reader.error();
      if (utilz::Error err = readToEnd(*reader)) return err;
    }
    return {};
  }
  static utilz::Error readToEnd(LogLineReader& reader) {
    LogLine line;
    for (;;) {
      auto more = reader.next(line);
      if (!more) return more.error();
      if (!*more) return {};
    }
  }

  utilz::Result<Outcome> verifyFile(LogLineReader& reader, VerifiedFile& vf) {
    const std::string& path = vf.path;
    LogLine line;
    uint64_t no = 0;
    for (;;) {
      auto more = reader.next(line);
      if (!more) return more.error();
      if (!*more) break;
      ++no;
      if (!line.terminated) return brokenAt(path, no, "truncated last line");
      Line l;
      if (!parseLine(line.text, l)) return brokenAt(path, no, "line without a code");
      if (no == 1 && !l.opening) return brokenAt(path, no, "missing chain-opening line");
      if (l.opening) {
        if (!openSegment(path, no, l, vf)) return Outcome::Broken;
      } else {
        unsigned char want[kMacSize];
        hmac_.code(l.content, asBytes(prev_), want);
        if (CRYPTO_memcmp(want, l.mac, kMacSize) != 0) {
          auto reason = classify(path, no);
          if (!reason) return reason.error();
          return brokenAt(path, no, std::move(reason.value()));
        }
        std::memcpy(prev_, l.mac, kMacSize);
        ++segmentLines_;
      }
      vf.lines = no;
      if (!checkAnchorAt(path, no)) return Outcome::Broken;
    }
    if (no == 0) return Outcome::Empty;
    lastFile_ = path;
    return Outcome::Verified;
  }

  bool openSegment(const std::string& path, uint64_t no, const Line& l, VerifiedFile& vf) {
    unsigned char want[kMacSize];
    const unsigned char zeros[kMacSize] = {};
    hmac_.code(l.content, asBytes(zeros), want);
    if (CRYPTO_memcmp(want, l.mac, kMacSize) != 0) return breakAt(path, no, "changed chain-opening line");
    const std::string id = rawField(l.content, "chain_id");
    const auto seq = parseUint(rawField(l.content, "chain_seq"));
    const std::string prevMac = rawField(l.content, "prev_mac");
    if (id.empty() || !seq) return breakAt(path, no, "changed chain-opening line");
    if (!started_) {
      started_ = true;
      v_.chainID = id;
      firstSeq_ = *seq;
    } else {
      if (id != v_.chainID) return breakAt(path, no, "chain-opening line of another chain");
      if (*seq > seq_ + 1)
        return breakAt(path, no, utilz::Sprintf("file missing between chain_seq %d and %d", seq_, *seq));
      if (*seq != seq_ + 1) return breakAt(path, no, "reordered file");
      if (prevMac != hexOf(prev_)) {
        const std::string where = no == 1 ? lastFile_ : path;
        return breakAt(path, no, "prev_mac does not match the last code of " + where);
      }
    }
    seq_ = *seq;
    std::memcpy(prev_, l.mac, kMacSize);
    segmentLines_ = 1;
    vf.seqs.push_back(seq_);
    return true;
  }

  // Why line `no` of the file does not follow the chain, from the lines around it: the file is
  // read again whole, which only a break costs.
  utilz::Result<std::string> classify(const std::string& path, uint64_t no) {
    auto text = readLogFile(path);
    if (!text) return text.error();
    const std::vector<std::string_view> lines = splitLines(text.value());
    if (no > lines.size()) return std::string("changed line, or a line removed before it");  // cut meanwhile
    return classifyLine(lines, no - 1);
  }

  // Why line i does not follow the chain: a copy of another line, or a line that the chain
  // skips, was inserted; a line whose code follows another line's code was moved; anything
  // else was changed, or a line before it is gone.
  std::string classifyLine(const std::vector<std::string_view>& lines, size_t i) {
    unsigned char want[kMacSize];
    Line cur;
    parseLine(lines[i], cur);
    const size_t from = i > 64 ? i - 64 : 0;
    const size_t to = std::min(lines.size(), i + 65);
    for (size_t j = from; j < to; ++j) {
      Line other;
      if (j != i && parseLine(lines[j], other) && std::memcmp(other.mac, cur.mac, kMacSize) == 0)
        return "inserted line";
    }
    for (size_t j = from; j < to; ++j) {
      Line other;
      if (j == i || !parseLine(lines[j], other)) continue;
      hmac_.code(cur.content, asBytes(other.mac), want);
      if (CRYPTO_memcmp(want, cur.mac, kMacSize) == 0) return "reordered line";
    }
    Line next;
    if (i + 1 < lines.size() && parseLine(lines[i + 1], next) && !next.opening) {
      hmac_.code(next.content, asBytes(prev_), want);
      if (CRYPTO_memcmp(want, next.mac, kMacSize) == 0) return "inserted line";
    }
    return "changed line, or a line removed before it";
  }

  // Anchors of the chain, by segment and line count.
  const ChainAnchor* anchorFor(uint64_t seq, uint64_t count) {
    for (const ChainAnchor& a : anchors_)
      if (a.ChainID == v_.chainID && a.Seq == seq && a.LineCount == count) return &a;
    return nullptr;
  }

  bool checkAnchorAt(const std::string& path, uint64_t no) {
    if (anchors_.empty()) return true;
    const ChainAnchor* a = anchorFor(seq_, segmentLines_);
    if (!a) return true;
    ++v_.anchorsChecked;
    if (a->ChainMAC != hexOf(prev_))
      return breakAt(path, no,
                     utilz::Sprintf("code differs from the anchor of chain_seq %d at %d lines", a->Seq, a->LineCount));
    reached_.emplace_back(a->Seq, a->LineCount);
    return true;
  }

  // Every anchor from the first segment on must have been met on the way.
  void checkAnchorsReached() {
    for (const ChainAnchor& a : anchors_) {
      if (a.ChainID != v_.chainID || a.Seq < firstSeq_) continue;
      if (std::find(reached_.begin(), reached_.end(), std::make_pair(a.Seq, a.LineCount)) != reached_.end()) continue;
      if (a.Seq > seq_)
        fail(lastFile_, 0, utilz::Sprintf("file missing: an anchor names chain_seq %d, the log ends at chain_seq %d",
                                         a.Seq, seq_));
      else
        fail(lastFile_, 0, utilz::Sprintf("lines missing: an anchor names %d lines of chain_seq %d", a.LineCount, a.Seq));
      return;
    }
  }

  Hmac hmac_;
  const std::vector<ChainAnchor>& anchors_;
  ChainVerdict v_;
  bool started_ = false;
  uint64_t firstSeq_ = 0;
  uint64_t seq_ = 0;
  uint64_t segmentLines_ = 0;
  unsigned char prev_[kMacSize] = {};
  std::string lastFile_;
  std::vector<std::pair<uint64_t, uint64_t>> reached_;
};

}  // namespace

std::string chainKey(std::string_view secret) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

utilz::Result<ChainVerdict> verifyChain(const std::vector<std::string>& files, std::string_view key,
                                        const std::vector<ChainAnchor>& anchors) {
  std::vector<ChainFile> chain;
  for (const std::string& path : files) {
    auto reader = LogLineReader::open(path, 4096);
    if (!reader) return reader.error();
    LogLine first;
    auto more = reader->next(first);
    if (!more) return more.error();
    ChainFile f{path, std::nullopt};
    if (*more && rawField(first.text, "chain_init") == "1") f.firstSeq = parseUint(rawField(first.text, "chain_seq"));
    chain.push_back(std::move(f));
  }
  // Chain order; files that do not begin with an opening line come first, where they break.
  std::stable_sort(chain.begin(), chain.end(), [](const ChainFile& a, const ChainFile& b) {
    if (!a.firstSeq || !b.firstSeq) return !a.firstSeq && b.firstSeq;
    return *a.firstSeq < *b.firstSeq;
  });
  try {
    Verifier v(key, anchors);
    return v.run(chain);
  } catch (const std::exception& e) {
    return utilz::Error(std::string("verify: ") + e.what());
  }
}

utilz::Result<std::vector<ChainAnchor>> parseAnchors(std::string_view text) {
  std::vector<ChainAnchor> out;
  std::vector<LinePair> pairs;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (!parseLinePairs(line, pairs)) return utilz::Errorf("anchor line %d: not a JSON object", lineNo);
    ChainAnchor a;
    bool haveSeq = false, haveCount = false;
    for (const LinePair& p : pairs) {
      if (p.key == "ChainID") a.ChainID = p.value;
      if (p.key == "ChainMAC") a.ChainMAC = p.value;
      if (p.key == "Final") a.Final = p.value == "true";
      if (p.key == "Seq") {
        if (auto v = parseUint(p.value)) a.Seq = *v, haveSeq = true;
      }
      if (p.key == "LineCount") {
        if (auto v = parseUint(p.value)) a.LineCount = *v, haveCount = true;
      }
    }
    if (a.ChainID.empty() || a.ChainMAC.size() != kMacHex || !haveSeq || !haveCount)
      return utilz::Errorf("anchor line %d: needs ChainID, Seq, LineCount and ChainMAC", lineNo);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace loglib

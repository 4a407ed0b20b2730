#include "loglib/chain_verify.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "loglib/chain.h"
#include "loglib/line_pairs.h"
#include "loglib/log_files.h"
#include "loglib/retention.h"
#include "utilz/format.h"

namespace loglib {
namespace {

constexpr std::string_view kMacKey = ",\"mac\":\"";
constexpr size_t kMacHex = 2 * kMacSize;
// Whether `content` (a line without its code) has the exact form of a chain-opening line as the
// signer writes it; a line that merely holds the same keys among others does not:
//   {"time":"<time>","level":"info","service":"<name>","chain_init":"1","chain_v":"<digits>",
//   "chain_id":"<hex>","chain_seq":"<digits>"  and from the second file on  ,"prev_mac":"<hex>"
bool isOpeningForm(std::string_view c) {
  auto literal = [&](std::string_view s) {
    if (!c.starts_with(s)) return false;
    c.remove_prefix(s.size());
    return true;
  };
  // A non-empty value up to its closing quote, each byte allowed by `ok`.
  auto value = [&](auto ok) {
    size_t i = 0;
    while (i < c.size() && c[i] != '"' && ok(c[i])) ++i;
    if (i == 0 || i == c.size() || c[i] != '"') return false;
    c.remove_prefix(i);
    return true;
  };
  auto any = [](char ch) { return ch != '\\'; };
  auto name = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
           ch == '_';
  };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); };
  if (!(literal("{\"time\":\"") && value(any) && literal("\",\"level\":\"info\",\"service\":\"") && value(name) &&
        literal("\",\"chain_init\":\"1\",\"chain_v\":\"") && value(digit) && literal("\",\"chain_id\":\"") &&
        value(hex) && literal("\",\"chain_seq\":\"") && value(digit) && literal("\"")))
    return false;
  return c.empty() || (literal(",\"prev_mac\":\"") && value(hex) && literal("\"") && c.empty());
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
  out.opening = isOpeningForm(out.content);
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

// A line as the reading thread hands it over; its content lies in the batch's bytes.
struct ReadLine {
  enum class Kind : uint8_t { Truncated, Overlong, WithoutCode, Opening, Chained };
  size_t at = 0, size = 0;
  unsigned char mac[kMacSize];
  Kind kind = Kind::Chained;
};

// Lines of one file, in order, with bytes of their own. The last batch of a file says so; an
// empty file has one without lines.
struct Batch {
  std::string bytes;
  std::vector<ReadLine> lines;
  bool fileEnds = false;

  std::string_view content(const ReadLine& l) const { return std::string_view(bytes).substr(l.at, l.size); }
};

void addLine(Batch& b, const LogLine& line) {
  ReadLine& r = b.lines.emplace_back();
  Line l;
  if (line.overlong) {
    r.kind = ReadLine::Kind::Overlong;
  } else if (!line.terminated) {
    r.kind = ReadLine::Kind::Truncated;
  } else if (!parseLine(line.text, l)) {
    r.kind = ReadLine::Kind::WithoutCode;
  } else {
    r.kind = l.opening ? ReadLine::Kind::Opening : ReadLine::Kind::Chained;
    r.at = b.bytes.size();
    r.size = l.content.size();
    std::memcpy(r.mac, l.mac, kMacSize);
    b.bytes += l.content;
  }
}

// Reads the files in order on a thread of its own, splitting and parsing their lines into
// batches, so that the verifying thread is left with the codes: reading, splitting and hex
// decoding cost some 40 % more on top of them. A few batches circulate between the two
// threads. Destruction stops the thread and joins it.
class ReadAhead {
 public:
  ReadAhead(std::vector<std::string> paths, std::optional<uid_t> owner) : paths_(std::move(paths)), owner_(owner) {
    for (size_t i = 0; i < kBatches; ++i) spare_.push_back(std::make_unique<Batch>());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // The next batch, valid until the next call; nullptr after the last file. The error of a file
  // that cannot be read comes after the lines read before it.
  utilz::Result<const Batch*> next() {
    std::unique_lock lock(mu_);
    if (current_) {
      spare_.push_back(std::move(current_));
      cv_.notify_one();
    }
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (!ready_.empty()) {
      current_ = std::move(ready_.front());
      ready_.pop_front();
      return current_.get();
    }
    if (failure_) std::rethrow_exception(failure_);
    if (error_) return error_;
    return static_cast<const Batch*>(nullptr);
  }

 private:
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr size_t kBatches = 4;

  void run(std::stop_token stop) {
    utilz::Error err;
    std::exception_ptr failure;
    try {
      err = readFiles(stop);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    error_ = std::move(err);
    failure_ = std::move(failure);
    cv_.notify_one();
  }

  utilz::Error readFiles(std::stop_token stop) {
    for (const std::string& path : paths_) {
      auto reader = LogLineReader::open(path, LogLineReader::kDefaultBuffer, owner_);
      if (!reader) return reader.error();
      std::unique_ptr<Batch> b = takeSpare(stop);
      if (!b) return {};
      LogLine line;
      for (;;) {
        auto more = reader->next(line);
        if (!more) {
          post(std::move(b));
          return more.error();
        }
        if (!*more) break;
        addLine(*b, line);
        // Line records count too: a file of lines without codes has no content to copy.
        if (b->bytes.size() + b->lines.size() * sizeof(ReadLine) < kBatchBytes) continue;
        post(std::move(b));
        if (!(b = takeSpare(stop))) return {};
      }
      b->fileEnds = true;
      post(std::move(b));
    }
    return {};
  }

  // An emptied batch; nullptr when the verifier has stopped listening.
  std::unique_ptr<Batch> takeSpare(std::stop_token stop) {
    std::unique_ptr<Batch> b;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !spare_.empty(); }) || stop.stop_requested()) return nullptr;
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b->bytes.clear();
    b->lines.clear();
    b->fileEnds = false;
    return b;
  }

  void post(std::unique_ptr<Batch> b) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(b));
    cv_.notify_one();
  }

  const std::vector<std::string> paths_;
  const std::optional<uid_t> owner_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // two threads: a notice always wakes the other one
  std::vector<std::unique_ptr<Batch>> spare_;
  std::deque<std::unique_ptr<Batch>> ready_;
  std::unique_ptr<Batch> current_;  // the verifier's
  bool finished_ = false;
  utilz::Error error_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

class Verifier {
 public:
  Verifier(std::string_view key, const std::vector<ChainAnchor>& anchors, std::optional<uid_t> owner)
      : hmac_(key), anchors_(anchors), owner_(owner) {}

  utilz::Result<ChainVerdict> run(const std::vector<ChainFile>& files) {
    std::vector<std::string> paths;
    for (const ChainFile& f : files) paths.push_back(f.path);
    ReadAhead ahead(std::move(paths), owner_);
    for (const ChainFile& f : files) {
      VerifiedFile vf{f.path, {}, 0};
      auto outcome = verifyFile(ahead, vf);
      if (!outcome) return outcome.error();
      if (*outcome == Outcome::Empty) continue;
      v_.lines += vf.lines;
      v_.files.push_back(std::move(vf));
      if (*outcome == Outcome::Broken) {
        if (utilz::Error err = readToEnd(ahead)) return err;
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
  static utilz::Error readToEnd(ReadAhead& ahead) {
    for (;;) {
      auto batch = ahead.next();
      if (!batch) return batch.error();
      if (!*batch) return {};
    }
  }

  utilz::Result<Outcome> verifyFile(ReadAhead& ahead, VerifiedFile& vf) {
    const std::string& path = vf.path;
    uint64_t no = 0;
    for (;;) {
      auto batch = ahead.next();
      if (!batch) return batch.error();
      const Batch* b = *batch;
      if (!b) break;  // never before the last file's end
      for (const ReadLine& line : b->lines) {
        ++no;
        if (line.kind == ReadLine::Kind::Overlong)
          return brokenAt(path, no, utilz::Sprintf("line longer than %d bytes", kMaxLineBytes));
        if (line.kind == ReadLine::Kind::Truncated) return brokenAt(path, no, "truncated last line");
        if (line.kind == ReadLine::Kind::WithoutCode) return brokenAt(path, no, "line without a code");
        bool opening = line.kind == ReadLine::Kind::Opening;
        if (no == 1 && !opening) return brokenAt(path, no, "missing chain-opening line");
        unsigned char want[kMacSize];
        if (opening && no > 1) {
          // An entry may carry the opening line's keys itself: a line that follows the chain as
          // an ordinary line is one.
          hmac_.code(b->content(line), asBytes(prev_), want);
          opening = CRYPTO_memcmp(want, line.mac, kMacSize) != 0;
        } else if (!opening) {
          hmac_.code(b->content(line), asBytes(prev_), want);
        }
        if (opening) {
          if (!openSegment(path, no, b->content(line), line.mac, vf)) return Outcome::Broken;
        } else {
          if (CRYPTO_memcmp(want, line.mac, kMacSize) != 0) {
            auto reason = classify(path, no);
            if (!reason) return reason.error();
            return brokenAt(path, no, std::move(reason.value()));
          }
          std::memcpy(prev_, line.mac, kMacSize);
          ++segmentLines_;
        }
        vf.lines = no;
        if (!checkAnchorAt(path, no)) return Outcome::Broken;
      }
      if (b->fileEnds) break;
    }
    if (no == 0) return Outcome::Empty;
    lastFile_ = path;
    return Outcome::Verified;
  }

  bool openSegment(const std::string& path, uint64_t no, std::string_view content, const unsigned char* mac,
                   VerifiedFile& vf) {
    unsigned char want[kMacSize];
    const unsigned char zeros[kMacSize] = {};
    hmac_.code(content, asBytes(zeros), want);
    if (CRYPTO_memcmp(want, mac, kMacSize) != 0) return breakAt(path, no, "changed chain-opening line");
    const std::string id = rawField(content, "chain_id");
    const auto seq = parseUint(rawField(content, "chain_seq"));
    const std::string prevMac = rawField(content, "prev_mac");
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
    std::memcpy(prev_, mac, kMacSize);
    segmentLines_ = 1;
    vf.seqs.push_back(seq_);
    return true;
  }

  // Why line `no` of the file does not follow the chain, from the lines around it: the file is
  // read again up to 64 lines past it, which only a break costs. Only the codes of the lines
  // around it are kept, with the content of the line and of the one after it.
  utilz::Result<std::string> classify(const std::string& path, uint64_t no) {
    constexpr uint64_t kAround = 64;
    auto reader = LogLineReader::open(path, LogLineReader::kDefaultBuffer, owner_);
    if (!reader) return reader.error();
    std::vector<std::optional<Code>> codes;  // lines no-64 .. no+64, where they carry one
    std::string cur, next;
    Code curMac{}, nextMac{};
    bool haveCur = false, haveNext = false, nextOpening = false;
    LogLine line;
    for (uint64_t at = 1; at <= no + kAround; ++at) {
      auto more = reader->next(line);
      if (!more) return more.error();
      if (!*more) break;
      Line parsed;
      const bool coded = !line.overlong && line.terminated && parseLine(line.text, parsed);
      if (at + kAround >= no) {
        std::optional<Code> code;
        if (coded) std::memcpy(code.emplace().data(), parsed.mac, kMacSize);
        codes.push_back(code);
      }
      if (at == no && coded) {
        haveCur = true;
        cur.assign(parsed.content);
        std::memcpy(curMac.data(), parsed.mac, kMacSize);
      }
      if (at == no + 1 && coded) {
        haveNext = true;
        nextOpening = parsed.opening;
        next.assign(parsed.content);
        std::memcpy(nextMac.data(), parsed.mac, kMacSize);
      }
    }
    if (!haveCur) return std::string("changed line, or a line removed before it");  // changed meanwhile
    const size_t i = static_cast<size_t>(std::min<uint64_t>(no - 1, kAround));
    unsigned char want[kMacSize];
    // A copy of another line, or a line that the chain skips, was inserted; a line whose code
    // follows another line's code was moved; anything else was changed, or a line before it is
    // gone.
    for (size_t j = 0; j < codes.size(); ++j) {
      if (j != i && codes[j] && *codes[j] == curMac) return std::string("inserted line");
    }
    for (size_t j = 0; j < codes.size(); ++j) {
      if (j == i || !codes[j]) continue;
      hmac_.code(cur, asBytes(codes[j]->data()), want);
      if (CRYPTO_memcmp(want, curMac.data(), kMacSize) == 0) return std::string("reordered line");
    }
    if (haveNext && !nextOpening) {
      hmac_.code(next, asBytes(prev_), want);
      if (CRYPTO_memcmp(want, nextMac.data(), kMacSize) == 0) return std::string("inserted line");
    }
    return std::string("changed line, or a line removed before it");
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

  using Code = std::array<unsigned char, kMacSize>;

  Hmac hmac_;
  const std::vector<ChainAnchor>& anchors_;
  const std::optional<uid_t> owner_;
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
                                        const std::vector<ChainAnchor>& anchors, std::optional<uid_t> owner) {
  std::vector<ChainFile> chain;
  for (const std::string& path : files) {
    auto reader = LogLineReader::open(path, 4096, owner);
    if (!reader) return reader.error();
    LogLine first;
    auto more = reader->next(first);
    if (!more) return more.error();
    ChainFile f{path, std::nullopt};
    Line parsed;
    if (*more && !first.overlong && parseLine(first.text, parsed) && parsed.opening)
      f.firstSeq = parseUint(rawField(parsed.content, "chain_seq"));
    chain.push_back(std::move(f));
  }
  // Chain order; files that do not begin with an opening line come first, where they break.
  std::stable_sort(chain.begin(), chain.end(), [](const ChainFile& a, const ChainFile& b) {
    if (!a.firstSeq || !b.firstSeq) return !a.firstSeq && b.firstSeq;
    return *a.firstSeq < *b.firstSeq;
  });
  try {
    Verifier v(key, anchors, owner);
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

#pragma once
// The signed log chain. Every JSON line gets a "mac" key: the HMAC-SHA-256 of the line (without
// its closing "}" and line feed) followed by the raw code of the line before it, so that a
// changed, removed, inserted or reordered line breaks the chain. Each file, or each stream,
// begins with a chain-opening line whose code follows 32 zero bytes:
//
//   {"time":"...","level":"info","service":"svc","chain_init":"1","chain_v":"2",
//    "chain_id":"<32 hex>","chain_seq":"1","prev_mac":"<last mac of file 0>","mac":"<64 hex>"}
//
// "prev_mac" is present from the second file of a rotating log on, so that all files of one
// log form one chain.

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "loglib/logger.h"
#include "loglib/retention.h"
#include "loglib/writer.h"

namespace loglib {

inline constexpr size_t kMacSize = 32;

// HMAC-SHA-256 whose key is set up once; each code starts again from the keyed state.
class Hmac {
 public:
  explicit Hmac(std::string_view key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void setKey(std::string_view key);
  // The code of `a` followed by `b`.
  void code(std::string_view a, std::string_view b, unsigned char out[kMacSize]);

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Lowercase hexadecimal of `n` bytes, appended.
void appendHex(std::string& out, const unsigned char* p, size_t n);

// Fills `n` bytes from a secure random source; false when it fails.
using RandomSource = std::function<bool(void* buf, size_t n)>;

// 16 random bytes as 32 lowercase hex digits. When the random source (default: the system's)
// fails, the first 16 bytes of SHA-256(name followed by the current Unix time in nanoseconds).
std::string newChainID(std::string_view name, const RandomSource& random = {});

// An anchor as one JSON line: {"ChainID","Seq","LineCount","ChainMAC","First","Last","Final"},
// times as "2006-01-02 15:04:05.000" in UTC. `ov-logtool verify --anchors` reads this form.
std::string anchorJSON(const ChainAnchor& a);

struct SignerSettings {
  std::string secret;  // the key bytes (the chain secret's digest)
  std::string serviceName;
  bool useLocalTime = false;
  ChainKeyFunc keyForFile;   // may be empty
  ChainAnchorSink anchorSink;  // may be empty
  RandomSource random;       // empty: the system's
};

// Whether closing the signer closes the destination behind it.
enum class InnerOwnership { Borrowed, Owned };

// Signs every line it is given and writes it to `inner`. A rotating file destination calls
// fileOpened() from its header hook; the next line then starts a new segment in the new file.
class signingWriter : public LineWriter, public Interrupter {
 public:
  signingWriter(std::shared_ptr<LineWriter> inner, InnerOwnership ownership, SignerSettings settings);
  ~signingWriter() override;

  // Starts the chain on the destination: writes the first chain-opening line.
  utilz::Error writeSOAToInner();
  // Signs and writes one line (a line shorter than 2 bytes goes out unchanged and unsigned).
  // A failed write is not retried: the chain has moved on, and the gap shows when verifying.
  utilz::Error writeLine(Severity level, std::string_view line) override;
  // The header hook of a rotating file destination: a new file was opened.
  void fileOpened() { filesOpened_.fetch_add(1, std::memory_order_acq_rel); }
  // The chain identifier and the sequence number of the current segment.
  ChainPosition position();
  // An anchor of the lines written since the last one, delivered to the sink when there are any.
  void RequestAnchor();

  void beginBatch() override { inner_->beginBatch(); }
  utilz::Error endBatch() override { return inner_->endBatch(); }
  // Always closable: closing finishes the segment with a final anchor.
  bool closable() const override { return true; }
  // Makes the final anchor and closes `inner` when it is owned; a borrowed one stays open.
  utilz::Error close() override;
  void Interrupt() override;

 private:
  // Appends the chain-opening line of the current segment and makes it the chain's last line.
  void appendSOALocked(std::string& out);
  // Appends the signed form of `line` and moves the chain on.
  void appendSignedLocked(std::string& out, std::string_view line);
  std::optional<ChainAnchor> anchorLocked(bool final);
  void deliver(std::optional<ChainAnchor> a);

  const std::shared_ptr<LineWriter> inner_;
  const InnerOwnership ownership_;
  const SignerSettings settings_;
  const std::string chainID_;

  std::atomic<uint64_t> filesOpened_{0};

  std::mutex mu_;
  Hmac hmac_;
  unsigned char prevSig_[kMacSize] = {};
  uint64_t chainSeq_ = 0;
  std::string prevFileSig_;  // raw bytes; empty for the first file
  uint64_t segmentFile_ = 0;  // the filesOpened_ count of the file that holds this segment
  uint64_t lineCount_ = 0;
  uint64_t anchoredThrough_ = 0;
  std::chrono::system_clock::time_point first_, last_;
  bool closed_ = false;
  std::string out_;
};

}  // namespace loglib

/*
 * Signs log lines as an HMAC chain and passes them on to an inner LineWriter. writeSOAToInner
 * sends the first chain-opening line, and each later writeLine takes its code over the line and
 * prevSig_, then stores that code back as the next link. When the count of opened files has moved,
 * writeLine first closes the old segment and puts a new opening line in front. Chain state changes
 * under mu_, while anchors are built under the lock and given to the sink after it is released.
 */
#include "loglib/chain.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "loglib/line.h"

namespace loglib {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool systemRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
    // n are filled.
    const ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string utcMillis(std::chrono::system_clock::time_point t) {
  std::string s;
  appendLineTime(s, t, false);
  return s;
}

}  // namespace

Hmac::Hmac(std::string_view key) {
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
  // ctx_ is null after either failure, and EVP_MAC_free accepts null, so one branch serves both.
  if (!ctx_) {
    EVP_MAC_free(mac_);
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  setKey(key);
}

Hmac::~Hmac() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_free(mac_);
}

void Hmac::setKey(std::string_view key) {
  // A writable array because the OSSL_PARAM constructor takes a non-const char*; length 0 lets it
  // measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char none = 0;
  const auto* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) throw std::runtime_error("HMAC key set-up failed");
}

void Hmac::code(std::string_view a, std::string_view b, unsigned char out[kMacSize]) {
  // A null key starts again from the keyed state set up by setKey.
  size_t n = 0;
  // Two updates give the code of a and b joined, without building the joined string.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(a.data()), a.size()) != 1 ||
      EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(b.data()), b.size()) != 1 ||
      EVP_MAC_final(ctx_, out, &n, kMacSize) != 1 || n != kMacSize)
    throw std::runtime_error("HMAC computation failed");
}

void appendHex(std::string& out, const unsigned char* p, size_t n) {
  // Grows the string once, then fills it in place, two digits a byte: 0x3c gives 3 and 12, written
  // "3c".
  const size_t at = out.size();
  out.resize(at + 2 * n);
  char* q = out.data() + at;
  for (size_t i = 0; i < n; ++i) {
    *q++ = kHex[p[i] >> 4];
    *q++ = kHex[p[i] & 15];
  }
}

std::string newChainID(std::string_view name, const RandomSource& random) {
  // Sized for the whole digest that the SHA-256 fallback writes; only the first 16 bytes are used.
  unsigned char id[SHA256_DIGEST_LENGTH];
  const bool ok = random ? random(id, 16) : systemRandom(id, 16);
  if (!ok) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string seed(name);
    seed += std::to_string(ns);
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), id);
  }
  std::string out;
  appendHex(out, id, 16);
  return out;
}

std::string anchorJSON(const ChainAnchor& a) {
  std::string s = "{\"ChainID\":";
  appendJSONString(s, a.ChainID);
  s += ",\"Seq\":";
  appendUint(s, a.Seq);
  s += ",\"LineCount\":";
  appendUint(s, a.LineCount);
  s += ",\"ChainMAC\":";
  appendJSONString(s, a.ChainMAC);
  s += ",\"First\":";
  appendJSONString(s, utcMillis(a.First));
  s += ",\"Last\":";
  appendJSONString(s, utcMillis(a.Last));
  s += ",\"Final\":";
  s += a.Final ? "true" : "false";
  // The line feed matters when anchors are collected in one text: parseAnchors splits there.
  s += "}\n";
  return s;
}

// chainID_ and hmac_ read the member settings_, not the moved-from parameter, so settings_ must
// stay declared before them.
signingWriter::signingWriter(std::shared_ptr<LineWriter> inner, InnerOwnership ownership, SignerSettings settings)
    : inner_(std::move(inner)),
      ownership_(ownership),
      settings_(std::move(settings)),
      chainID_(newChainID(settings_.serviceName, settings_.random)),
      hmac_(settings_.secret) {
  if (settings_.keyForFile) {
    const std::string key = settings_.keyForFile(chainID_, 0);
    if (!key.empty()) hmac_.setKey(key);
  }
}

signingWriter::~signingWriter() = default;

void signingWriter::appendSOALocked(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const size_t start = out.size();
  // isOpeningForm in the verifier matches this text key by key, so a change of order or spelling
  // here must be made there too.
  out += "{\"time\":\"";
  appendLineTime(out, now, settings_.useLocalTime);
  out += "\",\"level\":\"info\",\"service\":\"";
  out += settings_.serviceName;
  out += "\",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"";
  out += chainID_;
  out += "\",\"chain_seq\":\"";
  appendUint(out, chainSeq_);
  out += '"';
  if (!prevFileSig_.empty()) {
    out += ",\"prev_mac\":\"";
    appendHex(out, reinterpret_cast<const unsigned char*>(prevFileSig_.data()), prevFileSig_.size());
    out += '"';
  }
  // An opening line is signed over zeros, as openSegment checks it. The link to the file before
  // lies in prev_mac, which is part of the signed text.
  std::memset(prevSig_, 0, kMacSize);
  unsigned char code[kMacSize];
  hmac_.code(std::string_view(out).substr(start), std::string_view(reinterpret_cast<const char*>(prevSig_), kMacSize),
             code);
  std::memcpy(prevSig_, code, kMacSize);
  lineCount_ = 1;
  anchoredThrough_ = 0;
  if (settings_.anchorSink) first_ = last_ = now;
  out += ",\"mac\":\"";
  appendHex(out, code, kMacSize);
  out += "\"}\n";
}

void signingWriter::appendSignedLocked(std::string& out, std::string_view line) {
  // Drops the closing brace and line feed, so the caller must pass at least 2 bytes. The 8 bytes
  // of {"a":1} with its line feed leave 6 signed bytes; key, 64 digits and ending add 75, giving
  // 81.
  const std::string_view content = line.substr(0, line.size() - 2);
  unsigned char code[kMacSize];
  hmac_.code(content, std::string_view(reinterpret_cast<const char*>(prevSig_), kMacSize), code);
  std::memcpy(prevSig_, code, kMacSize);
  out.append(content);
  out += ",\"mac\":\"";
  appendHex(out, code, kMacSize);
  out += "\"}\n";
}

utilz::Error signingWriter::writeSOAToInner() {
  std::lock_guard lk(mu_);
  // Sampled before the write to tell which file took the opening line: from 0, a count of 1 or 2
  // afterwards both give segment file 1, and with 2 the next writeLine starts a segment.
  const uint64_t before = filesOpened_.load(std::memory_order_acquire);
  out_.clear();
  appendSOALocked(out_);
  utilz::Error err = inner_->writeLine(SeverityInfo, out_);
  // A rotating file destination opens its first file for this line; a new file opened after it
  // (a size limit below one line) starts the next segment.
  segmentFile_ = filesOpened_.load(std::memory_order_acquire) > before ? before + 1 : before;
  return err;
}

utilz::Error signingWriter::writeLine(Severity level, std::string_view line) {
  // Kept outside the locked block so that the sink runs without mu_; a sink calling position()
  // would otherwise deadlock.
  std::optional<ChainAnchor> anchor;
  utilz::Error err;
  try {
    std::lock_guard lk(mu_);
    out_.clear();
    // Read before the write, so a file opened during this write gets its segment on the next call.
    const uint64_t opened = filesOpened_.load(std::memory_order_acquire);
    if (opened != segmentFile_) {
      // The destination started a new file: finish the old segment and open the next one there.
      anchor = anchorLocked(true);
      // The final anchor and this copy must both be taken before appendSOALocked resets prevSig_
      // and the line count.
      prevFileSig_.assign(reinterpret_cast<const char*>(prevSig_), kMacSize);
      ++chainSeq_;
      segmentFile_ = opened;
      if (settings_.keyForFile) {
        const std::string key = settings_.keyForFile(chainID_, chainSeq_);
        // An empty result keeps the key in use, which may be an earlier file's.
        if (!key.empty()) hmac_.setKey(key);
      }
      appendSOALocked(out_);
    }
    if (line.size() < 2) {
      out_.append(line);
    } else {
      appendSignedLocked(out_, line);
      ++lineCount_;
      if (settings_.anchorSink) last_ = std::chrono::system_clock::now();
    }
    // The opening line and the first line of a file go out together, so that they land in the
    // same file whatever its size limit.
    err = inner_->writeLine(level, out_);
    // clear() keeps the capacity, so the swap is what frees the memory after a huge line.
    if (out_.capacity() > 65536) std::string().swap(out_);
  } catch (const std::exception& e) {
    // An exception such as Hmac's becomes the returned error; an anchor already made is still
    // delivered below.
    err = utilz::Error(std::string("loglib: sign line: ") + e.what());
  }
  deliver(std::move(anchor));
  return err;
}

std::optional<ChainAnchor> signingWriter::anchorLocked(bool final) {
  if (!settings_.anchorSink || lineCount_ == 0) return std::nullopt;
  // A repeated request without new lines yields nothing, but a final anchor is made even at the
  // same count, since it carries the Final mark.
  if (lineCount_ == anchoredThrough_ && !final) return std::nullopt;
  anchoredThrough_ = lineCount_;
  ChainAnchor a;
  a.ChainID = chainID_;
  a.Seq = chainSeq_;
  a.LineCount = lineCount_;
  appendHex(a.ChainMAC, prevSig_, kMacSize);
  a.First = first_;
  a.Last = last_;
  a.Final = final;
  return a;
}

// Call without holding mu_. An anchor exists only if anchorLocked found a sink, so the sink needs
// no check here.
void signingWriter::deliver(std::optional<ChainAnchor> a) {
  if (!a) return;
  try {
    settings_.anchorSink(*a);
  } catch (...) {
    // A sink that throws must not stop the pipeline.
  }
}

ChainPosition signingWriter::position() {
  std::lock_guard lk(mu_);
  return ChainPosition{chainID_, chainSeq_};
}

void signingWriter::RequestAnchor() {
  std::optional<ChainAnchor> a;
  {
    std::lock_guard lk(mu_);
    a = anchorLocked(false);
  }
  deliver(std::move(a));
}

utilz::Error signingWriter::close() {
  std::optional<ChainAnchor> a;
  {
    std::lock_guard lk(mu_);
    // Keeps a second close from making another final anchor.
    if (!closed_) {
      closed_ = true;
      a = anchorLocked(true);
    }
  }
  deliver(std::move(a));
  if (ownership_ == InnerOwnership::Owned) return inner_->close();
  return {};
}

// Takes no lock: writeLine holds mu_ while the destination writes, so waiting for it here would
// block behind the very write to be interrupted.
void signingWriter::Interrupt() {
  if (auto* i = dynamic_cast<Interrupter*>(inner_.get())) i->Interrupt();
}

}  // namespace loglib

/*
 * Turns a caller's options into checked settings from which a pipeline can be built. Each option
 * is a closure that holds its own copy of the value and writes it into a Settings when run, so
 * nothing changes or is checked when the option is made. Reconfigure runs applyOptions on a
 * candidate copy and then validateOpts, and that order matters: the first may withdraw a signing
 * request that the second would refuse.
 */
#include "loglib/options.h"

#include <openssl/sha.h>

namespace loglib {
namespace {

constexpr int kDefaultBufferSize = 5000;
constexpr int kDefaultFilesToKeep = 365;
constexpr int64_t kDefaultMaxFileSize = 8388608;

utilz::Error checkSeverity(Severity s) {
  // Tested apart from the range check so that an unset level gets its own message.
  if (s == SeverityNone) return utilz::Error("severity level must be set, and cannot be set to SeverityNone");
  if (s < SeverityTrace || s > SeverityError)
    return utilz::Error("severity level must be set to one of the predefined values");
  return {};
}

// Changes its argument: only negative limits take the defaults, so a 0 stays 0.
utilz::Error checkFile(FileOptions& fo) {
  if (fo.LogDir.empty()) return utilz::Error("log directory must be set when logging to file");
  if (fo.MaxFilesToKeep < 0) fo.MaxFilesToKeep = kDefaultFilesToKeep;
  if (fo.MaxSizeInBytes < 0) fo.MaxSizeInBytes = kDefaultMaxFileSize;
  return {};
}

utilz::Error checkSyslog(const SyslogOptions& so) {
  if (so.Network.empty()) return utilz::Error("network must be set when logging to syslog");
  if (so.Address.empty()) return utilz::Error("address must be set when logging to syslog");
  return {};
}

}  // namespace

void applyOptions(Settings& s, const std::vector<LoggerOption>& opts) {
  for (const LoggerOption& opt : opts)
    if (opt) opt(s);
  // Runs after the whole list, so the order of the signing and destination options does not
  // matter. Both fields must go, since either one alone keeps requested() true. For example, a
  // secret plus DstSyslog without required leaves an empty secret, passes validateOpts and builds
  // an unsigned pipeline. Reconfigure stores the cleared settings, so a later switch to DstStderr
  // stays unsigned until signing is requested again.
  if (s.chain.requested() && !s.chain.required && (s.dest == DstSyslog || s.formatW3C)) {
    s.chain.secret.clear();
    s.chain.keyForFile = nullptr;
  }
}

utilz::Error validateOpts(Settings& s) {
  if (utilz::Error err = checkSeverity(s.severity)) return err;
  if (s.dest < DstDiscard || s.dest > DstSingleFile)
    return utilz::Error("log destination must be set to one of the predefined values");
  // Zero is kept: assemble then picks the rendezvous hand-off instead of a queue with capacity.
  if (s.bufferSize < 0) s.bufferSize = kDefaultBufferSize;
  switch (s.dest) {
    case DstFile:
      if (utilz::Error err = checkFile(s.file)) return err;
      break;
    case DstSyslog:
      if (utilz::Error err = checkSyslog(s.syslog)) return err;
      break;
    case DstCustom:
    case DstCustomRaw:
      // Reconfigure empties the custom writers before applying options, so this also fails when a
      // later call omits the writer.
      if (!s.custom.writer) return utilz::Error("the OptIOWriter setter must be used when logging to custom writer");
      break;
    case DstSingleFile:
      if (s.singleFilePath.empty())
        return utilz::Error("file path must be set when using DstSingleFile; use OptSingleFile");
      break;
    default:
      break;
  }
  // After applyOptions, an unsupported request gets this far only when the chain is required.
  if (s.chain.requested()) {
    if (s.dest == DstSyslog) return utilz::Error("chain signature is not supported with DstSyslog");
    if (s.formatW3C) return utilz::Error("chain signature is not supported with W3C format");
  }
  return {};
}

LoggerOption OptSeverity(Severity s) {
  return [s](Settings& c) { c.severity = s; };
}
LoggerOption OptDestination(Destination d) {
  return [d](Settings& c) { c.dest = d; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](Settings& c) { c.colorOutput = on; };
}
// Replaces the whole group, so fields left unset in `fo` overwrite earlier values.
LoggerOption OptFileOptions(const FileOptions& fo) {
  return [fo](Settings& c) { c.file = fo; };
}
LoggerOption OptBufferSize(int n) {
  return [n](Settings& c) { c.bufferSize = n; };
}
LoggerOption OptFormatW3C(bool on) {
  return [on](Settings& c) { c.formatW3C = on; };
}
LoggerOption OptSyslogOptions(const SyslogOptions& so) {
  return [so](Settings& c) {
    c.syslog = so;
    if (so.Facility < 0 || so.Facility > 23) c.syslog.Facility = 0;
  };
}
LoggerOption OptRawWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.custom.writer = w; };
}
// Fills the same field as OptRawWriter, so the later of the two wins; the destination alone
// decides rendering and closing.
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.custom.writer = w; };
}
LoggerOption OptSingleFile(std::string path) {
  return [path](Settings& c) { c.singleFilePath = path; };
}
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.custom.multi = w; };
}
LoggerOption OptChainSignature(std::string_view secret) {
  std::string digest;
  if (!secret.empty()) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
    // The explicit length keeps all 32 bytes, as a digest may contain zero bytes.
    digest.assign(reinterpret_cast<const char*>(md), sizeof md);
  }
  return [digest](Settings& c) { c.chain.secret = digest; };
}
LoggerOption OptChainRequired(bool on) {
  return [on](Settings& c) { c.chain.required = on; };
}
LoggerOption OptChainKeyForFile(ChainKeyFunc fn) {
  return [fn](Settings& c) { c.chain.keyForFile = fn; };
}
LoggerOption OptChainAnchorSink(ChainAnchorSink sink) {
  return [sink](Settings& c) { c.chain.anchorSink = sink; };
}
LoggerOption OptDayKeySource(std::function<int64_t(bool localTime)> source) {
  return [source](Settings& c) { c.dayKeySource = source; };
}
LoggerOption OptStallLimit(std::chrono::milliseconds limit) {
  return [limit](Settings& c) { c.stallLimit = limit; };
}

}  // namespace loglib

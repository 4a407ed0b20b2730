#pragma once
// The settings of a logger, grouped by the destination they serve, the options that change them
// and the checks a candidate set of settings must pass before a pipeline is built from it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/async_writer.h"
#include "loglib/severity.h"
#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

enum Destination : int {
  DstDiscard = 0,
  DstStdout = 1,
  DstStderr = 2,
  DstFile = 3,
  DstSyslog = 4,
  DstCustom = 5,
  DstCustomRaw = 6,
  DstSingleFile = 7,
};

// The settings of DstFile (and of its standard-error copy).
struct FileOptions {
  std::string LogDir{};
  int MaxFilesToKeep = 0;
  int64_t MaxSizeInBytes = 0;
  int64_t MaxTotalBytes = 0;
  std::chrono::nanoseconds MaxAge{0};
  bool GzipOnRotation = false;
  bool UseLocalTime = false;
  bool DebugToStderr = false;
  bool RotateDaily = false;
  uint32_t FileMode = 0;
  uint32_t DirMode = 0;
  // Open the first file when the logger is configured, not at the first line, so that a log
  // that cannot be created fails the configuration ("loglib: open log file in %s: %w").
  bool OpenAtStart = false;
};

// The settings of DstSyslog.
struct SyslogOptions {
  std::string Network;
  std::string Address;
  std::string Tag;
  std::string Marker;
  int Facility = 0;
};

// A point the signed chain has reached, for keeping elsewhere.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;        // the file's sequence number in the chain
  uint64_t LineCount = 0;  // lines of the file or stream so far, the opening line included
  std::string ChainMAC;    // the latest code, 64 lowercase hex digits
  std::chrono::system_clock::time_point First, Last;
  bool Final = false;  // the file or stream is finished
};
// Key bytes for a chain identifier and file sequence number; an empty result keeps the key.
using ChainKeyFunc = std::function<std::string(const std::string& chainID, uint64_t seq)>;
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;

// The settings of the signed chain.
struct ChainOptions {
  std::string secret;  // raw digest bytes
  bool required = false;
  ChainKeyFunc keyForFile;
  ChainAnchorSink anchorSink;

  // Signing is requested by a secret or a key function.
  bool requested() const { return !secret.empty() || static_cast<bool>(keyForFile); }
};

// The caller's writers. They are never kept from one configuration to the next: a caller that
// keeps one passes it again on every call.
struct CustomWriters {
  std::shared_ptr<ByteWriter> writer;  // DstCustom, DstCustomRaw
  std::shared_ptr<ByteWriter> multi;   // every line is also written to it, as raw JSON
};

// Everything a logger is configured with; options change a candidate copy of it.
struct Settings {
  std::string logName;
  int bufferSize = 0;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  FileOptions file;
  bool formatW3C = false;  // DstFile as W3C extended files
  SyslogOptions syslog;
  CustomWriters custom;
  std::string singleFilePath;  // DstSingleFile
  ChainOptions chain;
  std::chrono::milliseconds stallLimit = kStallLimit;
  std::function<int64_t(bool localTime)> dayKeySource;  // empty: the system clock
};

// Changes one or more settings of a logger under construction; applied in order.
using LoggerOption = std::function<void(Settings&)>;

LoggerOption OptSeverity(Severity s);
LoggerOption OptDestination(Destination d);
LoggerOption OptColorOutput(bool on);
LoggerOption OptFileOptions(const FileOptions& fo);
LoggerOption OptBufferSize(int n);
LoggerOption OptFormatW3C(bool on);
// A facility outside 0-23 becomes 0.
LoggerOption OptSyslogOptions(const SyslogOptions& so);
// The writer of DstCustomRaw: JSON lines as they are; the library never closes it.
LoggerOption OptRawWriter(std::shared_ptr<ByteWriter> w);
// The writer of DstCustom: console rendering; retiring the pipeline closes it when closable.
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w);
LoggerOption OptSingleFile(std::string path);
// Every line is also written, as raw JSON, to `w`.
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w);
// The SHA-256 digest of `secret` becomes the chain secret; an empty text clears it.
LoggerOption OptChainSignature(std::string_view secret);
// With a chain secret or key function: refuse destinations and formats that cannot be signed
// instead of quietly building an unsigned pipeline.
LoggerOption OptChainRequired(bool on);
// A per-file key function; setting one requests signing like a chain secret does.
LoggerOption OptChainKeyForFile(ChainKeyFunc fn);
LoggerOption OptChainAnchorSink(ChainAnchorSink sink);

// The stall limit of every watch over the pipeline (default 3 s). Tests shorten it.
LoggerOption OptStallLimit(std::chrono::milliseconds limit);
// The day key (year * 10000 + month * 100 + day) of the daily rotation, given whether the
// local clock is in use (default: the system clock). Tests move the day with it.
LoggerOption OptDayKeySource(std::function<int64_t(bool localTime)> source);

// Applies `opts` in order to `s`. Without chainRequired, a signing request that the destination
// or format cannot serve is dropped here without a word.
void applyOptions(Settings& s, const std::vector<LoggerOption>& opts);

// Checks candidate settings in a fixed order and fills in the defaults of negative sizes: a
// buffer size below 0 becomes 5000; for DstFile a negative MaxFilesToKeep becomes 365 and a
// negative MaxSizeInBytes 8 MiB. Returns the first failed check's message.
utilz::Error validateOpts(Settings& s);

}  // namespace loglib

#include "loglib/pipeline.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "loglib/chain.h"
#include "loglib/console_writer.h"
#include "loglib/discard_writer.h"
#include "loglib/fanout_writer.h"
#include "loglib/fd_writer.h"
#include "loglib/interruptible_writer.h"
#include "loglib/line.h"
#include "loglib/raw_writer.h"
#include "loglib/retention.h"
#include "loglib/syslog_writer.h"
#include "loglib/w3c.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/result.h"

namespace loglib {
namespace {

std::shared_ptr<ByteWriter> standardStream(int fd) {
  static const auto out = std::make_shared<borrowedWriter>(std::make_shared<FdWriter>(1));
  static const auto err = std::make_shared<borrowedWriter>(std::make_shared<FdWriter>(2));
  return fd == 1 ? out : err;
}

struct BuiltDestination {
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<FileWriter> fileWriter;  // the writer the daily rotation renews
  std::shared_ptr<FileWriter> logFiles;    // the file writer, for the path of the log
  std::shared_ptr<signingWriter> signer;   // when the lines are signed
};

// The signing writer over `inner`, when the settings ask for signing.
std::shared_ptr<signingWriter> newSigner(const Settings& s, std::shared_ptr<LineWriter> inner,
                                         InnerOwnership ownership) {
  if (!s.chain.requested()) return nullptr;
  SignerSettings ss;
  ss.secret = s.chain.secret;
  ss.serviceName = s.logName;
  ss.useLocalTime = s.file.UseLocalTime;
  ss.keyForFile = s.chain.keyForFile;
  ss.anchorSink = s.chain.anchorSink;
  return std::make_shared<signingWriter>(std::move(inner), ownership, std::move(ss));
}

// A caller's or standard stream: signed JSON lines when signing (the chain-opening line goes out
// at once), else `unsigned_`.
void streamDestination(BuiltDestination& b, const Settings& s, const std::shared_ptr<ByteWriter>& out,
                       std::shared_ptr<LineWriter> unsigned_) {
  if ((b.signer = newSigner(s, std::make_shared<Interruptible<RawWriter>>(out), InnerOwnership::Borrowed))) {
    // A failed opening line is not reported here: it shows as a gap when verifying.
    std::ignore = b.signer->writeSOAToInner();
    b.writer = b.signer;
    return;
  }
  b.writer = std::move(unsigned_);
}

// DstFile: the rotating files of the log in its directory, with the retention after each new file.
utilz::Result<BuiltDestination> fileDestination(const Settings& s, const std::weak_ptr<LoggerCore>& weakCore) {
  const FileOptions& fo = s.file;
  std::string dir = fo.LogDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const mode_t dirMode = (fo.DirMode & 0777) != 0 ? static_cast<mode_t>(fo.DirMode & 0777) : 0755;
  if (utilz::Error err = utilz::MkdirAll(dir, dirMode))
    return utilz::Errorf("loglib: create log directory %s: %w", fo.LogDir, err);
  FileWriterConfig cfg;
  cfg.linkPath = (dir == "/" ? std::string() : dir) + "/" + s.logName + (s.formatW3C ? ".log" : ".jsonl");
  cfg.fileMode = (fo.FileMode & 0777) != 0 ? (fo.FileMode & 0777) : 0644;
  cfg.maxSize = fo.MaxSizeInBytes;
  cfg.backups = fo.MaxFilesToKeep;
  cfg.localTime = fo.UseLocalTime;
  // The retention reads the logger's settings when it runs, not when the file was opened;
  // the settings of this configuration serve once the logger is gone.
  cfg.hooks.retention = [weakCore, fallback = fo](const std::string& linkPath, int,
                                                 const std::vector<std::string>& files) {
    RetentionSettings rs{.file = fallback};
    if (auto core = weakCore.lock()) {
      std::shared_lock lk(core->mu);
      rs.file = core->s.file;
      if (core->plog && core->plog->signer) rs.chain = core->plog->signer->position();
    }
    fileCleaner(rs, linkPath, files);
  };
  if (s.formatW3C)
    cfg.hooks.header = [name = s.logName](const NewFileInfo&) { return w3cHeader(name, std::chrono::system_clock::now()); };
  BuiltDestination b;
  auto fw = std::make_shared<FileWriter>(std::move(cfg));
  if (fo.OpenAtStart) {
    if (utilz::Error err = fw->open()) return utilz::Errorf("loglib: open log file in %s: %w", fo.LogDir, err);
  }
  b.logFiles = fw;
  b.writer = s.formatW3C ? std::static_pointer_cast<LineWriter>(std::make_shared<W3CWriter>(fw)) : fw;
  if ((b.signer = newSigner(s, fw, InnerOwnership::Owned))) {
    // Each new file marks the signer as rotated. The hook is in place before the first line, so
    // that a size limit below one line still moves the chain on with the files.
    fw->setHeaderHook([w = std::weak_ptr<signingWriter>(b.signer)](const NewFileInfo&) {
      if (auto sw = w.lock()) sw->fileOpened();
      return std::string();
    });
    // A failed opening line is not reported here: it shows as a gap when verifying.
    std::ignore = b.signer->writeSOAToInner();
    b.writer = b.signer;
  }
  if (fo.RotateDaily) b.fileWriter = fw;
  if (fo.DebugToStderr) {
    auto console = std::make_shared<ConsoleWriter>(standardStream(2), s.colorOutput, CloseTarget::Never);
    b.writer = std::make_shared<FanOutWriter>(b.writer, console);
  }
  return b;
}

// The writer at the end of the pipeline for the settings' destination.
utilz::Result<BuiltDestination> buildDestination(const Settings& s, const std::weak_ptr<LoggerCore>& weakCore) {
  BuiltDestination b;
  switch (s.dest) {
    case DstDiscard:
      b.writer = std::make_shared<ConsoleWriter>(std::make_shared<DiscardWriter>(), s.colorOutput, CloseTarget::Never);
      break;
    case DstStdout:
    case DstStderr: {
      const auto out = standardStream(s.dest == DstStdout ? 1 : 2);
      streamDestination(b, s, out, std::make_shared<ConsoleWriter>(out, s.colorOutput, CloseTarget::Never));
      break;
    }
    case DstCustom:
      streamDestination(
          b, s, s.custom.writer,
          std::make_shared<Interruptible<ConsoleWriter>>(s.custom.writer, s.colorOutput, CloseTarget::WhenClosable));
      break;
    case DstCustomRaw:
      streamDestination(b, s, s.custom.writer, std::make_shared<Interruptible<RawWriter>>(s.custom.writer));
      break;
    case DstSyslog: {
      const SyslogOptions& so = s.syslog;
      b.writer = std::make_shared<syslogWriter>(so.Network, so.Address, so.Tag, so.Marker, so.Facility);
      break;
    }
    case DstSingleFile: {
      FileWriterConfig cfg;
      cfg.linkPath = s.singleFilePath;
      cfg.fileMode = 0600;
      cfg.maxSize = 0;
      cfg.backups = 0;
      cfg.localTime = false;
      b.logFiles = std::make_shared<FileWriter>(std::move(cfg));
      b.writer = b.logFiles;
      break;
    }
    case DstFile:
      return fileDestination(s, weakCore);
    default:
      return utilz::Error("log destination must be set to one of the predefined values");
  }
  return b;
}

// The new pipeline around a built destination: the level heads of its entries and the queue.
std::shared_ptr<Pipeline> assemble(const Settings& s, BuiltDestination built, const std::shared_ptr<DayState>& day) {
  auto pipe = std::make_shared<Pipeline>();
  pipe->day = day;
  pipe->fileWriter = std::move(built.fileWriter);
  pipe->logFiles = std::move(built.logFiles);
  pipe->signer = std::move(built.signer);
  pipe->dayKeySource = s.dayKeySource;
  for (int sev = SeverityTrace; sev <= SeverityError; ++sev) {
    std::string& h = pipe->heads[sev];
    h = "\",\"level\":\"";
    h += levelName(static_cast<Severity>(sev));
    h += "\",\"service\":";
    appendJSONString(h, s.logName);
  }
  std::shared_ptr<LineWriter> head = std::move(built.writer);
  if (s.custom.multi) head = std::make_shared<FanOutWriter>(head, std::make_shared<RawWriter>(s.custom.multi));
  const unsigned capacity = static_cast<unsigned>(s.bufferSize);
  pipe->queue = std::make_shared<AsyncWriter>(std::move(head), capacity == 0 ? HandOff::Rendezvous : HandOff::Block,
                                              capacity);
  return pipe;
}

// The entry that tells the log that the previous destination was abandoned with lines queued.
std::string droppedLinesLine(const Settings& s, uint64_t dropped) {
  std::string line = "{\"time\":\"";
  appendLineTime(line, std::chrono::system_clock::now(), s.file.UseLocalTime);
  line += "\",\"level\":\"warn\",\"service\":";
  appendJSONString(line, s.logName);
  line += ",\"subsystem\":\"loglib\",\"droppedLines\":";
  appendUint(line, dropped);
  line += ",\"comment\":";
  appendJSONString(line,
                   "the previous log destination stopped accepting lines and was abandoned with lines still queued; "
                   "those lines were dropped");
  line += "}\n";
  return line;
}

}  // namespace

utilz::Error Reconfigure(const std::shared_ptr<LoggerCore>& core, const std::vector<LoggerOption>& opts) {
  try {
    std::unique_lock lk(core->mu);
    LoggerCore& c = *core;
    Settings cand = c.s;
    cand.custom = {};
    applyOptions(cand, opts);
    if (utilz::Error err = validateOpts(cand)) return err;

    // A closed logger's queue is already retired: nothing to flush, nothing to report.
    std::shared_ptr<AsyncWriter> old = (c.plog && !c.closed) ? c.plog->queue : nullptr;
    const bool flushed = old ? old->flushUnlessStalled(c.s.stallLimit) : true;

    auto built = buildDestination(cand, core);
    if (!built) return built.error();
    std::shared_ptr<Pipeline> pipe = assemble(cand, std::move(*built), c.day);

    const std::chrono::milliseconds oldLimit = c.s.stallLimit;
    c.s = std::move(cand);
    c.day->currentDay.store(pipe->fileWriter ? pipe->today(c.s.file.UseLocalTime) : 0);
    c.day->fileWriterRef.store(pipe->fileWriter.get(), std::memory_order_release);
    c.plog = pipe;
    c.closed = false;

    if (old) {
      const uint64_t dropped = old->closeWatched(oldLimit, flushed);
      if (dropped > 0 && SeverityWarn >= c.s.severity)
        std::ignore = pipe->queue->WriteEntry(SeverityWarn, droppedLinesLine(c.s, dropped));
    }
    return {};
  } catch (const std::exception& e) {
    return utilz::Errorf("loglib: reconfigure: %s", e.what());
  }
}

}  // namespace loglib

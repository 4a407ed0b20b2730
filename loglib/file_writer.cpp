#include "loglib/file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace loglib {
namespace {

using utilz::Fd;

// Counts the running background tasks of one writer; shared with the tasks so that the writer
// may go away while they run.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Runs `task` on a detached thread tracked by `bg`. When no thread can be started the task is
// skipped: running it here could wait for a lock its caller holds; the next new file retries.
template <class F>
void launch(const std::shared_ptr<Background>& bg, F task) {
  {
    std::lock_guard lk(bg->mu);
    ++bg->running;
  }
  auto done = [bg] {
    std::lock_guard lk(bg->mu);
    --bg->running;
    bg->cv.notify_all();
  };
  try {
    std::thread([task = std::move(task), done]() mutable {
      try {
        task();
      } catch (...) {
        // A hook that throws must not end the process from a background thread.
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();
  }
}

struct LogPathParts {
  std::string dir;       // folder of the link ("." when the path has none)
  std::string linkBase;  // base name of the link
  std::string stem;      // link path without its extension
  std::string stemBase;  // base name of the stem
  std::string ext;       // from the last "." after the last "/", or empty
};

LogPathParts splitLogPath(const std::string& linkPath) {
  LogPathParts p;
  const utilz::PathSplit at = utilz::SplitPath(linkPath);
  p.dir = at.dir;
  p.linkBase = at.base;
  const size_t dot = at.base.rfind('.');
  p.ext = dot == std::string_view::npos ? std::string() : std::string(at.base.substr(dot));
  p.stem = linkPath.substr(0, linkPath.size() - p.ext.size());
  p.stemBase = p.linkBase.substr(0, p.linkBase.size() - p.ext.size());
  return p;
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

std::optional<uint32_t> positiveId(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view s(text);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v == UINT32_MAX) return std::nullopt;
  return v;
}

// The user that ran the setup through sudo, when we are root and both variables name one.
std::optional<Owner> sudoOwner() {
  if (::geteuid() != 0) return std::nullopt;
  auto uid = positiveId(std::getenv("SUDO_UID"));
  auto gid = positiveId(std::getenv("SUDO_GID"));
  if (!uid || !gid) return std::nullopt;
  return Owner{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// Opens the log file `path` for appending. The names are predictable and the folder may be
// writable by others, so whatever already stands at the name may have been planted: a link is
// never followed, a named pipe never waited on, and only a regular file of our own (or of the
// sudo user the files are handed to) that nobody else can write is appended to. Anything else at
// the name sets `taken`: this name cannot serve, but another one in the same folder may.
utilz::Result<Fd> openLogFile(const std::string& path, mode_t mode, bool& taken) {
  taken = false;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) return fd;
  if (errno != EEXIST) return utilz::sysError("open", path, errno);
  // Another run that started in the same second writes here too: append to its file.
  fd = Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // A link (ELOOP), a pipe without a reader (ENXIO), a file we may not write (EACCES):
    // the name exists, and it is not ours.
    taken = true;
    return utilz::sysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utilz::sysError("stat", path, errno);
  taken = true;
  if (!S_ISREG(st.st_mode)) return utilz::Error("open " + path + ": not a regular file");
  const auto sudo = sudoOwner();
  const bool ours = st.st_uid == ::geteuid() || (sudo && st.st_uid == sudo->uid);
  if (!ours || (st.st_mode & 022) != 0)
    return utilz::Error("open " + path + ": a file of another user or writable by others");
  taken = false;
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return utilz::sysError("fcntl", path, errno);
  return fd;
}

// "-" and eight random hexadecimal digits: the part that makes another name for a file whose
// name is taken. Unpredictable, so that it cannot be planted ahead; should the random source
// fail, a counter still makes each try a new name.
std::string otherNameTag() {
  static std::atomic<uint32_t> counter{0};
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (counter++ << 20);
  char buf[10];
  std::snprintf(buf, sizeof buf, "-%08x", r);
  return buf;
}

// Points the link at `target` without a moment in which the name is missing or someone else's:
// a new link under a unique name, renamed over the old one (rename replaces atomically and
// never follows a link that stands at the destination).
utilz::Error replaceLink(const LogPathParts& parts, const std::string& linkPath, const std::string& target) {
  auto tmp = utilz::MakeTempSibling(parts.dir + "/" + parts.linkBase, ".lnk", "symlink", [&](const std::string& name) {
    return ::symlink(target.c_str(), name.c_str()) == 0 ? 0 : errno;
  });
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), linkPath.c_str()) != 0) {
    int err = errno;
    std::ignore = ::unlink(tmp->c_str());  // the link stays as it was; the stray name goes
    return utilz::sysError("rename", linkPath, err);
  }
  return {};
}

struct ListedFile {
  int64_t mtimeNs;
  std::string name;
};

// The files of the log in `parts.dir`, oldest first by modification time: regular files named
// stem base + "." ... ext (or ext + ".gz"), except the link and the stem's ".error" file.
std::vector<std::string> listLogFiles(const LogPathParts& parts) {
  std::vector<std::string> names;
  const Fd dfd(::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return names;
  auto entries = utilz::ListDirAt(dfd.get(), parts.dir);
  if (!entries) return names;
  std::vector<ListedFile> found;
  const std::string prefix = parts.stemBase + ".";
  const std::string gzExt = parts.ext + ".gz";
  const std::string errorName = parts.stemBase + ".error" + parts.ext;
  for (auto& e : *entries) {
    const std::string_view n(e.name);
    if (!n.starts_with(prefix) || !(n.ends_with(parts.ext) || n.ends_with(gzExt))) continue;
    if (n == parts.linkBase || n == errorName) continue;
    const auto st = utilz::StatAt(dfd.get(), e.name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    found.push_back({static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec, std::move(e.name)});
  }
  std::sort(found.begin(), found.end(), [](const ListedFile& a, const ListedFile& b) {
    return std::tie(a.mtimeNs, a.name) < std::tie(b.mtimeNs, b.name);
  });
  names.reserve(found.size());
  for (auto& f : found) names.push_back(std::move(f.name));
  return names;
}

// Everything the task after a new file needs, copied so that it does not depend on the writer.
struct NewFileTask {
  LogPathParts parts;
  std::string linkPath;
  int backups = 0;
  std::function<void(const std::string&, int, const std::vector<std::string>&)> retentionHook;
  std::optional<Owner> owner;
  Fd file;  // a duplicate of the new file's descriptor, for the hand-over

  void operator()() {
    if (owner && file) {
      // Through the descriptor and without following the link: a name swapped meanwhile
      // cannot redirect the change of owner.
      std::ignore = ::fchown(file.get(), owner->uid, owner->gid);
      std::ignore = ::fchownat(AT_FDCWD, linkPath.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
    }
    std::ignore = file.reset();
    auto files = listLogFiles(parts);
    if (retentionHook) {
      retentionHook(linkPath, backups, files);
      return;
    }
    size_t keep = static_cast<size_t>(std::max(backups, 0)) + 1;
    for (size_t i = 0; i + keep < files.size(); ++i) {
      std::ignore = ::unlink((parts.dir + "/" + files[i]).c_str());  // a failure leaves the file
    }
  }
};

std::tm calendar(TimePoint t, Clock clock) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (clock == Clock::Local) {
    ::localtime_r(&secs, &tm);
  } else {
    ::gmtime_r(&secs, &tm);
  }
  return tm;
}

}  // namespace

std::string fileNameTime(TimePoint t, Clock clock) {
  std::tm tm = calendar(t, clock);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t dailyRotateKey(Clock clock, TimePoint t) {
  std::tm tm = calendar(t, clock);
  return int64_t{tm.tm_year + 1900} * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

int64_t dailyRotateKey(Clock clock) { return dailyRotateKey(clock, std::chrono::system_clock::now()); }

struct FileWriter::Impl {
  FileWriterConfig cfg;
  LogPathParts parts;
  std::shared_ptr<Background> bg = std::make_shared<Background>();

  std::mutex mu;  // guards everything below and the header hook in cfg
  Fd file;
  std::string filePath;  // the file in use, or the last one
  bool linked = false;   // the link points at filePath
  int64_t written = 0;     // bytes of the file in use, collected ones included
  bool batching = false;   // between beginBatch and endBatch
  std::string pending;     // lines collected for the file in use, not yet written
  utilz::Error deferred;   // a write-out error that rotate() could not report

  // Writes the collected lines into the file in use. On failure they are lost: the byte count
  // drops by what did not get out, so that size rotation follows the file's real size.
  utilz::Error flushPending() {
    if (pending.empty()) return {};
    const utilz::IoResult r = utilz::WriteAll(file.get(), pending);
    written -= static_cast<int64_t>(pending.size() - r.done);
    pending.clear();
    if (r.err) return utilz::sysError("write", filePath, r.err);
    return {};
  }

  TimePoint now() const { return cfg.now ? cfg.now() : std::chrono::system_clock::now(); }

  // The first file and its folder, when no file is open yet. Called with `mu` held.
  utilz::Error openFirstFile() {
    if (file) return {};
    if (auto err = utilz::MkdirAll(parts.dir, 0755)) return err;
    return openNewFile();
  }

  // Opens the file named for the current second and makes it the one in use. When that name is
  // taken by something that is not ours, the file gets another name of the same second
  // (kOtherNames tries). On failure the previous file stays. Called with `mu` held and nothing
  // collected.
  utilz::Error openNewFile() {
    const std::string time = fileNameTime(now(), cfg.localTime ? Clock::Local : Clock::Utc);
    std::string path = parts.stem + "." + time + parts.ext;
    bool taken = false;
    auto opened = openLogFile(path, cfg.fileMode & 0777, taken);
    if (!opened && opened.error().hasSysCode(ENOENT)) {
      if (auto err = utilz::MkdirAll(parts.dir, 0755)) return err;
      opened = openLogFile(path, cfg.fileMode & 0777, taken);
    }
    for (int i = 0; !opened && taken && i < kOtherNames; ++i) {
      path = parts.stem + "." + time + otherNameTag() + parts.ext;
      opened = openLogFile(path, cfg.fileMode & 0777, taken);
    }
    if (!opened) return opened.error();
    Fd fd = std::move(*opened);

    std::ignore = file.reset();  // the old file is complete; a late close error changes nothing
    file = std::move(fd);
    filePath = path;
    written = 0;

    if (cfg.hooks.header) {
      std::string header = cfg.hooks.header(NewFileInfo{path, cfg.linkPath});
      // A header that cannot be written leaves the file in use; the lines that follow report
      // the write error themselves.
      if (!header.empty() && !utilz::WriteAll(file.get(), header).err) written += static_cast<int64_t>(header.size());
    }

    // A link that cannot be replaced does not stop logging into the new file; readers are then
    // given the file itself.
    linked = !replaceLink(parts, cfg.linkPath, utilz::BaseName(path));

    NewFileTask task{parts, cfg.linkPath, cfg.backups, cfg.hooks.retention, sudoOwner(), Fd()};
    if (task.owner) task.file = Fd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    launch(bg, std::move(task));
    return {};
  }
};

FileWriter::FileWriter(FileWriterConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->parts = splitLogPath(cfg.linkPath);
  impl_->cfg = std::move(cfg);
}

FileWriter::~FileWriter() { std::ignore = close(); }

utilz::Error FileWriter::writeLine(Severity, std::string_view line) {
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (auto err = im.openFirstFile()) return err;
  if (im.batching && line.size() <= kFileWriteBuffer) {
    if (im.pending.size() + line.size() > kFileWriteBuffer) {
      if (auto err = im.flushPending()) return err;
    }
    if (im.pending.capacity() < kFileWriteBuffer) im.pending.reserve(kFileWriteBuffer);
    im.pending.append(line);
  } else {
    // Collected lines go first, so that the file keeps the order of the lines.
    if (auto err = im.flushPending()) return err;
    if (const utilz::IoResult r = utilz::WriteAll(im.file.get(), line); r.err)
      return utilz::sysError("write", im.filePath, r.err);
  }
  im.written += static_cast<int64_t>(line.size());
  if (im.cfg.maxSize > 0 && im.written > im.cfg.maxSize) {
    // The crossing line ends the old file.
    if (auto err = im.flushPending()) return err;
    // The line is safely in the old file; when no new file opens, the next line retries.
    if (im.written > im.cfg.maxSize) std::ignore = im.openNewFile();
  }
  return {};
}

utilz::Error FileWriter::open() {
  std::lock_guard lk(impl_->mu);
  return impl_->openFirstFile();
}

std::string FileWriter::readPath() const {
  std::lock_guard lk(impl_->mu);
  return impl_->linked ? impl_->cfg.linkPath : impl_->filePath;
}

void FileWriter::beginBatch() {
  std::lock_guard lk(impl_->mu);
  impl_->batching = true;
}

utilz::Error FileWriter::endBatch() {
  std::lock_guard lk(impl_->mu);
  impl_->batching = false;
  utilz::Error err = impl_->flushPending();
  utilz::Error deferred = std::exchange(impl_->deferred, utilz::Error());
  return err ? err : deferred;
}

utilz::Error FileWriter::close() {
  std::lock_guard lk(impl_->mu);
  impl_->batching = false;
  utilz::Error err = impl_->flushPending();
  if (!err) err = std::exchange(impl_->deferred, utilz::Error());
  if (!impl_->file) return err;
  if (int closeErr = impl_->file.reset(); closeErr != 0 && !err) err = utilz::sysError("close", impl_->filePath, closeErr);
  return err;
}

utilz::Error FileWriter::rotate() {
  std::lock_guard lk(impl_->mu);
  if (auto err = impl_->flushPending()) impl_->deferred = std::move(err);
  return impl_->openNewFile();
}

void FileWriter::setHeaderHook(std::function<std::string(const NewFileInfo&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.hooks.header = std::move(hook);
}

void FileWriter::waitBackground() {
  auto bg = impl_->bg;
  std::unique_lock lk(bg->mu);
  bg->cv.wait(lk, [&] { return bg->running == 0; });
}

}  // namespace loglib

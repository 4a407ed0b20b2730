#include "loglib/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace loglib {
namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `rest` (a file name after "<stem>.") is the part the file writer puts there: the time
// "YYYY-MM-DDTHH-MM-SS", perhaps "-" and eight lowercase hexadecimal digits, then the extension
// or the extension and ".gz".
bool isLogFilePart(std::string_view rest, std::string_view ext) {
  constexpr std::string_view kShape = "0000-00-00T00-00-00";
  if (rest.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !digits(rest.substr(i, 1)) : rest[i] != kShape[i]) return false;
  }
  rest.remove_prefix(kShape.size());
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (rest.size() > 9 && rest[0] == '-' && std::all_of(rest.begin() + 1, rest.begin() + 9, hex)) rest.remove_prefix(9);
  return rest == ext || (rest.size() == ext.size() + 3 && rest.starts_with(ext) && rest.ends_with(".gz"));
}

// Why a file of a log's folder is not taken as one of the log's files; empty when it is.
std::string distrust(const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != owner && st.st_uid != 0)
    return utilz::Sprintf("belongs to user %d, not to the log's owner %d", static_cast<int64_t>(st.st_uid),
                          static_cast<int64_t>(owner));
  if ((st.st_mode & 022) != 0) return "writable by group or others";
  return {};
}

}  // namespace

utilz::Result<LogFiles> logFileSet(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return utilz::sysError("stat", path, errno);
  if (!S_ISLNK(st.st_mode)) return LogFiles{{path}, std::nullopt, {}};
  LogFiles set;
  set.owner = st.st_uid;
  const std::string dir = utilz::DirName(path);
  const std::string linkBase = utilz::BaseName(path);
  const size_t dot = linkBase.rfind('.');
  const std::string stemBase = dot == std::string::npos ? linkBase : linkBase.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : linkBase.substr(dot);
  const std::string prefix = (dir == "/" ? "" : dir) + "/";
  auto d = utilz::OpenDir(dir);
  if (!d) return d.error();
  const utilz::Fd& dfd = *d;
  auto entries = utilz::ListDirAt(dfd.get(), dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (const utilz::DirEntry& e : *entries) {
    const std::string_view n(e.name);
    if (!n.starts_with(stemBase + ".") || !isLogFilePart(n.substr(stemBase.size() + 1), ext)) continue;
    struct stat fs {};
    if (::fstatat(dfd.get(), e.name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (std::string why = distrust(fs, *set.owner); !why.empty()) {
      set.skipped.push_back({prefix + e.name, std::move(why)});
      continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) set.files.push_back(prefix + n);
  std::sort(set.skipped.begin(), set.skipped.end(), [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
  return set;
}

utilz::Result<std::string> readLogFile(const std::string& path) {
  auto reader = LogLineReader::open(path);
  if (!reader) return reader.error();
  std::string out;
  LogLine line;
  for (uint64_t no = 1;; ++no) {
    auto more = reader->next(line);
    if (!more) return more.error();
    if (!*more) return out;
    if (line.overlong) return utilz::Errorf("read %s: line %d is longer than %d bytes", path, no, kMaxLineBytes);
    out += line.text;
    if (line.terminated) out += '\n';
  }
}

LogLineReader::LogLineReader(std::string path, utilz::Fd fd, size_t bufferSize, size_t maxLine)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      buf_(std::clamp<size_t>(bufferSize, 1, maxLine + 1), '\0'),
      maxLine_(maxLine) {}

utilz::Result<LogLineReader> LogLineReader::open(const std::string& path, size_t bufferSize, std::optional<uid_t> owner,
                                                 size_t maxLine) {
  // Run as root over folders others can write: a named pipe planted at the name must not block
  // the open, and a file swapped in after the listing is judged by what was opened.
  const int noFollow = owner ? O_NOFOLLOW : 0;
  utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
  if (!fd) return utilz::sysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utilz::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return utilz::Errorf("open %s: not a regular file", path);
  if (owner && !distrust(st, *owner).empty())
    return utilz::Errorf("open %s: not a file of the log's owner, or writable by others", path);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return utilz::sysError("fcntl", path, errno);
  LogLineReader r(path, std::move(fd), bufferSize, maxLine);
  if (utilz::EndsWithNoCase(path, ".gz")) {
    r.gz_.reset(::gzdopen(r.fd_.get(), "rb"));
    if (!r.gz_) return utilz::Errorf("read %s: cannot start decompression", path);
    std::ignore = r.fd_.release();  // gzclose closes it
  }
  return r;
}

utilz::Result<bool> LogLineReader::fill() {
  for (;;) {
    char* const p = buf_.data() + end_;
    const size_t room = buf_.size() - end_;
    if (gz_) {
      const int n = ::gzread(gz_.get(), p, static_cast<unsigned>(std::min<size_t>(room, 1 << 30)));
      if (n < 0) {
        int code = 0;
        return utilz::Errorf("read %s: %s", path_, ::gzerror(gz_.get(), &code));
      }
      end_ += static_cast<size_t>(n);
      return n > 0;
    }
    const ssize_t n = ::read(fd_.get(), p, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utilz::sysError("read", path_, errno);
    end_ += static_cast<size_t>(n);
    return n > 0;
  }
}

utilz::Result<bool> LogLineReader::skipLine() {
  for (;;) {
    begin_ = end_ = 0;
    auto more = fill();
    if (!more) return more.error();
    if (!*more) {
      eof_ = true;
      return false;
    }
    if (const void* nl = std::memchr(buf_.data(), '\n', end_)) {
      begin_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return true;
    }
  }
}

utilz::Result<bool> LogLineReader::next(LogLine& line) {
  size_t scanned = begin_;  // no line feed before this
  line.overlong = false;
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      if (at - begin_ > maxLine_) {
        // Whole in the buffer, but still beyond the limit (a buffer larger than the limit).
        line = LogLine{{}, true, true};
        begin_ = at + 1;
        return true;
      }
      line.text = std::string_view(buf_.data() + begin_, at - begin_);
      line.terminated = true;
      begin_ = at + 1;
      return true;
    }
    if (end_ - begin_ > maxLine_) {
      // Longer than any line the library writes: drop the rest of it without keeping it.
      auto found = skipLine();
      if (!found) return found.error();
      line = LogLine{{}, *found, true};
      return true;
    }
    if (eof_) {
      if (begin_ == end_) return false;
      line.text = std::string_view(buf_.data() + begin_, end_ - begin_);
      line.terminated = false;
      begin_ = end_;
      return true;
    }
    // Keep the unfinished line at the front, and make room for a line longer than the buffer.
    const size_t kept = end_ - begin_;
    if (begin_ > 0) std::memmove(buf_.data(), buf_.data() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    scanned = kept;
    if (end_ == buf_.size()) buf_.resize(std::min(2 * buf_.size(), maxLine_ + 1));
    auto more = fill();
    if (!more) return more.error();
    eof_ = !*more;
  }
}

}  // namespace loglib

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

utilz::Result<std::vector<std::string>> logFileSet(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return utilz::sysError("stat", path, errno);
  if (!S_ISLNK(st.st_mode)) return std::vector<std::string>{path};
  const std::string dir = utilz::DirName(path);
  const std::string linkBase = utilz::BaseName(path);
  const size_t dot = linkBase.rfind('.');
  const std::string stemBase = dot == std::string::npos ? linkBase : linkBase.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : linkBase.substr(dot);
  auto d = utilz::OpenDir(dir);
  if (!d) return d.error();
  auto entries = utilz::ListDirAt(d->get(), dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (utilz::DirEntry& e : *entries) {
    const std::string_view n(e.name);
    if (!n.starts_with(stemBase + ".") || !(n.ends_with(ext) || n.ends_with(ext + ".gz"))) continue;
    if (n == linkBase || n == stemBase + ".error" + ext) continue;
    const auto st = utilz::StatAt(d->get(), e.name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = (dir == "/" ? "" : dir) + "/" + n;
  return names;
}

utilz::Result<std::string> readLogFile(const std::string& path) {
  auto reader = LogLineReader::open(path);
  if (!reader) return reader.error();
  std::string out;
  LogLine line;
  for (;;) {
    auto more = reader->next(line);
    if (!more) return more.error();
    if (!*more) return out;
    out += line.text;
    if (line.terminated) out += '\n';
  }
}

LogLineReader::LogLineReader(std::string path, utilz::Fd fd, size_t bufferSize)
    : path_(std::move(path)), fd_(std::move(fd)), buf_(std::max<size_t>(bufferSize, 1), '\0') {}

utilz::Result<LogLineReader> LogLineReader::open(const std::string& path, size_t bufferSize) {
  utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return utilz::sysError("open", path, errno);
  LogLineReader r(path, std::move(fd), bufferSize);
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

utilz::Result<bool> LogLineReader::next(LogLine& line) {
  size_t scanned = begin_;  // no line feed before this
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      line.text = std::string_view(buf_.data() + begin_, at - begin_);
      line.terminated = true;
      begin_ = at + 1;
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
    if (end_ == buf_.size()) buf_.resize(2 * buf_.size());
    auto more = fill();
    if (!more) return more.error();
    eof_ = !*more;
  }
}

}  // namespace loglib

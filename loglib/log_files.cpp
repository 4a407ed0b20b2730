#include "loglib/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "utilz/fd.h"
#include "utilz/format.h"

namespace loglib {
namespace {

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<ptrdiff_t>(suffix.size()), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

utilz::Result<std::vector<std::string>> logFileSet(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return utilz::sysError("stat", path, errno);
  if (!S_ISLNK(st.st_mode)) return std::vector<std::string>{path};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string linkBase = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = linkBase.rfind('.');
  const std::string stemBase = dot == std::string::npos ? linkBase : linkBase.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : linkBase.substr(dot);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return utilz::sysError("open", dir, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (!n.starts_with(stemBase + ".") || !(n.ends_with(ext) || n.ends_with(ext + ".gz"))) continue;
    if (n == linkBase || n == stemBase + ".error" + ext) continue;
    struct stat fs {};
    if (::fstatat(::dirfd(d), e->d_name, &fs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fs.st_mode)) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = (dir == "/" ? "" : dir) + "/" + n;
  return names;
}

utilz::Result<std::string> readLogFile(const std::string& path) {
  utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return utilz::sysError("open", path, errno);
  std::string out;
  if (!endsWithNoCase(path, ".gz")) {
    // Straight into the string, sized by the file and grown when the file grows meanwhile.
    struct stat st {};
    size_t room = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    size_t have = 0;
    for (;;) {
      if (out.size() < have + 1) out.resize(std::max(room, 2 * out.size()));
      const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return utilz::sysError("read", path, errno);
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
  }
  gzFile gz = ::gzdopen(fd.get(), "rb");
  if (gz == nullptr) return utilz::Errorf("read %s: cannot start decompression", path);
  std::ignore = fd.release();  // gzclose closes it
  char buf[1 << 16];
  for (;;) {
    const int n = ::gzread(gz, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      const std::string msg = ::gzerror(gz, &code);
      ::gzclose(gz);
      return utilz::Errorf("read %s: %s", path, msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::gzclose(gz);
  return out;
}

}  // namespace loglib

#include "utilz/atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "utilz/files.h"
#include "utilz/format.h"

namespace utilz {
namespace {

uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(::time(nullptr));
  return n;
}

// The errno text alone: the caller's message names the operation and the file.
Error osError(int code) { return Error(sysErrorText(code), code); }

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const PathSplit at = SplitPath(path);
  const std::string prefix = std::string(at.dir) + "/." + std::string(at.base) + ".";
  // A name taken by someone else is skipped, never opened.
  auto tmp = Replacement::Create(Replacement::Kind::File, path, 0600,
                                 [&] { return prefix + std::to_string(randomNumber()) + ".tmp"; });
  if (!tmp) return Errorf("create temporary file next to %s: %w", path, osError(tmp.error().sysCode()));

  // From here on a failure leaves the temporary file to `tmp`, which removes it.
  if (const IoResult w = WriteAll(tmp->fd(), data); w.err) return Errorf("write %s: %w", tmp->path(), osError(w.err));
  if (Error e = tmp->Sync()) return e;
  if (::fchmod(tmp->fd(), mode) != 0) return Errorf("set mode on %s: %w", tmp->path(), osError(errno));
  if (Error e = tmp->Close()) return e;
  if (Error e = tmp->Commit()) return e;
  // Once more on the final name, never through a link that might have replaced it.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    return Errorf("set mode on %s: %w", path, osError(errno));
  return {};
}

}  // namespace utilz

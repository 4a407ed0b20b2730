#pragma once
// Opening what only one user can have put there: a file or folder that is not a symbolic link,
// belongs to that user and whose mode keeps others out. The checks are made on the descriptor
// that is returned, so what was checked is what is used, whatever stands at the name later.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace utilz {

enum class TrustKind { File, Dir };

// Who must own the object: root, the effective user of this process, or any of a list of users.
enum class TrustOwner { Root, Me, AnyOf };

struct TrustRule {
  TrustKind kind = TrustKind::File;
  TrustOwner owner = TrustOwner::Root;
  // Permission bits that must be clear: 077 closes it to group and others, 066 lets them only
  // see a folder's entries or run a file, 022 lets them read it, 0 checks no bits.
  mode_t closed = 077;
  // How a file is opened: O_RDONLY or O_RDWR. A folder is always opened for reading.
  int access = O_RDONLY;
  // A missing file is made with this mode (folders are never made here).
  std::optional<mode_t> create{};
  // The owners that TrustOwner::AnyOf accepts.
  std::vector<uid_t> anyOf{};
};

// Why the object described by `st` (the status of `path` itself, a link not followed) breaks
// `rule`, or no error. Each refusal carries the errno that classifies it, for callers that add
// advice of their own: ELOOP "<path> is a symbolic link"; EISDIR or EBADFD "<path> is not a
// regular file"; ENOTDIR "<path> is not a folder (a symbolic link or a file)"; EPERM "<path>
// belongs to user N, not to root" or "<path> belongs to another user (uid N)"; EACCES "<path>
// can be read or written by group or others (mode 0640); make it root's alone (chmod 600)"
// (the verbs and the advice follow the bits the rule closes).
Error CheckTrusted(const std::string& path, const struct stat& st, const TrustRule& rule);

// Opens `path` (never following a final link, never waiting on a named pipe; close-on-exec and
// blocking when returned) and checks what was opened with CheckTrusted. A failed open is the
// system's error ("open <path>: no such file or directory", which isNotExist recognises), except
// that a link is refused as above: for a folder the system cannot tell a link from a file.
Result<Fd> OpenTrusted(const std::string& path, const TrustRule& rule);
// OpenTrusted of `name` relative to the open folder `dirFd`; errors name it as given.
Result<Fd> OpenTrustedAt(int dirFd, const std::string& name, const TrustRule& rule);

}  // namespace utilz

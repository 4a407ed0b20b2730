#pragma once
// The payload: read-only files embedded in the setup's own executable.
//
// The build appends the payload files to the executable in a section that is not loaded into
// memory (`.ovpayload`). The section starts with a small index (names, offsets, sizes, modes)
// followed by the files' bytes. Nothing is read at start-up: opening the view parses the ELF
// section headers of the executable and the index, and every read goes through a descriptor on
// the executable file (pread), never through mapped memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace installer {

// Name of the ELF section that carries the payload.
inline constexpr std::string_view kPayloadSection = ".ovpayload";

// Called after each chunk of a copy with the bytes copied so far and the file's size.
using CopyProgress = std::function<void(uint64_t done, uint64_t total)>;

namespace detail {
struct PayloadSource;  // the open executable and where the payload lies in it
}

// One file of the payload, made by PayloadView::open (a default-constructed one is empty and
// every read of it fails with "payload file is not open"). Cheap to copy; all copies share the descriptor on the executable,
// which stays open as long as any file or the view that made it lives.
class PayloadFile {
 public:
  // The bare name ("velmod").
  const std::string& name() const { return name_; }
  // Size in bytes.
  uint64_t size() const { return size_; }
  // Permission bits the file had when it was embedded (0755 for programs, 0644 otherwise).
  mode_t mode() const { return mode_; }

  // Reads up to `len` bytes at `offset` within this file; returns the count read, which is
  // short only at the end of the file (0 at or past the end). EINTR is retried.
  utilz::Result<size_t> pread(void* buf, size_t len, uint64_t offset) const;

  // The whole content, for small files only: a file over `maxBytes` is an error, so a program
  // of a hundred MiB is never pulled into memory by mistake.
  utilz::Result<std::string> readAll(size_t maxBytes = 16u << 20) const;

  // Copies the whole content to `outFd` at its current file position (which advances), in
  // chunks with a bounded buffer: copy_file_range where the file systems allow it, else
  // sendfile, else read/write. `progress` (may be empty) is called after every chunk with the
  // bytes done so far and size(); an empty file gets one call (0, 0). On an error the
  // destination holds what was written until then.
  utilz::Error copyTo(int outFd, const CopyProgress& progress = {}) const;

  // Writes the whole content into the new, empty file `out` (`path` names it in errors), gives it
  // exactly `mode`, flushes it to disk and closes it.
  utilz::Error writeNewFile(utilz::Fd out, const std::string& path, mode_t mode) const;

  // Whether the regular file at `path` has this content, compared byte for byte: no digest of
  // either is needed, and the first difference ends the reading. Errors: `path` cannot be opened
  // or read, the payload cannot be read.
  utilz::Result<bool> sameContentAs(const std::string& path) const;

 private:
  friend class PayloadView;
  std::shared_ptr<const detail::PayloadSource> src_;
  std::string name_;
  uint64_t offset_ = 0;  // from the start of the executable file
  uint64_t size_ = 0;
  mode_t mode_ = 0;
};

// The payload's files by bare name. Cheap to copy.
class PayloadView {
 public:
  // The file called `name`. A name that the payload does not hold gives an error
  // "open <name>: file does not exist" for which utilz::isNotExist is true.
  utilz::Result<PayloadFile> open(std::string_view name) const;
  // All names, sorted.
  std::vector<std::string> names() const;

 private:
  friend utilz::Result<PayloadView> openPayloadViewAt(const std::string& path);
  struct Entry {
    std::string name;
    uint64_t offset = 0;  // from the start of the executable file
    uint64_t size = 0;
    mode_t mode = 0;
  };
  std::shared_ptr<const detail::PayloadSource> src_;
  std::vector<Entry> entries_;  // sorted by name
};

// The payload of the running executable (/proc/self/exe). Fails with an error value when the
// executable cannot be read, has no payload section, or the section is damaged.
utilz::Result<PayloadView> openPayloadView();

// The payload of the ELF file at `path`; the same checks as openPayloadView.
utilz::Result<PayloadView> openPayloadViewAt(const std::string& path);

}  // namespace installer

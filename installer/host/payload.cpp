/*
 * Locates the payload section in an ELF file, checks its index and serves the embedded files from
 * it by offset. openPayloadViewAt does the validation once: it finds the section, reads header and
 * entries, and turns each section-relative offset into one from the start of the file.
 * PayloadView::open then only looks a name up and copies the entry into a PayloadFile, whose reads
 * rely on the ranges checked before. View and files share one descriptor through a shared_ptr, so
 * a file stays readable after its view is gone.
 */
#include "installer/host/payload.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {

using utilz::Error;
using utilz::Errorf;
using utilz::Result;

namespace detail {

// The executable, opened once; the descriptor lives as long as any view or file uses it.
struct PayloadSource {
  utilz::Fd fd;
  // Serves error messages only; reads go through `fd`, even if the path has come to name another
  // file.
  std::string path;
};

}  // namespace detail

namespace {

// Layout of the index at the start of the payload section, as the build's generator writes it
// (little endian, like the target):
//   char magic[8] "OVPAYLD1"; u32 count; u32 entrySize (88);
//   count x { char name[64] (NUL-padded); u64 offset (from the section start); u64 size;
//             u32 mode; u32 reserved }
constexpr char kIndexMagic[8] = {'O', 'V', 'P', 'A', 'Y', 'L', 'D', '1'};
// 8 bytes of magic, then count at offset 8 and entry size at offset 12.
constexpr size_t kIndexHeaderSize = 16;
constexpr size_t kNameField = 64;
constexpr size_t kEntrySize = kNameField + 8 + 8 + 4 + 4;
// Far more than any payload holds; keeps a damaged count from asking for a huge index.
constexpr uint32_t kMaxEntries = 4096;

// Copies the bytes instead of casting the pointer, since `p` need not be aligned. They are taken
// in the host's byte order, which must therefore be little endian.
uint32_t loadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t loadU64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// pread of exactly `len` bytes; a short file is an error.
Error readExact(int fd, void* buf, size_t len, uint64_t off, const std::string& path) {
  const utilz::IoResult r = utilz::PreadFull(fd, buf, len, off);
  if (r.err) return utilz::sysError("read", path, r.err);
  if (r.done < len) return Errorf("read %s: unexpected end of file", path);
  return {};
}

// True when [off, off+len) lies within [0, limit), without overflow.
bool fits(uint64_t off, uint64_t len, uint64_t limit) { return off <= limit && len <= limit - off; }

// A section's place in the file, with `offset` counted from the start of the file.
struct SectionRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Finds the section called `want` by reading the ELF section headers of the file.
Result<SectionRange> findSection(int fd, uint64_t fileSize, const std::string& path,
                                 std::string_view want) {
  Elf64_Ehdr eh;
  if (fileSize < sizeof eh) return Errorf("%s is not an ELF file", path);
  if (Error err = readExact(fd, &eh, sizeof eh, 0, path)) return err;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return Errorf("%s is not an ELF file", path);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return Errorf("%s is not a 64-bit little-endian ELF file", path);
  if (eh.e_shoff == 0) return Errorf("%s has no section headers", path);
  // Also keeps `fileSize - eh.e_shoff` in the count check below from wrapping around.
  if (eh.e_shoff > fileSize) return Errorf("%s has damaged section headers", path);
  // readHeader steps by sizeof(Elf64_Shdr), so a table with another stride would be read at the
  // wrong places.
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return Errorf("%s has damaged section headers", path);

  auto readHeader = [&](uint64_t index, Elf64_Shdr& sh) -> Error {
    uint64_t off = eh.e_shoff + index * sizeof(Elf64_Shdr);
    if (!fits(off, sizeof sh, fileSize)) return Errorf("%s has damaged section headers", path);
    return readExact(fd, &sh, sizeof sh, off, path);
  };

  // Files with very many sections keep the real count and string-table index in section 0.
  uint64_t count = eh.e_shnum;
  uint64_t strIndex = eh.e_shstrndx;
  if (count == 0 || strIndex == SHN_XINDEX) {
    Elf64_Shdr first;
    if (Error err = readHeader(0, first)) return err;
    if (count == 0) count = first.sh_size;
    if (strIndex == SHN_XINDEX) strIndex = first.sh_link;
  }
  // Dividing avoids the overflow that multiplying a damaged count could cause. With 64-byte
  // headers, a file of 10000 bytes and a table at 9000 leave 1000 / 64 = 15 headers at most. The
  // bound also keeps the offset computed in readHeader from overflowing for every later index.
  if (count == 0 || count > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr) || strIndex >= count)
    return Errorf("%s has damaged section headers", path);

  Elf64_Shdr strHdr;
  if (Error err = readHeader(strIndex, strHdr)) return err;
  // The limit of 64 MiB bounds the allocation that follows, because sh_size comes straight from
  // the file.
  if (strHdr.sh_type != SHT_STRTAB || !fits(strHdr.sh_offset, strHdr.sh_size, fileSize) ||
      strHdr.sh_size > (64u << 20))
    return Errorf("%s has a damaged section name table", path);
  std::string names(strHdr.sh_size, '\0');
  if (Error err = readExact(fd, names.data(), names.size(), strHdr.sh_offset, path)) return err;

  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr sh;
    if (Error err = readHeader(i, sh)) return err;
    // A name offset outside the table cannot yield a name, so the section is passed over instead
    // of failing the whole search.
    if (sh.sh_name >= names.size()) continue;
    // c_str() ends in a NUL of its own, so a table whose last name lacks one still gives a bounded
    // string.
    std::string_view name(names.c_str() + sh.sh_name);
    if (name != want) continue;
    // PROGBITS sections have their bytes in the file; a NOBITS section of the same name would have
    // a size but no content to read.
    if (sh.sh_type != SHT_PROGBITS) return Errorf("section %s of %s has the wrong type", want, path);
    if (!fits(sh.sh_offset, sh.sh_size, fileSize))
      return Errorf("section %s of %s lies beyond the end of the file", want, path);
    return SectionRange{sh.sh_offset, sh.sh_size};
  }
  return Errorf("%s has no %s section", path, want);
}

// Accepts bare names only, so a name appended to a directory denotes an entry directly in it.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

namespace {
Error notOpen() { return Error("payload file is not open"); }
}  // namespace

Result<size_t> PayloadFile::pread(void* buf, size_t len, uint64_t offset) const {
  if (!src_) return notOpen();
  // Has to come before the subtraction below, which would wrap around for an offset past the end.
  if (offset >= size_) return size_t{0};
  // Cuts the request at the end of this file, as the bytes of another may follow. With size 100,
  // offset 90 and len 50, 10 bytes are read. The minimum is taken in 64 bits before narrowing.
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - offset));
  const utilz::IoResult r = utilz::PreadFull(src_->fd.get(), buf, len, offset_ + offset);
  if (r.err) return Errorf("read %s: %w", name_, utilz::sysError("read", src_->path, r.err));
  return r.done;
}

Result<std::string> PayloadFile::readAll(size_t maxBytes) const {
  if (!src_) return notOpen();
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size_ > maxBytes)
    return Errorf("read %s: file is too large to read whole (%d bytes)", name_, size_);
  std::string data(static_cast<size_t>(size_), '\0');
  // An executable that became shorter since it was opened gives an error here, not a string padded
  // with zeros.
  if (Error err = readExact(src_->fd.get(), data.data(), data.size(), offset_, src_->path))
    return Errorf("read %s: %w", name_, err);
  return data;
}

Error PayloadFile::copyTo(int outFd, const CopyProgress& progress) const {
  if (!src_) return notOpen();
  if (size_ == 0 && progress) progress(0, 0);
  // CopyRange reports only the bytes done; the total is added here. The test inside is needed
  // because calling an empty std::function throws.
  Error err = utilz::CopyRange(src_->fd.get(), offset_, size_, outFd, [&](uint64_t done) {
    if (progress) progress(done, size_);
  });
  // Either end may have failed, so the error names the payload file.
  if (err) return Errorf("copy %s: %w", name_, err);
  return {};
}

// The order matters: content, mode, sync, close. Syncing after fchmod covers the mode as well as
// the bytes, and the close is explicit because its error would otherwise be lost. A failure leaves
// the partly written file at `path`; nothing here removes it.
Error PayloadFile::writeNewFile(utilz::Fd out, const std::string& path, mode_t mode) const {
  if (Error e = copyTo(out.get())) return e;
  // Exactly `mode`, whatever the umask took away when the file was made.
  if (::fchmod(out.get(), mode) != 0) return utilz::sysError("chmod", path, errno);
  if (::fsync(out.get()) != 0) return utilz::sysError("sync", path, errno);
  if (int e = out.reset(); e != 0) return utilz::sysError("close", path, e);
  return {};
}

Result<PayloadFile> PayloadView::open(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the wanted one, which may be a different name:
  // with "a" and "c" held, asking for "b" lands on "c".
  if (it == entries_.end() || it->name != name)
    return Error(utilz::Sprintf("open %s: file does not exist", name), ENOENT);
  PayloadFile f;
  f.src_ = src_;
  f.name_ = it->name;
  f.offset_ = it->offset;
  f.size_ = it->size;
  f.mode_ = it->mode;
  return f;
}

std::vector<std::string> PayloadView::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

Result<PayloadView> openPayloadViewAt(const std::string& path) {
  utilz::Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned) return Errorf("open payload: %w", utilz::sysError("open", path, errno));
  // Taken before `owned` is moved away; the number stays valid as long as `src` holds the
  // descriptor.
  const int fd = owned.get();
  auto src = std::make_shared<const detail::PayloadSource>(detail::PayloadSource{std::move(owned), path});

  // For faults in the section's content; failures before that point are reported as "open
  // payload".
  auto damaged = [&](const Error& why) { return Errorf("payload of %s is damaged: %w", path, why); };

  struct stat st;
  if (::fstat(fd, &st) != 0) return Errorf("open payload: %w", utilz::sysError("stat", path, errno));
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  Result<SectionRange> sec = findSection(fd, fileSize, path, kPayloadSection);
  if (!sec) return Errorf("open payload: %w", sec.error());

  unsigned char head[kIndexHeaderSize];
  // Without this, a tiny section would have its header read from whatever follows it in the file.
  if (sec->size < sizeof head) return damaged(Error("the index is cut short"));
  if (Error err = readExact(fd, head, sizeof head, sec->offset, path)) return damaged(err);
  if (std::memcmp(head, kIndexMagic, sizeof kIndexMagic) != 0)
    return damaged(Error("the index has a wrong magic number"));
  uint32_t count = loadU32(head + 8);
  uint32_t entrySize = loadU32(head + 12);
  if (entrySize != kEntrySize) return damaged(Errorf("the index has entries of %d bytes", entrySize));
  if (count > kMaxEntries) return damaged(Errorf("the index claims %d files", count));
  // Two files give 16 + 2 * 88 = 192. The count is widened to 64 bits before it is multiplied.
  uint64_t indexEnd = kIndexHeaderSize + uint64_t{count} * kEntrySize;
  if (indexEnd > sec->size) return damaged(Error("the index is cut short"));

  std::vector<unsigned char> raw(static_cast<size_t>(indexEnd - kIndexHeaderSize));
  if (Error err = readExact(fd, raw.data(), raw.size(), sec->offset + kIndexHeaderSize, path))
    return damaged(err);

  PayloadView view;
  view.src_ = src;
  view.entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = raw.data() + size_t{i} * kEntrySize;
    const char* nameField = reinterpret_cast<const char*>(e);
    // A result of 64 means that the field holds no NUL, which is refused below, so a name has at
    // most 63 bytes.
    size_t nameLen = strnlen(nameField, kNameField);
    std::string_view name(nameField, nameLen);
    if (nameLen == kNameField || !validName(name))
      return damaged(Errorf("index entry %d has an invalid name", i));
    uint64_t off = loadU64(e + kNameField);
    uint64_t size = loadU64(e + kNameField + 8);
    uint32_t mode = loadU32(e + kNameField + 16);
    // `off` counts from the section start. In a section of 1000 bytes with an index of 192, a file
    // at 192 may have up to 808 bytes. As findSection has placed the section within the file,
    // adding sec->offset below cannot overflow.
    if (off < indexEnd || !fits(off, size, sec->size))
      return damaged(Errorf("file %s lies outside the payload", name));
    // The mask keeps the permission bits and drops the file type: 0100755 becomes 0755.
    view.entries_.push_back({std::string(name), sec->offset + off, size, static_cast<mode_t>(mode & 07777)});
  }
  // PayloadView::open searches by halves and needs this order; it also puts equal names side by
  // side for the duplicate check.
  std::sort(view.entries_.begin(), view.entries_.end(),
            [](const PayloadView::Entry& a, const PayloadView::Entry& b) { return a.name < b.name; });
  for (size_t i = 1; i < view.entries_.size(); ++i)
    if (view.entries_[i].name == view.entries_[i - 1].name)
      return damaged(Errorf("file %s appears twice", view.entries_[i].name));
  return view;
}

// The kernel's link leads to the running program's file even after that was renamed or replaced on
// disk. Errors name this path too.
Result<PayloadView> openPayloadView() { return openPayloadViewAt("/proc/self/exe"); }

utilz::Result<bool> PayloadFile::sameContentAs(const std::string& path) const {
  auto fd = utilz::OpenRegularFile(path);
  if (!fd) return fd.error();
  constexpr size_t kChunk = 1u << 20;
  // On the heap, as two buffers of 1 MiB would strain a thread's stack. `mine` takes the bytes of
  // `path`, `theirs` those of the payload.
  std::unique_ptr<char[]> mine(new char[kChunk]), theirs(new char[kChunk]);
  for (uint64_t offset = 0; offset < size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - offset));
    const utilz::IoResult got = utilz::ReadFull(fd->get(), mine.get(), want);
    if (got.err) return utilz::sysError("read", path, got.err);
    auto ref = pread(theirs.get(), want, offset);
    if (!ref) return ref.error();
    if (got.done != want || *ref != want || std::memcmp(mine.get(), theirs.get(), want) != 0) return false;
    offset += want;
  }
  return true;
}

}  // namespace installer

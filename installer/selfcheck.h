#pragma once
// Integrity self-check of the setup's executable.
//
// The build signs the linked executable: beside it, "<executable>.sig" holds the SHA-256
// digest of the executable's bytes (32 bytes) followed by an Ed25519 signature over that
// digest (64 bytes), made with the build's signing key. The matching public key is compiled in.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
// Size of a signature file: digest followed by signature.
inline constexpr size_t kSignatureFileSize = kSha256Size + kEd25519SignatureSize;

using Sha256Digest = std::array<uint8_t, kSha256Size>;

// The SHA-256 digest of the file at `path`, read in large sequential chunks in constant memory.
utilz::Result<Sha256Digest> sha256File(const std::string& path);
// The same of the open file `fd` from its current position to its end; `path` names it in errors.
utilz::Result<Sha256Digest> sha256Fd(int fd, const std::string& path);
// The digest in lower-case hexadecimal, as sha256sum prints it.
std::string hexDigest(const Sha256Digest& digest);

// The public key the build compiled in (the raw 32-byte Ed25519 key).
std::span<const uint8_t, kEd25519PublicKeySize> builtinPublicKey();

// Checks the executable at `path` against `path + ".sig"` with the compiled-in public key.
// No error when the signature verifies and the digest matches the file's bytes. Each failure
// has its own text: the signature file missing ("signature file <p> is missing", isNotExist
// true), unreadable, or malformed; the signature not verifying with the key; the file's digest
// differing from the signed one; the file itself unreadable. With `contentPath`, the bytes
// hashed are read from there instead (the running process's own image, /proc/self/exe, so a
// file swapped at `path` after start cannot pass for the program that runs).
utilz::Error verifyExecutable(const std::string& path, const std::string& contentPath = "");

// The bytes of the signature file that the last successful check verified, if one did. The
// uninstaller copy writes these rather than reading the file again: by then the name beside the
// executable may hold something else.
using SignatureFile = std::array<unsigned char, kSignatureFileSize>;
const std::optional<SignatureFile>& verifiedSignature();

// verifyExecutable with the given raw Ed25519 public key.
utilz::Error verifyExecutableWithKey(const std::string& path,
                                     std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
                                     const std::string& contentPath = "");

}  // namespace installer

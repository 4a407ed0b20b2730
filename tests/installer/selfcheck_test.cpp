/*
 * Checks the digest and signature tests a setup makes on its own executable, first on small
 * generated files and then on the built setup. KeyPair produces signature files in the expected
 * layout, which the cases then damage one way at a time, comparing the whole error text. When the
 * path of a built setup is defined, damaged copies of it are also run as real processes. Those
 * runs take place in a child with private product folders, so that any installed file can be
 * noticed without touching the machine.
 */
#include "installer/selfcheck.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/installer/child_process.h"
#include "tests/support/error_matchers.h"
#include "utilz/error.h"

namespace installer {
namespace {

using ovtest::readFile;
using ovtest::TempDir;
using ovtest::writeFile;

namespace fs = std::filesystem;

// Repeatable filler without an obvious period: the same length gives the same bytes on each run,
// and a shorter result is a prefix of a longer one.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  // The start value must not be zero, because shifts and exclusive-ors would then yield zero for
  // ever.
  uint32_t x = 88172645u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x0f becomes "0f" and the result has exactly two characters per
    // byte.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Lets unique_ptr release the key through OpenSSL, which allocated it; plain delete would be wrong
// for this opaque type.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh Ed25519 key pair, as the build's signing key would be.
struct KeyPair {
  Pkey key;
  // The raw public half, filled by the constructor and handed to verifyExecutableWithKey as the
  // trusted key.
  std::array<uint8_t, kEd25519PublicKeySize> pub{};

  KeyPair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    // Passed in as the room available and returned as the bytes written, so a different length
    // afterwards means a key of another kind.
    size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
      throw std::runtime_error("ed25519 key generation failed");
  }

  // The signature file of `content` in the build's format: digest, then signature.
  std::string signatureFile(const std::string& content) const {
    // The signed message is this 32-byte digest, not the content itself. With the 64 bytes of
    // signature after it, the file comes to 96 bytes.
    std::array<uint8_t, kSha256Size> digest{};
    unsigned int dlen = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &dlen, EVP_sha256(), nullptr);
    std::array<uint8_t, kEd25519SignatureSize> sig{};
    size_t slen = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest type stays null because Ed25519 does its own hashing; OpenSSL accepts this key
    // type only through the one-shot EVP_DigestSign.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &slen, digest.data(), digest.size()) == 1;
    // Freed before the result is looked at, so that the throw below does not leak the context.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return std::string(digest.begin(), digest.end()) + std::string(sig.begin(), sig.end());
  }
};

TEST(Sha256File, MatchesKnownDigestsAcrossChunkBoundaries) {
  TempDir dir;
  writeFile(dir.file("abc"), "abc");
  auto d = sha256File(dir.file("abc"));
  ASSERT_THAT(d, ovtest::IsOk());
  // The published SHA-256 test value for "abc", which does not depend on the OpenSSL calls used
  // for comparison further down.
  EXPECT_EQ(hex(d->data(), d->size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  writeFile(dir.file("empty"), "");
  d = sha256File(dir.file("empty"));
  ASSERT_TRUE(d);
  // An empty file is valid input and has a digest of its own; it must not be reported as a read
  // error.
  EXPECT_EQ(hex(d->data(), d->size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Several read chunks and a partial last one, against a one-shot digest of the same bytes.
  const std::string big = patternBytes((3u << 20) + 777);
  // 3 MiB and 777 bytes, so the length is no multiple of a power-of-two chunk size and the last
  // read comes up short.
  writeFile(dir.file("big"), big);
  std::array<uint8_t, kSha256Size> want{};
  EVP_Digest(big.data(), big.size(), want.data(), nullptr, EVP_sha256(), nullptr);
  d = sha256File(dir.file("big"));
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(d->data(), d->size()), hex(want.data(), want.size()));

  d = sha256File(dir.file("none"));
  EXPECT_THAT(d, ovtest::HasMessage("open " + dir.file("none") + ": no such file or directory"));
}

TEST(VerifyExecutable, GoodAndDamagedFilesAndSignatures) {
  const KeyPair signer;
  // A second valid key pair. Its signatures are well formed, so they can fail only because the key
  // is not the expected one.
  const KeyPair stranger;
  const std::string content = patternBytes((2u << 20) + 99);

  struct Case {
    const char* what;
    // Prepares the executable `exe` and its signature file in the folder.
    std::function<void(const std::string& exe)> prepare;
    std::string want;  // the whole error text, with EXE standing for the path; empty: no error
    // What utilz::isNotExist must answer for the error: true in the two cases where the signature
    // file or the executable is absent.
    bool notExist = false;
  };
  const std::vector<Case> cases = {
      {"intact and signed",
       [&](const std::string& exe) {
         writeFile(exe, content);
         writeFile(exe + ".sig", signer.signatureFile(content));
       },
       ""},
      {"one byte changed",
       [&](const std::string& exe) {
         std::string tampered = content;
         // Flipping a bit always gives a different byte, whatever the pattern holds there, and
         // keeps the file size.
         tampered[content.size() / 2] ^= 0x01;
         writeFile(exe, tampered);
         writeFile(exe + ".sig", signer.signatureFile(content));
       },
       "EXE has been modified: its SHA-256 digest differs from the signed one"},
      {"truncated",
       [&](const std::string& exe) {
         writeFile(exe, content.substr(0, content.size() - 4096));
         writeFile(exe + ".sig", signer.signatureFile(content));
       },
       "EXE has been modified: its SHA-256 digest differs from the signed one"},
      {"signature file missing", [&](const std::string& exe) { writeFile(exe, content); },
       "signature file EXE.sig is missing", true},
      {"signed with another key",
       [&](const std::string& exe) {
         writeFile(exe, content);
         writeFile(exe + ".sig", stranger.signatureFile(content));
       },
       "signature in EXE.sig does not verify with the setup's public key"},
      {"digest replaced by that of another file",
       [&](const std::string& exe) {
         // A forger who rewrites the digest cannot make the signature cover it.
         std::string tampered = content + "x";
         std::string sig = signer.signatureFile(content);
         std::string forged = signer.signatureFile(tampered);
         writeFile(exe, tampered);
         // The first 32 bytes do match the file on disk, so comparing digests alone would accept
         // it. The signature behind them still covers the digest of `content`, and that mismatch
         // is what must be reported.
         writeFile(exe + ".sig", forged.substr(0, kSha256Size) + sig.substr(kSha256Size));
       },
       "signature in EXE.sig does not verify with the setup's public key"},
      {"signature file too short",
       [&](const std::string& exe) {
         writeFile(exe, content);
         // Keeps the whole digest and the first 32 of the 64 signature bytes.
         writeFile(exe + ".sig", signer.signatureFile(content).substr(0, 64));
       },
       "signature file EXE.sig is malformed: it is not 96 bytes long"},
      {"signature file too long",
       [&](const std::string& exe) {
         writeFile(exe, content);
         // A single trailing line end, as a text editor might add, is already too much: the length
         // must be exactly 96.
         writeFile(exe + ".sig", signer.signatureFile(content) + "\n");
       },
       "signature file EXE.sig is malformed: it is not 96 bytes long"},
      {"signature file is a folder",
       [&](const std::string& exe) {
         writeFile(exe, content);
         fs::create_directory(exe + ".sig");
       },
       "read signature file EXE.sig: not a regular file"},
      {"signature file is a named pipe nobody writes to",
       [&](const std::string& exe) {
         writeFile(exe, content);
         // Opening a pipe for reading normally blocks until a writer comes, so a check that did so
         // would hang here instead of failing.
         ASSERT_EQ(::mkfifo((exe + ".sig").c_str(), 0600), 0);
       },
       "read signature file EXE.sig: not a regular file"},
      {"executable missing",
       [&](const std::string& exe) { writeFile(exe + ".sig", signer.signatureFile(content)); },
       "open EXE: no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string exe = dir.file("ov-setup-gui");
    c.prepare(exe);
    utilz::Error err = verifyExecutableWithKey(exe, signer.pub);
    std::string want = c.want;
    // Some texts name the path more than once or with .sig behind it, so each EXE is replaced in
    // turn. The path itself must not contain EXE, or the loop would not end.
    for (size_t at; (at = want.find("EXE")) != std::string::npos;) want.replace(at, 3, exe);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(utilz::isNotExist(err), c.notExist);
  }
}

#ifdef OV_SETUP_GUI_EXE
// The build signs the setup with the key whose public half is compiled in.
TEST(VerifyExecutable, BuiltSetupVerifiesWithTheBuiltinKey) {
  utilz::Error err = verifyExecutable(OV_SETUP_GUI_EXE);
  EXPECT_THAT(err, ovtest::IsOk());

  // A copy with one byte changed no longer does.
  TempDir dir;
  std::string bytes = readFile(OV_SETUP_GUI_EXE);
  // Guards the index below, which counts 100 bytes back from the end.
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() - 100] ^= 0x20;
  writeFile(dir.file("ov-setup-gui"), bytes);
  // The signature file is copied unchanged, so it still verifies and the digest comparison has to
  // find the difference.
  writeFile(dir.file("ov-setup-gui.sig"), readFile(std::string(OV_SETUP_GUI_EXE) + ".sig"));
  err = verifyExecutable(dir.file("ov-setup-gui"));
  EXPECT_EQ(err.message(),
            dir.file("ov-setup-gui") + " has been modified: its SHA-256 digest differs from the signed one");
}

// Runs `exe install --silent` with empty product folders in a private mount namespace, and
// fails the run (exit code 99) if any product folder is no longer empty after it ended.
ovtest::ChildResult installLeavingProductFoldersEmpty(const std::string& exe, const std::string& tmp) {
  ovtest::ChildOptions o;
  o.privateProductPaths = true;
  o.noTty = true;
  o.clearEnv = true;
  o.env["TMPDIR"] = tmp;
  o.env["HOME"] = tmp;
  o.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  return ovtest::runChild(
      [&] {
        // A second process runs the setup, so that this one survives it and can look at the
        // folders from inside the same private mount namespace.
        pid_t pid = ::fork();
        if (pid == 0) {
          ::execl(exe.c_str(), exe.c_str(), "install", "--silent", static_cast<char*>(nullptr));
          // Reached only if execl failed; 127 is the shell's code for that. _exit skips the exit
          // handlers and stream buffers inherited through fork.
          _exit(127);
        }
        int status = 0;
        // A signal may interrupt the wait before the setup has ended; other failures leave the
        // loop.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        for (const char* dir : {"/opt", "/usr/local/bin", "/etc/systemd/system"}) {
          if (!fs::is_empty(dir)) {
            std::fprintf(stderr, "%s was changed\n", dir);
            // Takes the place of the setup's own exit code, so a run that refused correctly but
            // left a file behind still fails the test.
            return 99;
          }
        }
        // Follows the shell's convention: a setup killed by signal 9 gives 137, which cannot be
        // mistaken for the expected 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      },
      o);
}

// A setup whose bytes or signature file are not those the build made stops at the self-check:
// exit code 1, the reason on the console, and nothing installed.
TEST(VerifyExecutable, DamagedSetupStopsBeforeChangingTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string original = readFile(OV_SETUP_GUI_EXE);
  const std::string signature = readFile(std::string(OV_SETUP_GUI_EXE) + ".sig");
  // A byte of the embedded configuration file: harmless to run, but covered by the signature.
  const std::string shipped = readFile(std::string(OV_SOURCE_DIR) + "/data/linux_amd64/cfg-ovsv.yaml");
  // The shipped text has to appear in the executable byte for byte, which also gives the place to
  // damage.
  const size_t payloadAt = original.find(shipped);
  ASSERT_NE(payloadAt, std::string::npos) << "the configuration file is not embedded";

  struct Case {
    const char* what;
    bool tamper;
    bool withSignature;
    std::string reason;  // EXE stands for the copy's path
  };
  const Case cases[] = {
      {"one byte changed", true, true, "EXE has been modified: its SHA-256 digest differs from the signed one"},
      {"signature file missing", false, false, "signature file EXE.sig is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string exe = dir.file("ov-setup-gui");
    std::string bytes = original;
    // The middle of the embedded text, so neither program code nor the executable's headers change
    // and the copy can still start.
    if (c.tamper) bytes[payloadAt + shipped.size() / 2] ^= 0x01;
    writeFile(exe, bytes);
    // execl needs the execute permission; without it the run would end with 127 before any
    // self-check.
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    if (c.withSignature) writeFile(exe + ".sig", signature);
    fs::create_directory(dir.file("tmp"));

    ovtest::ChildResult r = installLeavingProductFoldersEmpty(exe, dir.file("tmp"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::string reason = c.reason;
    for (size_t at; (at = reason.find("EXE")) != std::string::npos;) reason.replace(at, 3, exe);
    EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
    // Exit code 1 alone could come from a later failure; the absence of this message shows that
    // the run stopped early.
    EXPECT_EQ(r.out.find("Silent mode enabled"), std::string::npos) << "went past the self-check";
  }
}
#endif

}  // namespace
}  // namespace installer

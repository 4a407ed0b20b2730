#include "standins/secrets.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "utilz/atomic.h"
#include "utilz/files.h"

#ifndef OV_DATABASE_CREDENTIAL
#error "OV_DATABASE_CREDENTIAL must be defined by the build"
#endif

namespace ovstub {
namespace {

// Used only for new verifiers. Stored ones carry their own count, so they still match after a
// change here.
constexpr int kIterations = 100000;

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x7f gives "7f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Reverses hex(): "7f" becomes 7 * 16 + 15 = 127. Odd lengths and upper-case digits are refused,
// and an empty text succeeds with an empty result. After a failure, out may hold the bytes decoded
// so far.
bool unhex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool derive(std::string_view secret, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, size_t outLen) {
  // The output length decides how many bytes are derived, so a check must ask for the same length
  // as the stored hash.
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wraps an OpenSSL free function as a deleter, so that early returns release the object. The
// function must return void, which BIO_free_all does and BIO_free does not.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

Error sslError(std::string_view what) { return Error(std::string(what) + ": OpenSSL failure"); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the bytes, so they are copied into a string that can outlive it.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view builtinCredential() { return OV_DATABASE_CREDENTIAL; }

// Returns 32 random bytes as 64 hex digits. The raw bytes are wiped here, but the returned string
// is the caller's to protect.
Result<std::string> newCredential() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return sslError("random credential");
  std::string s = hex(buf, sizeof buf);
  OPENSSL_cleanse(buf, sizeof buf);
  return s;
}

// Each call draws a new salt, so two verifiers of one secret differ and cannot be compared as
// text; use verifierMatches.
Result<std::string> makeVerifier(std::string_view secret) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return sslError("salt");
  unsigned char dk[32];
  if (!derive(secret, salt, kIterations, dk, sizeof dk)) return sslError("derive verifier");
  return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + hex(salt.data(), salt.size()) +
         "$" + hex(dk, sizeof dk);
}

bool verifierMatches(std::string_view verifier, std::string_view secret) {
  // pbkdf2-sha256$<iterations>$<salt>$<hash>
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop stops early when no '$' is left, so a text with too few fields ends with fewer than
  // four parts and is refused below.
  while (parts.size() < 4) {
    size_t j = verifier.find('$', i);
    parts.push_back(verifier.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  for (char c : parts[1]) {
    // The limit is tested before each multiplication. The largest value that can result is
    // 10000000 * 10 + 9 = 100000009, which still fits an int.
    if (c < '0' || c > '9' || iterations > 10000000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  std::vector<unsigned char> salt, want;
  // An empty hash must be refused, because comparing zero bytes would match any secret.
  if (iterations < 1 || !unhex(parts[2], salt) || !unhex(parts[3], want) || want.empty()) {
    return false;
  }
  std::vector<unsigned char> got(want.size());
  if (!derive(secret, salt, iterations, got.data(), got.size())) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

bool cryptHashMatches(const std::string& hash, const std::string& secret) {
  if (hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash also serves as the setting, since it begins with the method and salt. The
  // right secret therefore reproduces the whole string. The work area is large, so it is kept on
  // the heap.
  const char* got = crypt_rn(secret.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return got != nullptr && equalConstantTime(got, hash);
}

// Accepts a credential that matches the built-in one, the verifier in the data folder or the
// service account's hash in the accounts file. A file that cannot be read only rules out its own
// source.
bool credentialAccepted(std::string_view credential, const std::string& dataDir,
                        const std::string& accountsFile) {
  bool builtin = equalConstantTime(credential, builtinCredential());
  bool loaded = false;
  if (auto text = readFile(accountsFile); text.ok()) {
    // With exceptions turned off, malformed JSON gives a discarded value. That is no array, so the
    // loop runs over an empty one.
    nlohmann::json accounts = nlohmann::json::parse(text.value(), nullptr, false);
    for (const auto& a : accounts.is_array() ? accounts : nlohmann::json::array()) {
      // find() gives end() on anything but an object.
      const auto id = a.find("id");
      const auto hash = a.find("passwordHash");
      if (id != a.end() && hash != a.end() && id->is_string() && hash->is_string() &&
          id->get<std::string>() == kServiceAccount) {
        // Assigned and not combined, so if the account is listed twice the last usable entry
        // decides.
        loaded = cryptHashMatches(hash->get<std::string>(), std::string(credential));
      }
    }
  }
  auto stored = readFile(dataDir + "/" + std::string(kProvisionedVerifierFile));
  bool provisioned = false;
  if (stored.ok()) {
    std::string v = stored.value();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    // The line end has to be gone by now: 64 hash digits plus a newline make an odd length, which
    // unhex refuses.
    provisioned = verifierMatches(v, credential);
  }
  return builtin || provisioned || loaded;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Failure gives an empty string, which no real digest can be, as SHA-256 has 64 hex digits.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, len);
}

Error ensureCertificate(const std::string& certPath, const std::string& keyPath, bool& created) {
  created = false;
  // Both files must exist to be kept. If either is missing, both are written anew, because a
  // certificate works only with its own key. Their content and expiry are not looked at.
  if (exists(certPath) && exists(keyPath)) return {};
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  X509Ptr cert(X509_new());
  if (!cert) return sslError("new certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return sslError("serial");
  }
  // X.509 counts versions from zero, so 2 means version 3, which is needed for the extension added
  // below.
  X509_set_version(cert.get(), 2);
  // Starting 60 seconds in the past tolerates a client whose clock is slightly behind. The end
  // lies 3650 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Orvanta"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients check the host against these names. In "IP:::1" the first colon ends the type and
  // "::1" is the IPv6 loopback address.
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                 "DNS:localhost,IP:127.0.0.1,IP:::1"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return sslError("alt names");
  // Signing covers the fields as they are now, so any further change to the certificate must go
  // above this line.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("sign certificate");

  BioPtr keyBio(BIO_new(BIO_s_mem())), certBio(BIO_new(BIO_s_mem()));
  if (!keyBio || !certBio ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return sslError("encode certificate");
  }
  std::string keyPem = bioText(keyBio.get());
  for (const std::string* p : {&keyPath, &certPath}) {
    std::string dir = p->substr(0, p->rfind('/'));
    // A path directly under the root, such as "/key.pem", leaves an empty folder name, and there
    // is nothing to create.
    if (!dir.empty()) {
      if (Error e = utilz::MkdirAll(dir, 0750)) return e;
    }
  }
  Error e = utilz::WriteFileAtomic(keyPath, keyPem, 0600);
  // Wiped before the result is tested, so the key text is also cleared when the write failed.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (e) return e;
  if (Error e2 = utilz::WriteFileAtomic(certPath, bioText(certBio.get()), 0644)) return e2;
  // Set only after both writes succeeded, so the caller sees true just when a complete new pair is
  // in place.
  created = true;
  return {};
}

}  // namespace ovstub

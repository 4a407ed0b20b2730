#pragma once
// Credentials and TLS material of the stand-ins: the database service account's credentials,
// password verifiers and the self-signed server certificate.

#include <string>
#include <string_view>

#include "standins/stub.h"

namespace ovstub {

// The database service account.
inline constexpr std::string_view kServiceAccount = "ovserver";
// File under the data folder holding the verifier of a provisioned service-account credential.
inline constexpr std::string_view kProvisionedVerifierFile = "ovserver.dbcred";

// The built-in credential of the service account (a build setting).
std::string_view builtinCredential();

// 32 random bytes as 64 lowercase hex characters.
Result<std::string> newCredential();

// A salted PBKDF2-HMAC-SHA-256 verifier: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
Result<std::string> makeVerifier(std::string_view secret);
// True when `secret` matches `verifier`; a malformed verifier matches nothing.
bool verifierMatches(std::string_view verifier, std::string_view secret);

// True when `secret` matches a crypt(3) hash such as the bcrypt hashes of the initialisation
// file.
bool cryptHashMatches(const std::string& hash, const std::string& secret);

// True when `credential` is a valid credential of the service account: the built-in one, the
// one whose verifier `dataDir` holds after provisioning, or the one whose hash the account
// list `accountsFile` (loaded from the initialisation file) holds. Comparisons take the same
// time whatever the input.
bool credentialAccepted(std::string_view credential, const std::string& dataDir,
                        const std::string& accountsFile);

// SHA-256 of `data` as lowercase hex.
std::string sha256Hex(std::string_view data);

// Creates a self-signed certificate and its private key (EC P-256, SHA-256, ten years, for
// localhost and 127.0.0.1) at the two paths unless both exist. The key is written 0600, the
// certificate 0644, their folders made 0750 when missing. `created` tells whether it did.
Error ensureCertificate(const std::string& certPath, const std::string& keyPath, bool& created);

}  // namespace ovstub

#pragma once
// The HTTPS side of the stand-in web/REST daemon: the pages the setup's closing lines send the
// administrator to, and a health answer.

#include <string>

namespace ovstub {

// Where the daemon answers: the address the setup's closing lines name.
inline constexpr const char* kWebHost = "127.0.0.1";
inline constexpr int kWebPort = 6443;

// Serves HTTPS on kWebHost:kWebPort with the certificate and key that `velmod crt ensure` made
// (webUISettings.tlsCertFile and tlsKeyFile of `dataDir`/cfg-ovsv.yaml) until SIGTERM or SIGINT,
// telling the service manager it is ready once it listens. Pages: /init/setup while the product
// is not initialised, /superadmin once it was initialised from a backup (`dataDir`/node.json);
// each sends to the other when it does not apply. /health answers {"status":"ok",...}. Without
// a usable certificate, key or port it says why on standard error and runs without HTTPS.
// Returns the exit status: 0 after a stop.
int serveWeb(const std::string& dataDir, const std::string& what, const std::string& version);

}  // namespace ovstub

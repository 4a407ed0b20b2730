#include "installer/host/health.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <httplib.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include "installer/host/service.h"
#include "installer/log_scope.h"
#include "installer/paths.h"
#include "utilz/exec.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kHealthPollInterval{500};
// The least a request is given, however close the deadline.
constexpr milliseconds kHealthMinRequestTime{100};

// What `systemctl is-active` says of `unit`: its first word, or, when it says nothing, "active"
// for a query that succeeded and "unknown" for one that did not.
utilz::Result<std::string> unitState(const std::string& unit) {
  const utilz::ExecResult r = utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"is-active", unit});
  if (r.exitCode < 0) return utilz::Errorf("systemctl is-active %s: %w", unit, r.err);
  const std::string_view out = utilz::TrimSpace(r.output);
  const std::string_view word = out.substr(0, out.find_first_of(" \t\r\n"));
  if (!word.empty()) return std::string(word);
  return std::string(r.exitCode == 0 ? "active" : "unknown");
}

// The certificate that web/REST serves, as the configuration names it.
utilz::Result<std::string> webCertificate(std::string_view dataDir) {
  const std::string config = std::string(dataDir) + "/cfg-ovsv.yaml";
  std::string cert;
  try {
    const YAML::Node web = YAML::LoadFile(config)["webUISettings"];
    if (web && web.IsMap() && web["tlsCertFile"] && web["tlsCertFile"].IsScalar())
      cert = web["tlsCertFile"].as<std::string>();
  } catch (const YAML::Exception& e) {
    return utilz::Errorf("read %s: %s", config, e.what());
  }
  if (utilz::TrimSpace(cert).empty())
    return utilz::Errorf("%s names no web/REST certificate (webUISettings.tlsCertFile)", config);
  struct stat st{};
  if (::stat(cert.c_str(), &st) != 0) return utilz::sysError("the web/REST certificate", cert, errno);
  return cert;
}

// Why one GET of /health was not a 200, in words.
std::string whyNot(const httplib::Result& res, const httplib::SSLClient& client) {
  if (res) return utilz::Sprintf("it answered %d", res->status);
  switch (res.error()) {
    case httplib::Error::Connection: return "no connection";
    case httplib::Error::ConnectionTimeout: return "the connection timed out";
    case httplib::Error::Read: return "no answer";
    case httplib::Error::SSLConnection: return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "the certificate could not be loaded";
    case httplib::Error::SSLServerVerification:
      return utilz::Sprintf("its certificate is not the configured one (%s)",
                            X509_verify_cert_error_string(client.get_openssl_verify_result()));
    default: return utilz::Lower(httplib::to_string(res.error()));
  }
}

std::string inWords(milliseconds d) {
  if (d.count() % 1000 == 0) return utilz::Sprintf("%d s", d.count() / 1000);
  return utilz::Sprintf("%d ms", d.count());
}

}  // namespace

utilz::Result<std::vector<UnitState>> productUnitStates() {
  LogScope scope({.fn = "productUnitStates", .severity = loglib::SeverityTrace});
  std::vector<std::string> units = {std::string(kUnitVelmod), std::string(kUnitWebRest)};
  auto workers = sysGetAllWorkers(Layout::Current);
  if (!workers) return workers.error();
  constexpr std::string_view kSuffix = ".service";
  for (const std::string& w : *workers)
    if (w.ends_with(kSuffix) && !sysIsUnitFolder(w)) units.push_back(w.substr(0, w.size() - kSuffix.size()));
  std::vector<UnitState> states;
  for (std::string& unit : units) {
    auto state = unitState(unit);
    if (!state) return state.error();
    scope.entry(loglib::SeverityDebug)->Str("unit", unit).Str("state", *state).Comment("Unit state").Write();
    states.push_back({std::move(unit), std::move(*state)});
  }
  return states;
}

utilz::Result<milliseconds> probeWebHealth(std::string_view dataDir, milliseconds limit) {
  auto cert = webCertificate(dataDir);
  if (!cert) return cert.error();
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::string last;
  while (true) {
    httplib::SSLClient client(std::string(kWebHealthHost), kWebHealthPort);
    client.set_ca_cert_path(*cert);
    client.enable_server_certificate_verification(true);
    // No single request may outlast the caller's limit: a server that accepts and never answers
    // would otherwise hold the caller for the whole read timeout.
    const milliseconds left =
        std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), kHealthMinRequestTime);
    client.set_connection_timeout(std::min(left, milliseconds(2000)));
    client.set_read_timeout(std::min(left, milliseconds(5000)));
    client.set_write_timeout(std::min(left, milliseconds(5000)));
    const httplib::Result res = client.Get("/health");
    if (res && res->status == 200) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    last = whyNot(res, client);
    if (Clock::now() + kHealthPollInterval >= deadline) break;
    std::this_thread::sleep_for(kHealthPollInterval);
  }
  return utilz::Errorf("https://%s:%d/health did not answer 200 within %s: %s", kWebHealthHost, kWebHealthPort,
                       inWords(limit), last);
}

}  // namespace installer

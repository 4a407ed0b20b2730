#include "standins/web_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standins/config.h"
#include "standins/stub.h"

namespace ovstub {
namespace {

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
         title + "</h1>\n" + body + "</body></html>\n";
}

// The node's name from node.json, empty when the product is not initialised.
std::optional<std::string> nodeName(const std::string& nodeFile) {
  auto text = readFile(nodeFile);
  if (!text.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string();
  return j.value("nodeName", std::string());
}

}  // namespace

int serveWeb(const std::string& dataDir, const std::string& what, const std::string& version) {
  // Without a usable certificate or port (a legacy layout, another daemon on the port) the
  // daemon still runs as a service; it only does not answer HTTPS.
  auto plain = [&](const std::string& why) {
    complain(why + "; serving without HTTPS");
    return serveUntilStopped(what);
  };
  auto cfg = configOfDataDir(dataDir);
  if (!cfg.ok()) return plain(cfg.error().message());
  const std::string cert = cfg.value().webTlsCertFile, key = cfg.value().webTlsKeyFile;
  if (cert.empty() || key.empty()) return plain("no web TLS certificate and key in " + dataDir + "/cfg-ovsv.yaml");
  httplib::SSLServer svr(cert.c_str(), key.c_str());
  if (!svr.is_valid()) return plain("cannot use the TLS certificate " + cert + " with the key " + key);

  const std::string nodeFile = dataDir + "/node.json";
  svr.Get("/health", [version](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"status", "ok"}, {"version", version}}.dump() + "\n", "application/json");
  });
  svr.Get("/init/setup", [nodeFile](const httplib::Request&, httplib::Response& res) {
    if (nodeName(nodeFile)) return res.set_redirect("/superadmin");
    res.set_content(page("Orvanta Server! setup",
                         "<p>This node is installed and waits to be set up.</p>\n"
                         "<p>Create the first SuperAdmin account to continue.</p>\n"),
                    "text/html; charset=utf-8");
  });
  svr.Get("/superadmin", [nodeFile](const httplib::Request&, httplib::Response& res) {
    auto node = nodeName(nodeFile);
    if (!node) return res.set_redirect("/init/setup");
    res.set_content(page("Orvanta Server! SuperAdmin", "<p>Node: " + htmlEscape(*node) + "</p>\n"),
                    "text/html; charset=utf-8");
  });

  // The server's threads inherit the blocked stop signals: only the waiting thread takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // As a server sets it: a restart may take the port again while connections it closed still
  // wait out their time (TIME_WAIT). The library's default sets SO_REUSEPORT instead, which does
  // not cover them and would let a second daemon share the port.
  svr.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!svr.bind_to_port(kWebHost, kWebPort))
    return plain(std::string("listen on ") + kWebHost + ":" + std::to_string(kWebPort) + ": " + std::strerror(errno));
  std::thread listener([&svr] { svr.listen_after_bind(); });
  const int rc = serveUntilStopped(what);
  svr.stop();
  listener.join();
  return rc;
}

}  // namespace ovstub

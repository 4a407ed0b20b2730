#pragma once
// A stand-in for the web/REST daemon's /health in tests: plain HTTP on a loopback port of its
// own, for the updater's OVSTUB_HEALTH_URL.

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace ovtest {

// The web/REST daemon's /health on a loopback port of its own, answering what `status` says.
class HealthServer {
 public:
  explicit HealthServer(int status) : HealthServer([status] { return status; }) {}
  explicit HealthServer(std::function<int()> status) {
    svr_.Get("/health", [status](const httplib::Request&, httplib::Response& res) { res.status = status(); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~HealthServer() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ovtest

// Runs one service-control operation of the setup and prints its result, for the end-to-end
// tests inside a container:
//   svcctl_driver start|stop|disable|is-active|exists NAME
//   svcctl_driver wait NAME MILLISECONDS
//   svcctl_driver all-workers|active-workers current|legacy
//   svcctl_driver velmod-install -      (the packaged velmod's svc install command line)
//   svcctl_driver wrk-install SITE      (the packaged ov-wrk's svc install command line)
// Prints "ok", "true"/"false", the names one per line, or "error: <message>", then
// "elapsed_ms=<n>". Exit status 0 on success, 1 on an error, 2 on bad usage.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "installer/host/programs.h"
#include "installer/host/service.h"

namespace {

int report(const utilz::Error& err) {
  if (err) std::printf("error: %s\n", err.message().c_str());
  else std::printf("ok\n");
  return err ? 1 : 0;
}

int runAndReport(const installer::ProgramCommand& cmd) {
  utilz::ExecResult r = installer::runProgram(cmd);
  std::printf("%s", r.output.c_str());
  std::printf("exit=%d\n", r.exitCode);
  return report(r.err);
}

int usage() {
  std::fprintf(stdout, "usage: svcctl_driver OP ARGS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Its own diagnostics travel on stdout: the container harness keeps stdout only.
  ::dup2(1, 2);
  if (argc < 3) return usage();
  const std::string op = argv[1];
  const std::string arg = argv[2];
  const auto t0 = std::chrono::steady_clock::now();
  int rc = 0;
  if (op == "start") rc = report(installer::sysStartService(arg));
  else if (op == "stop") rc = report(installer::sysStopService(arg));
  else if (op == "disable") rc = report(installer::sysDisableService(arg));
  else if (op == "is-active") std::printf("%s\n", installer::sysIsServiceActive(arg) ? "true" : "false");
  else if (op == "exists") std::printf("%s\n", installer::sysServiceExists(arg) ? "true" : "false");
  else if (op == "wait" && argc == 4)
    rc = report(installer::sysWaitForService(arg, std::chrono::milliseconds(std::atoll(argv[3]))));
  else if (op == "velmod-install") rc = runAndReport(installer::velmodSvcInstall());
  else if (op == "wrk-install") rc = runAndReport(installer::wrkSvcInstall(arg));
  else if (op == "all-workers" || op == "active-workers") {
    auto layout = arg == "legacy" ? installer::Layout::Legacy : installer::Layout::Current;
    auto r = op == "all-workers" ? installer::sysGetAllWorkers(layout) : installer::sysGetActiveWorkers(layout);
    if (!r) rc = report(r.error());
    else
      for (const auto& n : *r) std::printf("%s\n", n.c_str());
  } else {
    return usage();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("elapsed_ms=%lld\n", static_cast<long long>(ms));
  return rc;
}

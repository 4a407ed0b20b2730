// Stand-in for the per-site worker `ov-wrk`: service registration per virtual site and the
// daemon.

#include <string>
#include <vector>

#include "standins/service.h"
#include "standins/stub.h"

namespace ovstub {
namespace {

// The virtual site of the arguments; a site name becomes part of a unit name and a path, so
// only plain names are taken.
Result<std::string> siteOf(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"virtualsite"}});
  if (!o.ok()) return o.error();
  if (Error e = requireOptions(o.value(), {"virtualsite"})) return e;
  std::string site = o.value().get("virtualsite");
  if (!validUnitWord(site)) return Error("invalid virtual site name \"" + site + "\"");
  return site;
}

int svcInstallCmd(const std::vector<std::string>& args) {
  auto site = siteOf(args);
  if (!site.ok()) return failWith(2, site.error().message());
  return svcInstall("ov-wrk-" + site.value(),
                    {"Orvanta Server! worker for virtual site " + site.value(),
                     {selfExe(), "serve", "--virtualsite", site.value()},
                     "ov-webrest.service"});
}

int svcRemoveCmd(const std::vector<std::string>& args) {
  auto site = siteOf(args);
  if (!site.ok()) return failWith(2, site.error().message());
  return svcRemove("ov-wrk-" + site.value());
}

int serveCmd(const std::vector<std::string>& args) {
  auto site = siteOf(args);
  if (!site.ok()) return failWith(2, site.error().message());
  return serveUntilStopped("Orvanta Server! worker for virtual site " + site.value());
}

}  // namespace
}  // namespace ovstub

int main(int argc, char** argv) {
  using namespace ovstub;
  return runStandIn("ov-wrk", argc, argv,
                    {{{"svc", "install"}, svcInstallCmd},
                     {{"svc", "remove"}, svcRemoveCmd},
                     {{"serve"}, serveCmd, true}});
}

// Shows the setup at work on a throwaway machine: boots a real systemd in a container, installs
// Orvanta Server! 8.5.1 with the setup of that version, updates and repairs it with the built
// setup, shows its services, removes it with the uninstaller copy, shows the clean machine,
// installs it again and fetches the page the closing line names.
// Nothing on the host changes.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness/container.h"

namespace {

using namespace std::chrono_literals;

int show(harness::Container& box, const std::string& title, const std::vector<std::string>& cmd) {
  std::printf("\n\033[1m$ %s\033[0m   # %s\n", [&] {
    std::string s;
    for (const auto& a : cmd) s += (s.empty() ? "" : " ") + a;
    return s;
  }().c_str(), title.c_str());
  std::fflush(stdout);
  const auto r = box.exec(cmd, {"TERM=xterm-256color"}, 600s);
  std::fwrite(r.output.data(), 1, r.output.size(), stdout);
  std::printf("[exit code %d]\n", r.exitCode);
  std::fflush(stdout);
  return r.exitCode;
}

}  // namespace

int main() {
  if (std::string why = harness::containerUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "cannot start a container here: %s\n", why.c_str());
    return 1;
  }
  std::printf("Booting a throwaway systemd machine...\n");
  auto c = harness::Container::Start();
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    return 1;
  }
  auto& box = **c;
  std::printf("booted in %lld ms\n", static_cast<long long>(box.bootTime().count()));
  int failures = 0;
  failures += show(box, "install version 8.5.1 on an empty machine, with the setup of that version",
                   {"/build/setup-8.5.1/cmd/ov-setup-gui", "install", "--silent"}) != 0;
  failures += show(box, "the installed version", {"/opt/Orvanta/Server/bin/ov-webrest", "version"}) != 0;
  failures += show(box, "update it with this setup", {"/build/cmd/ov-setup-gui", "install", "--silent"}) != 0;
  failures += show(box, "the installed version, the staged set and the previous programs",
                   {"sh", "-c", "/opt/Orvanta/Server/bin/ov-webrest version; ls /opt/Orvanta/Server/data/bin "
                                "/opt/Orvanta/Server/data/bin/rollback"}) != 0;
  failures += show(box, "repair it: the shipped configuration is laid down again",
                   {"/build/cmd/ov-setup-gui", "install", "--silent", "--repair"}) != 0;
  failures += show(box, "the product's services", {"systemctl", "--no-pager", "list-units", "ov-*"}) != 0;
  failures += show(box, "the installed files", {"sh", "-c", "ls -l /opt/Orvanta/Server/bin /opt/Orvanta/Server/data /usr/local/bin"}) != 0;
  failures += show(box, "remove it with the uninstaller copy", {"/usr/local/bin/ov-setup", "uninstall", "--silent"}) != 0;
  failures += show(box, "the clean machine",
                   {"sh", "-c", "ls -A /opt /usr/local/bin; systemctl --no-pager list-unit-files 'ov-*'; true"}) != 0;
  failures += show(box, "install once more", {"/build/cmd/ov-setup-gui", "install", "--silent"}) != 0;
  failures += show(box, "the page the closing line names",
                   {"curl", "-sSk", "https://127.0.0.1:6443/init/setup"}) != 0;
  if (auto err = box.Stop()) {
    std::fprintf(stderr, "teardown: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("\nContainer removed; the host is unchanged.\n");
  return failures == 0 ? 0 : 1;
}

// Copies payload files of a setup executable the way the setup does, then reports the peak
// memory of the process: payload_copy_probe <setup-executable> <dest-dir> <name>...
// Used by bench/copy_bench.sh.

#include <fstream>
#include <iostream>
#include <string>

#include "installer/host/payload.h"
#include "installer/host/payload_copy.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: payload_copy_probe <setup-executable> <dest-dir> <name>...\n";
    return 2;
  }
  auto view = installer::openPayloadViewAt(argv[1]);
  if (!view) {
    std::cerr << view.error().message() << "\n";
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    if (auto err = installer::copyFileWithProgress(*view, argv[i], std::string(argv[2]) + "/" + argv[i])) {
      std::cerr << err.message() << "\n";
      return 1;
    }
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) std::cerr << line << "\n";
  return 0;
}

// Stages program files as a set the way the setup does (copy, flush, rename into place), then
// reports the peak memory of the process: staging_probe <store-root> <version> <file>...
// Used by bench/staging_bench.sh.

#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "utilz/files.h"
#include "utilz/relz/relz.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: staging_probe <store-root> <version> <file>...\n";
    return 2;
  }
  std::map<std::string, std::string> files;
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    files[utilz::BaseName(path)] = path;
  }
  auto dir = utilz::relz::StageSet(argv[1], "ov", argv[2], files, "");
  if (!dir) {
    std::cerr << dir.error().message() << "\n";
    return 1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) std::cerr << line << "\n";
  return 0;
}

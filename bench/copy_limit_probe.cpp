// The fastest durable copy of whole files that the kernel offers: a bare copy_file_range loop, then
// fsync of the copy and of its folder, nothing else. The setup's copy is as durable (a synced
// temporary file renamed into place, then the folder synced).
//   copy_limit_probe <source-dir> <dest-dir> <name>...
// Used by bench/copy_bench.sh as the limit that the setup's copy and cp are measured against.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: copy_limit_probe <source-dir> <dest-dir> <name>...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string from = std::string(argv[1]) + "/" + argv[i];
    const std::string to = std::string(argv[2]) + "/" + argv[i];
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) return std::perror(argv[i]), 1;
    ssize_t n;
    while ((n = ::copy_file_range(in, nullptr, out, nullptr, 8u << 20, 0)) > 0) {
    }
    if (n < 0) return std::perror("copy_file_range"), 1;
    ::close(in);
    if (::fsync(out) != 0) return std::perror("fsync"), 1;
    if (::close(out) != 0) return std::perror("close"), 1;
    const int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) return std::perror(argv[2]), 1;
    ::close(dir);
  }
  return 0;
}

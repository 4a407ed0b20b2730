// Writes the database initialisation file with bcrypt hashes (variant 2y, cost 12) of the
// built-in account passwords: mkinit <out-file> <settings-file>, where the settings file holds the
// admin password on its first line and the service password on its second (never on a command
// line, where any user could read them).
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string bcrypt2y(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2y$", 12, nullptr, 0, salt, sizeof salt)) return {};
  crypt_data data{};
  const char* hash = crypt_rn(password, salt, &data, sizeof data);
  if (!hash || hash[0] == '*') return {};
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkinit OUT SETTINGS-FILE\n");
    return 2;
  }
  std::ifstream settings(argv[2]);
  std::string adminPassword, servicePassword;
  if (!std::getline(settings, adminPassword) || !std::getline(settings, servicePassword)) {
    std::fprintf(stderr, "mkinit: %s must hold two lines\n", argv[2]);
    return 1;
  }
  const std::string admin = bcrypt2y(adminPassword.c_str());
  const std::string service = bcrypt2y(servicePassword.c_str());
  if (admin.size() != 60 || service.size() != 60) {
    std::fprintf(stderr, "mkinit: bcrypt failed\n");
    return 1;
  }
  // No line end after the last line: the database server's loader expects the file as shipped.
  const std::string text = "metadataPath: \"/opt/Orvanta/Server/data/sdb/metadata\"\n"
                           "users:\n"
                           "  - _id: \"orvanta\"\n"
                           "    password: \"" + admin + "\"\n"
                           "    role: \"admin\"\n"
                           "  - _id: \"ovserver\"\n"
                           "    password: \"" + service + "\"\n"
                           "    role: \"svc\"";
  FILE* f = std::fopen(argv[1], "wbe");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

// Stand-in for the database server `velmod`: service registration, TLS set-up, self-report,
// legacy dump and import, and the daemon.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "standins/config.h"
#include "standins/secrets.h"
#include "standins/service.h"
#include "standins/stub.h"
#include "utilz/files.h"
#include "utilz/atomic.h"
#include "utilz/fd.h"

#ifndef OV_VELMOD_LIBRARY_VERSION
#error "OV_VELMOD_LIBRARY_VERSION must be defined by the build"
#endif

namespace ovstub {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utilz::Fd;

// dumpCmd writes this at the start of each export and readExport demands it there, so changing it
// makes exports already written unreadable. The closing newline is part of the match: a first line
// "VELMODUMP 10" does not pass.
constexpr std::string_view kDumpMagic = "VELMODUMP 1\n";
constexpr std::string_view kLegacySuffix = ".vdb";

// Works on the text of the path alone: the file need not exist and links are not resolved. From
// /srv, "conf/../a.yaml" gives /srv/a.yaml. If no absolute path can be formed, the path comes back
// as given.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

// Loads the accounts of an initialisation file into the metadata folder. A missing file leaves
// the accounts as they are.
Error loadInitFile(const std::string& initPath, const std::string& metadataPath) {
  // The text is read first and the reason for a failure sought afterwards: only a path that does
  // not exist counts as "no file". One that exists but cannot be read is an error, so its accounts
  // are not skipped silently.
  auto text = readFile(initPath);
  if (!text.ok()) {
    if (::access(initPath.c_str(), F_OK) != 0 && errno == ENOENT) {
      std::printf("No initialisation file at %s, keeping the existing accounts\n", initPath.c_str());
      return {};
    }
    return text.error();
  }
  // The list is built in full before anything is written, so one bad entry or a YAML error returns
  // early and leaves the present accounts.json untouched.
  json accounts = json::array();
  try {
    YAML::Node root = YAML::Load(text.value());
    YAML::Node users = root.IsMap() ? root["users"] : YAML::Node();
    if (!users || !users.IsSequence()) return Error("init file " + initPath + ": no users list");
    for (const auto& u : users) {
      if (!u.IsMap() || !u["_id"] || !u["password"]) {
        return Error("init file " + initPath + ": a user without _id or password");
      }
      // A user without a role is kept with an empty one. The password field is stored as it
      // stands, under passwordHash; nothing is hashed here.
      accounts.push_back({{"id", u["_id"].as<std::string>()},
                          {"role", u["role"] ? u["role"].as<std::string>() : ""},
                          {"passwordHash", u["password"].as<std::string>()}});
    }
  } catch (const YAML::Exception& e) {
    return Error("init file " + initPath + ": " + e.what());
  }
  // Replaces the whole account list rather than merging into it: accounts missing from the init
  // file are gone afterwards, and an empty users list writes an empty array. Mode 0600 because the
  // file holds password hashes.
  if (Error e = utilz::WriteFileAtomic(metadataPath + "/accounts.json", accounts.dump(2) + "\n", 0600)) {
    return e;
  }
  std::printf("Loaded %zu accounts from %s\n", accounts.size(), initPath.c_str());
  return {};
}

// Prepares the folders and accounts first and registers the service last, so a failure on the way
// leaves no new unit behind. As in the other commands, exit code 2 means wrong arguments and 1 a
// failure while working.
int svcInstallCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"service", 's'}, {"config", 'c'}, {"init", 'i'}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"service", "config"})) return failWith(2, e.message());
  // The path becomes part of the service's command line, and the service does not start in the
  // caller's working directory, so a relative path would not lead to the same file.
  const std::string cfgPath = absolute(o.value().get("config"));
  auto cfg = readVelmodConfig(cfgPath);
  if (!cfg.ok()) return failWith(1, cfg.error().message());
  // Must come before loadInitFile, which writes accounts.json into the metadata folder.
  for (const std::string& dir : {cfg.value().databasePath, cfg.value().metadataPath}) {
    if (dir.empty()) return failWith(1, "config " + cfgPath + " names no database folders");
    if (Error e = utilz::MkdirAll(dir, 0750)) return failWith(1, e.message());
  }
  if (o.value().has("init")) {
    if (Error e = loadInitFile(o.value().get("init"), cfg.value().metadataPath)) {
      return failWith(1, e.message());
    }
  }
  // The registered command runs this same program with "serve -c", so it has to match the command
  // table in main and the options of serveCmd.
  return svcInstall(o.value().get("service"),
                    {"Orvanta Server! VelmoDB database server",
                     {selfExe(), "serve", "-c", cfgPath},
                     "network.target"});
}

int svcRemoveCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"service", 's'}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"service"})) return failWith(2, e.message());
  return svcRemove(o.value().get("service"));
}

// Handles the database's pair and the web pair in turn. A failure at the second pair does not undo
// a certificate already created for the first.
int crtEnsureCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"config", 'c'}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"config"})) return failWith(2, e.message());
  auto cfg = readVelmodConfig(o.value().get("config"));
  if (!cfg.ok()) return failWith(1, cfg.error().message());
  const VelmodConfig& c = cfg.value();
  std::vector<std::pair<std::string, std::string>> pairs{{c.tlsCertFile, c.tlsKeyFile},
                                                         {c.webTlsCertFile, c.webTlsKeyFile}};
  std::vector<std::pair<std::string, std::string>> done;
  for (const auto& p : pairs) {
    // A pair with both paths empty is not configured and is skipped. With just one path empty the
    // config is contradictory, and the command fails.
    if (p.first.empty() && p.second.empty()) continue;
    if (p.first.empty() || p.second.empty()) {
      return failWith(1, "config names a TLS certificate without its key, or a key without its certificate");
    }
    // Both settings may name the same files. Such a pair is ensured and reported once; pairs that
    // share only one of their two paths count as different.
    if (std::find(done.begin(), done.end(), p) != done.end()) continue;
    done.push_back(p);
    bool created = false;
    if (Error e = ensureCertificate(p.first, p.second, created)) {
      return failWith(1, "certificate " + p.first + ": " + e.message());
    }
    // Both format strings take the same two arguments, certificate then key; keep them alike when
    // changing either.
    std::printf(created ? "Created certificate %s and key %s\n" : "Certificate %s and key %s present\n",
                p.first.c_str(), p.second.c_str());
  }
  return 0;
}

int infoCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"json", 0, false}});
  if (!o.ok()) return failWith(2, o.error().message());
  // Printed with --json as well, so a reader of the JSON has to start after this first line.
  std::printf("VelmoDB server %s (Orvanta stand-in)\n", OV_VELMOD_LIBRARY_VERSION);
  if (o.value().has("json")) {
    json j = {{"libraryVersion", OV_VELMOD_LIBRARY_VERSION},
              {"dataLayoutVersion", OV_VELMOD_DATA_LAYOUT},
              {"minCompatibleDataLayoutVersion", OV_VELMOD_MIN_DATA_LAYOUT}};
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("data layout %s (compatible from %s)\n", OV_VELMOD_DATA_LAYOUT, OV_VELMOD_MIN_DATA_LAYOUT);
  }
  return 0;
}

// Opens the export folder, creating it 0700. An existing folder must be ours and closed to
// others: it may sit in a world-writable temporary folder where someone else made it first.
Result<Fd> openExportDir(const std::string& dir) {
  // A bare folder name has an empty parent path, and then there is nothing to create above it.
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty()) {
    if (Error e = utilz::MkdirAll(parent, 0755)) return e;
  }
  // An existing entry is accepted here whatever it is; the open and the checks below decide
  // whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  // O_NOFOLLOW refuses a link in the folder's place and O_DIRECTORY anything that is not a folder.
  // The checks use the descriptor, and dumpCmd creates its files through it, so both concern the
  // same folder even if the path is changed meanwhile.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysError("open", dir, errno);
  struct stat st {};
  // 022 is the write permission of group and others: 0755 passes (0755 & 022 is 0), 0775 does not
  // (020 remains). Reading by others is no reason to refuse.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Error("export folder " + dir + " belongs to someone else or is open to others");
  }
  return fd;
}

// The legacy databases: regular files "<name>.vdb" directly in the data folder, sorted.
Result<std::vector<std::string>> legacyDatabases(const std::string& dataDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error, on opening or while advancing, ends the loop and is reported after it, so a partly
  // read folder never passes for the full list.
  for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The size test drops a file named just ".vdb", which would give an empty database name.
    // symlink_status looks at the entry itself, so links are left out. "main.vdb" has 8
    // characters, less 4 gives "main".
    if (file.size() > kLegacySuffix.size() && file.ends_with(kLegacySuffix) &&
        it->symlink_status().type() == fs::file_type::regular) {
      names.push_back(file.substr(0, file.size() - kLegacySuffix.size()));
    }
  }
  if (ec) return Error("list " + dataDir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes one file per legacy database and stops at the first failure with exit code 1; files
// finished before it stay. The databases are listed before the export folder is opened, so an
// unreadable data folder creates none. A data folder without databases is a success with a count
// of 0.
int dumpCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"address", 'a'}, {"datadir", 'c'}, {"dir", 'd'}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"address", "datadir", "dir"})) return failWith(2, e.message());
  const std::string dataDir = o.value().get("datadir");
  auto dbs = legacyDatabases(dataDir);
  if (!dbs.ok()) return failWith(1, dbs.error().message());
  auto dirFd = openExportDir(o.value().get("dir"));
  if (!dirFd.ok()) return failWith(1, dirFd.error().message());
  const int dfd = dirFd.value().get();
  // One UTC stamp serves the whole run, so its files share a prefix. The text takes 20 characters
  // and a terminator, which fits the 32 bytes.
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "dump-%Y%m%dT%H%M%S", &tm);
  int rc = 0;
  for (const auto& db : dbs.value()) {
    auto content = readFile(dataDir + "/" + db + std::string(kLegacySuffix));
    if (!content.ok()) {
      complain(content.error().message());
      rc = 1;
      break;
    }
    const std::string name = std::string(stamp) + "_" + db + ".zip";
    // O_EXCL makes a name that already exists an error, for instance from a second run within the
    // same second, instead of overwriting that export.
    Fd fd(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      complain(sysError("create", name, errno).message());
      rc = 1;
      break;
    }
    // The layout readExport takes apart: magic line, database line, blank line, then the file's
    // bytes unchanged. Despite the .zip name nothing is compressed.
    std::string data = std::string(kDumpMagic) + "database: " + db + "\n\n" + content.value();
    Error e = writeAll(fd.get(), data, name);
    if (!e && ::fsync(fd.get()) != 0) e = sysError("sync", name, errno);
    // The close runs even after an earlier error, and its own result counts too, since a write
    // error may show up only there. The first error is the one reported.
    if (const int closeErr = fd.reset(); closeErr != 0 && !e) e = sysError("close", name, closeErr);
    if (e) {
      complain(e.message());
      rc = 1;
      break;
    }
    std::printf("Exported %s to %s\n", db.c_str(), name.c_str());
  }
  if (rc == 0) std::printf("Exported %zu databases\n", dbs.value().size());
  return rc;
}

// Decodes in a single pass, so "%2540" becomes "%40" and not "@". An incomplete or non-hex escape
// such as "%4" or "%zz" is kept as it is, and a plus sign stays a plus sign.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Checking both digits first keeps std::stoi from throwing. The casts matter because isxdigit
    // is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct ConnUrl {
  std::string user, password, address;
};

Result<ConnUrl> parseConnUrl(std::string_view url) {
  constexpr std::string_view scheme = "velmodbs://";
  if (!url.starts_with(scheme)) return Error("the connection URL must use the velmodbs scheme");
  url.remove_prefix(scheme.size());
  // importCmd compares the address as exact text, so a closing slash would make it differ.
  if (url.ends_with("/")) url.remove_suffix(1);
  // The last "@" and the first ":" are the separators, so a password may hold either character
  // unencoded. Without a colon the whole part is the user and the password stays empty.
  size_t at = url.rfind('@');
  if (at == std::string_view::npos) return Error("the connection URL names no account");
  std::string_view userinfo = url.substr(0, at);
  size_t colon = userinfo.find(':');
  ConnUrl c;
  c.user = percentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) c.password = percentDecode(userinfo.substr(colon + 1));
  c.address = std::string(url.substr(at + 1));
  return c;
}

// A legacy export's database payload, or an error when the file is no export.
Result<std::string> readExport(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) return Error(path + " is not a regular file");
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  const std::string& t = text.value();
  // The first blank line ends the header, so blank lines in the payload do no harm. For database
  // "main" it is found at 26 and the payload starts at 28.
  size_t body = t.find("\n\n");
  if (!t.starts_with(kDumpMagic) || body == std::string::npos) {
    return Error(path + " is not a VelmoDB legacy export");
  }
  return t.substr(body + 2);
}

// Works on the server's files directly: the URL is checked against the local configuration and
// accounts, not used to connect. Every check, reading the export included, comes before the first
// write, so a refused import leaves an existing database as it was.
int importCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"conn"}, {"type"}, {"file"}, {"db"}, {"drop", 0, false}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"conn", "type", "file", "db"})) return failWith(2, e.message());
  const Options& opt = o.value();
  if (opt.get("type") != "legacy") return failWith(1, "unsupported import type \"" + opt.get("type") + "\"");
  const std::string db = opt.get("db");
  // The name becomes part of the target's path below, so it is checked before any use.
  if (!validUnitWord(db)) return failWith(1, "invalid database name \"" + db + "\"");
  auto conn = parseConnUrl(opt.get("conn"));
  if (!conn.ok()) return failWith(1, conn.error().message());
  const std::string dataDir = productDataDir();
  auto cfg = configOfDataDir(dataDir);
  if (!cfg.ok()) return failWith(1, cfg.error().message());
  if (conn.value().address != cfg.value().listenAddress) {
    return failWith(1, "cannot connect to " + conn.value().address + ": the server listens on " +
                    cfg.value().listenAddress);
  }
  // Only the service account may import; for another user the password is not even looked at. Both
  // cases give the same message.
  if (conn.value().user != kServiceAccount || !credentialAccepted(conn.value().password, dataDir,
                                                             cfg.value().metadataPath + "/accounts.json")) {
    return failWith(1, "authentication failed for account \"" + conn.value().user + "\"");
  }
  auto payload = readExport(opt.get("file"));
  if (!payload.ok()) return failWith(1, payload.error().message());
  const std::string dbDir = cfg.value().databasePath;
  const std::string target = dbDir + "/" + db + ".db";
  if (::access(target.c_str(), F_OK) == 0 && !opt.has("drop")) {
    return failWith(1, "database " + db + " exists; pass --drop to replace it");
  }
  if (Error e = utilz::MkdirAll(dbDir, 0750)) return failWith(1, e.message());
  // With --drop the old file is not deleted beforehand; this write replaces it.
  if (Error e = utilz::WriteFileAtomic(target, payload.value(), 0640)) return failWith(1, e.message());
  std::printf("Imported database %s from %s (%zu bytes)\n", db.c_str(), opt.get("file").c_str(),
              payload.value().size());
  return 0;
}

int serveCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"config", 'c'}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"config"})) return failWith(2, e.message());
  auto cfg = readVelmodConfig(o.value().get("config"));
  if (!cfg.ok()) return failWith(1, cfg.error().message());
  for (const std::string& dir : {cfg.value().databasePath, cfg.value().metadataPath}) {
    // Unlike svcInstallCmd, which refuses a config without these folders, the daemon skips an
    // empty one and starts anyway.
    if (dir.empty()) continue;
    if (Error e = utilz::MkdirAll(dir, 0750)) return failWith(1, e.message());
  }
  return serveUntilStopped("VelmoDB server on " + cfg.value().listenAddress);
}

}  // namespace
}  // namespace ovstub

int main(int argc, char** argv) {
  using namespace ovstub;
  // Units registered by svcInstallCmd carry the word "serve", so renaming that entry would break
  // services already installed.
  return runStandIn("velmod", argc, argv,
                    {{{"svc", "install"}, svcInstallCmd},
                     {{"svc", "remove"}, svcRemoveCmd},
                     {{"crt", "ensure"}, crtEnsureCmd},
                     {{"info"}, infoCmd},
                     {{"dump"}, dumpCmd},
                     {{"import"}, importCmd},
                     {{"serve"}, serveCmd, true}});
}

// Stand-in for the web/REST server `ov-webrest`: version, credential provisioning,
// initialisation from a backup, service registration, post-upgrade tasks, the updater and the
// daemon, which answers HTTPS on 127.0.0.1:6443.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "standins/apply_update.h"
#include "standins/config.h"
#include "standins/secrets.h"
#include "standins/service.h"
#include "standins/stub.h"
#include "utilz/files.h"
#include "utilz/atomic.h"
#include "standins/version.h"
#include "standins/web_server.h"

namespace ovstub {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Gives the current time in UTC, which is what the literal Z in the format promises. The text,
// such as 1970-01-01T00:00:00Z, has 20 characters and fits the 32-byte buffer with its terminator.
std::string isoNow() {
  char buf[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int versionCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return failWith(2, "version takes no arguments");
  const std::string_view v = standinVersion();
  // A string_view need not end in a NUL, so the length is passed as the precision.
  std::printf("%.*s\n", static_cast<int>(v.size()), v.data());
  return 0;
}

// True when the initialisation file lists the database service account.
Result<bool> initFileHasServiceAccount(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  try {
    YAML::Node root = YAML::Load(text.value());
    // A root that is not a mapping becomes a null node, so it fails the sequence test below and is
    // reported as having no users list.
    YAML::Node users = root.IsMap() ? root["users"] : YAML::Node();
    if (!users || !users.IsSequence()) return Error("init file " + path + ": no users list");
    for (const auto& u : users) {
      // Entries that are no mapping or have no _id are passed over. An _id that is itself a list
      // or mapping makes as() throw, which the handler below turns into an error for the whole
      // file.
      if (u.IsMap() && u["_id"] && u["_id"].as<std::string>() == kServiceAccount) return true;
    }
    return false;
  } catch (const YAML::Exception& e) {
    return Error("init file " + path + ": " + e.what());
  }
}

// Gives the database service account a credential of this installation. Only its verifier is
// kept, beside the initialisation file; the built-in credential stays valid.
int dbcredProvisionCmd(const std::vector<std::string>& args) {
  // Wrong options end with status 2, while failures of the work itself end with 1. The other
  // commands here keep the same split.
  auto o = parseOptions(args, {{"initfile"}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (Error e = requireOptions(o.value(), {"initfile"})) return failWith(2, e.message());
  const std::string init = o.value().get("initfile");
  // The account must be listed before a credential is made, so a wrong initialisation file leaves
  // no verifier behind.
  auto has = initFileHasServiceAccount(init);
  if (!has.ok()) return failWith(1, has.error().message());
  if (!has.value()) return failWith(1, "init file " + init + " has no account " + std::string(kServiceAccount));
  auto cred = newCredential();
  if (!cred.ok()) return failWith(1, cred.error().message());
  auto verifier = makeVerifier(cred.value());
  if (!verifier.ok()) return failWith(1, verifier.error().message());
  std::string dir = fs::path(init).parent_path().string();
  // A bare name such as "init.yaml" has an empty parent path. Without the "." the verifier's path
  // would start with "/" and point at the root folder.
  if (dir.empty()) dir = ".";
  const std::string path = dir + "/" + std::string(kProvisionedVerifierFile);
  // credentialAccepted reads this file name from the data folder it is given, so the verifier
  // takes effect only if the initialisation file lies in that folder. The newline added here is
  // stripped there before the check.
  if (Error e = utilz::WriteFileAtomic(path, verifier.value() + "\n", 0600)) return failWith(1, e.message());
  std::printf("Provisioned a credential of this installation for the database account %s\n",
              std::string(kServiceAccount).c_str());
  return 0;
}

// Checks the options and the backup first and writes node.json last, so a refused input leaves no
// node record. The backup is read only for its size and its hash; its content is not interpreted.
int initFromBakCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"bakfile"}, {"nodename"}, {"saname"}, {"sapass"}, {"saemail"}});
  if (!o.ok()) return failWith(2, o.error().message());
  const Options& opt = o.value();
  if (Error e = requireOptions(opt, {"bakfile", "nodename", "saname", "sapass", "saemail"})) {
    return failWith(2, e.message());
  }
  if (opt.get("saemail").find('@') == std::string::npos) {
    return failWith(1, "the SuperAdmin e-mail \"" + opt.get("saemail") + "\" is no address");
  }
  const std::string bak = opt.get("bakfile");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is taken, while a folder or a device
  // is refused.
  if (::stat(bak.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failWith(1, "backup file " + bak + " does not exist or is not a file");
  }
  auto content = readFile(bak);
  if (!content.ok()) return failWith(1, content.error().message());
  if (content.value().empty()) return failWith(1, "backup file " + bak + " is empty");
  // The password goes into the record only as a salted verifier, so running the command twice with
  // the same password gives different text.
  auto verifier = makeVerifier(opt.get("sapass"));
  if (!verifier.ok()) return failWith(1, verifier.error().message());
  std::error_code ec;
  // Each inner pair with a string first becomes an object member, and ordered_json keeps the
  // members in the order written here. The error_code form of fs::absolute reports failure through
  // ec instead of throwing.
  json node = {{"nodeName", opt.get("nodename")},
               {"initializedOn", isoNow()},
               {"backupFile", fs::absolute(bak, ec).string()},
               {"backupSha256", sha256Hex(content.value())},
               {"superAdmin",
                {{"name", opt.get("saname")},
                 {"email", opt.get("saemail")},
                 {"passwordVerifier", verifier.value()}}}};
  const std::string dataDir = productDataDir();
  // The data folder may not exist on a first run, so it is made before node.json is written into
  // it.
  if (Error e = utilz::MkdirAll(dataDir, 0755)) return failWith(1, e.message());
  // Flag values are passed on as given: text that is not valid UTF-8 is stored with replacement
  // characters instead of ending the program.
  const std::string text = node.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (Error e = utilz::WriteFileAtomic(dataDir + "/node.json", text, 0600)) {
    return failWith(1, e.message());
  }
  std::printf("Initialized node %s from backup %s\n", opt.get("nodename").c_str(), bak.c_str());
  return 0;
}

int svcInstallCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return failWith(2, "svc install takes no arguments");
  // svcRemoveCmd must pass the same service name, or it would not address the service registered
  // here. The command line ends in "serve", which main maps to serveCmd.
  return svcInstall("ov-webrest",
                    {"Orvanta Server! web/REST server", {selfExe(), "serve"}, "ov-velmod.service"});
}

int svcRemoveCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return failWith(2, "svc remove takes no arguments");
  return svcRemove("ov-webrest");
}

// Checks the imported databases and records the check in the metadata folder.
int dbcmdCmd(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {{"postupgradetasks", 0, false}});
  if (!o.ok()) return failWith(2, o.error().message());
  if (!o.value().has("postupgradetasks")) return failWith(2, "dbcmd needs --postupgradetasks");
  // configOfDataDir fills in missing folders, so both paths used below are set even when there is
  // no configuration file.
  auto cfg = configOfDataDir(productDataDir());
  if (!cfg.ok()) return failWith(1, cfg.error().message());
  std::vector<std::string> dbs;
  std::error_code ec;
  // The error_code overloads keep the iteration from throwing. The loop stops as soon as ec is
  // set, and an iterator that could not be opened equals end.
  for (fs::directory_iterator it(cfg.value().databasePath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    // Only regular files directly in the folder count, and the three characters of ".db" are cut
    // off: "orders.db" has 9 characters, so the first 6 remain and "orders" is recorded.
    if (f.ends_with(".db") && it->is_regular_file(ec)) dbs.push_back(f.substr(0, f.size() - 3));
  }
  // Directory iteration has no defined order; sorting makes the record the same for the same set
  // of databases.
  std::sort(dbs.begin(), dbs.end());
  // The metadata folder can be configured apart from the database folder, so it is created on its
  // own.
  if (Error e = utilz::MkdirAll(cfg.value().metadataPath, 0750)) return failWith(1, e.message());
  json record = {{"completedOn", isoNow()}, {"databases", dbs}};
  if (Error e = utilz::WriteFileAtomic(cfg.value().metadataPath + "/postupgrade.json", record.dump(2) + "\n", 0600)) {
    return failWith(1, e.message());
  }
  std::printf("Post-upgrade tasks completed for %zu databases\n", dbs.size());
  return 0;
}

int serveCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return failWith(2, "serve takes no arguments");
  return serveWeb(productDataDir(), "Orvanta Server! web/REST server " + std::string(standinVersion()),
                  std::string(standinVersion()));
}

}  // namespace
}  // namespace ovstub

int main(int argc, char** argv) {
  using namespace ovstub;
  // The leading words choose the handler, and the handler gets just the arguments after them;
  // versionCmd and serveCmd rely on this when they refuse a non-empty list. applyUpdate returns
  // the UpdateExit statuses, in which 2 means a refused update and not wrong arguments as in the
  // handlers above.
  return runStandIn("ov-webrest", argc, argv,
                    {{{"version"}, versionCmd},
                     {{"dbcred", "provision"}, dbcredProvisionCmd},
                     {{"initfrombak"}, initFromBakCmd},
                     {{"svc", "install"}, svcInstallCmd},
                     {{"svc", "remove"}, svcRemoveCmd},
                     {{"dbcmd"}, dbcmdCmd},
                     {{"apply-update"}, applyUpdate},
                     {{"serve"}, serveCmd, true}});
}

/*
 * Builds the command lines of the installed, staged and legacy programs and runs them. The
 * builders assemble a ProgramCommand and start nothing; the caller hands it to runProgram or reads
 * its parts itself. Arguments travel as separate strings, so a path with a space needs no quoting.
 * A value that must stay out of logs is marked by its index in args, which display() masks while
 * the program still receives the real text.
 */
#include "installer/host/programs.h"

#include <algorithm>

#include "installer/paths.h"
#include "installer/product.h"

namespace installer {
namespace {

using std::chrono::seconds;

constexpr seconds kDefaultTimeout{30};
constexpr seconds kVersionTimeout{10};
constexpr seconds kInfoTimeout{15};
// The two long jobs get limits of their own: 600 s is 10 minutes and 5400 s is 90 minutes, against
// 30 s for an ordinary command.
constexpr seconds kPostUpgradeTimeout{600};
constexpr seconds kApplyUpdateTimeout{5400};

constexpr std::string_view kVelmod = kProgramVelmod;
constexpr std::string_view kWebRest = kProgramWebRest;
constexpr std::string_view kWorker = kProgramWorker;
constexpr std::string_view kConfigFile = kConfigFileName;
constexpr std::string_view kInitFile = kInitFileName;

constexpr std::string_view kLegacyDumpAddress = "127.0.0.1:57888";
constexpr std::string_view kImportUser = "ovserver";
constexpr std::string_view kImportHostPort = "127.0.0.1:41415";
#ifndef OV_DATABASE_CREDENTIAL
#error "OV_DATABASE_CREDENTIAL must be defined by the build"
#endif
// The view points at a string constant that lives for the whole run, so databaseCredential() can
// hand it out without a copy.
constexpr std::string_view kDatabaseCredential = OV_DATABASE_CREDENTIAL;

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return p;
}

std::string bin(std::string_view program) { return join(kBinDir, program); }
std::string data(std::string_view file) { return join(kDataDir, file); }

// Escapes a URL user-info component so that a credential holding ':', '@' or '/' stays whole.
std::string escapeUserInfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a byte above 127 held in a signed char would be negative and index kHex out
  // of range.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // High digit first: '@' is 0x40 and becomes "%40". A '%' is not plain either and becomes
      // "%25", so text that already looks escaped survives decoding unchanged.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Meant for reading, not for pasting into a shell: arguments are joined by single spaces without
// quotes, so one that holds a space looks like two.
std::string ProgramCommand::display() const {
  std::string s = exe;
  for (size_t i = 0; i < args.size(); ++i) {
    s += ' ';
    // A marked argument is masked as a whole, so for velmodImport the user and host in the URL
    // disappear along with the password.
    bool secret = std::find(secretArgs.begin(), secretArgs.end(), i) != secretArgs.end();
    s += secret ? std::string("***") : args[i];
  }
  return s;
}

utilz::ExecResult runProgram(const ProgramCommand& cmd) {
  return utilz::ExecuteCommandEx(cmd.timeout, cmd.exe, cmd.args);
}

std::string_view databaseCredential() { return kDatabaseCredential; }

std::string velmodImportURL() {
  std::string u = "velmodbs://";
  u += kImportUser;
  u += ':';
  u += escapeUserInfo(kDatabaseCredential);
  u += '@';
  u += kImportHostPort;
  return u;
}

ProgramCommand velmodSvcInstall() {
  return {bin(kVelmod), {"svc", "install", "-s", std::string(kUnitVelmod), "-c", data(kConfigFile), "-i", data(kInitFile)},
          kDefaultTimeout, {}};
}

ProgramCommand velmodCrtEnsure() {
  return {bin(kVelmod), {"crt", "ensure", "-c", data(kConfigFile)}, kDefaultTimeout, {}};
}

ProgramCommand velmodSvcRemove() { return {bin(kVelmod), {"svc", "remove", "-s", std::string(kUnitVelmod)}, kDefaultTimeout, {}}; }

ProgramCommand velmodInfoJson(std::string_view binPath) {
  return {std::string(binPath), {"info", "--json"}, kInfoTimeout, {}};
}

ProgramCommand legacyVelmodDump(std::string_view dumpDir) {
  // The legacy program has the same file name as the new one, so it must be named through its own
  // folder; bin() would give the new one.
  return {join(kLegacyBinDir, kVelmod),
          {"dump", "-a", std::string(kLegacyDumpAddress), "-c", std::string(kLegacyDataDir), "-d", std::string(dumpDir)},
          kDefaultTimeout,
          {}};
}

ProgramCommand velmodImport(std::string_view file, std::string_view db) {
  // Index 2 is the URL with the password: "import" is 0 and "--conn" is 1. An argument inserted
  // before it must move the index too.
  return {bin(kVelmod),
          {"import", "--conn", velmodImportURL(), "--type", "legacy", "--file", std::string(file), "--db",
           std::string(db), "--drop"},
          kDefaultTimeout,
          {2}};
}

ProgramCommand webrestDbcredProvision() {
  return {bin(kWebRest), {"dbcred", "provision", "--initfile", data(kInitFile)}, kDefaultTimeout, {}};
}

ProgramCommand webrestInitFromBak(const InitFromBakArgs& a) {
  // Index 8 is a.saPass, counting "initfrombak" as 0 and each option and value after it.
  // Reordering the options without changing the index would print the password.
  return {bin(kWebRest),
          {"initfrombak", "--bakfile", a.bakFile, "--nodename", a.nodeName, "--saname", a.saName, "--sapass", a.saPass,
           "--saemail", a.saEmail},
          kDefaultTimeout,
          {8}};
}

ProgramCommand webrestSvcInstall() { return {bin(kWebRest), {"svc", "install"}, kDefaultTimeout, {}}; }

ProgramCommand webrestSvcRemove() { return {bin(kWebRest), {"svc", "remove"}, kDefaultTimeout, {}}; }

ProgramCommand webrestPostUpgradeTasks() {
  return {bin(kWebRest), {"dbcmd", "--postupgradetasks"}, kPostUpgradeTimeout, {}};
}

ProgramCommand webrestVersion() { return {bin(kWebRest), {"version"}, kVersionTimeout, {}}; }

ProgramCommand webrestApplyUpdate(std::string_view stagedDir, std::string_view toVersion,
                                  const std::optional<std::string>& fromVersion) {
  // Runs the copy in the staged folder, not the one in the bin folder, which is passed as the
  // folder to update.
  ProgramCommand c{join(stagedDir, kWebRest),
                   {"apply-update", "--staged-dir", std::string(stagedDir), "--bin-dir", std::string(kBinDir),
                    "--data-dir", std::string(kDataDir), "--to-version", std::string(toVersion)},
                   kApplyUpdateTimeout,
                   {}};
  // An unknown version leaves the option out altogether instead of sending an empty value.
  if (fromVersion) {
    c.args.push_back("--from-version");
    c.args.push_back(*fromVersion);
  }
  for (const char* a : {"--source", "installer", "--assume-layout-compatible", "--progress"}) c.args.push_back(a);
  return c;
}

ProgramCommand wrkSvcInstall(std::string_view site) {
  return {bin(kWorker), {"svc", "install", "--virtualsite", std::string(site)}, kDefaultTimeout, {}};
}

ProgramCommand wrkSvcRemove(std::string_view site) {
  return {bin(kWorker), {"svc", "remove", "--virtualsite", std::string(site)}, kDefaultTimeout, {}};
}

}  // namespace installer

// The stand-in programs, run as the setup runs them: built binaries, a temporary product tree,
// and for anything that registers units a private mount namespace with a folder of the test
// over /etc/systemd/system and a recording systemctl first on PATH.

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "standins/secrets.h"
#include "tests/support/health_server.h"
#include "standins/stub.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ovtest::HealthServer;

const std::string kBinDir = OV_STANDIN_BIN_DIR;
const std::string kCredential = OV_DATABASE_CREDENTIAL;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A folder of the test, removed afterwards unless the test failed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "standins-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "kept test folder %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ProgRun {
  int exit = -1;
  std::string out, err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set in the child
  fs::path cwd;
  fs::path unitDir;  // bound over /etc/systemd/system in a private namespace when set
};

// Runs a stand-in (or any program by path) and collects its outputs.
ProgRun runProg(const std::string& exe, const std::vector<std::string>& args, const RunOptions& o,
            const fs::path& scratch) {
  const fs::path outPath = scratch / ".run.out", errPath = scratch / ".run.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!o.unitDir.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(o.unitDir.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(121);
      }
    }
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(122);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(123);
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgRun r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

bool canUseNamespaces() { return ::geteuid() == 0; }

std::string stub(const std::string& name) { return kBinDir + "/" + name; }

// A product tree: bin with copies of the stand-ins, data with the shipped-style configuration
// pointing into this tree, a unit folder and a recording systemctl.
class ProductTree {
 public:
  ProductTree() {
    bin = tmp.path() / "bin";
    data = tmp.path() / "data";
    units = tmp.path() / "units";
    fake = tmp.path() / "fake";
    fs::create_directories(bin);
    fs::create_directories(data);
    fs::create_directories(units);
    for (const char* p : {"velmod", "ov-webrest", "ov-wrk"}) {
      fs::copy_file(stub(p), bin / p, fs::copy_options::overwrite_existing);
    }
    const std::string d = data.string();
    spit(data / "cfg-ovsv.yaml",
         "# Main server configuration\nmetadataPath: " + d + "/sdb/metadata\ndatabasePath: " + d +
             "/sdb/data\nlistenAddress: 127.0.0.1:41415\n\n# Security configuration\ntlsEnabled: true\n"
             "tlsCertFile: " + d + "/sdb/certs/server.crt\ntlsKeyFile: " + d + "/sdb/certs/server.key\n\n"
             "# Web UI configuration (optional)\nwebUISettings:\n  tlsCertFile: " + d +
             "/sdb/certs/server.crt\n  tlsKeyFile: " + d + "/sdb/certs/server.key\n");
    // Records every call; `is-active` answers from FAKE_ACTIVE: "yes", "no", or "bad-first-start"
    // (active, except between the first and the third start call: a failed first start of two
    // units).
    spit(fake / "systemctl",
         "#!/bin/sh\necho \"$*\" >> \"" + (tmp.path() / "systemctl.log").string() + "\"\n"
         "[ \"$1 $2\" = \"$FAKE_FAIL\" ] && exit 1\n"
         "if [ \"$1\" = is-active ]; then\n"
         "  n=$(grep -c '^start ' \"" + (tmp.path() / "systemctl.log").string() + "\")\n"
         "  case \"$FAKE_ACTIVE\" in\n"
         "    yes) echo active; exit 0;;\n"
         "    bad-first-start) if [ \"$n\" -ge 1 ] && [ \"$n\" -le 2 ]; then echo failed; exit 3; fi; echo active; exit 0;;\n"
         "    *) echo inactive; exit 3;;\n"
         "  esac\nfi\nexit 0\n",
         fs::perms(0755));
  }

  RunOptions opts(std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    env.emplace("PATH", fake.string() + ":/usr/bin:/bin");
    env.emplace("OVSTUB_JOURNAL", (tmp.path() / "journal").string());
    o.env = std::move(env);
    o.cwd = bin;
    if (canUseNamespaces()) o.unitDir = units;  // never the machine's own unit folder
    return o;
  }
  ProgRun run(const std::string& prog, const std::vector<std::string>& args,
          std::map<std::string, std::string> env = {}) const {
    return runProg((bin / prog).string(), args, opts(std::move(env)), tmp.path());
  }
  std::vector<std::string> systemctlCalls() const { return lines(slurp(tmp.path() / "systemctl.log")); }

  TempDir tmp;
  fs::path bin, data, units, fake;
};


// --- journal and plan ---

TEST(Journal, MasksSecretsOnly) {
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"import", "--conn", "velmodbs://ovserver:" + kCredential + "@127.0.0.1:41415", "--db", "OV"},
       {"import", "--conn", "velmodbs://ovserver:***@127.0.0.1:41415", "--db", "OV"}},
      {{"initfrombak", "--saname", "root", "--sapass", "s3cret pass", "--saemail", "a@b"},
       {"initfrombak", "--saname", "root", "--sapass", "***", "--saemail", "a@b"}},
      {{"--sapass=x"}, {"--sapass=***"}},
      {{"http://host/path", "user@host", "a:b"}, {"http://host/path", "user@host", "a:b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ovstub::redactArgs(c.args), c.want);

  json line = json::parse(ovstub::journalLine({"velmod", {"a", "--sapass", "pw"}}, "/x"));
  EXPECT_EQ(line.dump(), R"({"args":["a","--sapass","***"],"cwd":"/x","prog":"velmod"})");
  EXPECT_EQ(ovstub::journalLine({"p", {}}, "/").rfind("{\"prog\":\"p\",\"args\":[],\"cwd\":\"/\"}", 0), 0u);
}

TEST(Plan, LongestPrefixReplacesTheWork) {
  TempDir t;
  spit(t.path() / "plan", R"({
    "ov-webrest": {"exit": 9, "stderr": "any\n"},
    "ov-webrest version": {"stdout": "  8.7.0\n", "files": {"sub/made.txt": "hi"}},
    "ov-webrest dbcred": {"exit": 3},
    "velmod svc install": {"exit": 4}
  })");
  RunOptions o;
  o.cwd = t.path();
  o.env = {{"OVSTUB_PLAN", (t.path() / "plan").string()}, {"OVSTUB_JOURNAL", (t.path() / "journal").string()}};
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {"ov-webrest", {"version"}, 0, "  8.7.0\n", ""},
      {"ov-webrest", {"dbcred", "provision", "--initfile", "x"}, 3, "", ""},
      {"ov-webrest", {"svc", "install"}, 9, "", "any\n"},
      {"velmod", {"svc", "install", "-s", "ov-velmod"}, 4, "", ""},
      {"velmod", {"svc"}, 2, "", ""},  // no key matches: the real program, which wants more words
  };
  for (const auto& c : cases) {
    ProgRun r = runProg(stub(c.prog), c.args, o, t.path());
    EXPECT_EQ(r.exit, c.exit) << c.prog << " " << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.prog << " " << c.args[0];
    if (c.exit != 2) {
      EXPECT_EQ(r.err, c.err) << c.prog << " " << c.args[0];
    }
  }
  EXPECT_EQ(slurp(t.path() / "sub/made.txt"), "hi");
  auto journal = lines(slurp(t.path() / "journal"));
  ASSERT_EQ(journal.size(), std::size(cases));
  json first = json::parse(journal[0]);
  EXPECT_EQ(first["prog"], "ov-webrest");
  EXPECT_EQ(first["args"], json::array({"version"}));
  EXPECT_EQ(first["cwd"], t.path().string());

  // Without a plan entry the real work is done.
  o.env.erase("OVSTUB_PLAN");
  ProgRun v = runProg(stub("ov-webrest"), {"version"}, o, t.path());
  EXPECT_EQ(v.exit, 0);
  EXPECT_EQ(v.out, std::string(OV_STANDIN_VERSION) + "\n");
}

TEST(Plan, BrokenPlanFailsLoudly) {
  TempDir t;
  spit(t.path() / "plan", "{not json");
  RunOptions o;
  o.env = {{"OVSTUB_PLAN", (t.path() / "plan").string()}};
  ProgRun r = runProg(stub("ov-wrk"), {"serve", "--virtualsite", "a"}, o, t.path());
  EXPECT_EQ(r.exit, 125);
  EXPECT_NE(r.err.find("OVSTUB_PLAN"), std::string::npos);
}

// Receives the notifications of one daemon on a datagram socket of the test.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message, or nullopt after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

pid_t spawnDaemon(const std::string& exe, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Daemon, ReadyAfterItsPlanAndStopsOnSigterm) {
  TempDir t;
  NotifySocket sock(t.path() / "notify");
  spit(t.path() / "plan",
       R"({"ov-wrk serve": {"files": {")" + (t.path() / "planned").string() + R"(": "x"}}})");
  pid_t pid = spawnDaemon(stub("ov-wrk"), {"serve", "--virtualsite", "a"},
                          {{"NOTIFY_SOCKET", sock.path()}, {"OVSTUB_PLAN", (t.path() / "plan").string()}});
  auto msg = sock.next(std::chrono::seconds(60));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->rfind("READY=1", 0), 0u);
  EXPECT_TRUE(fs::exists(t.path() / "planned")) << "ready before its planned work";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(sock.next(std::chrono::seconds(10)), std::optional<std::string>("STOPPING=1"));

  // A planned exit status ends the daemon before it is ready.
  spit(t.path() / "plan", R"({"ov-wrk serve": {"exit": 1}})");
  pid = spawnDaemon(stub("ov-wrk"), {"serve", "--virtualsite", "a"},
                    {{"NOTIFY_SOCKET", sock.path()}, {"OVSTUB_PLAN", (t.path() / "plan").string()}});
  EXPECT_EQ(waitExit(pid), 1);
  EXPECT_FALSE(sock.next(std::chrono::milliseconds(0)).has_value());
}

// --- velmod ---

TEST(Velmod, InfoJsonFollowsABanner) {
  TempDir t;
  ProgRun r = runProg(stub("velmod"), {"info", "--json"}, {}, t.path());
  ASSERT_EQ(r.exit, 0);
  size_t brace = r.out.find('{');
  ASSERT_NE(brace, std::string::npos);
  EXPECT_GT(brace, 0u) << "a banner line comes first";
  json info = json::parse(r.out.substr(brace));
  EXPECT_EQ(info.size(), 3u);
  for (const char* k : {"libraryVersion", "dataLayoutVersion", "minCompatibleDataLayoutVersion"}) {
    EXPECT_TRUE(info[k].is_string() && !info[k].get<std::string>().empty()) << k;
  }
}

TEST(Velmod, CrtEnsureCreatesAMatchingPairOnce) {
  ProductTree p;
  const fs::path cert = p.data / "sdb/certs/server.crt", key = p.data / "sdb/certs/server.key";
  ASSERT_EQ(p.run("velmod", {"crt", "ensure", "-c", (p.data / "cfg-ovsv.yaml").string()}).exit, 0);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(cert).permissions(), fs::perms(0644));
  const std::string certPem = slurp(cert), keyPem = slurp(key);
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);

  ASSERT_EQ(p.run("velmod", {"crt", "ensure", "-c", (p.data / "cfg-ovsv.yaml").string()}).exit, 0);
  EXPECT_EQ(slurp(cert), certPem) << "an existing pair is kept";

  ProgRun bad = p.run("velmod", {"crt", "ensure", "-c", (p.data / "missing.yaml").string()});
  EXPECT_EQ(bad.exit, 1);
}

// The legacy program dumps into a fresh folder; the export step renames; the new one imports.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy = p.tmp.path() / "legacy";
    spit(legacy / "OV6.vdb", "main db");
    spit(legacy / "OV6_sales.vdb", "sales db");
    spit(legacy / "notes.txt", "not a database");
    scratch = p.tmp.path() / "scratch";
  }
  ProgRun dump() {
    return p.run("velmod", {"dump", "-a", "127.0.0.1:57888", "-c", legacy.string(), "-d", scratch.string()});
  }
  ProgRun import(const std::string& cred, const std::string& file, const std::string& db, bool drop = true) {
    std::vector<std::string> a{"import", "--conn", "velmodbs://ovserver:" + cred + "@127.0.0.1:41415",
                               "--type", "legacy", "--file", (scratch / file).string(), "--db", db};
    if (drop) a.push_back("--drop");
    return p.run("velmod", a);
  }
  ProductTree p;
  fs::path legacy, scratch;
};

TEST_F(Migration, DumpNamesEachExportWithAPrefixAndImportStoresIt) {
  ProgRun d = dump();
  ASSERT_EQ(d.exit, 0) << d.err;
  std::vector<std::string> renamed;
  for (const auto& e : fs::directory_iterator(scratch)) {
    std::string name = e.path().filename().string();
    size_t us = name.find('_');
    ASSERT_NE(us, std::string::npos) << name;
    EXPECT_EQ(name.substr(0, us).find('_'), std::string::npos);
    renamed.push_back(name.substr(us + 1));
    fs::rename(e.path(), scratch / renamed.back());
  }
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<std::string>{"OV6.zip", "OV6_sales.zip"}));
  EXPECT_EQ(fs::status(scratch).permissions(), fs::perms(0700));

  ProgRun i = import(kCredential, "OV6_sales.zip", "OV_sales");
  ASSERT_EQ(i.exit, 0) << i.err;
  EXPECT_EQ(slurp(p.data / "sdb/data/OV_sales.db"), "sales db");
  EXPECT_EQ(import(kCredential, "OV6.zip", "OV", false).exit, 0);
  EXPECT_EQ(slurp(p.data / "sdb/data/OV.db"), "main db");

  ProgRun again = import(kCredential, "OV6.zip", "OV", false);
  EXPECT_EQ(again.exit, 1);
  EXPECT_NE(again.err.find("--drop"), std::string::npos);
  EXPECT_EQ(import(kCredential, "OV6_sales.zip", "OV", true).exit, 0);
  EXPECT_EQ(slurp(p.data / "sdb/data/OV.db"), "sales db");
}

TEST_F(Migration, ImportChecksAccountCredentialAndInput) {
  ASSERT_EQ(dump().exit, 0);
  for (const auto& e : fs::directory_iterator(scratch)) {
    std::string n = e.path().filename().string();
    fs::rename(e.path(), scratch / n.substr(n.find('_') + 1));
  }
  // A credential provisioned for this installation is valid besides the built-in one.
  const std::string provisioned(64, 'b');
  auto verifier = ovstub::makeVerifier(provisioned);
  ASSERT_TRUE(verifier.ok());
  spit(p.data / "ovserver.dbcred", verifier.value() + "\n", fs::perms(0600));
  EXPECT_EQ(import(provisioned, "OV6.zip", "OV").exit, 0);
  // So is the one whose bcrypt hash the initialisation file gave the account.
  const std::string fromInit(64, 'd');
  char salt[64];
  crypt_data cd{};
  ASSERT_NE(crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  const std::string hash = crypt_rn(fromInit.c_str(), salt, &cd, sizeof cd);
  spit(p.data / "sdb/metadata/accounts.json",
       json::array({{{"id", "ovserver"}, {"role", "svc"}, {"passwordHash", hash}}}).dump());
  EXPECT_EQ(import(fromInit, "OV6.zip", "OV").exit, 0);

  struct Case {
    std::string name;
    std::vector<std::string> conn;  // the --conn value and the rest
    std::string errPart;
  } cases[] = {
      {"wrong credential", {"velmodbs://ovserver:" + std::string(64, 'c') + "@127.0.0.1:41415"}, "authentication failed"},
      {"wrong account", {"velmodbs://orvanta:" + kCredential + "@127.0.0.1:41415"}, "authentication failed"},
      {"wrong port", {"velmodbs://ovserver:" + kCredential + "@127.0.0.1:1"}, "cannot connect"},
      {"wrong scheme", {"https://ovserver:" + kCredential + "@127.0.0.1:41415"}, "velmodbs"},
  };
  for (const auto& c : cases) {
    ProgRun r = p.run("velmod", {"import", "--conn", c.conn[0], "--type", "legacy", "--file",
                             (scratch / "OV6_sales.zip").string(), "--db", "OV_x", "--drop"});
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find(kCredential), std::string::npos) << c.name;
  }
  EXPECT_FALSE(fs::exists(p.data / "sdb/data/OV_x.db"));
  ProgRun badName = import(kCredential, "OV6.zip", "../escape");
  EXPECT_EQ(badName.exit, 1);
  ProgRun notExport = p.run("velmod", {"import", "--conn", "velmodbs://ovserver:" + kCredential + "@127.0.0.1:41415",
                                   "--type", "legacy", "--file", (legacy / "notes.txt").string(), "--db", "OV_n"});
  EXPECT_EQ(notExport.exit, 1);
  EXPECT_NE(notExport.err.find("not a VelmoDB legacy export"), std::string::npos);
}

TEST_F(Migration, DumpRefusesAFolderOpenToOthers) {
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms(0777));
  ProgRun d = dump();
  EXPECT_EQ(d.exit, 1);
  EXPECT_NE(d.err.find("open to others"), std::string::npos) << d.err;
  EXPECT_TRUE(fs::is_empty(scratch));
}

// --- services ---

TEST(Svc, InstallWritesAnEnabledNotifyUnitAndRemoveTakesItAway) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  ProductTree p;
  spit(p.data / "init-ovsv.yaml",
       "metadataPath: \"x\"\nusers:\n  - _id: \"orvanta\"\n    password: \"$2y$12$a\"\n    role: \"admin\"\n"
       "  - _id: \"ovserver\"\n    password: \"$2y$12$b\"\n    role: \"svc\"");
  const std::string cfg = (p.data / "cfg-ovsv.yaml").string();
  ProgRun r = p.run("velmod", {"svc", "install", "-s", "ov-velmod", "-c", cfg, "-i", (p.data / "init-ovsv.yaml").string()},
                {{"OVSTUB_PLAN", "/nonexistent plan%"}});
  ASSERT_EQ(r.exit, 125) << "the plan variable is read";
  r = p.run("velmod", {"svc", "install", "-s", "ov-velmod", "-c", cfg, "-i", (p.data / "init-ovsv.yaml").string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string unit = slurp(p.units / "ov-velmod.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + (p.bin / "velmod").string() + "\" \"serve\" \"-c\" \"" + cfg + "\"\n"),
            std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"OVSTUB_JOURNAL=" + (p.tmp.path() / "journal").string() + "\"\n"),
            std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(p.systemctlCalls(), (std::vector<std::string>{"daemon-reload", "enable ov-velmod"}));
  json accounts = json::parse(slurp(p.data / "sdb/metadata/accounts.json"));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1]["id"], "ovserver");
  EXPECT_TRUE(fs::is_directory(p.data / "sdb/data"));

  // The same registration without an initialisation file.
  fs::remove(p.data / "init-ovsv.yaml");
  EXPECT_EQ(p.run("velmod", {"svc", "install", "-s", "ov-velmod", "-c", cfg, "-i",
                             (p.data / "init-ovsv.yaml").string()}).exit, 0);

  fs::remove(p.tmp.path() / "systemctl.log");
  ASSERT_EQ(p.run("velmod", {"svc", "remove", "-s", "ov-velmod"}).exit, 0);
  EXPECT_FALSE(fs::exists(p.units / "ov-velmod.service"));
  EXPECT_EQ(p.systemctlCalls(), (std::vector<std::string>{"stop ov-velmod", "disable ov-velmod", "daemon-reload"}));
  fs::remove(p.tmp.path() / "systemctl.log");
  ProgRun again = p.run("velmod", {"svc", "remove", "-s", "ov-velmod"});
  EXPECT_EQ(again.exit, 0);
  EXPECT_NE(again.out.find("not installed"), std::string::npos);
  EXPECT_TRUE(p.systemctlCalls().empty());
}

TEST(Svc, WorkerAndWebRestUnits) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  ProductTree p;
  ASSERT_EQ(p.run("ov-wrk", {"svc", "install", "--virtualsite", "sales"}).exit, 0);
  EXPECT_NE(slurp(p.units / "ov-wrk-sales.service")
                .find("ExecStart=\"" + (p.bin / "ov-wrk").string() + "\" \"serve\" \"--virtualsite\" \"sales\""),
            std::string::npos);
  ASSERT_EQ(p.run("ov-webrest", {"svc", "install"}).exit, 0);
  EXPECT_TRUE(fs::exists(p.units / "ov-webrest.service"));
  for (const char* site : {"../etc", "a b", "", "-x", ".hidden"}) {
    ProgRun r = p.run("ov-wrk", {"svc", "install", "--virtualsite", site});
    EXPECT_EQ(r.exit, 2) << site;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(p.units), fs::directory_iterator()), 2);

  // A refused enable fails the registration.
  ProgRun r = p.run("ov-wrk", {"svc", "install", "--virtualsite", "b"}, {{"FAKE_FAIL", "enable ov-wrk-b"}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("systemctl enable ov-wrk-b: exit status 1"), std::string::npos) << r.err;
  // A refused stop keeps the unit.
  r = p.run("ov-wrk", {"svc", "remove", "--virtualsite", "sales"}, {{"FAKE_FAIL", "stop ov-wrk-sales"}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(fs::exists(p.units / "ov-wrk-sales.service"));
}

// --- web/REST ---

// Whether a listening socket of process `pid` has SO_REUSEADDR, as seen through a copy of it.
bool listensWithReuseAddr(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) continue;
    int listening = 0, reuse = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      len = sizeof reuse;
      found = ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) == 0 && reuse != 0;
    }
    ::close(fd);
    if (listening != 0) break;
  }
  ::close(pidfd);
  return found;
}

// A restart right after the daemon served and closed connections takes its port again, as a real
// server's does (the closed connections still wait out their time on the port). Played in a
// network namespace of its own: port 6443 of the machine plays no part.
TEST(WebRest, StartsAgainRightAfterItServed) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a network namespace of its own";
  ProductTree p;
  ASSERT_EQ(p.run("velmod", {"crt", "ensure", "-c", (p.data / "cfg-ovsv.yaml").string()}).exit, 0);
  const pid_t tester = ::fork();
  if (tester == 0) {
    if (!ovtest::enterPrivateNetwork()) ::_exit(90);
    for (int round = 1; round <= 2; ++round) {
      NotifySocket sock(p.tmp.path() / ("notify" + std::to_string(round)));
      const pid_t daemon = spawnDaemon((p.bin / "ov-webrest").string(), {"serve"}, {{"NOTIFY_SOCKET", sock.path()}});
      // A failed round takes the daemon with it: nothing of the test outlives it.
      auto fail = [daemon](int code) {
        ::kill(daemon, SIGKILL);
        ::_exit(code);
      };
      if (!sock.next(std::chrono::seconds(60))) fail(10 * round + 1);
      for (int i = 0; i < 3; ++i) {
        httplib::SSLClient client("127.0.0.1", 6443);  // a connection of its own each
        client.enable_server_certificate_verification(false);
        const auto res = client.Get("/health");
        if (!res || res->status != 200) fail(10 * round + 2);
      }
      // Not every kernel lets the library's default (SO_REUSEPORT) take a port whose closed
      // connections still wait out their time; SO_REUSEADDR does everywhere.
      if (!listensWithReuseAddr(daemon)) fail(10 * round + 4);
      ::kill(daemon, SIGTERM);
      if (waitExit(daemon) != 0) ::_exit(10 * round + 3);
    }
    ::_exit(0);
  }
  EXPECT_EQ(waitExit(tester), 0) << "1x: the first start, 2x: the restart; x1 not ready, x2 no answer, x3 no clean stop, "
                                     "x4 no SO_REUSEADDR";
}

TEST(WebRest, ProvisionAndInitFromBackupKeepSecretsOut) {
  ProductTree p;
  spit(p.data / "init-ovsv.yaml", "users:\n  - _id: \"ovserver\"\n    password: \"h\"\n    role: \"svc\"");
  ProgRun r = p.run("ov-webrest", {"dbcred", "provision", "--initfile", (p.data / "init-ovsv.yaml").string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const fs::path stored = p.data / "ovserver.dbcred";
  EXPECT_EQ(fs::status(stored).permissions(), fs::perms(0600));
  EXPECT_EQ(slurp(stored).rfind("pbkdf2-sha256$", 0), 0u);

  spit(p.data / "other.yaml", "users: []");
  EXPECT_EQ(p.run("ov-webrest", {"dbcred", "provision", "--initfile", (p.data / "other.yaml").string()}).exit, 1);

  spit(p.tmp.path() / "site.bak", "backup bytes");
  const std::string pass = "Very$ecret1";
  r = p.run("ov-webrest", {"initfrombak", "--bakfile", (p.tmp.path() / "site.bak").string(), "--nodename", "n1",
                           "--saname", "admin", "--sapass", pass, "--saemail", "a@example.com"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json node = json::parse(slurp(p.data / "node.json"));
  EXPECT_EQ(node["nodeName"], "n1");
  EXPECT_EQ(node["superAdmin"]["email"], "a@example.com");
  EXPECT_TRUE(ovstub::verifierMatches(node["superAdmin"]["passwordVerifier"].get<std::string>(), pass));
  for (const std::string& text : {r.out, r.err, slurp(p.data / "node.json"), slurp(p.tmp.path() / "journal")}) {
    EXPECT_EQ(text.find(pass), std::string::npos);
  }
  r = p.run("ov-webrest", {"initfrombak", "--bakfile", (p.tmp.path() / "missing.bak").string(), "--nodename", "n1",
                           "--saname", "admin", "--sapass", pass, "--saemail", "a@example.com"});
  EXPECT_EQ(r.exit, 1);

  // Values are passed on as given; text that is not UTF-8 is kept with replacement characters.
  r = p.run("ov-webrest", {"initfrombak", "--bakfile", (p.tmp.path() / "site.bak").string(), "--nodename", "n\xff",
                           "--saname", "adm\xc3", "--sapass", pass, "--saemail", "\xe9t\xe9@example.com"});
  ASSERT_EQ(r.exit, 0) << r.err;
  node = json::parse(slurp(p.data / "node.json"));
  EXPECT_EQ(node["superAdmin"]["email"], "\xef\xbf\xbdt\xef\xbf\xbd@example.com");
}

// --- apply-update ---

struct UpdateCase {
  std::string name;
  std::string activeMode;    // FAKE_ACTIVE of the recording systemctl
  std::string stagedVersion; // version in set.json
  std::string installedLayout;  // "" for an installed velmod that reports nothing
  int wantExit;
  std::string wantPrograms;  // "new" or "old" content in bin afterwards
  int health = 200;          // what the web/REST daemon's /health answers
};

// A staged set of version `version` whose programs print "new"; the installed ones print "old".
fs::path stageNewOverOld(const ProductTree& p, const std::string& version) {
  const fs::path staged = p.data / "bin/ov-8.6.0";
  for (const char* prog : {"ov-webrest", "ov-wrk", "velmod"}) {
    spit(staged / prog, "#!/bin/sh\necho new\n", fs::perms(0755));
    spit(p.bin / prog, "#!/bin/sh\necho old\n", fs::perms(0755));
  }
  spit(staged / "set.json", json{{"product", "ov"}, {"version", version},
                                 {"components", {{{"name", "ov-webrest"}, {"version", "8.6.0"}},
                                                 {{"name", "ov-wrk"}, {"version", "8.6.0"}},
                                                 {{"name", "velmod"}, {"version", "4.3.0"}}}}}.dump());
  spit(p.units / "ov-velmod.service", "[Service]\n");
  spit(p.units / "ov-webrest.service", "[Service]\n");
  return staged;
}

std::vector<std::string> updateArgs(const ProductTree& p, const fs::path& staged) {
  return {"apply-update", "--staged-dir", staged.string(), "--bin-dir", p.bin.string(), "--data-dir", p.data.string(),
          "--to-version", "8.6.0", "--from-version", "8.5.1", "--progress"};
}

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ApplyUpdate : public ::testing::TestWithParam<UpdateCase> {};

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

TEST_P(ApplyUpdate, Outcome) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  const UpdateCase& c = GetParam();
  ProductTree p;
  const fs::path staged = p.data / "bin/ov-8.6.0";
  for (const char* prog : {"ov-webrest", "ov-wrk", "velmod"}) {
    spit(staged / prog, script("echo new"), fs::perms(0755));
    spit(p.bin / prog, script("echo old"), fs::perms(0755));
  }
  if (!c.installedLayout.empty()) {
    spit(p.bin / "velmod", script("echo banner; echo '{\"libraryVersion\":\"4.0\",\"dataLayoutVersion\":\"" +
                                  c.installedLayout + "\"}'"), fs::perms(0755));
  }
  const std::string oldVelmod = slurp(p.bin / "velmod");
  spit(staged / "set.json", json{{"product", "ov"}, {"version", c.stagedVersion},
                                 {"components", {{{"name", "ov-webrest"}, {"version", "8.6.0"}},
                                                 {{"name", "ov-wrk"}, {"version", "8.6.0"}},
                                                 {{"name", "velmod"}, {"version", "4.3.0"},
                                                  {"dataLayoutVersion", "12"},
                                                  {"minCompatibleDataLayoutVersion", "10"}}}}}.dump());
  spit(p.units / "ov-velmod.service", "[Service]\n");
  spit(p.units / "ov-webrest.service", "[Service]\n");
  spit(p.data / "sdb/metadata/accounts.json", "[]");

  // Only the new programs are unhealthy: the restored ones answer.
  HealthServer health([&] { return slurp(p.bin / "ov-webrest") == script("echo new") ? c.health : 200; });
  ProgRun r = runProg(stub("ov-webrest"),
                  {"apply-update", "--staged-dir", staged.string(), "--bin-dir", p.bin.string(), "--data-dir",
                   p.data.string(), "--to-version", "8.6.0", "--from-version", "8.5.1", "--source", "installer",
                   "--assume-layout-compatible", "--progress"},
                  p.opts({{"FAKE_ACTIVE", c.activeMode}, {"OVSTUB_HEALTH_URL", health.url()},
                          {"OVSTUB_HEALTH_LIMIT_MS", "2000"}}),
                  p.tmp.path());
  EXPECT_EQ(r.exit, c.wantExit) << r.err;

  // Every stdout line is a protocol line; the last is the result with the exit code.
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  for (const auto& l : out) {
    size_t tabs = std::count(l.begin(), l.end(), '\t');
    EXPECT_GE(tabs, 3u) << l;
    EXPECT_TRUE(l.rfind("progress\t", 0) == 0 || l.rfind("result\t", 0) == 0) << l;
  }
  EXPECT_EQ(out.back().rfind("result\t", 0), 0u);
  EXPECT_NE(out.back().find("\t" + std::to_string(c.wantExit) + "\t"), std::string::npos) << out.back();

  json state = json::parse(slurp(p.data / "bin/update-state.json"));
  EXPECT_EQ(state["exitCode"], c.wantExit);
  EXPECT_EQ(state["fromVersion"], "8.5.1");
  EXPECT_EQ(state["toVersion"], "8.6.0");
  EXPECT_EQ(state.contains("error"), c.wantExit != 0);
  if (c.wantExit == 5) {
    EXPECT_TRUE(state.contains("rollbackRefused"));
  }
  if (c.wantExit != 2) {
    ASSERT_TRUE(state.contains("backupFile"));
    EXPECT_TRUE(fs::exists(fs::path(state["backupFile"].get<std::string>()) / "cfg-ovsv.yaml"));
  }
  const std::string want = c.wantPrograms == "new" ? script("echo new") : script("echo old");
  EXPECT_EQ(slurp(p.bin / "ov-webrest"), want);
  EXPECT_EQ(slurp(p.bin / "velmod"), c.wantPrograms == "new" ? script("echo new") : oldVelmod);
  if (c.wantExit == 0 && c.activeMode == "yes") {
    auto calls = p.systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop ov-webrest"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "start ov-velmod"), calls.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyUpdate,
    ::testing::Values(UpdateCase{"updated", "yes", "8.6.0", "", 0, "new"},
                      UpdateCase{"nothing_running", "no", "8.6.0", "", 0, "new"},
                      UpdateCase{"wrong_staged_version", "yes", "8.5.0", "", 2, "old"},
                      UpdateCase{"health_failed_restored", "bad-first-start", "8.6.0", "", 4, "old"},
                      UpdateCase{"health_failed_layout_changed", "bad-first-start", "8.6.0", "11", 5, "new"},
                      UpdateCase{"web_rest_unhealthy_restored", "yes", "8.6.0", "", 4, "old", 503}),
    [](const auto& info) { return info.param.name; });

TEST(ApplyUpdateGuard, BadParametersAndASecondUpdater) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  ProductTree p;
  ProgRun r = p.run("ov-webrest", {"apply-update", "--bin-dir", p.bin.string(), "--bogus"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(lines(r.out).back().rfind("result\t", 0), 0u);

  r = p.run("ov-webrest", {"apply-update", "--data-dir", p.data.string(), "--progress"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(json::parse(slurp(p.data / "bin/update-state.json"))["exitCode"], 1);

  // A descriptor with members of the wrong type is refused, not a crash.
  spit(p.tmp.path() / "set/set.json", R"({"product":"ov","version":8.6,"components":7})");
  r = p.run("ov-webrest", {"apply-update", "--staged-dir", (p.tmp.path() / "set").string(), "--bin-dir",
                           p.bin.string(), "--data-dir", p.data.string(), "--to-version", "8.6.0"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(lines(r.out).back().rfind("result\tvalidate\t2\t", 0), 0u) << r.out;

  // An installation whose units were never registered is refused before anything changes.
  const fs::path set = p.data / "bin/ov-8.6.0";
  for (const char* prog : {"ov-webrest", "ov-wrk", "velmod"}) spit(set / prog, script("echo new"), fs::perms(0755));
  spit(set / "set.json", R"({"product":"ov","version":"8.6.0","components":[{"name":"ov-webrest","version":"8.6.0"},)"
                         R"({"name":"ov-wrk","version":"8.6.0"},{"name":"velmod","version":"4.3.0"}]})");
  spit(p.units / "ov-velmod.service", "[Service]\n");
  r = p.run("ov-webrest", {"apply-update", "--staged-dir", set.string(), "--bin-dir", p.bin.string(), "--data-dir",
                           p.data.string(), "--to-version", "8.6.0", "--progress"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(lines(r.out).back(),
            "result\tvalidate\t2\tthe installation is incomplete: the service ov-webrest is not registered. Run the "
            "setup with --force to complete the installation");
  EXPECT_FALSE(fs::exists(p.data / "backups"));
  EXPECT_FALSE(fs::exists(p.data / "bin/rollback"));

  // Another updater holds the node: exit 7 and its state is left alone.
  spit(p.data / "bin/update-state.json", "{\"phase\":\"swap\"}");
  int fd = ::open((p.data / "bin/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = p.run("ov-webrest", {"apply-update", "--staged-dir", p.bin.string(), "--bin-dir", p.bin.string(),
                           "--data-dir", p.data.string(), "--to-version", "8.6.0", "--progress"});
  ::close(fd);
  EXPECT_EQ(r.exit, 7);
  EXPECT_EQ(lines(r.out).back().rfind("result\t", 0), 0u);
  EXPECT_EQ(slurp(p.data / "bin/update-state.json"), "{\"phase\":\"swap\"}");
}

// An updater killed half-way leaves its state in progress. The next one first puts the node back
// as it was before that update (the previous programs when the swap had begun, the units that
// ran), says so, and only then does its own work (here refused at once: a wrong staged version).
TEST(ApplyUpdateRecovery, AnEarlierRunThatStoppedHalfWayIsRolledBackFirst) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    std::string phase;
    bool swapStarted;
    std::string wantPrograms;
  } cases[] = {{"stop", false, "untouched"}, {"swap", true, "old"}, {"health", true, "old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + (c.swapStarted ? " swap started" : ""));
    ProductTree p;
    const fs::path staged = stageNewOverOld(p, "8.5.0");
    // Half swapped: the rollback slot holds the old programs, bin already one new one. Before the
    // swap had begun, bin is left as it is.
    for (const char* prog : {"ov-webrest", "ov-wrk", "velmod"})
      spit(p.data / "bin/rollback" / prog, "#!/bin/sh\necho old\n", fs::perms(0755));
    spit(p.bin / "ov-webrest", "#!/bin/sh\necho new\n", fs::perms(0755));
    spit(p.data / "bin/update-state.json",
         json{{"phase", c.phase}, {"toVersion", "8.6.0"}, {"exitCode", 0}, {"inProgress", true},
              {"activeUnits", {"ov-webrest", "ov-velmod"}}, {"swapStarted", c.swapStarted}}.dump());
    ProgRun r = runProg(stub("ov-webrest"), updateArgs(p, staged), p.opts({{"FAKE_ACTIVE", "no"}}), p.tmp.path());
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(slurp(p.bin / "ov-webrest") == "#!/bin/sh\necho old\n" ? "old" : "untouched", c.wantPrograms);
    const auto calls = p.systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "start ov-velmod"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "start ov-webrest"), calls.end());
    const json state = json::parse(slurp(p.data / "bin/update-state.json"));
    EXPECT_EQ(state["inProgress"], false);
    EXPECT_EQ(state["recovered"].get<std::string>().rfind("an earlier update to 8.6.0 stopped during its " + c.phase, 0), 0u);
    ASSERT_FALSE(state["warnings"].empty());
    EXPECT_EQ(lines(r.out).front().rfind("progress\trecover\t1\tAn earlier update to 8.6.0", 0), 0u) << r.out;
  }
}

// The reader of the progress lines goes away at once (the setup was killed): the update still
// runs to its end.
TEST(ApplyUpdateRecovery, AReaderThatGoesAwayDoesNotStopTheUpdate) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root for a private mount namespace";
  ProductTree p;
  const fs::path staged = stageNewOverOld(p, "8.6.0");
  HealthServer health(200);
  std::vector<std::string> args = {"-c", "\"$0\" \"$@\" | true", stub("ov-webrest")};
  for (const auto& a : updateArgs(p, staged)) args.push_back(a);
  ProgRun r = runProg("/bin/sh", args, p.opts({{"FAKE_ACTIVE", "yes"}, {"OVSTUB_HEALTH_URL", health.url()}}),
                      p.tmp.path());
  EXPECT_EQ(r.exit, 0) << r.err;
  const json state = json::parse(slurp(p.data / "bin/update-state.json"));
  EXPECT_EQ(state["phase"], "done");
  EXPECT_EQ(state["exitCode"], 0);
  EXPECT_EQ(slurp(p.bin / "ov-webrest"), "#!/bin/sh\necho new\n");
}

}  // namespace

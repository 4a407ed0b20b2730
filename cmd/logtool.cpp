// Process entry of ov-logtool: verifies signed loglib logs and shows JSON-lines logs for people.
//
//   ov-logtool verify [--key-file F] [--anchors F] PATH...   exit 0 verified, 1 broken, 2 usage or read error
//   ov-logtool show PATH...
//
// A PATH that is a log's link stands for every file of that log, compressed ones included.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "installer/console.h"
#include "loglib/chain_verify.h"
#include "loglib/console.h"
#include "loglib/log_files.h"

namespace {

constexpr int kVerified = 0;
constexpr int kBroken = 1;
constexpr int kUsage = 2;

int complain(const std::string& message) {
  std::cerr << "ov-logtool: " << message << "\n";
  return kUsage;
}

// Every file the paths stand for, each once, in the order given.
utilz::Result<std::vector<std::string>> expand(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    auto files = loglib::logFileSet(p);
    if (!files) return files.error();
    for (std::string& f : files.value())
      if (seen.insert(f).second) out.push_back(std::move(f));
  }
  return out;
}

// The secret as the file (or standard input) holds it, less one line end.
utilz::Result<std::string> readSecret(const std::string& keyFile) {
  std::string secret;
  if (keyFile.empty()) {
    secret.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return utilz::Error("read the secret from standard input");
  } else {
    auto text = loglib::readLogFile(keyFile);
    if (!text) return text.error();
    secret = std::move(text.value());
  }
  if (secret.ends_with("\n")) secret.pop_back();
  if (secret.ends_with("\r")) secret.pop_back();
  if (secret.empty()) return utilz::Error("the secret is empty");
  return secret;
}

int verify(const std::string& keyFile, const std::string& anchorsFile, const std::vector<std::string>& paths) {
  auto secret = readSecret(keyFile);
  if (!secret) return complain(secret.error().message());
  std::vector<loglib::ChainAnchor> anchors;
  if (!anchorsFile.empty()) {
    auto text = loglib::readLogFile(anchorsFile);
    if (!text) return complain(text.error().message());
    auto parsed = loglib::parseAnchors(text.value());
    if (!parsed) return complain(anchorsFile + ": " + parsed.error().message());
    anchors = std::move(parsed.value());
  }
  auto files = expand(paths);
  if (!files) return complain(files.error().message());
  auto v = loglib::verifyChain(files.value(), loglib::chainKey(secret.value()), anchors);
  if (!v) return complain(v.error().message());
  if (!v->verified) {
    std::cout << "broken: " << v->breakFile;
    if (v->breakLine > 0) std::cout << " line " << v->breakLine;
    std::cout << ": " << v->reason << "\n";
    return kBroken;
  }
  std::cout << "verified: chain " << v->chainID << ", " << v->lines << " lines in " << v->files.size()
            << (v->files.size() == 1 ? " file" : " files");
  if (!anchorsFile.empty()) std::cout << ", " << v->anchorsChecked << " anchors met";
  std::cout << "\n";
  for (const loglib::VerifiedFile& f : v->files) {
    std::cout << "  " << f.path << ": chain_seq";
    for (uint64_t s : f.seqs) std::cout << " " << s;
    std::cout << ", " << f.lines << " lines\n";
  }
  return kVerified;
}

int show(const std::vector<std::string>& paths) {
  auto files = expand(paths);
  if (!files) return complain(files.error().message());
  const bool color = installer::colorEnabled();
  std::string out;
  for (const std::string& f : files.value()) {
    auto text = loglib::readLogFile(f);
    if (!text) return complain(text.error().message());
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      out.clear();
      loglib::appendConsoleLine(out, line, color);
      if (out.back() != '\n') out += '\n';
      std::cout << out;
    }
  }
  std::cout.flush();
  return std::cout.good() ? 0 : complain("write to standard output failed");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Verifies signed loglib logs and shows JSON-lines logs", "ov-logtool"};
  app.require_subcommand(1);
  std::string keyFile, anchorsFile;
  std::vector<std::string> verifyPaths, showPaths;
  auto* v = app.add_subcommand("verify", "Verify a signed log; the secret comes from --key-file or standard input");
  v->add_option("--key-file", keyFile, "File holding the chain secret");
  v->add_option("--anchors", anchorsFile, "JSON lines of anchors that the log must reach");
  v->add_option("PATH", verifyPaths, "Log files, or a log's link for all of its files")->required();
  auto* s = app.add_subcommand("show", "Print JSON-lines log files for people");
  s->add_option("PATH", showPaths, "Log files, or a log's link for all of its files")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  if (v->parsed()) return verify(keyFile, anchorsFile, verifyPaths);
  return show(showPaths);
}

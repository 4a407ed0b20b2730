// Process entry of ov-logtool: verifies signed loglib logs and shows JSON-lines logs for people.
//
//   ov-logtool verify [--key-file F] [--anchors F] PATH...   exit 0 verified, 1 broken, 2 usage or read error
//   ov-logtool show PATH...                                    exit 0 shown, 2 a file or a line could not be shown
//
// A PATH that is a log's link stands for every file of that log, compressed ones included.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installer/console.h"
#include "loglib/chain_verify.h"
#include "loglib/console.h"
#include "loglib/log_files.h"
#include "utilz/text.h"

namespace {

constexpr int kVerified = 0;
constexpr int kBroken = 1;
constexpr int kUsage = 2;

// Messages name files, and the names in a folder others can write are theirs to choose.
void warn(const std::string& message) { std::cerr << "ov-logtool: " << utilz::EscapeControls(message) << "\n"; }

int complain(const std::string& message) {
  warn(message);
  return kUsage;
}

// Every file the paths stand for, each once, in the order given. The files of a link must all
// belong to its owner (one log, one owner); files skipped for that are named on standard error.
struct Expanded {
  std::vector<std::string> files;
  std::optional<uid_t> owner;  // of the links among the paths
};

utilz::Result<Expanded> expand(const std::vector<std::string>& paths) {
  Expanded out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    auto set = loglib::logFileSet(p);
    if (!set) return set.error();
    if (set->owner) {
      if (out.owner && *out.owner != *set->owner) return utilz::Errorf("%s belongs to another user than the links before it", p);
      out.owner = set->owner;
    }
    for (const loglib::SkippedFile& s : set->skipped) warn("skipped " + s.path + ": " + s.reason);
    for (std::string& f : set->files)
      if (seen.insert(f).second) out.files.push_back(std::move(f));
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
  auto v = loglib::verifyChain(files->files, loglib::chainKey(secret.value()), anchors, files->owner);
  if (!v) return complain(v.error().message());
  if (!v->verified) {
    std::cout << "broken: " << utilz::EscapeControls(v->breakFile);
    if (v->breakLine > 0) std::cout << " line " << v->breakLine;
    std::cout << ": " << utilz::EscapeControls(v->reason) << "\n";
    return kBroken;
  }
  std::cout << "verified: chain " << v->chainID << ", " << v->lines << " lines in " << v->files.size()
            << (v->files.size() == 1 ? " file" : " files");
  if (!anchorsFile.empty()) std::cout << ", " << v->anchorsChecked << " anchors met";
  std::cout << "\n";
  for (const loglib::VerifiedFile& f : v->files) {
    std::cout << "  " << utilz::EscapeControls(f.path) << ": chain_seq";
    for (uint64_t s : f.seqs) std::cout << " " << s;
    std::cout << ", " << f.lines << " lines\n";
  }
  return kVerified;
}

// Colour only for a terminal, and only where the environment allows it as it does for the
// setup (NO_COLOR turns it off).
bool showInColour() {
  return ::isatty(STDOUT_FILENO) == 1 &&
         installer::detectColorSupport([](const char* name) { return std::getenv(name); });
}

int show(const std::vector<std::string>& paths) {
  auto files = expand(paths);
  if (!files) return complain(files.error().message());
  const bool color = showInColour();
  int rc = 0;
  std::string out;
  for (const std::string& f : files->files) {
    auto reader = loglib::LogLineReader::open(f, loglib::LogLineReader::kDefaultBuffer, files->owner);
    if (!reader) return complain(reader.error().message());
    loglib::LogLine line;
    for (uint64_t no = 1;; ++no) {
      auto more = reader->next(line);
      if (!more) return complain(more.error().message());
      if (!*more) break;
      if (line.overlong) {
        // Not a line the library wrote; the lines after it are still shown.
        warn(utilz::Sprintf("%s line %d: longer than %d bytes, not shown", f, no, loglib::kMaxLineBytes));
        rc = kUsage;
        continue;
      }
      out.clear();
      loglib::appendConsoleLine(out, line.text, color);
      if (out.empty() || out.back() != '\n') out += '\n';
      std::cout << out;
    }
  }
  std::cout.flush();
  return std::cout.good() ? rc : complain("write to standard output failed");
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

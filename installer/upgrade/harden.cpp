/*
 * Gathers the product's data, TLS and configuration paths, narrows their permissions and reports
 * the outcome. tightenProductFiles takes the paths from productPathsFromConfig, passes them to
 * tightenProductTree and turns the returned TightenEntry list into log entries and one console
 * summary. Failures travel as entries of that list instead of stopping the work. Paths are
 * compared as text, without resolving symbolic links, to find repeated paths and to tell a folder
 * of the product from one shared with other programs.
 */
#include "installer/upgrade/harden.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>

#include "installer/console.h"
#include "installer/host/product_config.h"
#include "installer/product.h"
#include "installer/step.h"
#include "installer/paths.h"
#include "utilz/exec.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::TightenEntry;

// Adds a slash only where `dir` does not end in one; an empty `dir` gives "/name".
std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The lexical form of `path`: repeated and trailing slashes, "." and resolvable ".." removed.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      // A ".." takes back the part before it: "/a/b/../c" gives "/a/c". With nothing to take back
      // it is dropped at the root ("/../a" gives "/a") and kept in a relative path ("a/../../b"
      // gives "../b").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// `path` without its last element, cleaned.
std::string parentOf(std::string_view path) { return cleanPath(utilz::DirName(path)); }

// Expects both paths cleaned. The character after the root must be a slash, so that /data2 does
// not count as inside /data; "/" is a case of its own because its slash is already part of the
// match.
bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
}

// Why a TLS folder outside the product data must be left alone, or empty when it holds nothing
// but the configured TLS files. A folder such as /etc/ssl/certs serves every program on the
// machine; narrowing it would lock the others out.
std::string sharedFolderNote(const std::string& dir, const std::set<std::string>& tlsFiles) {
  utilz::DirStream d(utilz::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!d) return "contents cannot be listed (" + utilz::sysErrorText(errno) + "), left as it is";
  while (const dirent* de = d.next()) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // The caller passes `dir` cleaned and the set holds cleaned paths, so comparing text is
    // enough. A subfolder counts as a foreign entry too.
    if (!tlsFiles.contains(join(dir, name)))
      return "holds files besides the configured TLS files, left as it is for the other programs that use it";
  }
  return {};
}

}  // namespace

productPaths productPathsFromConfig(const std::string& root) {
  productPaths p{root, join(join(root, "sdb"), "data"), join(join(root, "sdb"), "metadata"), {}, join(root, kConfigFileName)};
  // A file that cannot be read or parsed leaves the defaults.
  const auto config = readProductConfig(p.configFile);
  if (!config) return p;
  if (!config->databasePath.empty()) p.databasePath = config->databasePath;
  if (!config->metadataPath.empty()) p.metadataPath = config->metadataPath;
  for (const std::string* v : {&config->tlsCertFile, &config->tlsKeyFile, &config->webTlsCertFile, &config->webTlsKeyFile})
    if (!v->empty()) p.tlsFiles.push_back(*v);
  return p;
}

std::vector<TightenEntry> tightenProductTree(const productPaths& paths) {
  std::vector<TightenEntry> out;
  // Records a narrowing: `always` also records an unchanged path; `withError` a failure.
  auto narrow = [&out](const std::string& path, mode_t maximum, bool always, bool withError) {
    auto r = utilz::NarrowPerm(path, maximum);
    if (!r) {
      // Without withError the failure leaves no trace in the result.
      if (withError) out.push_back({path, utilz::TightenFailed, r.error().message()});
    } else if (r.value()) {
      out.push_back({path, utilz::TightenNarrowed, {}});
    } else if (always) {
      out.push_back({path, utilz::TightenUnchanged, {}});
    }
  };

  narrow(paths.root, kProductDirMax, true, true);
  for (const std::string* tree : {&paths.databasePath, &paths.metadataPath}) {
    if (!utilz::DirExists(*tree)) continue;
    for (auto& e : utilz::TightenTree(*tree, kProductDirMax, kProductFileMax)) out.push_back(std::move(e));
  }
  std::set<std::string> seen;  // a path is handled once, however often the configuration names it
  for (const std::string* tree : {&paths.databasePath, &paths.metadataPath}) {
    const std::string parent = parentOf(*tree);
    // By default both trees share the parent root/sdb, so the insert lets only the first of them
    // narrow it. The root was handled above.
    if (parent != paths.root && seen.insert(parent).second && utilz::DirExists(parent))
      narrow(parent, kProductDirMax, false, true);
  }
  std::set<std::string> tlsSet;
  // Filled before the loop below: with certificate and key in one folder, the check made for the
  // certificate must already know the key, or the folder would pass for a shared one.
  for (const std::string& f : paths.tlsFiles) tlsSet.insert(cleanPath(f));
  for (const std::string& file : paths.tlsFiles) {
    const std::string parent = parentOf(file);
    if (parent != paths.root && seen.insert(parent).second && utilz::DirExists(parent)) {
      // Folders within the root are narrowed whatever they hold; only those outside are searched
      // for foreign files.
      const std::string note = within(parent, cleanPath(paths.root)) ? std::string() : sharedFolderNote(parent, tlsSet);
      if (!note.empty()) out.push_back({parent, utilz::TightenSkipped, note});
      else narrow(parent, kProductDirMax, false, false);
    }
    // The file is narrowed even when its folder was skipped or could not be narrowed.
    if (seen.insert(cleanPath(file)).second && utilz::FileExists(file)) narrow(file, kProductFileMax, false, true);
  }
  if (utilz::FileExists(paths.configFile)) narrow(paths.configFile, kProductFileMax, true, true);
  return out;
}

void tightenProductFiles() {
  Step step({.fn = "tightenProductFiles", .line = "Restricting the permissions of the product's own files"});
  const auto entries = tightenProductTree(productPathsFromConfig(std::string(kDataDir)));
  int narrowed = 0, failed = 0;
  std::string failures;
  for (const TightenEntry& e : entries) {
    switch (e.Outcome) {
      case utilz::TightenNarrowed:
        step.entry(loglib::SeverityDebug)->Str("path", e.Path).Comment("permissions narrowed").Write();
        ++narrowed;
        break;
      case utilz::TightenSkipped:
        step.entry(loglib::SeverityDebug)->Str("path", e.Path).Str("note", e.Note).Comment("left alone").Write();
        break;
      case utilz::TightenFailed:
        // The count is raised only after this test, so the separator stands between failures and
        // not before the first.
        if (failed > 0) failures += "; ";
        failures += utilz::Sprintf("%s (%s)", e.Path, e.Note);
        step.entry(loglib::SeverityWarn)->Str("path", e.Path).Str("note", e.Note).Comment("permissions not narrowed").Write();
        ++failed;
        break;
      case utilz::TightenUnchanged:
        break;
    }
  }
  // Skipped folders count in neither number, so the summary can read DONE while a shared TLS
  // folder kept its mode.
  step.entry(loglib::SeverityInfo)->Num("changed", narrowed).Num("failed", failed).Write();
  if (failed == 0) println(colorDone, utilz::Sprintf("✓ DONE (%d path(s) narrowed)", narrowed));
  else println(colorBanner, utilz::Sprintf("⊙ DONE with %d path(s) left as they were: %s", failed, failures));
}

}  // namespace installer

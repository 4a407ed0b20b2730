#include "installer/upgrade/harden.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "installer/console.h"
#include "installer/step.h"
#include "installer/paths.h"
#include "utilz/exec.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::TightenEntry;

// A configuration file larger than this is not one of ours: the defaults apply.
constexpr off_t kMaxConfigSize = 16 << 20;

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The text of `path` when it is a regular file of a sane size. O_NONBLOCK: a named pipe put in
// its place must not hold the setup up.
std::optional<std::string> readConfig(const std::string& path) {
  utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxConfigSize) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const utilz::IoResult r = utilz::ReadFull(fd.get(), text.data(), text.size());
  if (r.err) return std::nullopt;
  text.resize(r.done);
  return text;
}

// The text at the dotted `key` below `top`, keys compared without regard to letter case; empty
// when a part is missing or the value is not a scalar. (Node assignment would write into the
// tree: the cursor is moved with reset.)
std::string lookup(const YAML::Node& top, std::string_view key) {
  YAML::Node cur;
  cur.reset(top);
  while (true) {
    const size_t dot = key.find('.');
    const std::string part(key.substr(0, dot));
    if (!cur.IsMap()) return {};
    YAML::Node found;
    bool have = false;
    for (const auto& kv : cur) {
      if (kv.first.IsScalar() && ::strcasecmp(kv.first.Scalar().c_str(), part.c_str()) == 0) {
        found.reset(kv.second);  // the last of keys differing only in case wins
        have = true;
      }
    }
    if (!have) return {};
    cur.reset(found);
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return cur.IsScalar() ? cur.Scalar() : std::string();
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
    if (!tlsFiles.contains(join(dir, name)))
      return "holds files besides the configured TLS files, left as it is for the other programs that use it";
  }
  return {};
}

}  // namespace

productPaths productPathsFromConfig(const std::string& root) {
  productPaths p{root, join(join(root, "sdb"), "data"), join(join(root, "sdb"), "metadata"), {}, join(root, "cfg-ovsv.yaml")};
  const auto text = readConfig(p.configFile);
  if (!text) return p;
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
    if (std::string v = lookup(doc, "databasePath"); !v.empty()) p.databasePath = v;
    if (std::string v = lookup(doc, "metadataPath"); !v.empty()) p.metadataPath = v;
    for (const char* key : {"tlsCertFile", "tlsKeyFile", "webUISettings.tlsCertFile", "webUISettings.tlsKeyFile"})
      if (std::string v = lookup(doc, key); !v.empty()) p.tlsFiles.push_back(v);
  } catch (const std::exception&) {
    // An unparsable file: the defaults, as for a missing one.
    return productPaths{root, join(join(root, "sdb"), "data"), join(join(root, "sdb"), "metadata"), {}, p.configFile};
  }
  return p;
}

std::vector<TightenEntry> tightenProductTree(const productPaths& paths) {
  std::vector<TightenEntry> out;
  // Records a narrowing: `always` also records an unchanged path; `withError` a failure.
  auto narrow = [&out](const std::string& path, mode_t maximum, bool always, bool withError) {
    auto r = utilz::NarrowPerm(path, maximum);
    if (!r) {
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
    if (parent != paths.root && seen.insert(parent).second && utilz::DirExists(parent))
      narrow(parent, kProductDirMax, false, true);
  }
  std::set<std::string> tlsSet;
  for (const std::string& f : paths.tlsFiles) tlsSet.insert(cleanPath(f));
  for (const std::string& file : paths.tlsFiles) {
    const std::string parent = parentOf(file);
    if (parent != paths.root && seen.insert(parent).second && utilz::DirExists(parent)) {
      const std::string note = within(parent, cleanPath(paths.root)) ? std::string() : sharedFolderNote(parent, tlsSet);
      if (!note.empty()) out.push_back({parent, utilz::TightenSkipped, note});
      else narrow(parent, kProductDirMax, false, false);
    }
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
        if (failed > 0) failures += "; ";
        failures += utilz::Sprintf("%s (%s)", e.Path, e.Note);
        step.entry(loglib::SeverityWarn)->Str("path", e.Path).Str("note", e.Note).Comment("permissions not narrowed").Write();
        ++failed;
        break;
      case utilz::TightenUnchanged:
        break;
    }
  }
  step.entry(loglib::SeverityInfo)->Num("changed", narrowed).Num("failed", failed).Write();
  if (failed == 0) println(colorDone, utilz::Sprintf("✓ DONE (%d path(s) narrowed)", narrowed));
  else println(colorBanner, utilz::Sprintf("⊙ DONE with %d path(s) left as they were: %s", failed, failures));
}

}  // namespace installer

#include "installer/update/staging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "installer/log_scope.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/relz/relz.h"
#include "utilz/relz/setinfo.h"

namespace installer {
namespace {

using utilz::Error;

constexpr std::string_view kSetName = "ov";
constexpr std::string_view kStagedPrograms[] = {"ov-webrest", "ov-wrk", "velmod"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The private scratch folder of one staging, deleted with its content when it goes.
class ScratchDir {
 public:
  static utilz::Result<ScratchDir> create(const std::string& parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint32_t n = 0;
      if (::getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<uint32_t>(::getpid() + attempt);
      std::string path = parent + "/setup-payload-" + std::to_string(n);
      if (::mkdir(path.c_str(), 0700) == 0) return ScratchDir(std::move(path));
      if (errno != EEXIST) return utilz::sysError("mkdir", path, errno);
    }
    return utilz::sysError("mkdir", parent + "/setup-payload-*", EEXIST);
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (!path_.empty()) std::ignore = utilz::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Error extractPayloadFile(const PayloadView& view, std::string_view name, const std::string& destination) {
  auto file = view.open(name);
  if (!file) return file.error();
  utilz::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return utilz::sysError("open", destination, errno);
  if (Error e = file->copyTo(out.get())) return e;
  if (::fsync(out.get()) != 0) return utilz::sysError("sync", destination, errno);
  if (int e = out.reset(); e != 0) return utilz::sysError("close", destination, e);
  return sysChmodPlusX(destination);
}

utilz::Result<velmodInfo> parseVelmodInfo(std::string_view output) {
  const size_t brace = output.find('{');
  if (brace == std::string_view::npos) return Error("no JSON in the output");
  std::string_view text = output.substr(brace);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  velmodInfo info;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return Error("the output is not a JSON object");
    std::map<std::string, std::string*> fields = {
        {"libraryversion", &info.LibraryVersion},
        {"datalayoutversion", &info.DataLayoutVersion},
        {"mincompatibledatalayoutversion", &info.MinCompatibleDataLayoutVersion},
    };
    for (const auto& [key, value] : j.items()) {
      auto it = fields.find(lower(key));
      if (it == fields.end() || value.is_null()) continue;
      if (!value.is_string()) return utilz::Errorf("member %q is not a text", key);
      *it->second = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (blank(info.LibraryVersion) || blank(info.DataLayoutVersion))
    return Error("the output names no library version or data layout");
  return info;
}

utilz::Result<velmodInfo> probeVelmod(const std::string& binPath) {
  const ProgramCommand cmd = velmodInfoJson(binPath);
  const utilz::ExecResult res = runProgram(cmd);
  constexpr std::string_view kCannotReport = "the packaged VelmoDB server could not report its version and data layout: %w";
  if (res.err) return utilz::Errorf(kCannotReport, res.err);
  auto info = parseVelmodInfo(res.output);
  if (!info) return utilz::Errorf(kCannotReport, info.error());
  return info;
}

utilz::Result<std::string> stagePayload(const PayloadView& view, const std::string& dataDir, std::string_view version) {
  LogScope scope(
      {.fn = "stagePayload", .strs = {{"dataDir", dataDir}, {"version", std::string(version)}}, .exitTag = "-exit"});
  const std::string bin = dataDir + "/bin";
  if (Error e = utilz::MkdirAll(bin, 0755)) return utilz::Errorf("prepare %s: %w", bin, e);
  auto scratch = ScratchDir::create(bin);
  if (!scratch) return utilz::Errorf("prepare the payload directory: %w", scratch.error());

  std::map<std::string, std::string> files;
  for (std::string_view program : kStagedPrograms) {
    const std::string dest = scratch->path() + "/" + std::string(program);
    if (Error e = extractPayloadFile(view, program, dest)) return utilz::Errorf("extract %s: %w", program, e);
    files[std::string(program)] = dest;
  }
  auto setDir = utilz::relz::StageSet(dataDir, kSetName, version, files, "");
  if (!setDir) return utilz::Errorf("stage the packaged binaries: %w", setDir.error());

  auto info = probeVelmod(utilz::relz::SetFilePath(dataDir, kSetName, version, "velmod", ""));
  if (!info) {
    std::ignore = utilz::RemoveAll(*setDir);
    return info.error();
  }
  utilz::relz::SetInfo set;
  set.Product = std::string(kSetName);
  set.Version = std::string(version);
  set.Components = {
      {"ov-webrest", std::string(version), "", ""},
      {"ov-wrk", std::string(version), "", ""},
      {"velmod", info->LibraryVersion, info->DataLayoutVersion, info->MinCompatibleDataLayoutVersion},
  };
  set.StagedOn = std::chrono::system_clock::now();
  if (Error e = utilz::relz::WriteSetInfo(*setDir, set)) {
    std::ignore = utilz::RemoveAll(*setDir);
    return utilz::Errorf("write the staged set descriptor: %w", e);
  }
  scope.entry(loglib::SeverityInfo)
      ->Str("setDir", *setDir)
      .Str("velmodVersion", info->LibraryVersion)
      .Str("dataLayout", info->DataLayoutVersion)
      .Comment("Packaged binaries staged")
      .Write();
  return *setDir;
}

}  // namespace installer

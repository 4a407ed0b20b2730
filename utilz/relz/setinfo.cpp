/*
 * Turns a set descriptor into JSON and back and stores it as set.json. WriteSetInfo validates,
 * fills in the staging time, encodes and writes. ReadSetInfo is looser: it takes the members that
 * have the right type and leaves it to the caller to run Validate. Times are written but not read
 * back, so a descriptor that is read and written again has no index time and gets a new staging
 * time.
 */
#include "utilz/relz/setinfo.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "utilz/atomic.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace utilz::relz {
namespace {

// True for the empty string too. The cast matters: isspace is undefined for the negative values a
// plain char may hold.
bool blank(const std::string& s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The text at `key` of `j`, empty when it is missing or not a text.
std::string text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Error SetInfo::Validate() const {
  if (blank(Product)) return Error("set descriptor names no product");
  if (blank(Version)) return Error("set descriptor names no version");
  if (Components.empty()) return Error("set descriptor lists no components");
  for (const Component& c : Components)
    if (blank(c.Name) || blank(c.Version)) return Error("set descriptor has a component without a name or a version");
  return {};
}

Error Validate(const SetInfo* info) { return info ? info->Validate() : Error("no set descriptor"); }

std::string FormatRFC3339(Time t) {
  // Rounds down rather than towards zero, so the fraction is never negative: a time 0.75 s before
  // the epoch becomes second -1 plus 250000000 ns, printed as 23:59:59.25.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long frac = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 250000000 becomes ".25", while 2500000 is
    // "002500000" and becomes ".0025". A nonzero fraction has a digit for the trim to stop at.
    std::string digits = Sprintf("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// Uses the ordered JSON type, so members come out in the order they are assigned here; moving an
// assignment changes the file.
Result<std::string> EncodeSetInfo(const SetInfo& info) {
  using json = nlohmann::ordered_json;
  json j = json::object();
  j["product"] = info.Product;
  j["version"] = info.Version;
  if (!info.Channel.empty()) j["channel"] = info.Channel;
  if (info.IndexPublishedOn != Time{}) j["indexPublishedOn"] = FormatRFC3339(info.IndexPublishedOn);
  json comps = json::array();
  for (const Component& c : info.Components) {
    json jc = json::object();
    jc["name"] = c.Name;
    jc["version"] = c.Version;
    if (!c.DataLayoutVersion.empty()) jc["dataLayoutVersion"] = c.DataLayoutVersion;
    if (!c.MinCompatibleDataLayoutVersion.empty())
      jc["minCompatibleDataLayoutVersion"] = c.MinCompatibleDataLayoutVersion;
    // Tests whether a size is recorded, not its value: a size of 0 is written.
    if (c.Size) jc["size"] = *c.Size;
    if (!c.Sha256.empty()) jc["sha256"] = c.Sha256;
    comps.push_back(std::move(jc));
  }
  j["components"] = std::move(comps);
  j["stagedOn"] = FormatRFC3339(info.StagedOn);
  // dump throws on text that is not valid UTF-8; the catch turns that into an ordinary error.
  try {
    return j.dump(2);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<SetInfo> ReadSetInfo(const std::string& setDir) {
  const std::string path = setDir + "/set.json";
  auto bytes = ReadFileBounded(path, kMaxSetInfoSize);
  if (!bytes) return bytes.error();
  // The last argument turns exceptions off, so malformed input comes back as a discarded value,
  // tested next.
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("%s is not a set descriptor", path);
  SetInfo info;
  info.Product = text(j, "product");
  info.Version = text(j, "version");
  info.Channel = text(j, "channel");
  if (const auto comps = j.find("components"); comps != j.end() && comps->is_array()) {
    for (const nlohmann::json& c : *comps) {
      // Array elements that are not objects are dropped, but an object without a name still
      // becomes a component, which Validate rejects.
      if (!c.is_object()) continue;
      Component& out = info.Components.emplace_back();
      out.Name = text(c, "name");
      out.Version = text(c, "version");
      out.DataLayoutVersion = text(c, "dataLayoutVersion");
      out.MinCompatibleDataLayoutVersion = text(c, "minCompatibleDataLayoutVersion");
      // A negative, fractional or quoted size leaves Size unset.
      if (const auto size = c.find("size"); size != c.end() && size->is_number_unsigned()) out.Size = size->get<uint64_t>();
      out.Sha256 = text(c, "sha256");
    }
  }
  return info;
}

// Works on its own copy, so the staging time filled in here does not reach the caller's object.
// Validation and encoding come first; if either fails, set.json is not touched.
Error WriteSetInfo(const std::string& setDir, SetInfo info) {
  if (Error e = info.Validate()) return e;
  if (info.StagedOn == Time{}) info.StagedOn = std::chrono::system_clock::now();
  auto bytes = EncodeSetInfo(info);
  if (!bytes) return Errorf("encode set descriptor: %w", bytes.error());
  return WriteFileAtomic(setDir + "/set.json", *bytes, 0644);
}

}  // namespace utilz::relz

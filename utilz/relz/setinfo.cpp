#include "utilz/relz/setinfo.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "utilz/atomic.h"
#include "utilz/format.h"

namespace utilz::relz {
namespace {

bool blank(const std::string& s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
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
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long frac = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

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
    comps.push_back(std::move(jc));
  }
  j["components"] = std::move(comps);
  j["stagedOn"] = FormatRFC3339(info.StagedOn);
  try {
    return j.dump(2);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Error WriteSetInfo(const std::string& setDir, SetInfo info) {
  if (Error e = info.Validate()) return e;
  if (info.StagedOn == Time{}) info.StagedOn = std::chrono::system_clock::now();
  auto bytes = EncodeSetInfo(info);
  if (!bytes) return Errorf("encode set descriptor: %w", bytes.error());
  return WriteFileAtomic(setDir + "/set.json", *bytes, 0644);
}

}  // namespace utilz::relz

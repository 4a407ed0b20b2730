#include "standins/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "utilz/atomic.h"

namespace ovstub {
namespace {

// The variables that make the stand-ins observable; units carry them to the daemons.
constexpr const char* kForwardedEnv[] = {"OVSTUB_JOURNAL", "OVSTUB_PLAN"};

// A double-quoted word for a unit file: C escapes for quote, backslash and line breaks,
// "%%" so that systemd does not expand specifiers, "$$" so that it does not expand variables.
std::string unitQuote(std::string_view s, bool escapeDollar) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      case '$': out += escapeDollar ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string unitPath(const std::string& name) {
  return std::string(kUnitDir) + "/" + name + ".service";
}

}  // namespace

bool validUnitWord(std::string_view s) {
  if (s.empty() || s.size() > 200 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string renderUnit(const UnitSpec& spec) {
  std::string u = "[Unit]\nDescription=" + spec.description + "\n";
  if (!spec.after.empty()) u += "After=" + spec.after + "\n";
  u += "\n[Service]\nType=notify\nNotifyAccess=main\n";
  u += "ExecStart=";
  for (size_t i = 0; i < spec.execArgs.size(); ++i) {
    if (i > 0) u += ' ';
    u += unitQuote(spec.execArgs[i], true);
  }
  u += "\n";
  if (!spec.execArgs.empty()) {
    std::string dir = spec.execArgs[0].substr(0, spec.execArgs[0].rfind('/'));
    // WorkingDirectory= takes the path unquoted; a path it could misread is left out.
    bool plain = !dir.empty() && dir[0] == '/' &&
                 dir.find_first_of(" \t\n\r\"'\\") == std::string::npos;
    if (plain) {
      std::string escaped;
      for (char c : dir) escaped += c == '%' ? std::string("%%") : std::string(1, c);
      u += "WorkingDirectory=" + escaped + "\n";
    }
  }
  for (const char* name : kForwardedEnv) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      u += "Environment=" + unitQuote(std::string(name) + "=" + v, false) + "\n";
    }
  }
  u += "TimeoutStartSec=300\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

Error installUnit(const std::string& name, const UnitSpec& spec) {
  if (!validUnitWord(name)) return Error("invalid service name \"" + name + "\"");
  const std::string path = unitPath(name);
  if (Error e = utilz::WriteFileAtomic(path, renderUnit(spec), 0644)) return e;
  if (Error e = systemctl({"daemon-reload"})) return e;
  return systemctl({"enable", name});
}

Error removeUnit(const std::string& name, bool& removed) {
  removed = false;
  if (!validUnitWord(name)) return Error("invalid service name \"" + name + "\"");
  const std::string path = unitPath(name);
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return {};
    return sysError("access", path, errno);
  }
  if (Error e = systemctl({"stop", name})) return e;
  if (Error e = systemctl({"disable", name})) return e;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  removed = true;
  return systemctl({"daemon-reload"});
}

int svcInstall(const std::string& name, const UnitSpec& spec) {
  if (Error e = installUnit(name, spec)) {
    complain("install service " + name + ": " + e.message());
    return 1;
  }
  std::printf("Service %s installed and enabled\n", name.c_str());
  return 0;
}

int svcRemove(const std::string& name) {
  bool removed = false;
  if (Error e = removeUnit(name, removed)) {
    complain("remove service " + name + ": " + e.message());
    return 1;
  }
  std::printf(removed ? "Service %s removed\n" : "Service %s is not installed\n", name.c_str());
  return 0;
}

}  // namespace ovstub

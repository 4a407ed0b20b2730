#pragma once
// systemd units of the stand-in programs: validation of names, rendering, registration and
// removal.

#include <string>
#include <string_view>
#include <vector>

#include "standins/stub.h"

namespace ovstub {

// Where units are registered.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// True for a name usable as a unit name stem or a virtual-site name: letters, digits, '_', '.'
// and '-', not starting with '.' or '-', at most 200 characters. This keeps outside names from
// reaching another path or another unit.
bool validUnitWord(std::string_view s);

// What a unit runs.
struct UnitSpec {
  std::string description;
  std::vector<std::string> execArgs;  // program path and its arguments
  std::string after;                  // other units to order after, "" for none
};

// The unit file text: a notify-type service, the stand-in journal/plan variables of this
// process copied into Environment= lines, enabled for multi-user.target.
std::string renderUnit(const UnitSpec& spec);

// Writes <kUnitDir>/<name>.service, then runs `systemctl daemon-reload` and
// `systemctl enable <name>`.
Error installUnit(const std::string& name, const UnitSpec& spec);

// Stops, disables and deletes <kUnitDir>/<name>.service and reloads. A unit that is not
// installed is no error (`removed` tells which happened).
Error removeUnit(const std::string& name, bool& removed);

// The shared `svc install` / `svc remove` front-ends: print the outcome, return the exit status.
int svcInstall(const std::string& name, const UnitSpec& spec);
int svcRemove(const std::string& name);

}  // namespace ovstub

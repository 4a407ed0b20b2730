#pragma once
// The settings registry: the user's choices from the command line, read by every later step.

#include <string>
#include <string_view>

namespace installer {

// The value of `key` as a boolean: true only for a flag that was given and set. A key that
// was never set (or is unknown, like "force") reads as false.
bool GetBool(std::string_view key);
// The value of `key` as text; the empty string for a key that was never set.
std::string GetString(std::string_view key);

// Filled only by the command line, before any handler runs.
void setBool(std::string_view key, bool value);
void setString(std::string_view key, std::string_view value);
// Forgets every key (each parse of a command line starts from the defaults).
void clearSettings();

}  // namespace installer

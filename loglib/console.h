#pragma once
// The human-readable rendering of JSON log lines ("time LVL > key=value ... message").

#include <string>
#include <string_view>

namespace loglib {

// Appends the console form of `line` to `out`. A line that is not a JSON object with a "time"
// is appended as it is. Text from the line never steers the terminal: its control characters
// are made visible (utilz::EscapeControls; string values are quoted with backslash escapes),
// except a final line feed of the line or of the message. Colours are 8-colour ANSI sequences,
// each piece ending in a reset.
void appendConsoleLine(std::string& out, std::string_view line, bool color);

}  // namespace loglib

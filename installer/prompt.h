#pragma once
// The yes/no prompt: one keystroke from the controlling terminal in raw mode, with the terminal
// put back also when a signal ends the process while the prompt waits.

#include <string_view>

namespace installer {

// Prints "<question> [y/N] " in promptStyle, reads one keystroke from the controlling terminal
// (not from standard input) without waiting for Enter, then writes a line end. True only for
// "y" or "Y"; any other key, and no controlling terminal, give false. The terminal's mode is
// restored on every way out, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process
// while it waits.
bool yesNo(std::string_view question);

}  // namespace installer

#pragma once
// The version the stand-in programs report, kept in a file of its own so that stand-ins of
// another version are only this file compiled again and the programs linked.

#include <string_view>

namespace ovstub {

// The build setting OV_STANDIN_VERSION, such as "8.6.0".
std::string_view standinVersion();

}  // namespace ovstub

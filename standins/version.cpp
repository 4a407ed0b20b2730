/*
 * Compiles the build's version setting into the function that returns it.
 */
#include "standins/version.h"

#ifndef OV_STANDIN_VERSION
#error "OV_STANDIN_VERSION must be defined by the build"
#endif

namespace ovstub {

std::string_view standinVersion() { return OV_STANDIN_VERSION; }

}  // namespace ovstub

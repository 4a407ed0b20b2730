#pragma once
// The byte writer behind DstDiscard.

#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// A byte writer that drops everything.
class DiscardWriter : public ByteWriter {
 public:
  utilz::Error write(std::string_view) override { return {}; }
};

}  // namespace loglib

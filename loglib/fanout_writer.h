#pragma once
// A line writer that hands each line to two writers in turn.

#include <memory>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// Each line goes to `first`, then to `second`; the first error wins. Batches reach both sides,
// so that a buffering destination behind a fan-out still writes its lines out when the writer
// task pauses. Closing closes only `first`; an interruption reaches both.
class FanOutWriter : public LineWriter, public Interrupter {
 public:
  FanOutWriter(std::shared_ptr<LineWriter> first, std::shared_ptr<LineWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  utilz::Error writeLine(Severity level, std::string_view line) override;
  void beginBatch() override;
  utilz::Error endBatch() override;
  bool closable() const override { return first_->closable(); }
  utilz::Error close() override { return first_->close(); }
  void Interrupt() override;

 private:
  std::shared_ptr<LineWriter> first_, second_;
};

}  // namespace loglib

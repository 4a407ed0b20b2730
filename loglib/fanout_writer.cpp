/*
 * Passes calls on to two line writers and merges their results.
 */
#include "loglib/fanout_writer.h"

namespace loglib {

utilz::Error FanOutWriter::writeLine(Severity level, std::string_view line) {
  utilz::Error a = first_->writeLine(level, line);
  // Runs even if the first write failed, so both writers get the line.
  utilz::Error b = second_->writeLine(level, line);
  return a ? a : b;
}

void FanOutWriter::beginBatch() {
  first_->beginBatch();
  second_->beginBatch();
}

utilz::Error FanOutWriter::endBatch() {
  utilz::Error a = first_->endBatch();
  utilz::Error b = second_->endBatch();
  return a ? a : b;
}

void FanOutWriter::Interrupt() {
  // A writer without Interrupter casts to null and is skipped.
  if (auto* i = dynamic_cast<Interrupter*>(first_.get())) i->Interrupt();
  if (auto* i = dynamic_cast<Interrupter*>(second_.get())) i->Interrupt();
}

}  // namespace loglib

/*
 * Renders each line into a reused buffer and passes it on in one write, returning that write's
 * error.
 */
#include "loglib/console_writer.h"

#include "loglib/console.h"

namespace loglib {

ConsoleWriter::ConsoleWriter(std::shared_ptr<ByteWriter> out, bool color, CloseTarget closeTarget)
    : out_(std::move(out)), color_(color), closeTarget_(closeTarget) {}

utilz::Error ConsoleWriter::writeLine(Severity, std::string_view line) {
  buf_.clear();
  appendConsoleLine(buf_, line, color_);
  utilz::Error err = out_->write(buf_);
  // clear() keeps the capacity, so a buffer grown past 64 KiB by one long line is freed here.
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  return err;
}

bool ConsoleWriter::closable() const { return closeTarget_ == CloseTarget::WhenClosable && out_->closable(); }

utilz::Error ConsoleWriter::close() {
  // Leaving the byte writer open counts as success.
  if (!closable()) return {};
  return out_->close();
}

}  // namespace loglib

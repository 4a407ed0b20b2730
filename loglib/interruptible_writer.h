#pragma once
// A line writer over a caller's byte writer that passes an interruption on to it.

#include <memory>
#include <utility>

#include "loglib/writer.h"

namespace loglib {

// The line writer W (constructed from the byte writer and `a`), which an abandoned pipeline can
// interrupt when the caller's writer knows how to give up blocked work.
template <class W>
class Interruptible : public W, public Interrupter {
 public:
  template <class... A>
  Interruptible(std::shared_ptr<ByteWriter> target, A&&... a) : W(target, std::forward<A>(a)...), target_(target) {}
  void Interrupt() override {
    if (auto* i = dynamic_cast<Interrupter*>(target_.get())) i->Interrupt();
  }

 private:
  std::shared_ptr<ByteWriter> target_;
};

}  // namespace loglib

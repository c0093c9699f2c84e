#pragma once
// A descriptor read so that a signal always reaches the interpreter. A read of a pipe or FIFO may
// wait for ever; a signal that lands just before it begins is caught but interrupts nothing, so
// its handler would run only once the read returns. Such a descriptor is therefore first waited
// for in poll(2) together with the descriptor that signal.set_wakeup_fd writes a byte into for
// every signal: the wait ends whenever a signal comes, however it lands, and the handlers run.

#include <cstdint>

#include "reader/text/line_reader.hpp"

namespace quorval::talvor_reader {

class WakeableSource final : public ByteSource {
 public:
  // `wakeup` is the reading end of the wakeup descriptor's pipe, non-blocking, or -1 for none:
  // then only an interrupted wait answers signals. `fd` is what `source` reads.
  WakeableSource(FdSource& source, int fd, int wakeup, Interruptions& signals) noexcept;

  ssize_t read_some(char* buffer, std::size_t capacity) override;
  // What is left from where the reading starts: a resumed reading sizes its table for the
  // appended bytes, not the whole file.
  std::uint64_t size_hint() const noexcept override {
    const std::uint64_t size = source_.size_hint();
    return size > start_ ? size - start_ : 0;
  }
  void start_at(std::uint64_t offset) noexcept { start_ = offset; }

 private:
  void wait_for_data();

  FdSource& source_;
  int fd_;
  int wakeup_;
  bool may_wait_;
  Interruptions& signals_;
  std::uint64_t start_ = 0;
};

}  // namespace quorval::talvor_reader

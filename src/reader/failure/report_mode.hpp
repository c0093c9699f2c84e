#pragma once
// Where a failure shows itself. By default (Loud) an abort writes its report on descriptor 2, the
// bad-count line goes to the module's writer on descriptor 1, and exhausted memory ends the
// process. A library caller that raises its own errors instead asks for Quiet on its thread for
// the length of a call: then the reader writes nothing anywhere, the abort text reaches the caller
// only in its ReadFailure, and exhausted memory throws std::bad_alloc.

namespace quorval {

enum class Reporting { Loud, Quiet };

// This thread's mode: each thread reads on its own, so the choice of one never reaches another.
Reporting reporting() noexcept;

// Quiet reporting on this thread from construction to destruction, then the mode it found.
class QuietReporting {
 public:
  QuietReporting() noexcept;
  ~QuietReporting();
  QuietReporting(const QuietReporting&) = delete;
  QuietReporting& operator=(const QuietReporting&) = delete;

 private:
  Reporting previous_;
};

// This thread's mode set to `mode` from construction to destruction, then the mode it found: for
// a quiet call that runs its caller's code (a stream it reads, say), which is to report as that
// caller does.
class ReportingAs {
 public:
  explicit ReportingAs(Reporting mode) noexcept;
  ~ReportingAs();
  ReportingAs(const ReportingAs&) = delete;
  ReportingAs& operator=(const ReportingAs&) = delete;

 private:
  Reporting previous_;
};

}  // namespace quorval

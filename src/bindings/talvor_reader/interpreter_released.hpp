#pragma once
// The interpreter let go while the reader works, and taken back for a moment whenever a signal
// interrupts one of the reader's system calls, so that Ctrl-C and the like are answered.

#include <Python.h>

#include "bindings/common/py_error.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval::talvor_reader {

// Lets the interpreter go for its lifetime. An exception leaving the reader takes it back on its
// way out, so handlers run with it held. (Not a std::exception_ptr carried across: copying or
// dropping one calls into a libstdc++ newer than the one the wheels may count on.)
class InterpreterReleased final : public Interruptions {
 public:
  InterpreterReleased() noexcept : thread_(PyEval_SaveThread()) {}
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;
  ~InterpreterReleased() override { PyEval_RestoreThread(thread_); }

  // The signal handlers run (in the main thread; elsewhere this does nothing). One that raises
  // ends the reading with its exception; otherwise the interrupted call is made again.
  void interrupted() override {
    PyEval_RestoreThread(thread_);
    const int raised = PyErr_CheckSignals();
    thread_ = PyEval_SaveThread();
    if (raised != 0) throw PythonErrorRaised{};
  }

  // `work` run with the interpreter held, which is let go again however it ends.
  template <class Work>
  auto holding(Work&& work) -> decltype(work()) {
    PyEval_RestoreThread(thread_);
    const LetGoAgain again{*this};
    return work();
  }

 private:
  struct LetGoAgain {
    InterpreterReleased& released;
    ~LetGoAgain() { released.thread_ = PyEval_SaveThread(); }
  };

  PyThreadState* thread_;
};

}  // namespace quorval::talvor_reader

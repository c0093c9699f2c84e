#pragma once
// The failure report on descriptor 2:
//   "\nthread '<unnamed>' (TID) panicked at FILE:LINE:COL:\nTEXT\n"
// then, by the backtrace mode read once from QUORVAL_BACKTRACE, the note line (once per process)
// or a stack backtrace. Reports are serialised by one process-wide lock; write errors are ignored.

#include <cstddef>
#include <string_view>

#include "reader/failure/failure.hpp"

namespace quorval {

enum class BacktraceMode { Off, Short, Full };

// Read from the environment at the first call, then kept for the life of the process.
BacktraceMode backtrace_mode() noexcept;

void write_failure_report(std::string_view text, const SourcePosition& where) noexcept;

// Written when a NativeAbort raised by Python code is resumed as an abort.
void write_resume_notice() noexcept;

// Writes all of `bytes` to `fd`, repeating interrupted writes; other errors end it silently.
void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept;

// After an out-of-memory message: the backtrace, or the note line whatever the note flag says.
void write_backtrace_or_note_always() noexcept;

}  // namespace quorval

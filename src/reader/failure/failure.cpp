/*
 * Turns a failure into one text and throws it as a ReadFailure with a source position. The
 * abort_with overloads differ in how they render the cause and all end in raise_with_report, which
 * counts the abort, writes the report unless reporting is quiet, and throws. resume_abort counts
 * and throws without a report. The count belongs to the thread: it goes up before each throw, and
 * an AbortScope sets it back.
 */
#include "reader/failure/failure.hpp"

#include <utility>

#include "reader/failure/machinery.hpp"
#include "reader/failure/render.hpp"
#include "reader/failure/report.hpp"
#include "reader/failure/report_mode.hpp"

namespace quorval {
namespace {

thread_local int t_aborts_in_flight = 0;

std::string context_with_cause(std::string_view context, std::string_view cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.size());
  text.append(context).append(": ").append(cause);
  return text;
}

std::string render_line_error(LineError cause) {
  // os_error is read for the Os kind alone; otherwise the line is reported as invalid UTF-8.
  if (cause.kind == LineError::Kind::Os) return render_os_error(cause.os_error);
  return render_fixed_message_error(kInvalidUtf8);
}

// The report goes out before the throw: once the exception unwinds, the file and the line that
// explain the failure are gone. A quiet caller gets the text in the ReadFailure alone.
QUORVAL_FAILURE_MACHINERY [[noreturn]] void raise_with_report(std::string text, Here where) {
  const SourcePosition position = SourcePosition::of(where);
  // Counted before the report, so that whatever runs while it is written already sees this abort
  // in aborts_in_flight.
  ++t_aborts_in_flight;
  // The report must come while text is still whole, as the throw moves it away.
  if (reporting() == Reporting::Loud) write_failure_report(text, position);
  throw ReadFailure(std::move(text), position);
}

}  // namespace

SourcePosition SourcePosition::of(const std::source_location& where) noexcept {
  // The build maps the project root away (-ffile-prefix-map), so the name is already relative.
  return {where.file_name(), where.line(), where.column()};
}

// The declaration's default for where is evaluated at the call, so it names the caller's line; it
// is handed on here, not taken anew.
QUORVAL_FAILURE_MACHINERY void abort_with(std::string_view context, Here where) {
  raise_with_report(std::string(context), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with(std::string_view context, OsError cause, Here where) {
  raise_with_report(context_with_cause(context, render_os_error(cause.code)), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with(std::string_view context, FixedMessageError cause,
                                          Here where) {
  raise_with_report(context_with_cause(context, render_fixed_message_error(cause)), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with(std::string_view context, ParseFloatError cause,
                                          Here where) {
  raise_with_report(context_with_cause(context, render_parse_float_error(cause)), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with(std::string_view context, LineError cause, Here where) {
  raise_with_report(context_with_cause(context, render_line_error(cause)), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with(const ByteRangeError& cause, Here where) {
  raise_with_report(render_byte_range_error(cause), where);
}

QUORVAL_FAILURE_MACHINERY void abort_with_text(std::string text, Here where) {
  raise_with_report(std::move(text), where);
}

QUORVAL_FAILURE_MACHINERY void resume_abort(std::string text, Here where) {
  const SourcePosition position = SourcePosition::of(where);
  ++t_aborts_in_flight;
  throw ReadFailure(std::move(text), position);
}

int aborts_in_flight() noexcept { return t_aborts_in_flight; }

AbortScope::AbortScope() noexcept : entry_count_(t_aborts_in_flight) {}

// Sets the entry value back instead of subtracting one, so it holds for no abort or several:
// entered at 1 and raised to 3, the count returns to 1.
AbortScope::~AbortScope() { t_aborts_in_flight = entry_count_; }

}  // namespace quorval

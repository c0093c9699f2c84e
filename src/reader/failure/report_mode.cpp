#include "reader/failure/report_mode.hpp"

namespace quorval {
namespace {

// Constant-initialised, so that reading it needs no allocation: the allocation functions ask for
// it when memory has already run out.
constinit thread_local Reporting t_reporting = Reporting::Loud;

}  // namespace

Reporting reporting() noexcept { return t_reporting; }

QuietReporting::QuietReporting() noexcept : previous_(t_reporting) {
  t_reporting = Reporting::Quiet;
}

QuietReporting::~QuietReporting() { t_reporting = previous_; }

ReportingAs::ReportingAs(Reporting mode) noexcept : previous_(t_reporting) { t_reporting = mode; }

ReportingAs::~ReportingAs() { t_reporting = previous_; }

}  // namespace quorval

#pragma once
// Marks the functions of the failure machinery (abort, report, out of memory). They are gathered
// into one section so that a short backtrace can leave their frames out by address, which works
// whether or not their names are visible to dladdr.

#define QUORVAL_FAILURE_MACHINERY [[gnu::section("quorval_failure_text")]]

"""`talvor regress`: the command line of regression suites."""

from __future__ import annotations

import argparse
import datetime
import json
import sys
from pathlib import Path
from typing import Any, Callable, Optional, TextIO

from talvor.regress.suite import (FAILED, PASSED, CaseResult, Options, UsageError, pair_cases,
                                  run_cases, unmatched_patterns)
from talvor.tolerance import Tolerance, ToleranceFile, read_tolerances

DONE, NO, USAGE = 0, 1, 2
SUMMARY = ("Compare a baseline suite of plot files with a candidate suite, case by case, "
           "each parameter as a curve in a tube of tolerances; write JUnit XML and an HTML "
           "report.")
EXAMPLES = """examples:
  talvor regress baseline/ candidate/
  talvor regress baseline/ candidate/ -x TIME --tolerances tol.toml --junit junit.xml
  talvor regress baseline/ candidate/ --pattern 'case_*.plt' --report report --jobs 4"""


def add_regress_parser(commands: Any, add_width: Callable[[argparse.ArgumentParser], None],
                       positive: Callable[[str], int]) -> None:
    parser: argparse.ArgumentParser = commands.add_parser(
        "regress", help=SUMMARY, description=SUMMARY, epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("baseline", metavar="BASELINE", help="a folder of plot files, or one")
    parser.add_argument("candidate", metavar="CANDIDATE",
                        help="the folder (or file) to compare with it, paired by relative path")
    parser.add_argument("-x", metavar="NAME", default=None,
                        help="compare each parameter as a curve along this one (or 'step'); "
                             "without it values are matched step by step")
    parser.add_argument("--tolerances", metavar="FILE", default=None,
                        help="a TOML file of tolerances: a [default] table and [[parameter]] "
                             "entries with match = \"PATTERN\" (default: exact)")
    parser.add_argument("--pattern", metavar="GLOB", default="*.plt",
                        help="the files of a folder that are cases, in any subfolder "
                             "(default *.plt)")
    parser.add_argument("--report", metavar="DIR", default=None,
                        help="write an HTML report into DIR, replacing it whole")
    parser.add_argument("--junit", metavar="FILE", default=None, help="write JUnit XML")
    parser.add_argument("--jobs", metavar="N", type=positive, default=1,
                        help="compare in N processes (default 1)")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    add_width(parser)
    parser.set_defaults(command=regress)


def regress(arguments: argparse.Namespace, out: TextIO) -> int:
    try:
        file = read_tolerances(arguments.tolerances) if arguments.tolerances else None
    except OSError as error:
        return _usage(f"cannot read {arguments.tolerances}: {error.strerror or error}")
    except (ValueError, ImportError) as error:
        return _usage(str(error))
    options = Options(arguments.x, file.default if file else Tolerance(),
                      file.patterns if file else None, arguments.n_digits)
    if arguments.x is None and any(
            any(t.x_part) for t in [options.tolerance, *(options.tolerances or {}).values()]):
        return _usage(f"{arguments.tolerances}: a tolerance along x needs -x NAME")
    try:
        cases = pair_cases(arguments.baseline, arguments.candidate, arguments.pattern)
    except UsageError as error:
        return _usage(str(error))
    if not cases:
        return _usage(f"no file matches {arguments.pattern!r} in {arguments.baseline} or "
                      f"{arguments.candidate}")
    title = f"{arguments.baseline} vs {arguments.candidate}"
    try:
        results = _run(arguments, cases, options, file, title)
    except UsageError as error:
        return _usage(str(error))
    except OSError as error:
        _say(f"error: cannot write {error.filename or 'the report'}: {error.strerror or error}")
        return NO
    if arguments.junit is not None:
        from talvor.regress.junit import write_junit

        timestamp = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        try:
            write_junit(Path(arguments.junit), results, title, timestamp)
        except OSError as error:
            _say(f"error: cannot write {arguments.junit}: {error.strerror or error}")
            return NO
    if arguments.json:
        json.dump(_json(results, arguments), out, indent=2, allow_nan=False)
        out.write("\n")
    else:
        out.write(_text(results))
    return DONE if all(result.passed for result in results) else NO


def _run(arguments: argparse.Namespace, cases: list[Any], options: Options,
         file: Optional[ToleranceFile], title: str) -> list[CaseResult]:
    if arguments.report is None:
        results = run_cases(cases, options, arguments.jobs)
        _check_patterns(results, file)
        return results
    from talvor.regress.report import CaseDrawer, report_folder, write_index

    try:
        with report_folder(Path(arguments.report)) as folder:
            results = run_cases(cases, options, arguments.jobs, CaseDrawer(folder, options))
            _check_patterns(results, file)
            write_index(folder, results, title)
    except ValueError as error:
        raise UsageError(str(error)) from None
    return results


def _check_patterns(results: list[CaseResult], file: Optional[ToleranceFile]) -> None:
    if file is None:
        return
    for pattern in unmatched_patterns(results, file.patterns):
        raise UsageError(f"{file.path}: {file.places[pattern]}: match {pattern!r} matches no "
                         "parameter of any run")


def _json(results: list[CaseResult], arguments: argparse.Namespace) -> dict[str, Any]:
    counts = {status: 0 for status in (PASSED, FAILED)}
    for result in results:
        key = result.status if result.status in counts else "errors"
        counts[key] = counts.get(key, 0) + 1
    return {"baseline": arguments.baseline, "candidate": arguments.candidate, "x": arguments.x,
            "passed": all(result.passed for result in results), "cases": len(results),
            "failed": len(results) - counts[PASSED],
            "results": [result.to_json() for result in results]}


def _text(results: list[CaseResult]) -> str:
    lines = []
    for result in results:
        if result.passed:
            lines.append(f"passed      {result.name}")
        elif result.status == FAILED and result.comparison is not None:
            comparison = result.comparison
            details = [_parameter_text(p, comparison.x) for p in comparison.failed]
            if comparison.only_in_reference:
                details.append("only in the baseline: " + ", ".join(comparison.only_in_reference))
            if comparison.only_in_candidate:
                details.append("only in the candidate: "
                               + ", ".join(comparison.only_in_candidate))
            if comparison.x is None and comparison.steps[0] != comparison.steps[1]:
                details.append(f"{comparison.steps[0]} steps in the baseline, "
                               f"{comparison.steps[1]} in the candidate")
            lines.append(f"FAILED      {result.name}: " + "; ".join(details))
        else:
            reason = " ".join((result.reason or "").split("\n"))
            lines.append(f"{result.status.upper():<11} {result.name}: {reason}")
    failed = sum(not result.passed for result in results)
    lines.append(f"{len(results)} cases: {len(results) - failed} passed, {failed} failed")
    return "\n".join(lines) + "\n"


def _parameter_text(parameter: Any, x: Optional[str]) -> str:
    where = (f"step {parameter.first_step + 1}" if x is None
             else f"{x} = {parameter.first_x:.6g}")
    return (f"{parameter.name} ({parameter.errors} outside, worst {parameter.max_error:.6g}, "
            f"first at {where})")


def _usage(message: str) -> int:
    _say(f"error: {message}")
    return USAGE


def _say(message: str) -> None:
    print(f"talvor: {message}", file=sys.stderr, flush=True)

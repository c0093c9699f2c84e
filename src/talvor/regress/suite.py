"""A regression suite: the plot files of a baseline folder paired with a candidate folder's by
relative path, each pair compared, in worker processes if asked."""

from __future__ import annotations

import multiprocessing
import os
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Sequence

from talvor._order import natural_sorted
from talvor.compare import Comparison, compare
from talvor.errors import MissingParameterError, PlotFileError
from talvor.run import read
from talvor.tolerance import Patterns, Tolerance

PASSED, FAILED = "passed", "failed"
# A case that could not be compared: the JUnit <error>s.
MISSING, EXTRA, UNREADABLE, BROKEN = "missing", "extra", "unreadable", "error"


@dataclass(frozen=True)
class Case:
    """One pair to compare: `name` is the relative path; a path is None where that side lacks
    the file."""

    name: str
    baseline: Optional[str]
    candidate: Optional[str]


@dataclass(frozen=True)
class Options:
    x: Optional[str] = None
    tolerance: Tolerance = field(default_factory=Tolerance)
    tolerances: Optional[Patterns] = None
    n_digits: Optional[int] = None


@dataclass(frozen=True)
class CaseResult:
    case: Case
    status: str
    # What went wrong, for a case that could not be compared.
    reason: Optional[str] = None
    comparison: Optional[Comparison] = None
    seconds: float = 0.0
    # The unique names of both runs, to tell which tolerance patterns matched anything.
    names: tuple[str, ...] = ()
    # The report page drawn for the case, relative to the report's folder.
    page: Optional[str] = None

    @property
    def name(self) -> str:
        return self.case.name

    @property
    def passed(self) -> bool:
        return self.status == PASSED

    @property
    def worst_error(self) -> Optional[float]:
        failed = self.comparison.failed if self.comparison is not None else []
        return max((p.max_error for p in failed), default=None)

    def to_json(self) -> dict[str, Any]:
        from talvor._numbers import json_number

        result: dict[str, Any] = {"name": self.name, "status": self.status,
                                  "baseline": self.case.baseline,
                                  "candidate": self.case.candidate}
        if self.reason is not None:
            result["reason"] = self.reason
        if self.comparison is not None:
            result["failed_parameters"] = [p.name for p in self.comparison.failed]
            result["worst_error"] = json_number(self.worst_error)
            result["comparison"] = self.comparison.to_json()
        return result


class UsageError(ValueError):
    """Inputs that make no suite: reported as a usage error."""


def pair_cases(baseline: str, candidate: str, pattern: str = "*.plt") -> list[Case]:
    """The cases of two folders, paired by relative path among the files whose names match the
    pattern, in any subfolder; or of two files, one case named by the baseline's file name.
    Raises UsageError for a folder and a file, or a path that is neither."""
    sides = [Path(baseline), Path(candidate)]
    if all(side.is_dir() for side in sides):
        found = [_files_in(side, pattern) for side in sides]
        names = natural_sorted(set(found[0]) | set(found[1]))
        return [Case(name, found[0].get(name), found[1].get(name)) for name in names]
    for side in sides:
        if not side.exists():
            raise UsageError(f"{side}: no such file or folder")
    if any(side.is_dir() for side in sides):
        raise UsageError("give two folders or two files, not one of each")
    return [Case(sides[0].name, str(sides[0]), str(sides[1]))]


def _files_in(folder: Path, pattern: str) -> dict[str, str]:
    return {path.relative_to(folder).as_posix(): str(path)
            for path in folder.rglob(pattern) if not path.is_dir()}


Drawer = Callable[[CaseResult, Any, Any], Optional[str]]


def run_case(case: Case, options: Options, draw: Optional[Drawer] = None,
             threads: Optional[int] = None) -> CaseResult:
    """Compares one pair, each file read by up to `threads` threads (None: as its size makes
    worth it). `draw`, for a failing comparison, draws the case's report page and gives its
    path."""
    started = time.perf_counter()
    if case.baseline is None:
        return CaseResult(case, EXTRA, "only in the candidate: no baseline to compare with")
    if case.candidate is None:
        return CaseResult(case, MISSING, "missing from the candidate")
    try:
        runs = [read(path, options.n_digits, threads=threads)
                for path in (case.baseline, case.candidate)]
    except PlotFileError as error:
        return CaseResult(case, UNREADABLE, f"cannot read {error}",
                          seconds=time.perf_counter() - started)
    names = tuple(dict.fromkeys(runs[0].unique_names + runs[1].unique_names))
    try:
        comparison = compare(runs[0], runs[1], x=options.x, tolerance=options.tolerance,
                             tolerances=options.tolerances)
    except (MissingParameterError, ValueError) as error:
        return CaseResult(case, BROKEN, str(error), seconds=time.perf_counter() - started,
                          names=names)
    result = CaseResult(case, PASSED if comparison.agree else FAILED, None, comparison,
                        names=names)
    page = draw(result, runs[0], runs[1]) if draw is not None and not result.passed else None
    return CaseResult(case, result.status, None, comparison, time.perf_counter() - started,
                      names, page)


def run_cases(cases: Sequence[Case], options: Options, jobs: int = 1,
              draw: Optional[Drawer] = None) -> list[CaseResult]:
    """The results in the order of the cases. With jobs above 1 the cases are compared in that
    many processes; an interrupt (or any failure) ends the processes before it goes on."""
    if jobs <= 1 or len(cases) <= 1:
        return [run_case(case, options, draw) for case in cases]
    results: dict[int, CaseResult] = {}
    pool = multiprocessing.Pool(min(jobs, len(cases)), initializer=_leave_signals_to_parent)
    try:
        tasks = [(k, case, options, draw) for k, case in enumerate(cases)]
        for k, result in pool.imap_unordered(_run_numbered, tasks):
            results[k] = result
        pool.close()
    except BaseException:
        # The workers may sit in a read that no signal breaks off: end them.
        pool.terminate()
        raise
    finally:
        pool.join()
    return [results[k] for k in range(len(cases))]


def _run_numbered(task: tuple[int, Case, Options, Optional[Drawer]]) -> tuple[int, CaseResult]:
    number, case, options, draw = task
    # The processes share the cores: each reads its files on one thread.
    return number, run_case(case, options, draw, threads=1)


def _leave_signals_to_parent() -> None:
    # Ctrl-C reaches the whole process group: the parent alone decides, and ends the workers
    # with SIGTERM, which must then end them at once wherever they stand.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # The processes share the cores: each compares on one thread.
    os.environ["TALVOR_COMPARE_THREADS"] = "1"


def unmatched_patterns(results: Sequence[CaseResult], tolerances: Optional[Patterns]
                       ) -> list[str]:
    """The tolerance patterns that no parameter of any run read matches."""
    from talvor.tolerance import unmatched_patterns as unmatched

    every = sorted({name for result in results for name in result.names})
    return unmatched(tolerances, every)


def summary_counts(results: Sequence[CaseResult]) -> dict[str, int]:
    counts = {status: 0 for status in (PASSED, FAILED, MISSING, EXTRA, UNREADABLE, BROKEN)}
    for result in results:
        counts[result.status] += 1
    return counts


def iter_failed(results: Sequence[CaseResult]) -> Iterator[CaseResult]:
    return (result for result in results if not result.passed)


def cpu_count() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
        os.cpu_count() or 1)

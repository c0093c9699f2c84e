"""A suite's results as JUnit XML, the form CI servers read: one <testsuite>, one <testcase> per
case, a <failure> for a comparison that fails and an <error> for a case that could not be
compared."""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Optional, Sequence

from talvor._files import write_atomically
from talvor.regress.suite import FAILED, PASSED, CaseResult

CLASS_NAME = "talvor.regress"


def junit_tree(results: Sequence[CaseResult], suite_name: str, timestamp: str
               ) -> ElementTree.ElementTree:
    failures = sum(result.status == FAILED for result in results)
    errors = sum(result.status not in (PASSED, FAILED) for result in results)
    seconds = sum(result.seconds for result in results)
    counts = {"tests": str(len(results)), "failures": str(failures), "errors": str(errors),
              "time": f"{seconds:.3f}"}
    root = ElementTree.Element("testsuites", {"name": suite_name, **counts})
    suite = ElementTree.SubElement(root, "testsuite",
                                   {"name": suite_name, **counts, "skipped": "0",
                                    "timestamp": timestamp})
    for result in results:
        case = ElementTree.SubElement(suite, "testcase", {
            "classname": CLASS_NAME, "name": result.name, "time": f"{result.seconds:.3f}"})
        if result.status == FAILED:
            message, text = _failure_text(result)
            failure = ElementTree.SubElement(case, "failure",
                                             {"message": message, "type": "comparison"})
            failure.text = text
        elif result.status != PASSED:
            ElementTree.SubElement(case, "error",
                                   {"message": result.reason or result.status,
                                    "type": result.status})
    ElementTree.indent(root)
    return ElementTree.ElementTree(root)


def _failure_text(result: CaseResult) -> tuple[str, str]:
    comparison = result.comparison
    assert comparison is not None
    lines = []
    for p in comparison.failed:
        if comparison.x is None:
            lines.append(f"{p.name}: {p.errors} steps outside the tolerance, worst error "
                         f"{_number(p.max_error)}, first at step {_step_text(p.first_step)}")
        else:
            lines.append(f"{p.name}: {p.errors} points outside the tolerance, worst error "
                         f"{_number(p.max_error)}, first at {comparison.x} = "
                         f"{_number(p.first_x)}")
    if comparison.only_in_reference:
        lines.append("only in the baseline: " + ", ".join(comparison.only_in_reference))
    if comparison.only_in_candidate:
        lines.append("only in the candidate: " + ", ".join(comparison.only_in_candidate))
    if comparison.x is None and comparison.steps[0] != comparison.steps[1]:
        lines.append(f"the step counts differ: {comparison.steps[0]} in the baseline, "
                     f"{comparison.steps[1]} in the candidate")
    failed = len(comparison.failed)
    message = (f"{failed} parameter{'s' if failed != 1 else ''} outside the tolerance"
               if failed else lines[0])
    return message, "\n".join(lines)


def _number(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.6g}"


def write_junit(path: Path, results: Sequence[CaseResult], suite_name: str,
                timestamp: str) -> None:
    """Writes the file whole or not at all."""
    tree = junit_tree(results, suite_name, timestamp)
    write_atomically(path, lambda stream: tree.write(stream, encoding="utf-8",
                                                     xml_declaration=True))


def _step_text(step: Optional[int]) -> str:
    """A step counted from 1, as the files count."""
    return "-" if step is None else str(step + 1)

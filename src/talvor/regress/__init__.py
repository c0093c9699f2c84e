"""Regression suites: baseline and candidate folders of plot files compared case by case, with
JUnit XML and an HTML report."""

from talvor.regress.suite import Case, CaseResult, Options, pair_cases, run_cases

__all__ = ["Case", "CaseResult", "Options", "pair_cases", "run_cases"]

"""Runs compared as curves along x inside the funnel's tube, tolerances per parameter and from
TOML files, as a caller of talvor.compare and of `talvor compare -x` sees them."""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment
from curve_files import write_run

numpy = pytest.importorskip("numpy")
import talvor  # noqa: E402
from talvor.tolerance import ToleranceFileError, read_tolerances  # noqa: E402

BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]
TIME = numpy.linspace(0.0, 10.0, 101)


def run_of(tmp_path, name, **columns):
    return talvor.read(write_run(tmp_path / name, columns))


@pytest.fixture
def reference(tmp_path):
    return run_of(tmp_path, "ref.plt", TIME=TIME, P=numpy.sin(TIME), Q=numpy.where(TIME > 5, 1, 0))


def candidate(tmp_path, time=TIME, p=None, q=None):
    return run_of(tmp_path, "cand.plt", TIME=time,
                  P=numpy.sin(TIME) if p is None else p,
                  Q=numpy.where(TIME > 5, 1, 0) if q is None else q)


def by_name(comparison):
    return {p.name: p for p in comparison.parameters}


@pytest.mark.parametrize("x", ["TIME", "step"])
def test_identical_runs_agree_along_x_and_the_axis_itself_is_not_compared(reference, tmp_path, x):
    comparison = talvor.compare(reference, candidate(tmp_path), x=x)
    assert comparison.agree and comparison.x == x
    assert [p.name for p in comparison.parameters] == (["P", "Q"] if x == "TIME"
                                                       else ["TIME", "P", "Q"])
    for p in comparison.parameters:
        assert (p.errors, p.max_error, p.first_x, p.first_step, p.max_abs) == (
            0, 0.0, None, None, None)


def test_a_single_changed_value_fails_at_its_x(reference, tmp_path):
    p = numpy.sin(TIME)
    p[37] += 0.5
    comparison = talvor.compare(reference, candidate(tmp_path, p=p), x="TIME",
                                tolerance=talvor.Tolerance(atol=0.01, x_atol=0.01))
    pressure = by_name(comparison)["P"]
    assert not comparison.agree
    assert (pressure.errors, pressure.first_step) == (1, 37)
    assert pressure.first_x == pytest.approx(TIME[37])
    # The top of the tube is highest at the left edge of the box, on the falling segment.
    top = numpy.sin(TIME[37]) + 0.1 * (numpy.sin(TIME[36]) - numpy.sin(TIME[37])) + 0.01
    assert pressure.max_error == pytest.approx(p[37] - top, abs=1e-6)
    assert by_name(comparison)["Q"].first_step is None
    document = json.loads(json.dumps(comparison.to_json(), allow_nan=False))
    assert document["x"] == "TIME"
    assert document["parameters"][0]["errors"] == 1
    assert document["parameters"][0]["first_x"] == pytest.approx(TIME[37])


@pytest.mark.parametrize("shift, agree", [(0.04, True), (-0.04, True), (0.06, False)])
def test_a_shift_in_time_passes_within_the_x_tolerance_only(reference, tmp_path, shift, agree):
    # The step of Q and the slope of P both move by the shift.
    moved = TIME + shift
    run = run_of(tmp_path, "moved.plt", TIME=moved, P=numpy.sin(TIME),
                 Q=numpy.where(TIME > 5, 1, 0))
    comparison = talvor.compare(reference, run, x="TIME",
                                tolerance=talvor.Tolerance(atol=1e-6, x_atol=0.05))
    assert comparison.agree is agree
    if not agree:
        # The last 0 before the step, at 5 + shift, lies right of every box that holds a 0.
        assert by_name(comparison)["Q"].first_x == pytest.approx(5.0 + shift)


def test_a_finer_grid_of_the_same_curve_agrees_and_step_counts_may_differ(reference, tmp_path):
    fine = numpy.linspace(0.0, 10.0, 1001)
    run = run_of(tmp_path, "fine.plt", TIME=fine, P=numpy.interp(fine, TIME, numpy.sin(TIME)),
                 Q=numpy.interp(fine, TIME, numpy.where(TIME > 5, 1.0, 0.0)))
    # The x of the finer grid, as float32, are off by up to 2e-7, on slopes up to 10.
    comparison = talvor.compare(reference, run, x="TIME", atol=1e-5)
    assert comparison.steps == (101, 1001)
    assert comparison.agree, comparison.parameters


def test_points_beyond_the_widened_x_range_fail(reference, tmp_path):
    longer = numpy.append(TIME, [10.05, 10.2])
    run = run_of(tmp_path, "longer.plt", TIME=longer, P=numpy.append(numpy.sin(TIME), [0, 0]),
                 Q=numpy.append(numpy.where(TIME > 5, 1, 0), [1, 1]))
    q = by_name(talvor.compare(reference, run, x="TIME", parameters=["Q"],
                               tolerance=talvor.Tolerance(atol=0.1, x_atol=0.1)))["Q"]
    # 10.05 lies in the box of the last point; 10.2 beyond every box.
    assert (q.errors, q.first_step, q.max_error) == (1, 102, math.inf)


def test_a_nan_fails_unless_the_reference_is_nan_there_too(tmp_path):
    with_nan = numpy.sin(TIME)
    with_nan[50] = numpy.nan
    reference = run_of(tmp_path, "ref.plt", TIME=TIME, P=with_nan, Q=numpy.cos(TIME))
    other = numpy.cos(TIME)
    other[20] = numpy.nan
    run = run_of(tmp_path, "cand.plt", TIME=TIME, P=with_nan, Q=other)
    result = by_name(talvor.compare(reference, run, x="TIME", atol=1e-6))
    assert result["P"].first_step is None
    assert (result["Q"].errors, result["Q"].first_step, result["Q"].max_error) == (
        1, 20, math.inf)


@pytest.mark.parametrize("time, message", [
    ([0, 1, 2, 1.5, 3], "TIME decreases at step 4 (counted from 1), from 2 to 1.5"),
    ([0, 1, float("nan"), 3, 4], "TIME is nan at step 3 (counted from 1)"),
])
def test_an_x_that_decreases_or_is_nan_is_an_error_naming_the_step(tmp_path, time, message):
    good = run_of(tmp_path, "good.plt", TIME=[0, 1, 2, 3, 4], P=[0, 1, 2, 3, 4])
    bad = run_of(tmp_path, "bad.plt", TIME=time, P=[0, 1, 2, 3, 4])
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        talvor.compare(good, bad, x="TIME")


def test_repeated_x_make_a_vertical_step_of_the_tube(tmp_path):
    reference = run_of(tmp_path, "ref.plt", TIME=[0, 1, 1, 2], P=[0, 0, 1, 1])
    passing = run_of(tmp_path, "pass.plt", TIME=[0, 0.95, 1.05, 2], P=[0, 0.5, 0.5, 1])
    failing = run_of(tmp_path, "fail.plt", TIME=[0, 0.5, 1.5, 2], P=[0, 0.5, 0.5, 1])
    tolerance = talvor.Tolerance(atol=0.01, x_atol=0.1)
    assert talvor.compare(reference, passing, x="TIME", tolerance=tolerance).agree
    p = talvor.compare(reference, failing, x="TIME", tolerance=tolerance).parameters[0]
    assert (p.errors, p.first_x) == (2, 0.5)


def test_the_first_matching_pattern_wins_and_tolerance_is_the_default(reference, tmp_path):
    run = candidate(tmp_path, p=numpy.sin(TIME) + 0.05, q=numpy.where(TIME > 5, 1, 0) + 0.05)
    loose, tight = talvor.Tolerance(atol=0.1), talvor.Tolerance(atol=0.01)
    both = talvor.compare(reference, run, x="TIME", tolerance=loose,
                          tolerances={"P": tight, "[PQ]": loose})
    assert [p.first_step is None for p in both.parameters] == [False, True]
    default = talvor.compare(reference, run, x="TIME", tolerance=tight, tolerances={"Q*": loose})
    assert [p.first_step is None for p in default.parameters] == [False, True]


def test_tolerances_relative_to_the_value_and_to_the_range_take_the_largest(tmp_path):
    reference = run_of(tmp_path, "ref.plt", TIME=[0, 1, 2, 3], P=[100, 200, 300, 400])
    run = run_of(tmp_path, "cand.plt", TIME=[0, 1, 2, 3], P=[103, 203, 303, 403])
    # 3 is 3% of 100 and 1% of the range 300.
    cases = [(dict(rtol=0.029), 1), (dict(rtol=0.03), 0), (dict(range_rtol=0.0099), 4),
             (dict(range_rtol=0.01), 0), (dict(atol=1, rtol=0.02, range_rtol=0.005), 1)]
    for fields, errors in cases:
        result = talvor.compare(reference, run, x="TIME", tolerance=talvor.Tolerance(**fields))
        assert result.parameters[0].errors == errors, fields


@pytest.mark.parametrize("call, message", [
    (dict(x="TIME", rtol=0.1, tolerance=talvor.Tolerance()), "not both"),
    (dict(tolerance=talvor.Tolerance(x_atol=1)), "needs an x"),
    (dict(x="DEPTH"), "no parameter named 'DEPTH'"),
])
def test_conflicting_or_impossible_arguments_are_errors(reference, tmp_path, call, message):
    with pytest.raises((ValueError, KeyError), match=message):
        talvor.compare(reference, candidate(tmp_path), **call)


@pytest.mark.parametrize("fields, message", [
    (dict(atol=-1), "atol must be a finite number of at least 0, not -1"),
    (dict(x_rtol=float("nan")), "x_rtol must be"),
    (dict(rtol=float("inf")), "rtol must be"),
])
def test_a_tolerance_is_finite_and_at_least_0(fields, message):
    with pytest.raises(ValueError, match=message):
        talvor.Tolerance(**fields)
    with pytest.raises(TypeError):
        talvor.Tolerance(atol="1")


def test_without_x_a_tolerance_takes_the_largest_step_by_step(reference, tmp_path):
    run = candidate(tmp_path, p=numpy.sin(TIME) * 1.1)
    # The bare rtol and atol keep their sum; a Tolerance takes the largest.
    assert talvor.compare(reference, run, rtol=0.05, atol=0.06).agree
    step_by_step = talvor.compare(reference, run, tolerance=talvor.Tolerance(rtol=0.05, atol=0.06))
    pressure = by_name(step_by_step)["P"]
    assert pressure.first_step is not None and pressure.errors > 0
    assert pressure.first_x is None and pressure.max_abs == pytest.approx(0.1, abs=1e-4)


# --- tolerance files ----------------------------------------------------------------------------

GOOD_FILE = """
[default]
atol = 1e-3
x_atol = 0.05

[[parameter]]
match = "P*"
rtol = 0.01

[[parameter]]
match = "Q"
atol = 0
"""


def test_a_tolerance_file_gives_the_default_and_the_patterns_in_order(tmp_path):
    path = tmp_path / "tolerances.toml"
    path.write_text(GOOD_FILE, encoding="utf-8")
    file = read_tolerances(path)
    assert file.default == talvor.Tolerance(atol=1e-3, x_atol=0.05)
    # What an entry leaves out is the default's.
    assert file.patterns == {"P*": talvor.Tolerance(atol=1e-3, rtol=0.01, x_atol=0.05),
                             "Q": talvor.Tolerance(x_atol=0.05)}


@pytest.mark.parametrize("text, message", [
    ('[[parameter]]\nmatch = "A"\n[[parameter]]\nmatch = "B"\n[[parameter]]\nmatch = "C"\n'
     "rtoll = 1\n", "[[parameter]] 3: unknown key 'rtoll'"),
    ("[default]\natol = -0.5\n", "[default]: atol must be a finite number of at least 0, not -0.5"),
    ('[default]\nx_atol = "1"\n', "[default]: x_atol must be a finite number"),
    ("[[parameter]]\natol = 1\n", '[[parameter]] 1: needs match = "PATTERN"'),
    ("[defaults]\natol = 1\n", "unknown table 'defaults'"),
    ("[default\n", "not TOML"),
])
def test_a_bad_tolerance_file_is_an_error_naming_table_and_key(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ToleranceFileError) as raised:
        read_tolerances(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert message in str(raised.value)


def talvor_command(*args, cwd):
    return subprocess.run([*COMMAND, *map(str, args)], cwd=cwd, env=clean_environment(),
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT)


def test_the_compare_command_along_x_with_a_tolerance_file(tmp_path):
    write_run(tmp_path / "ref.plt", {"TIME": TIME, "P": numpy.sin(TIME), "Q": TIME * 0})
    write_run(tmp_path / "moved.plt", {"TIME": TIME + 0.04, "P": numpy.sin(TIME) * 1.005,
                                       "Q": TIME * 0})
    (tmp_path / "t.toml").write_text(GOOD_FILE, encoding="utf-8")
    agreed = talvor_command("compare", "ref.plt", "moved.plt", "-x", "TIME", "--tolerances",
                            "t.toml", "--json", cwd=tmp_path)
    assert agreed.returncode == 0, agreed.stderr
    document = json.loads(agreed.stdout)
    assert (document["agree"], document["x"]) == (True, "TIME")
    assert [p["errors"] for p in document["parameters"]] == [0, 0]
    text = talvor_command("compare", "ref.plt", "moved.plt", "-x", "TIME", "--atol", "0.001",
                          cwd=tmp_path)
    assert text.returncode == 1
    assert "points outside" in text.stdout and text.stdout.endswith("the runs differ\n")
    (tmp_path / "other.toml").write_text('[[parameter]]\nmatch = "DEPTH*"\n', encoding="utf-8")
    unmatched = talvor_command("compare", "ref.plt", "moved.plt", "-x", "TIME", "--tolerances",
                               "other.toml", cwd=tmp_path)
    assert unmatched.returncode == 2
    assert unmatched.stderr.strip() == (
        "talvor: error: other.toml: [[parameter]] 1: match 'DEPTH*' matches no parameter of any "
        "run")

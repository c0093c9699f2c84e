"""The parts of the viewer that need no browser: which steps are drawn of a line, the
differences from a reference run, the short names of runs, the choice of parameters by pattern,
the search of the parameter list."""

import math
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment
from talvor._patterns import select_parameters
from talvor._styles import DISTINCT, line_style, short_names

NEW_ENOUGH = sys.version_info >= (3, 10)
try:
    import numpy

    from talvor.view.app import found
    from talvor.view.downsample import Abscissa, thinned
    from talvor.view.runs import Shown, difference
    MISSING = None
except ImportError as error:
    MISSING = str(error)

needs_view = pytest.mark.skipif(
    not NEW_ENOUGH or MISSING is not None,
    reason="talvor view and report need Python 3.10 or newer, as Bokeh does" if not NEW_ENOUGH
    else f"the tools extra is missing: {MISSING}")
BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]


@pytest.mark.skipif(NEW_ENOUGH, reason="Bokeh is to be had on Python 3.10 and newer")
@pytest.mark.parametrize("command", ["view", "report"])
def test_before_python_3_10_view_and_report_say_they_need_it(tmp_path, command):
    args = ["-o", str(tmp_path / "r.html")] if command == "report" else []
    completed = subprocess.run([*COMMAND, command, "a.plt", *args], env=clean_environment(),
                               capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert (completed.returncode, completed.stdout) == (2, "")
    assert completed.stderr == (f"talvor: error: talvor {command} needs Python 3.10 or newer, "
                                f"as Bokeh does\n")


@pytest.mark.parametrize("paths, names", [
    (["runs/a.plt", "runs/b.plt"], ["a.plt", "b.plt"]),
    (["x/one/case.plt", "x/two/case.plt", "y/two/case.plt"],
     ["one/case.plt", "x/two/case.plt", "y/two/case.plt"]),
    (["a/case.plt", "b.plt"], ["case.plt", "b.plt"]),
    (["a/c.plt", "a/c.plt"], ["c.plt", "c.plt (2)"]),
])
def test_runs_are_named_by_the_shortest_tail_that_tells_them_apart(paths, names):
    assert short_names(paths) == names


def test_the_first_40_runs_have_distinct_styles():
    assert DISTINCT == 40
    assert len({line_style(i) for i in range(DISTINCT)}) == 40
    assert line_style(40) == line_style(0)


NAMES = ["TIME", "P1", "P2", "P10", "Q*", "LEVEL", "LEVEL.1"]


@pytest.mark.parametrize("patterns, chosen", [
    (["P1"], ["P1"]),
    (["P?"], ["P1", "P2"]),
    (["P*", "TIME"], ["TIME", "P1", "P2", "P10"]),
    (["LEVEL*", "LEVEL"], ["LEVEL", "LEVEL.1"]),
    (["Q*"], ["Q*"]),  # a name that looks like a pattern is itself first
    (["[PT]1*"], ["P1", "P10"]),
])
def test_parameters_are_chosen_by_name_or_pattern_in_file_order(patterns, chosen):
    assert select_parameters(NAMES, patterns) == chosen


@pytest.mark.parametrize("pattern", ["P3", "X*", "LEVEL.2", ""])
def test_a_pattern_that_chooses_nothing_is_an_error(pattern):
    with pytest.raises(ValueError, match="no parameter matches"):
        select_parameters(NAMES, ["P1", pattern])


@needs_view
@pytest.mark.parametrize("query, shown", [
    ("", NAMES),
    ("lev", ["LEVEL", "LEVEL.1"]),
    ("P1", ["P1", "P10"]),
    ("P?", ["P1", "P2"]),
    ("*.1", ["LEVEL.1"]),
    # As -p chooses: a glob that matches nothing with case is matched without.
    ("p?", ["P1", "P2"]),
    ("l*.1", ["LEVEL.1"]),
    ("nothing", []),
])
def test_the_search_finds_by_part_of_the_name_or_by_pattern(query, shown):
    assert found(NAMES, query) == shown


@needs_view
@pytest.mark.parametrize("values, start, end, window", [
    (None, 3.0, 5.0, (1, 6)),  # steps 3..5 (numbered from 1), and one more each side
    (None, -10.0, 100.0, (0, 8)),
    ([0, 1, 2, 3, 4, 5, 6, 7], 2.5, 4.5, (2, 6)),
    ([0, 1, 2, 3, 4, 5, 6, 7], 20, 30, (7, 8)),
    ([5, 4, 3, 2, 1, 0, 1, 2], 0.5, 1.5, (3, 8)),   # x that falls and rises
    ([0, 1, math.nan, 3, 4, 5, 6, 7], 2.5, 3.5, (2, 5)),
])
def test_the_window_holds_every_step_in_view(values, start, end, window):
    column = None if values is None else numpy.array(values, dtype=numpy.float32)
    assert Abscissa(8, column).window(start, end) == window


@needs_view
def test_thinning_keeps_the_extremes_and_the_nans():
    rng = numpy.random.default_rng(3)
    values = rng.standard_normal(1_000_000).astype(numpy.float32)
    values[123_456] = 50.0
    values[654_321] = -50.0
    values[500_000:500_010] = numpy.nan
    chosen = thinned(values, 0, values.size, 2000)
    assert len(chosen) <= 2000 and numpy.all(numpy.diff(chosen) > 0)
    assert {123_456, 654_321} <= set(chosen.tolist())
    assert numpy.isnan(values[chosen]).any()
    part = thinned(values, 100_000, 300_000, 2000)
    assert part[0] >= 100_000 and part[-1] < 300_000 and 123_456 in part


@needs_view
def test_a_short_window_is_drawn_whole():
    values = numpy.arange(10, dtype=numpy.float32)
    assert thinned(values, 2, 7, 4000).tolist() == [2, 3, 4, 5, 6]
    assert thinned(values, 5, 5, 4000).tolist() == []


class _Run:
    def __init__(self, names, table):
        self.unique_names = names
        self._table = numpy.array(table, dtype=numpy.float32)
        self.steps = len(table)
        self.path, self.title, self.n_digits = "run.plt", "", 12

    def to_numpy(self):
        return self._table


def shown(names, table):
    return Shown("/nonexistent/run.plt", "run.plt", _Run(names, table))


@needs_view
def test_the_difference_interpolates_the_reference_at_the_runs_x():
    reference = shown(["TIME", "P"], [[0, 0], [2, 20], [4, 40]])
    run = shown(["TIME", "P"], [[1, 11], [3, 33], [5, 50], [float("nan"), 1]])
    less = difference(run, reference, "P", "TIME")
    assert less[:2].tolist() == [1.0, 3.0]
    assert numpy.isnan(less[2:]).all()  # beyond the reference, and no x
    # Against the step, the values of the same step.
    assert difference(run, reference, "P", None)[:3].tolist() == [11.0, 13.0, 10.0]


@needs_view
def test_a_reference_without_the_parameter_leaves_no_difference():
    reference = shown(["TIME", "Q"], [[0, 0], [2, 20]])
    run = shown(["TIME", "P"], [[1, 11], [2, 33]])
    assert numpy.isnan(difference(run, reference, "P", "TIME")).all()


@needs_view
@pytest.mark.parametrize("cut", [
    0,  # the follower goes on from its first reading
    1,  # a last line without its line end: the follower reads the file again from its start
])
def test_a_growing_files_columns_are_those_of_its_whole_reading_at_every_growth(tmp_path, cut):
    import talvor
    from test_talvor_partial import NAMES, plot_bytes

    def whole():
        return talvor.read(path, partial=True).to_numpy()

    content = plot_bytes(NAMES, 30, 12)
    first = plot_bytes(NAMES, 3, 12)
    path = tmp_path / "run.plt"
    path.write_bytes(first[:len(first) - cut])
    follower = talvor.Follower(path)
    readings = [Shown(str(path), "run.plt", follower.read())]
    readings[0].prepare(["A", "Ünïcødé", "L"], [None, "B"])
    with open(path, "ab") as out:
        out.write(first[len(first) - cut:])
        # Pieces that end inside lines and blocks, many of them steps of their own.
        for start in range(len(first), len(content), 173):
            out.write(content[start:start + 173])
            out.flush()
            run = follower.poll()
            if run is not None:
                readings.append(readings[-1].followed_by(run))
    assert readings[-1].steps == 30 and len(readings) > 10
    values = whole()
    for shown in readings:  # the earlier readings' columns are as they were
        for name in ["A", "Ünïcødé", "L", "B"]:
            column = shown.column(name)
            assert column.tobytes() == values[:shown.steps, NAMES.index(name)].tobytes()
    # A file that starts over is drawn from its own values alone.
    path.write_bytes(plot_bytes(NAMES, 2, 15))
    restarted = readings[-1].followed_by(follower.poll())
    assert restarted.restarts == 1
    assert restarted.column("A").tobytes() == whole()[:, 0].tobytes()

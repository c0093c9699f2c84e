"""A run's columns made one at a time, its arrays lent from the table, and the summary found on
the table."""

import struct
import sys
import tracemalloc

import pytest

import quorval
import talvor

numpy = pytest.importorskip("numpy")


def bits(values):
    """Each value as the bits of its double, so that NaN compares and -0.0 differs from 0.0."""
    return [None if value is None else struct.pack("<d", value) for value in values]


def plot_text(names, rows, width=12):
    lines = [f"a run {len(names)}", *names]
    for number, row in enumerate(rows, start=1):
        lines.append(f" TIME STEP {number}")
        for start in range(0, len(row), 10):
            lines.append("".join(text.rjust(width) for text in row[start:start + 10]))
    return "\n".join(lines) + "\n"


# Repeated names, and columns where the sign of a zero, NaN and the infinities tell a summary
# found from the lists from one found carelessly on the table.
NAMES = ["T", "A", "A", "ZEROS", "SIGNED", "NANS", "LATE"]
ROWS = [["0.0", "1.5", "2.5", "-0.0", "0.0", "nan", "nan"],
        ["1.0", "-inf", "2.0", "0.0", "-0.0", "nan", "-0.0"],
        ["2.0", "3.0", "inf", "-0.0", "1.0", "nan", "0.0"],
        ["3.0", "nan", "-1.0", "0.0", "-0.0", "nan", "-2.0"]]


@pytest.fixture
def mixed(write_plot):
    return write_plot(plot_text(NAMES, ROWS))


@pytest.fixture
def wide(write_plot):
    """A file of many parameters, so that the whole table as lists costs many columns'
    worth."""
    names = [f"P{j}" for j in range(60)]
    rows = [[f"{step + j / 100:.4f}" for j in range(60)] for step in range(600)]
    return write_plot(plot_text(names, rows))


@pytest.mark.parametrize("ask, position", [
    (lambda run: run["A"], 1),
    (lambda run: run.column_by_unique_name("A.1"), 2),
    (lambda run: run["LATE"], 6),
])
def test_a_column_is_the_modules_own_and_made_once(mixed, ask, position):
    run = talvor.read(mixed)
    column = ask(run)
    expected = quorval.native_read_talvor(mixed, 12)[position]
    assert bits(column) == bits(expected)
    assert all(type(value) is float for value in column)
    assert ask(run) is column
    assert run.columns[position] is column


def test_the_columns_are_the_modules_lists(mixed, write_plot):
    assert [bits(c) for c in talvor.read(mixed).columns] == [
        bits(c) for c in quorval.native_read_talvor(mixed, 12)]
    no_steps = write_plot(plot_text(["A", "B"], []))
    assert talvor.read(no_steps).columns == [[], []]
    assert talvor.read(no_steps)["B"] == []


def test_one_column_costs_one_column(wide):
    run = talvor.read(wide)
    tracemalloc.start()
    try:
        column = run["P7"]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    one_column = sys.getsizeof(column) + len(column) * sys.getsizeof(1.0)
    # The whole table as lists would be sixty times that.
    assert peak < 3 * one_column
    assert column == pytest.approx([step + 0.07 for step in range(600)], rel=1e-6)


def test_an_array_is_a_view_of_the_table(mixed):
    run = talvor.read(mixed)
    table = run.to_numpy()
    array = run.array("A")
    assert (array.dtype, array.shape) == (numpy.float32, (run.steps,))
    assert numpy.shares_memory(array, table) and not array.flags.owndata
    assert bits(array.tolist()) == bits(run.columns[1])
    array[0] = 7.0
    assert table[0, 1] == 7.0


def test_an_array_of_a_missing_name_is_a_missing_parameter(mixed, write_plot):
    run = talvor.read(mixed)
    with pytest.raises(talvor.MissingParameterError) as raised:
        run.array("A.1")  # a made-unique name is for column_by_unique_name
    assert (raised.value.path, raised.value.name) == (mixed, "A.1")
    assert talvor.read(write_plot(plot_text(["A"], []))).array("A").shape == (0,)


def listed_summary(column):
    """What the summary of a column is, found on its list of floats."""
    numbers = [value for value in column if value == value]
    return [column[0] if column else None, column[-1] if column else None,
            min(numbers) if numbers else None, max(numbers) if numbers else None]


def test_the_summary_is_that_of_the_lists(mixed):
    summary = talvor.summarize(talvor.read(mixed))
    columns = quorval.native_read_talvor(mixed, 12)
    assert [p.name for p in summary.parameters] == NAMES
    for parameter, column in zip(summary.parameters, columns):
        found = [parameter.first, parameter.last, parameter.min, parameter.max]
        assert all(value is None or type(value) is float for value in found)
        assert bits(found) == bits(listed_summary(column)), parameter.name

"""A run's columns made one at a time, its arrays lent from the table, the summary found on the
table, and a package whose modules import one another in one direction only."""

import ast
import struct
import sys
import tracemalloc
from pathlib import Path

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
        run.array("A.9")
    assert (raised.value.path, raised.value.name) == (mixed, "A.9")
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


def talvor_imports(path, package):
    """The talvor modules a module imports when it runs, wherever in it; what only a type
    checker reads (under `if TYPE_CHECKING:`) is left out."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            node.body = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return {name for name in found if name in package}


def test_the_modules_import_one_another_in_one_direction():
    folder = Path(talvor.__file__).parent
    package = {f"talvor.{path.stem}" for path in folder.glob("*.py")} - {"talvor.__init__"}
    imports = {f"talvor.{path.stem}": talvor_imports(path, package)
               for path in folder.glob("*.py") if path.stem != "__init__"}
    assert imports["talvor.export"] >= {"talvor._pool", "talvor.run"}

    def circle_from(module, trail):
        for imported in sorted(imports[module]):
            if imported in trail:
                return trail[trail.index(imported):] + [imported]
            circle = circle_from(imported, trail + [imported])
            if circle:
                return circle
        return None

    for module in sorted(imports):
        assert circle_from(module, [module]) is None, module


def test_an_export_needs_no_dask(run_python, tmp_path):
    completed = run_python(f"""
        import shutil, sys
        import talvor
        for name in ("a", "b"):
            shutil.copy({str(Path(__file__).parents[2] / "examples" / "sample.plt")!r},
                        {str(tmp_path)!r} + f"/{{name}}.plt")
        paths = [{str(tmp_path)!r} + "/a.plt", {str(tmp_path)!r} + "/b.plt"]
        for jobs in (1, 2):
            assert all(r.output for r in talvor.export_files(paths, "csv", jobs=jobs))
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed")
                     or m == "talvor.dask"))
        """)
    assert completed.stdout == "[]\n"


def test_columns_need_no_numpy_and_arrays_name_the_extra(run_python, mixed):
    completed = run_python(f"""
        import sys
        for blocked in ("numpy", "pandas", "pyarrow"):
            sys.modules[blocked] = None
        import talvor
        run = talvor.read({mixed!r})
        print(run["A"], run.column_by_unique_name("A.1"), len(run.columns))
        for attempt in (lambda: run.array("A"), lambda: talvor.summarize(run)):
            try:
                attempt()
            except ImportError as error:
                print(error)
        """)
    lines = completed.stdout.splitlines()
    assert lines[0] == "[1.5, -inf, 3.0, nan] [2.5, 2.0, inf, -1.0] 7"
    assert lines[1:] == ["this part of talvor needs numpy, which is not installed; "
                         "install it with: pip install 'quorval[tools]'"] * 2

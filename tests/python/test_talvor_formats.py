"""Parameters chosen by pattern, a run as a mapping, the formats a run is handed on in (xarray,
netCDF, HDF5, Excel, Parquet's metadata), each read back with its own library, and the commands
that go with them."""

import importlib.metadata
import json
import math
import os
import struct
import subprocess
import sys

import pytest

import talvor
from talvor import _excel, _files, _patterns
from conftest import CHILD_TIMEOUT
from test_talvor_cli import COMMAND, plot_file, talvor_lines, write
from test_talvor_cli import talvor as command

numpy = pytest.importorskip("numpy")

# Values a format must keep bit for bit as float32: NaN, both infinities, -0.0, a subnormal,
# the largest float32, one that is not exact in decimal.
SPECIAL = ["2.4", "nan", "inf", "-inf", "-0.0", "1.401E-45", "3.4028235E38", "0.1", "-1.5E-07"]
# Names a format must not take as its own syntax: a slash, the dimension's name, a formula, HTML,
# a repeat.
NAMES = ["TIME", "A/B", "A_B", "step", "=1+1", "<b>x</b>", "A/B"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("formats")
    rows = [[str(k), *(SPECIAL[(k + j) % len(SPECIAL)] for j in range(len(NAMES) - 1))]
            for k in range(len(SPECIAL))]
    write(folder, "odd.plt", plot_file(NAMES, rows, title="odd <title> & more"))
    write(folder, "many.plt", plot_file([f"PAR{j:05d}" for j in range(1, 13)] + ["par00013"],
                                        [[str(j) for j in range(13)]] * 2))
    write(folder, "empty.plt", plot_file(["A", "B"], [], title="no steps"))
    return folder


def bits(values):
    """float32 values as their bit patterns, so that NaN equals NaN and -0.0 differs from 0.0."""
    return numpy.asarray(values, dtype=numpy.float32).view(numpy.uint32)


# ------------------------------------------------------------------------------------------------
# patterns

PATTERN_NAMES = ["TIME", "PAR1", "PAR2", "par3", "x[1]", "x1", "A", "A.1"]


@pytest.mark.parametrize("patterns, chosen", [
    (["x[1]"], ["x[1]"]),                              # the exact name before the glob
    (["x[1]*"], ["x1"]),                               # a glob: [1] is a set of characters
    (["PAR*"], ["PAR1", "PAR2"]),                      # with case when any matches so
    (["par*"], ["par3"]),
    (["Par*"], ["PAR1", "PAR2", "par3"]),              # without case when none does
    (["time"], ["TIME"]),
    (["A.1", "TIME", "PAR?", "PAR2"], ["TIME", "PAR1", "PAR2", "A.1"]),  # file order, once
    (["A"], ["A"]),
    (["A*"], ["A", "A.1"]),
])
def test_a_pattern_chooses_by_name_then_glob_then_glob_without_case(patterns, chosen):
    assert _patterns.select_parameters(PATTERN_NAMES, patterns) == chosen


def test_a_pattern_that_chooses_nothing_names_it_and_the_closest():
    with pytest.raises(ValueError) as raised:
        _patterns.select_parameters(PATTERN_NAMES, ["TIME", "PAR9*"])
    assert str(raised.value) == "no parameter matches 'PAR9*'; the closest: 'PAR1', 'PAR2', 'par3'"
    with pytest.raises(ValueError, match=r"^no parameter matches 'zzz'$"):
        _patterns.select_parameters(PATTERN_NAMES, ["zzz"])


def test_read_keeps_the_chosen_columns_exactly(files):
    whole = talvor.read(files / "odd.plt")
    run = talvor.read(files / "odd.plt", parameters=["A/B*", "time"])
    assert run.names == ["TIME", "A/B", "A/B"]
    assert run.unique_names == ["TIME", "A/B", "A/B.1"]  # the names made unique in the file
    assert (run.title, run.n_digits, run.steps) == (whole.title, whole.n_digits, whole.steps)
    table = run.to_numpy()
    assert table.shape == (len(SPECIAL), 3) and table.flags.c_contiguous
    assert not numpy.shares_memory(table, whole.to_numpy())
    for j, name in enumerate(run.unique_names):
        expected = whole.to_numpy()[:, whole.unique_names.index(name)]
        assert (bits(table[:, j]) == bits(expected)).all()
        assert bits(run.columns[j]).tolist() == bits(expected).tolist()
    assert bits(run["A/B.1"]).tolist() == bits(run.array("A/B.1")).tolist()


def test_read_of_chosen_columns_of_no_steps(files):
    run = talvor.read(files / "empty.plt", parameters=["B"])
    assert (run.names, run.steps, run.to_numpy().shape, run["B"]) == (["B"], 0, (0, 1), [])


def test_read_with_a_pattern_that_chooses_nothing(files):
    with pytest.raises(talvor.MissingParameterError) as raised:
        talvor.read(files / "many.plt", parameters=["PAR00001", "PAR0009*", "nope"])
    assert raised.value.name == "PAR0009*"
    assert raised.value.closest == ("PAR00009", "PAR00001", "PAR00002")
    assert str(raised.value) == (f"{files / 'many.plt'}: no parameter named 'PAR0009*'; "
                                 "the closest: 'PAR00009', 'PAR00001', 'PAR00002'")
    with pytest.raises(TypeError):
        talvor.read(files / "many.plt", parameters="PAR00001")


def test_fields_of_columns_not_chosen_are_still_checked(tmp_path):
    path = write(tmp_path, "bad.plt", plot_file(["A", "B"], [["1.0", "1.0"], ["2.0", "x.5"]]))
    with pytest.raises(talvor.PlotFileError) as whole:
        talvor.read(path)
    with pytest.raises(talvor.PlotFileError) as chosen:
        talvor.read(path, parameters=["A"])
    assert chosen.value.reason == whole.value.reason


# ------------------------------------------------------------------------------------------------
# a run as a mapping


def test_a_run_is_a_mapping_keyed_by_unique_names(files):
    run = talvor.read(files / "odd.plt")
    assert len(run) == len(NAMES)
    assert list(run) == run.unique_names == [*NAMES[:-1], "A/B.1"]
    assert "A/B" in run and "A/B.1" in run and "step" in run
    assert "a/b" not in run and "A/B.2" not in run and 3 not in run and None not in run
    as_dict = dict(run)
    assert list(as_dict) == run.unique_names
    assert bits(as_dict["A/B.1"]).tolist() == bits(run.to_numpy()[:, 6]).tolist()
    assert run["A/B"] == run.column_by_unique_name("A/B")
    with pytest.raises(talvor.MissingParameterError):
        run["A/B.2"]


def test_the_html_summary_is_compact_and_escaped(files, tmp_path):
    shown = talvor.read(files / "odd.plt")._repr_html_()
    assert "&lt;b&gt;x&lt;/b&gt;" in shown and "<b>x</b>" not in shown
    assert "odd &lt;title&gt; &amp; more" in shown
    # TIME: first 0, last 8, smallest 0, largest 8.
    assert "<td>TIME</td><td>0.0</td><td>8.0</td><td>0.0</td><td>8.0</td>" in shown
    many = talvor.read(files / "many.plt")._repr_html_()
    assert many.count("<tr>") == 1 + 8 + 1 and "... and 5 more" in many
    empty = talvor.read(files / "empty.plt")._repr_html_()
    assert "<td>A</td><td>-</td><td>-</td><td>-</td><td>-</td>" in empty


def test_the_version_is_the_distributions():
    assert talvor.__version__ == importlib.metadata.version("quorval")
    completed = subprocess.run([*COMMAND, "--version"], stdout=subprocess.PIPE, text=True)
    assert (completed.returncode, completed.stdout) == (0, f"talvor {talvor.__version__}\n")


# ------------------------------------------------------------------------------------------------
# formats, read back


def test_to_xarray(files):
    pytest.importorskip("xarray")
    run = talvor.read(files / "odd.plt")
    dataset = run.to_xarray()
    # The parameter named like the dimension is renamed, and says so.
    keys = ["TIME", "A/B", "A_B", "step_2", "=1+1", "<b>x</b>", "A/B.1"]
    assert list(dataset.data_vars) == keys and dict(dataset.sizes) == {"step": 9}
    assert "'step' is taken by the dimension" in dataset["step_2"].attrs["comment"]
    assert dataset.attrs == {"title": run.title, "n_digits": 12, "path": run.path}
    for j, key in enumerate(keys):
        assert dataset[key].dtype == numpy.float32
        assert dataset[key].attrs["long_name"] == run.unique_names[j]
        assert (bits(dataset[key].values) == bits(run.to_numpy()[:, j])).all()
        assert numpy.shares_memory(dataset[key].values, run.to_numpy())
    by_time = run.to_xarray(x="TIME")
    assert "TIME" not in by_time.data_vars and by_time["TIME"].dims == ("step",)
    assert by_time.swap_dims(step="TIME")["A_B"].sel(TIME=2.0).item() == run["A_B"][2]
    with pytest.raises(talvor.MissingParameterError):
        run.to_xarray(x="NOPE")


def test_netcdf_reads_back_exactly_with_cf_attributes(files, tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    run = talvor.read(files / "odd.plt")
    run.to_netcdf(tmp_path / "odd.nc")
    with netCDF4.Dataset(tmp_path / "odd.nc") as data:
        data.set_auto_mask(False)
        assert data.Conventions.startswith("CF-")
        assert data.title == run.title and run.path in data.source
        assert "talvor" in data.history and run.path in data.history
        assert list(data.dimensions) == ["step"] and len(data.dimensions["step"]) == 9
        # Made safe: the slash, a name taken by the dimension or by another's safe name.
        assert list(data.variables) == ["TIME", "A_B", "A_B_2", "step_2", "_=1+1",
                                        "_<b>x<_b>", "A_B.1"]
        variables = list(data.variables.values())
        assert [v.long_name for v in variables] == run.unique_names
        assert "comment" not in data["TIME"].ncattrs()
        assert "'step' is taken by the dimension" in data["step_2"].comment
        for j, variable in enumerate(variables):
            assert variable.dtype == numpy.float32 and "_FillValue" not in variable.ncattrs()
            assert (bits(variable[:]) == bits(run.to_numpy()[:, j])).all()


def test_hdf5_reads_back_exactly(files, tmp_path):
    h5py = pytest.importorskip("h5py")
    run = talvor.read(files / "odd.plt")
    run.to_hdf5(tmp_path / "odd.h5")
    with h5py.File(tmp_path / "odd.h5", "r") as data:
        assert data["table"].dtype == numpy.float32
        assert (bits(data["table"][()]) == bits(run.to_numpy())).all()
        assert [n.decode() for n in data["names"][()]] == run.names
        assert [n.decode() for n in data["unique_names"][()]] == run.unique_names
        assert dict(data.attrs) == {"title": run.title, "n_digits": 12, "path": run.path}


def test_excel_reads_back_exactly(files, tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    run = talvor.read(files / "odd.plt")
    run.to_excel(tmp_path / "odd.xlsx")
    sheet = openpyxl.load_workbook(tmp_path / "odd.xlsx").active
    header, *rows = sheet.iter_rows()
    assert [(c.value, c.data_type) for c in header] == [(n, "s") for n in run.unique_names]
    assert len(rows) == run.steps
    texts = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-0.0": -0.0}
    values = [[texts[c.value] if isinstance(c.value, str) else c.value for c in row]
              for row in rows]
    assert (bits(values) == bits(run.to_numpy())).all()
    # Written as the shortest decimal of the float32: 2.4, not 2.4000000953674316.
    assert rows[0][1].value == 2.4 and rows[1][1].value == "nan"


def test_excel_refuses_a_run_larger_than_a_sheet_before_writing(tmp_path):
    pytest.importorskip("openpyxl")

    class Huge:
        path, title, n_digits = "huge.plt", "", 12
        names = unique_names = ["A"]
        steps = _excel.MAX_STEPS + 1

        def to_numpy(self):
            raise AssertionError("read before the size was checked")

    with pytest.raises(ValueError, match="at most 1,048,575 steps below its header; this run "
                                         "has 1,048,576"):
        talvor.write_excel(Huge(), tmp_path / "huge.xlsx")
    Huge.steps = _excel.MAX_STEPS
    Huge.names = Huge.unique_names = ["A"] * (_excel.MAX_COLUMNS + 1)
    with pytest.raises(ValueError, match="at most 16,384 columns; this run has 16,385"):
        talvor.write_excel(Huge(), tmp_path / "huge.xlsx")
    assert os.listdir(tmp_path) == []


def test_parquet_holds_the_title_width_and_path(files, tmp_path):
    parquet = pytest.importorskip("pyarrow.parquet")
    run = talvor.read(files / "odd.plt")
    run.to_parquet(tmp_path / "odd.parquet")
    metadata = parquet.read_schema(tmp_path / "odd.parquet").metadata
    assert {k: v for k, v in metadata.items() if k.startswith(b"talvor.")} == {
        b"talvor.title": run.title.encode(), b"talvor.n_digits": b"12",
        b"talvor.path": run.path.encode()}


def test_a_file_written_by_its_path_is_whole_or_not_at_all(tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"before")

    def fail(path):
        path.write_bytes(b"half")
        raise RuntimeError("broken off")

    with pytest.raises(RuntimeError):
        _files.write_atomically_by_path(target, fail)
    assert os.listdir(tmp_path) == ["out.bin"] and target.read_bytes() == b"before"
    _files.write_atomically_by_path(target, lambda path: path.write_bytes(b"after"))
    assert os.listdir(tmp_path) == ["out.bin"] and target.read_bytes() == b"after"


def test_a_file_written_by_its_path_into_a_pipe(tmp_path):
    read_end, write_end = os.pipe()
    with os.fdopen(read_end, "rb") as reader:
        _files.write_atomically_by_path(tmp_path.__class__(f"/proc/self/fd/{write_end}"),
                                        lambda path: path.write_bytes(b"through"))
        os.close(write_end)
        assert reader.read() == b"through"


# ------------------------------------------------------------------------------------------------
# the commands


@pytest.mark.parametrize("to, suffix", [("netcdf", ".nc"), ("hdf5", ".h5"), ("xlsx", ".xlsx")])
def test_export_to_each_format_with_patterns(files, tmp_path, to, suffix):
    pytest.importorskip({"netcdf": "netCDF4", "hdf5": "h5py", "xlsx": "openpyxl"}[to])
    completed = command("export", files / "odd.plt", "--to", to, "-p", "TIME", "-p", "A?B",
                       "-o", tmp_path, cwd=tmp_path)
    assert (completed.returncode, completed.stderr) == (0, "")
    assert os.listdir(tmp_path) == ["odd" + suffix]
    run = talvor.read(files / "odd.plt", parameters=["TIME", "A?B"])
    if to == "netcdf":
        import netCDF4
        with netCDF4.Dataset(tmp_path / "odd.nc") as data:
            data.set_auto_mask(False)
            values = numpy.stack([v[:] for v in data.variables.values()], axis=1)
    elif to == "hdf5":
        import h5py
        with h5py.File(tmp_path / "odd.h5", "r") as data:
            values = data["table"][()]
    else:
        import openpyxl
        rows = list(openpyxl.load_workbook(tmp_path / "odd.xlsx").active.values)
        assert rows[0] == tuple(run.unique_names)
        values = [[float(v) for v in row] for row in rows[1:]]  # "-0.0" is text too
    assert (bits(values) == bits(run.to_numpy())).all()


def test_export_refuses_a_run_wider_than_a_sheet(tmp_path):
    pytest.importorskip("openpyxl")
    names = [f"P{j}" for j in range(_excel.MAX_COLUMNS + 1)]
    write(tmp_path, "wide.plt", plot_file(names, [["1.0"] * len(names)]))
    completed = command("export", "wide.plt", "--to", "xlsx", cwd=tmp_path)
    assert completed.returncode == 2
    assert talvor_lines(completed.stderr) == [
        "talvor: wide.plt: an Excel sheet holds at most 16,384 columns; this run has 16,385 "
        "parameters"]
    assert os.listdir(tmp_path) == ["wide.plt"]


def test_export_with_a_pattern_that_chooses_nothing(files, tmp_path):
    completed = command("export", files / "many.plt", "--to", "csv", "-p", "PAR9*", "-o",
                       tmp_path, cwd=tmp_path)
    assert completed.returncode == 2
    assert talvor_lines(completed.stderr) == [
        f"talvor: {files / 'many.plt'}: no parameter named 'PAR9*'; the closest: 'PAR00009'"]
    assert os.listdir(tmp_path) == []


def test_names_lists_index_name_and_unique_name(files):
    completed = command("names", "odd.plt", cwd=files)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert lines[0].split() == ["index", "name", "unique", "name"]
    assert [line.split() for line in lines[1:]] == [
        [str(j + 1), name, unique]
        for j, (name, unique) in enumerate(zip(NAMES, talvor.read(files / "odd.plt")))]
    chosen = command("names", "--json", "many.plt", "par0000[12]", cwd=files)
    assert json.loads(chosen.stdout) == [
        {"index": 1, "name": "PAR00001", "unique_name": "PAR00001"},
        {"index": 2, "name": "PAR00002", "unique_name": "PAR00002"}]


def test_names_reads_the_head_alone_from_a_file_or_standard_input(files, tmp_path):
    # Values broken after the first block do not keep the names from being listed.
    text = (files / "odd.plt").read_bytes()
    broken = tmp_path / "broken.plt"
    broken.write_bytes(text + b" this is no block\n")
    listed = command("names", "--json", broken, cwd=tmp_path)
    assert listed.returncode == 0, listed.stderr
    assert [entry["name"] for entry in json.loads(listed.stdout)] == NAMES
    piped = subprocess.run([*COMMAND, "names", "--json", "-"], input=text, capture_output=True,
                           cwd=tmp_path, timeout=CHILD_TIMEOUT)
    assert piped.returncode == 0, piped.stderr
    assert json.loads(piped.stdout) == json.loads(listed.stdout)


@pytest.mark.parametrize("args, line", [
    (["names", "many.plt", "PAR0000"], "talvor: many.plt: no parameter named 'PAR0000'; the "
                                       "closest: 'PAR00001', 'PAR00002', 'PAR00003'"),
    (["names", "missing.plt"], "talvor: missing.plt: Plot file not found!: Os { code: 2, kind: "
                               'NotFound, message: "No such file or directory" }'),
])
def test_names_of_what_is_not_there_is_status_2(files, args, line):
    completed = command(*args, cwd=files)
    assert (completed.returncode, completed.stdout) == (2, "")
    assert talvor_lines(completed.stderr) == [line]


def test_info_with_patterns(files):
    completed = command("info", "--json", "many.plt", "odd.plt", "-p", "Par0001?", cwd=files)
    assert completed.returncode == 1
    many, odd = json.loads(completed.stdout)
    assert [p["name"] for p in many["parameters"]] == ["PAR00010", "PAR00011", "PAR00012",
                                                       "par00013"]
    assert odd == {"path": "odd.plt", "error": "no parameter named 'Par0001?'"}
    assert talvor_lines(completed.stderr) == ["talvor: odd.plt: no parameter named 'Par0001?'"]


def test_info_writes_each_value_as_the_csv_does(tmp_path):
    values = ["1.18445E+18", "-6.3512E+13", "1.2346E+08", "2.5", "nan"]
    write(tmp_path, "wide.plt", plot_file(["X"], [[v] for v in values]))
    assert command("export", "wide.plt", "--to", "csv", cwd=tmp_path).returncode == 0
    csv_texts = (tmp_path / "wide.csv").read_text().split()[1:]
    info = command("info", "wide.plt", cwd=tmp_path).stdout.splitlines()[-1].split()
    # first, last, smallest, largest
    # (numpy's releases differ in the notation they choose; info follows the CSV's in each.)
    assert info == ["X", csv_texts[0], csv_texts[-1], csv_texts[1], csv_texts[0]]


@pytest.mark.parametrize("args, message", [
    (["info", "--n-digits", "x", "a.plt"], "argument --n-digits: a width is 0 to 4294967295 "
                                           "bytes, not 'x' (see 'talvor info --help')"),
    (["export", "a.plt", "--to", "csv", "--jobs", "two"],
     "argument --jobs: give a whole number of at least 1, not 'two' "
     "(see 'talvor export --help')"),
    (["compare", "a", "b", "--atol", "abc"], "argument --atol: a tolerance is a number of at "
                                             "least 0, not abc (see 'talvor compare --help')"),
])
def test_argument_errors_name_no_function(tmp_path, args, message):
    completed = command(*args, cwd=tmp_path)
    assert completed.returncode == 2
    assert completed.stderr.splitlines() == [f"talvor: error: {message}"]


@pytest.mark.parametrize("args", [[], ["info"], ["names"], ["export"]])
def test_help_shows_examples(tmp_path, args):
    completed = command(*args, "--help", cwd=tmp_path)
    assert completed.returncode == 0
    examples = completed.stdout.split("examples:\n", 1)[1].splitlines()
    assert examples and all(line.startswith("  talvor ") for line in examples)

"""The talvor command line, run as a user runs it: the installed `talvor` script in a fresh
process, its output files opened and read back with csv, pyarrow and Pillow."""

import builtins
import csv
import fcntl
import json
import math
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import termios
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import quorval
from conftest import CHILD_TIMEOUT, clean_environment

numpy = pytest.importorskip("numpy")

BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]
ROOT = Path(__file__).resolve().parents[2]
BAD_COUNT_REASON = "The first line should end with the number of parameters: 'x 3 params'"


def talvor(*args, cwd, stderr=subprocess.PIPE):
    completed = subprocess.run([*COMMAND, *map(str, args)], cwd=cwd, env=clean_environment(),
                               stdout=subprocess.PIPE, stderr=stderr, timeout=CHILD_TIMEOUT)
    completed.stdout = completed.stdout.decode("utf-8")
    completed.stderr = (completed.stderr or b"").decode("utf-8", "backslashreplace")
    return completed


def plot_file(names, steps, title="a run", width=12):
    """The text of a plot file: `steps` is a list of rows, one value (as text) per name."""
    lines = [f"{title}   {len(names)}", *(f"  {j + 1}  {name}" for j, name in enumerate(names))]
    for number, row in enumerate(steps, start=1):
        lines.append(f" TIME STEP {number}")
        for start in range(0, len(row), 10):
            lines.append("".join(text.rjust(width) for text in row[start:start + 10]))
    return "\n".join(lines) + "\n"


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(text, encoding="utf-8")
    return path


def talvor_lines(stderr):
    """talvor's own lines on standard error, without the module's failure reports."""
    return [line for line in stderr.splitlines() if line.startswith("talvor:")]


def same_float32(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def native(path, width=12):
    return quorval.native_read_talvor(str(path), width)


SPECIAL = ["2.4", "nan", "inf", "-inf", "-0.0", "1.401E-45", "3.4028235E38", "0.1", "-1.5E-07"]
# Names that the csv module must quote, and a repeated one.
ODD_NAMES = ["TIME", "P,1", 'say"hi"', "TIME"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("runs")
    rows = [[str(step), SPECIAL[step], SPECIAL[-1 - step], "nan"] for step in range(len(SPECIAL))]
    write(folder, "odd.plt", plot_file(ODD_NAMES, rows, title="odd\xa0names"))
    write(folder, "sample.plt", (ROOT / "examples" / "sample.plt").read_text(encoding="utf-8"))
    write(folder, "bad.plt", "x 3 params\nA\n")
    write(folder, "empty.plt", plot_file(["A", "B"], [], title=""))
    return folder


# ------------------------------------------------------------------------------------------------
# info


def test_info_as_text(files):
    completed = talvor("info", "sample.plt", cwd=files)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert lines[:4] == ["sample.plt", "  title     TALVOR plot file  sample transient",
                         "  n_digits  12", "  steps     4"]
    assert lines[4].split() == ["parameter", "first", "last", "min", "max"]
    assert lines[6].split() == ["PRESSURE", "101300.0", "100550.0", "100550.0", "101300.0"]
    assert lines[8].split() == ["LEVEL", "2.5", "2.2", "2.2", "2.5"]
    assert len(lines) == 5 + 12
    assert completed.stderr == ""


def reject_constant(name):
    raise ValueError(f"not strict JSON: {name}")


def test_info_as_json_is_strict_and_exact(files):
    completed = talvor("info", "--json", "odd.plt", "empty.plt", cwd=files)
    assert completed.returncode == 0, completed.stderr
    odd, empty = json.loads(completed.stdout, parse_constant=reject_constant)
    assert (odd["path"], odd["title"], odd["n_digits"], odd["steps"]) == (
        "odd.plt", "odd\xa0names", 12, len(SPECIAL))
    assert [p["name"] for p in odd["parameters"]] == ODD_NAMES
    columns = native(files / "odd.plt")
    special = odd["parameters"][1]
    assert special["first"] == columns[1][0] == 2.4000000953674316
    assert special["last"] == columns[1][-1]
    assert (special["min"], special["max"]) == ("-inf", "inf")
    nan_only = odd["parameters"][3]
    assert (nan_only["first"], nan_only["min"], nan_only["max"]) == ("nan", None, None)
    assert empty["steps"] == 0
    assert empty["parameters"] == [
        {"name": name, "first": None, "last": None, "min": None, "max": None} for name in "AB"]


def test_info_with_a_bad_file_reports_it_and_keeps_the_output_parseable(files):
    completed = talvor("info", "--json", "sample.plt", "bad.plt", cwd=files)
    assert completed.returncode == 1
    summary, failed = json.loads(completed.stdout, parse_constant=reject_constant)
    assert summary["path"] == "sample.plt"
    # The reason as the module gives it, its line feed kept; standard error has it on one line.
    assert failed == {"path": "bad.plt", "error": BAD_COUNT_REASON.replace(": ", ":\n", 1)}
    # talvor's reader writes nothing of its own: the one line is talvor's.
    assert completed.stderr.splitlines() == [f"talvor: bad.plt:1: {BAD_COUNT_REASON}"]


@pytest.mark.parametrize("args, reason", [
    (["bad.plt"], f"bad.plt:1: {BAD_COUNT_REASON}"),
    (["missing.plt"], "missing.plt: Plot file not found!: Os { code: 2, kind: NotFound, "
                      'message: "No such file or directory" }'),
])
def test_info_on_one_unreadable_file_is_status_2(files, args, reason):
    completed = talvor("info", *args, cwd=files)
    assert completed.returncode == 2
    assert completed.stdout == ""
    assert talvor_lines(completed.stderr) == [f"talvor: {reason}"]


def test_n_digits_skips_the_width_detection(tmp_path):
    write(tmp_path, "both.plt", "t 1\nX\n b\n         1.5   \n")
    unclear = talvor("info", "both.plt", cwd=tmp_path)
    assert unclear.returncode == 2
    assert "give the width as n_digits (--n-digits" in unclear.stderr
    given = talvor("info", "--json", "--n-digits", "15", "both.plt", cwd=tmp_path)
    assert given.returncode == 0, given.stderr
    assert json.loads(given.stdout)[0]["n_digits"] == 15


# ------------------------------------------------------------------------------------------------
# export


@pytest.fixture(scope="module")
def csv_export(files, tmp_path_factory):
    out = tmp_path_factory.mktemp("csv") / "made" / "here"
    completed = talvor("export", "odd.plt", "bad.plt", "sample.plt", "--to", "csv", "-o", out,
                       cwd=files)
    return completed, out


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as stream:
        return list(csv.reader(stream))


def test_csv_export_reads_back_value_for_value_as_float32(files, csv_export):
    completed, out = csv_export
    header, *rows = read_csv(out / "odd.csv")
    assert header == ["TIME", "P,1", 'say"hi"', "TIME.1"]
    assert '"P,1","say""hi"""' in (out / "odd.csv").read_text(encoding="utf-8").splitlines()[0]
    columns = native(files / "odd.plt")
    assert len(rows) == len(columns[0])
    for step, row in enumerate(rows):
        for j, text in enumerate(row):
            assert same_float32(float(numpy.float32(text)), columns[j][step]), (step, j, text)
    assert [row[1] for row in rows] == ["2.4", "nan", "inf", "-inf", "-0.0", "1e-45",
                                        "3.4028235e+38", "0.1", "-1.5e-07"]


def test_an_unreadable_file_among_others_is_reported_and_the_rest_exported(csv_export):
    completed, out = csv_export
    assert completed.returncode == 1
    assert talvor_lines(completed.stderr) == [f"talvor: bad.plt:1: {BAD_COUNT_REASON}"]
    # Nothing partial: just the two outputs, no temporary file beside them.
    assert sorted(os.listdir(out)) == ["odd.csv", "sample.csv"]
    header, *rows = read_csv(out / "sample.csv")
    assert header[:2] == ["TIME", "PRESSURE"] and len(rows) == 4
    assert rows[1][3] == "2.4"


def test_parquet_export_in_two_processes_keeps_float32_and_the_names(files, tmp_path):
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    completed = talvor("export", "odd.plt", "sample.plt", "--to", "parquet", "--jobs", "2",
                       "-o", tmp_path, cwd=files)
    assert completed.returncode == 0, completed.stderr
    assert sorted(os.listdir(tmp_path)) == ["odd.parquet", "sample.parquet"]
    table = pyarrow_parquet.read_table(tmp_path / "odd.parquet")
    assert table.column_names == ["TIME", "P,1", 'say"hi"', "TIME.1"]
    assert {str(field.type) for field in table.schema} == {"float"}
    columns = native(files / "odd.plt")
    for j, name in enumerate(table.column_names):
        values = table.column(name).to_pylist()
        assert all(same_float32(a, b) for a, b in zip(values, columns[j])), name
    assert pyarrow_parquet.read_table(tmp_path / "sample.parquet").column("LEVEL").to_pylist() \
        == native(files / "sample.plt")[3]


def test_export_without_a_folder_writes_beside_each_file(tmp_path):
    (tmp_path / "runs").mkdir()
    shutil.copy(ROOT / "examples" / "sample.plt", tmp_path / "runs" / "case.1.plt")
    completed = talvor("export", "runs/case.1.plt", "--to", "csv", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert sorted(os.listdir(tmp_path / "runs")) == ["case.1.csv", "case.1.plt"]


def test_two_files_for_one_output_are_refused_before_anything_is_written(tmp_path):
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        shutil.copy(ROOT / "examples" / "sample.plt", tmp_path / folder / "run.plt")
    completed = talvor("export", "a/run.plt", "b/run.plt", "--to", "csv", "-o", "out",
                       cwd=tmp_path)
    assert completed.returncode == 2
    assert talvor_lines(completed.stderr) == [
        "talvor: error: a/run.plt and b/run.plt would both be written to out/run.csv"]
    assert not (tmp_path / "out").exists()


def test_an_export_interrupted_halfway_leaves_no_partial_file(files, tmp_path, monkeypatch,
                                                              capsys):
    import talvor._writers
    import talvor.cli

    write_rows = talvor._writers._write_rows
    calls = []

    def interrupted_on_the_second_file(writer, values):
        calls.append(len(values))
        if len(calls) == 2:
            writer.writerows(values[:2].astype(str).tolist())
            raise KeyboardInterrupt
        write_rows(writer, values)

    monkeypatch.setattr(talvor._writers, "_write_rows", interrupted_on_the_second_file)
    status = talvor.cli.main(["export", str(files / "sample.plt"), str(files / "odd.plt"),
                              str(files / "empty.plt"), "--to", "csv", "-o", str(tmp_path)])
    assert status == 130
    assert len(calls) == 2
    assert os.listdir(tmp_path) == ["sample.csv"]
    assert len(read_csv(tmp_path / "sample.csv")) == 1 + 4
    assert capsys.readouterr().err == "talvor: interrupted\n"


def test_an_interrupt_just_as_the_new_file_is_made_leaves_nothing(files, tmp_path, monkeypatch):
    import talvor.export

    run = talvor.read(files / "sample.plt")

    def then_interrupted(real_open):
        def open_then_interrupted(path, *args, **kwargs):
            opened = real_open(path, *args, **kwargs)
            if str(path).endswith(".tmp"):
                os.kill(os.getpid(), signal.SIGINT)
            return opened
        return open_then_interrupted

    # Whichever way the new file is made, the interrupt comes as soon as it is.
    monkeypatch.setattr(os, "open", then_interrupted(os.open))
    monkeypatch.setattr(builtins, "open", then_interrupted(builtins.open))
    with pytest.raises(KeyboardInterrupt):
        talvor.export.write_csv(run, tmp_path / "run.csv")
    assert os.listdir(tmp_path) == []


def test_a_progress_bar_only_when_a_person_watches(files, tmp_path):
    pytest.importorskip("tqdm")
    primary, secondary = pty.openpty()
    # A terminal of 80 columns: one of none has no room for a bar.
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        completed = talvor("export", "sample.plt", "odd.plt", "--to", "csv", "-o", tmp_path,
                           cwd=files, stderr=secondary)
        os.close(secondary)
        seen = b""
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # the terminal's other end is closed once everything is read
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(primary)
    assert completed.returncode == 0
    assert b"2/2" in seen, seen
    # Without a terminal (the export fixture's run) standard error holds no bar.
    assert "2/2" not in talvor("export", "sample.plt", "odd.plt", "--to", "csv", "-o", tmp_path,
                               cwd=files).stderr


# ------------------------------------------------------------------------------------------------
# plot


@pytest.fixture(scope="module")
def pictures(files, tmp_path_factory):
    pytest.importorskip("matplotlib")
    out = tmp_path_factory.mktemp("pictures")
    shifted = (files / "sample.plt").read_text(encoding="utf-8").replace("2.5000E+00", "2.9000E+00")
    write(files, "shifted.plt", shifted)
    runs = []
    for name in ("run.png", "run.svg", "run.pdf"):
        runs.append(talvor("plot", "sample.plt", "shifted.plt", "-p", "PRESSURE", "-p", "LEVEL",
                           "-o", out / name, cwd=files))
    return runs, out


def test_plot_writes_a_png_of_sensible_size_that_is_not_blank(pictures):
    image_module = pytest.importorskip("PIL.Image")
    runs, out = pictures
    assert [run.returncode for run in runs] == [0, 0, 0], [run.stderr for run in runs]
    with image_module.open(out / "run.png") as image:
        assert image.format == "PNG"
        width, height = image.size
        assert 600 <= width <= 2000 and 400 <= height <= 2000
        colours = image.convert("RGB").getcolors(maxcolors=1 << 20)
    assert len(colours) > 50
    # Both files are drawn: matplotlib's first two line colours.
    present = {colour for _, colour in colours}
    assert (31, 119, 180) in present and (255, 127, 14) in present


def test_plot_writes_svg_and_pdf_with_panels_legend_and_labels(pictures):
    runs, out = pictures
    svg = (out / "run.svg").read_text(encoding="utf-8")
    assert ElementTree.fromstring(svg).tag == "{http://www.w3.org/2000/svg}svg"
    for text in ("PRESSURE", "LEVEL", "TIME", "sample.plt", "shifted.plt"):
        assert f"<!-- {text} -->" in svg, text
    assert (out / "run.pdf").read_bytes().startswith(b"%PDF-")
    assert sorted(os.listdir(out)) == ["run.pdf", "run.png", "run.svg"]


@pytest.mark.parametrize("args, message", [
    (["-p", "PRESSURE", "-p", "NOPE"], "talvor: sample.plt: no parameter named 'NOPE'"),
    (["-p", "PRESSURE", "-x", "P,1"], "talvor: sample.plt: no parameter named 'P,1'"),
])
def test_plot_of_a_parameter_a_file_lacks_writes_nothing(files, tmp_path, args, message):
    pytest.importorskip("matplotlib")
    completed = talvor("plot", "sample.plt", "odd.plt", *args, "-o", tmp_path / "p.png",
                       cwd=files)
    assert completed.returncode == 2
    assert talvor_lines(completed.stderr) == [message]
    assert os.listdir(tmp_path) == []


def test_plot_against_another_parameter(files, tmp_path):
    pytest.importorskip("matplotlib")
    completed = talvor("plot", "odd.plt", "-p", "TIME.1", "-x", "P,1", "-o", tmp_path / "p.svg",
                       cwd=files)
    assert completed.returncode == 0, completed.stderr
    svg = (tmp_path / "p.svg").read_text(encoding="utf-8")
    assert "<!-- P,1 -->" in svg and "<!-- TIME.1 -->" in svg


# ------------------------------------------------------------------------------------------------
# compare

NAMES = ["TIME", "P", "LEVEL"]
REFERENCE = [["0.0", "100.0", "2.5"], ["1.0", "101.0", "inf"], ["2.0", "nan", "2.3"]]


def changed(rows, step, j, text):
    rows = [list(row) for row in rows]
    rows[step][j] = text
    return rows


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    write(folder, "ref.plt", plot_file(NAMES, REFERENCE))
    write(folder, "same.plt", plot_file(NAMES, REFERENCE, title="another title"))
    write(folder, "p_changed.plt", plot_file(NAMES, changed(REFERENCE, 1, 1, "101.5")))
    write(folder, "inf_changed.plt", plot_file(NAMES, changed(REFERENCE, 1, 2, "3.4E+38")))
    write(folder, "shorter.plt", plot_file(NAMES, REFERENCE[:2]))
    write(folder, "renamed.plt", plot_file(["TIME", "P", "DEPTH"], REFERENCE))
    return folder


def compare_json(folder, *args):
    completed = talvor("compare", *args, "--json", cwd=folder)
    return completed.returncode, json.loads(completed.stdout, parse_constant=reject_constant)


def test_identical_runs_agree(runs):
    completed = talvor("compare", "ref.plt", "same.plt", cwd=runs)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines()[-1] == "the runs agree"
    status, result = compare_json(runs, "ref.plt", "same.plt")
    assert (status, result["agree"], result["steps"]) == (0, True, [3, 3])
    assert result["parameters"] == [
        {"name": name, "max_abs": 0.0, "max_rel": 0.0, "first_step": None} for name in NAMES]
    assert result["only_in_reference"] == result["only_in_candidate"] == []


@pytest.mark.parametrize("tolerance, status", [
    ([], 1),
    (["--atol", "0.4"], 1),
    (["--atol", "0.5"], 0),
    (["--rtol", "0.004"], 1),
    (["--rtol", "0.004", "--atol", "0.1"], 0),
])
def test_one_value_changed_inside_and_outside_the_tolerance(runs, tolerance, status):
    code, result = compare_json(runs, "ref.plt", "p_changed.plt", *tolerance)
    assert (code, result["agree"]) == (status, status == 0)
    pressure = result["parameters"][1]
    assert pressure["max_abs"] == 0.5
    assert pressure["max_rel"] == 0.5 / 101.0
    assert pressure["first_step"] == (1 if status else None)
    assert result["parameters"][0]["first_step"] is None


def test_an_infinity_agrees_only_with_itself_whatever_the_tolerance(runs):
    code, result = compare_json(runs, "ref.plt", "inf_changed.plt", "--rtol", "1e30")
    assert code == 1
    level = result["parameters"][2]
    assert (level["max_abs"], level["max_rel"], level["first_step"]) == ("inf", "inf", 1)


def test_different_step_counts_compare_the_common_steps(runs):
    code, result = compare_json(runs, "ref.plt", "shorter.plt")
    assert (code, result["agree"], result["steps"]) == (1, False, [3, 2])
    assert all(p["first_step"] is None for p in result["parameters"])
    text = talvor("compare", "ref.plt", "shorter.plt", cwd=runs).stdout
    assert "the step counts differ: 3 in the reference, 2 in the candidate" in text


def test_names_in_one_file_only_and_a_limited_comparison(runs):
    code, result = compare_json(runs, "ref.plt", "renamed.plt")
    assert (code, result["only_in_reference"], result["only_in_candidate"]) == (
        1, ["LEVEL"], ["DEPTH"])
    assert [p["name"] for p in result["parameters"]] == ["TIME", "P"]
    code, result = compare_json(runs, "ref.plt", "renamed.plt", "-p", "P", "-p", "TIME")
    assert (code, result["agree"]) == (0, True)
    assert [p["name"] for p in result["parameters"]] == ["TIME", "P"]


def table_rows(text):
    """The rows of the printed table, each split into its cells."""
    lines = text.splitlines()
    start = next(k for k, line in enumerate(lines) if line.split()[:1] == ["parameter"])
    return [line.split() for line in lines[start + 1:] if line.startswith("  ")]


@pytest.mark.parametrize("args, heading, pressure", [
    # The file's second step, as the files count, at TIME 1.0.
    ([], "first step outside  at TIME", ["P", "0.5", "0.0049505", "2", "1.0"]),
    (["-x", "TIME"], "first step outside  at TIME", ["P", "1", "0.5", "2", "1.0"]),
    (["-x", "step"], "first step outside", ["P", "1", "0.5", "2"]),
])
def test_compare_text_counts_steps_from_1_with_the_x_beside(runs, args, heading, pressure):
    completed = talvor("compare", "ref.plt", "p_changed.plt", *args, cwd=runs)
    assert completed.returncode == 1, completed.stderr
    assert completed.stdout.splitlines()[2 + bool(args)].endswith(heading)
    rows = {row[0]: row for row in table_rows(completed.stdout)}
    assert rows["P"] == pressure
    assert rows["LEVEL"][-1] == "-"
    # The API still counts from 0.
    _, result = compare_json(runs, "ref.plt", "p_changed.plt", *args)
    assert [p["first_step"] for p in result["parameters"] if p["name"] == "P"] == [1]


def test_compare_text_without_time_shows_the_step_alone(tmp_path):
    rows = [["0.0", "1.0"], ["5.0", "2.0"]]
    write(tmp_path, "a.plt", plot_file(["X", "Y"], rows))
    write(tmp_path, "b.plt", plot_file(["X", "Y"], changed(rows, 1, 1, "2.5")))
    completed = talvor("compare", "a.plt", "b.plt", cwd=tmp_path)
    assert completed.returncode == 1
    assert table_rows(completed.stdout) == [["X", "0", "0", "-"], ["Y", "0.5", "0.25", "2"]]


@pytest.mark.parametrize("patterns, chosen", [
    (["l*"], ["LEVEL"]),
    (["LEVEL", "?"], ["P", "LEVEL"]),
    (["*E*", "LEVEL"], ["TIME", "LEVEL"]),
])
def test_compare_chooses_parameters_by_pattern_in_file_order(runs, patterns, chosen):
    args = [arg for pattern in patterns for arg in ("-p", pattern)]
    code, result = compare_json(runs, "ref.plt", "p_changed.plt", *args)
    assert [p["name"] for p in result["parameters"]] == chosen
    assert code == (1 if "P" in chosen else 0)


@pytest.mark.parametrize("args, message", [
    (["ref.plt", "renamed.plt", "-p", "LEVL"],
     "talvor: ref.plt: no parameter named 'LEVL'; the closest: 'LEVEL'"),
    (["ref.plt", "renamed.plt", "-p", "D*"], "talvor: ref.plt: no parameter named 'D*'"),
    (["ref.plt", "renamed.plt", "-p", "L*"], "talvor: renamed.plt: no parameter named 'L*'"),

    (["ref.plt", "missing.plt"], "talvor: missing.plt: Plot file not found!: Os { code: 2, "
                                 'kind: NotFound, message: "No such file or directory" }'),
])
def test_compare_of_a_missing_parameter_or_file_is_status_2(runs, args, message):
    completed = talvor("compare", *args, cwd=runs)
    assert completed.returncode == 2
    assert completed.stdout == ""
    assert talvor_lines(completed.stderr) == [message]


# ------------------------------------------------------------------------------------------------
# usage


@pytest.mark.parametrize("command", ["info", "names", "export", "plot", "compare", "regress",
                                     "view", "report"])
def test_every_command_has_help_with_examples(tmp_path, command):
    completed = talvor(command, "--help", cwd=tmp_path)
    assert completed.returncode == 0
    assert completed.stdout.startswith(f"usage: talvor {command}")
    assert "--n-digits W" in completed.stdout
    examples = completed.stdout.split("\nexamples:\n", 1)[1].splitlines()
    assert examples and all(line.startswith(f"  talvor {command} ") for line in examples)


@pytest.mark.parametrize("args, message", [
    ([], "talvor: error: the following arguments are required: COMMAND (see 'talvor --help')"),
    (["export", "a.plt"], "talvor: error: the following arguments are required: --to "
                          "(see 'talvor export --help')"),
    (["info", "--n-digits", "-1", "a.plt"], "talvor: error: argument --n-digits: a width is 0 "
                                            "to 4294967295 bytes, not -1 "
                                            "(see 'talvor info --help')"),
    (["plot", "a.plt", "-p", "A", "-o", "a.gif"], "talvor: error: argument -o/--output: cannot "
                                                  "tell the format of 'a.gif': end it in .png, "
                                                  ".svg, .pdf, .jpg, .jpeg "
                                                  "(see 'talvor plot --help')"),
    (["compare", "a", "b", "--rtol", "nan"], "talvor: error: argument --rtol: a tolerance is a "
                                             "number of at least 0, not nan "
                                             "(see 'talvor compare --help')"),
])
def test_usage_errors_are_one_line_and_status_2(tmp_path, args, message):
    completed = talvor(*args, cwd=tmp_path)
    assert completed.returncode == 2
    assert completed.stderr.splitlines() == [message]


def test_python_dash_m_runs_the_same_command_line(files):
    completed = subprocess.run([sys.executable, "-m", "talvor", "info", "--json", "sample.plt"],
                               cwd=files, env=clean_environment(), capture_output=True, text=True,
                               timeout=CHILD_TIMEOUT)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout)[0]["steps"] == 4

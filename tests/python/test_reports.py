"""The failure report on descriptor 2, the diagnostic line on descriptor 1 and the state kept once
per process, each observed in a fresh interpreter."""

import os
import re
import subprocess
import sys

import pytest

import quorval
from conftest import DEMO_LINES

REPORT = re.compile(
    r"\nthread '<unnamed>' \((?P<tid>\d+)\) panicked at (?P<file>[^\n:]+):(?P<line>\d+):"
    r"(?P<column>\d+):\n")
OFF_NOTE = re.compile(r"^note: .*QUORVAL_BACKTRACE=1.*\n", re.M)

# Runs in the child: calls native_read_talvor and prints what it raised on descriptor 2 as one
# line "RAISED <type> <repr of args>", so that the parent can tell it from the report.
PRELUDE = """
import os, sys, threading
import quorval

def call(path, width=12):
    try:
        quorval.native_read_talvor(path, width)
    except BaseException as error:
        os.write(2, ("RAISED %s %r %d\\n" % (type(error).__name__, error.args,
                                            threading.get_native_id())).encode())
    else:
        os.write(2, b"RETURNED\\n")
"""


def snippet(body):
    return PRELUDE + body


def raised_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith(("RAISED", "RETURNED"))]


@pytest.fixture
def bad_count_plot(write_plot):
    return write_plot(["x", "A"])


@pytest.fixture
def missing_plot(tmp_path):
    return str(tmp_path / "absent.plt")


def test_report_heading_text_and_note(run_python, missing_plot):
    result = run_python(snippet(f"call({missing_plot!r})"))
    text = ('Plot file not found!: Os { code: 2, kind: NotFound, message: "'
            + os.strerror(2) + '" }')
    match = REPORT.match(result.stderr)
    assert match, result.stderr
    assert match["file"] == "src/reader/plot_file.cpp"
    after = result.stderr[match.end():]
    assert after.startswith(text + "\n")
    note = after[len(text) + 1:].splitlines(keepends=True)[0]
    assert OFF_NOTE.match(note)
    (raised,) = raised_lines(result.stderr)
    assert raised == f"RAISED NativeAbort {(text,)!r} {match['tid']}"
    assert result.stdout == ""


def test_note_is_written_once_per_process(run_python, missing_plot, write_plot):
    empty = write_plot(b"")
    result = run_python(snippet(f"call({missing_plot!r}); call({empty!r}); call({missing_plot!r})"))
    assert len(REPORT.findall(result.stderr)) == 3
    assert len(OFF_NOTE.findall(result.stderr)) == 1
    assert "\nFailed ot read line!\n" in result.stderr


@pytest.mark.parametrize("value, mode", [
    (None, "off"), ("0", "off"), ("full", "full"), ("1", "short"), ("", "short"), ("yes", "short"),
])
def test_backtrace_modes(run_python, missing_plot, value, mode):
    env = {} if value is None else {"QUORVAL_BACKTRACE": value}
    result = run_python(snippet(f"call({missing_plot!r})"), env=env)
    has_backtrace = "\nstack backtrace:\n" in result.stderr
    notes = re.findall(r"^note: .*$", result.stderr, re.M)
    if mode == "off":
        assert not has_backtrace and len(notes) == 1 and "QUORVAL_BACKTRACE=1" in notes[0]
    elif mode == "short":
        assert has_backtrace and len(notes) == 1 and "QUORVAL_BACKTRACE=full" in notes[0]
    else:
        assert has_backtrace and notes == []


def test_full_backtrace_names_the_module_and_the_interpreter_functions(run_python, missing_plot):
    result = run_python(snippet(f"call({missing_plot!r})"), env={"QUORVAL_BACKTRACE": "full"})
    frames = re.findall(r"^ +\d+: (.*)$", result.stderr, re.M)
    module = os.path.basename(quorval.__file__)
    # The module's own functions are hidden: its file and the offset, for addr2line.
    assert any(re.fullmatch(rf"<unknown> in {re.escape(module)}\+0x[0-9a-f]+", frame)
               for frame in frames), frames
    # The interpreter's exported functions by name.
    assert any(re.fullmatch(r"_?Py[A-Za-z_]+", frame) for frame in frames), frames


def test_mode_read_at_the_first_report_stays(run_python, missing_plot):
    result = run_python(snippet(f"""
os.environ["QUORVAL_BACKTRACE"] = "full"   # before any report: this one counts
call({missing_plot!r})
os.environ["QUORVAL_BACKTRACE"] = "0"
call({missing_plot!r})
"""))
    assert result.stderr.count("\nstack backtrace:\n") == 2

    result = run_python(snippet(f"""
call({missing_plot!r})
os.environ["QUORVAL_BACKTRACE"] = "full"
call({missing_plot!r})
"""))
    assert "stack backtrace:" not in result.stderr
    assert len(OFF_NOTE.findall(result.stderr)) == 1


def test_import_reads_no_environment(run_python, missing_plot):
    result = run_python(snippet(f"""
os.environ["QUORVAL_BACKTRACE"] = "full"
call({missing_plot!r})
"""), env={"QUORVAL_BACKTRACE": "0"})
    assert "stack backtrace:" in result.stderr


def test_long_report_is_written_whole(run_python, write_plot):
    first_line = "p" * 600
    path = write_plot([first_line])
    result = run_python(snippet(f"call({path!r})"))
    text = f"The first line should end with the number of parameters:\n'{first_line}'"
    match = REPORT.match(result.stderr)
    assert match and result.stderr[match.end():].startswith(text + "\n")
    assert result.stdout == f"Error: '{first_line}' is not a valid number of parameters!\n"


def test_bad_count_line_goes_to_descriptor_1_with_sys_stdout_replaced(run_python,
                                                                       bad_count_plot):
    result = run_python(snippet(f"""
import io
sys.stdout = replaced = io.StringIO()
sys.stderr = io.StringIO()
call({bad_count_plot!r})
assert replaced.getvalue() == ""
"""))
    assert result.stdout == "Error: 'x' is not a valid number of parameters!\n"
    assert REPORT.search(result.stderr)
    (raised,) = raised_lines(result.stderr)
    assert raised.startswith("RAISED NativeAbort " + repr(
        ("The first line should end with the number of parameters:\n'x'",)))


def test_closed_descriptor_1_drops_the_line_silently(run_python, bad_count_plot):
    result = run_python(snippet(f"""
os.close(1)
call({bad_count_plot!r})
"""))
    (raised,) = raised_lines(result.stderr)
    assert raised.startswith("RAISED NativeAbort " + repr(
        ("The first line should end with the number of parameters:\n'x'",)))
    assert "failed printing" not in result.stderr


def test_broken_pipe_on_descriptor_1_aborts_with_the_printing_failure(run_python,
                                                                      bad_count_plot):
    reading, writing = os.pipe()
    os.close(reading)
    try:
        result = run_python(snippet(f"call({bad_count_plot!r})"), stdout=writing)
    finally:
        os.close(writing)
    text = f"failed printing to stdout: {os.strerror(32)} (os error 32)"
    (raised,) = raised_lines(result.stderr)
    assert raised.startswith(f"RAISED NativeAbort {(text,)!r}")
    match = REPORT.search(result.stderr)
    assert match["file"] == "src/reader/failure/stdout_writer.cpp"
    assert result.stderr[match.end():].startswith(text + "\n")
    assert len(REPORT.findall(result.stderr)) == 1


def test_a_call_after_a_failure_works(run_python, missing_plot, write_plot):
    good = write_plot(DEMO_LINES)
    result = run_python(snippet(f"""
call({missing_plot!r})
print(quorval.native_read_talvor({good!r}, 12))
"""))
    assert result.stdout == "[[0.0, 10.0], [101300.0, -101250.0], [2.5, 2.4000000953674316]]\n"


def test_nested_native_abort_is_resumed_with_the_same_text(run_python, missing_plot, write_plot):
    good = write_plot(DEMO_LINES)
    result = run_python(snippet(f"""
class Nested:
    def __index__(self):
        quorval.native_read_talvor({missing_plot!r}, 12)
        return 12

inner = None
try:
    quorval.native_read_talvor({missing_plot!r}, 12)
except BaseException as error:
    inner = error
os.write(2, b"--- nested call\\n")
try:
    quorval.native_read_talvor({good!r}, Nested())
except BaseException as error:
    assert type(error) is type(inner), error
    assert error.args == inner.args
    assert error is not inner
    os.write(2, b"OUTER OK\\n")
print(quorval.native_read_talvor({good!r}, 12))
"""))
    before, after = result.stderr.split("--- nested call\n")
    assert "OUTER OK" in after
    # One report, for the inner abort only; then the notice and the interpreter's traceback.
    assert len(REPORT.findall(after)) == 1
    notice = after.index("Python stack trace below:\n")
    assert REPORT.search(after).start() < notice < after.index("Traceback (most recent call last)")
    assert "in __index__" in after
    assert "NativeAbort: Plot file not found!" in after
    assert result.stdout.startswith("[[0.0, 10.0]")


def test_threads_failing_at_once_share_one_class_and_whole_reports(run_python, missing_plot,
                                                                   write_plot):
    good = write_plot(DEMO_LINES)
    result = run_python(snippet(f"""
import threading
barrier = threading.Barrier(8)
classes, results = [], []

def worker(index):
    barrier.wait()
    for round in range(20):
        try:
            if index % 2:
                results.append(quorval.native_read_talvor({good!r}, 12))
            else:
                quorval.native_read_talvor({missing_plot!r} + str(index), 12)
        except BaseException as error:
            classes.append(type(error))

threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for thread in threads: thread.start()
for thread in threads: thread.join()
assert len(classes) == 80 and len(set(classes)) == 1, classes
assert classes[0].__name__ == "NativeAbort"
assert len(results) == 80 and all(r == results[0] for r in results)
os.write(2, b"THREADS OK\\n")
"""))
    assert "THREADS OK" in result.stderr
    reports = REPORT.split(result.stderr)
    assert len(REPORT.findall(result.stderr)) == 80
    texts = re.findall(r"panicked at [^\n]*\n([^\n]*)\n", result.stderr)
    assert len(texts) == 80
    for text in texts:
        assert re.fullmatch(r"Plot file not found!: Os \{ code: 2, kind: NotFound, message: "
                            r'"[^"]+" \}', text), text
    assert len(OFF_NOTE.findall(result.stderr)) == 1
    assert reports[0] == ""

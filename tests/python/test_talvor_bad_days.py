"""The talvor package and command line on bad days: folders that refuse files, full disks, inputs
that vanish or change during a batch, signals, a dying worker, bytes that are not UTF-8, huge
names and lines, and thousands of files. Each runs the installed command in a fresh process as a
user would, and opens what it wrote."""

import errno
import fcntl
import json
import os
import resource
import signal
import stat
import subprocess
import termios
import time
from pathlib import Path

import pytest

import talvor
from conftest import CHILD_TIMEOUT, clean_environment
from test_talvor_cli import BAD_COUNT_REASON, COMMAND, plot_file, read_csv, talvor_lines

numpy = pytest.importorskip("numpy")

NOT_UTF8 = "Failed to read line!: Error { kind: InvalidData, message: \"stream did not contain " \
           "valid UTF-8\" }"
NOT_FOUND = "Plot file not found!: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
GOOD = plot_file(["TIME", "P"], [["0.0", "1.5"], ["1.0", "2.5"]])
GOOD_ROWS = [["TIME", "P"], ["0.0", "1.5"], ["1.0", "2.5"]]
OTHER = plot_file(["T", "A", "B"], [["1.0", "-2.0", "3.0"]])
OTHER_ROWS = [["T", "A", "B"], ["1.0", "-2.0", "3.0"]]


def start_talvor(*args, cwd, **options):
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    return subprocess.Popen([*COMMAND, *map(str, args)], cwd=cwd, env=clean_environment(),
                            **options)


def finish(process):
    stdout, stderr = process.communicate(timeout=CHILD_TIMEOUT)
    return (process.returncode, (stdout or b"").decode(),
            stderr.decode("utf-8", "backslashreplace"))


def run_talvor(*args, cwd, **options):
    return finish(start_talvor(*args, cwd=cwd, **options))


def files_in(folder, **contents):
    for name, text in contents.items():
        (folder / f"{name}.plt").write_text(text, encoding="utf-8")


def wait_for(condition, what):
    """Polls until the condition holds; the deadline is a hang guard, not a timing."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.01)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


@pytest.fixture
def gate(tmp_path):
    """An input that holds the export up when its turn comes: gate.plt is a FIFO, whose opening
    waits for a writer. `gate.open_with(text)` waits until the export has opened it, calls
    `meanwhile`, replaces gate.plt by a regular file of that text (or of `file_text`) and feeds
    the text to the export's reading of the FIFO, so that the export goes on."""

    class Gate:
        path = tmp_path / "gate.plt"
        fifo = tmp_path / ".gate.fifo"

        def open_with(self, export, fifo_text, file_text=None, meanwhile=lambda: None):
            replacement = tmp_path / ".gate.new"
            replacement.write_text(fifo_text if file_text is None else file_text)
            with self.writer(export) as stream:
                meanwhile()
                os.replace(replacement, self.path)
                stream.write(fifo_text)

        def writer(self, export):
            """The FIFO's writing end, once the export has opened the other one."""
            opened = []
            wait_for(lambda: opened.append(self._try_opening(export)) or opened[-1] is not None,
                     "the export to open the FIFO")
            os.set_blocking(opened[-1], True)
            return open(opened[-1], "w")

        def _try_opening(self, export):
            try:
                return os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:  # ENXIO: nobody reads the FIFO yet
                    raise
            assert export.poll() is None, "the export ended before it opened the FIFO"
            return None

    os.mkfifo(Gate.fifo)
    os.link(Gate.fifo, Gate.path)
    return Gate()


# ------------------------------------------------------------------------------------------------
# Folders that refuse files


@pytest.mark.parametrize("output, reason", [
    ("taken", "File exists"),
    ("taken/sub", "Not a directory"),
])
def test_an_output_folder_that_cannot_be_made_is_a_usage_error(tmp_path, output, reason):
    files_in(tmp_path, a=GOOD, b=GOOD.replace("a run", "b run"))
    (tmp_path / "taken").write_text("a file where the folder should be")
    status, _, stderr = run_talvor("export", "a.plt", "b.plt", "--to", "csv", "-o", output,
                                   cwd=tmp_path)
    assert (status, stderr) == (2, f"talvor: error: cannot make {output}: {reason}\n")
    assert sorted(os.listdir(tmp_path)) == ["a.plt", "b.plt", "taken"]


def refusing_folder(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into a read-only folder regardless of its permissions")
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    return str(folder)


@pytest.mark.parametrize("make_folder, reason", [
    # The proc file system lets no one, root included, create a file in its top folder.
    (lambda tmp_path: "/proc", None),
    (refusing_folder, "Permission denied"),
], ids=["proc", "read-only"])
def test_a_folder_that_refuses_new_files_fails_each_file_and_leaves_nothing(tmp_path, make_folder,
                                                                            reason):
    folder = make_folder(tmp_path)
    files_in(tmp_path, sample_of_bad_days=GOOD, other_of_bad_days=OTHER)
    status, _, stderr = run_talvor("export", "sample_of_bad_days.plt", "other_of_bad_days.plt",
                                   "--to", "csv", "-o", folder, cwd=tmp_path)
    assert status == 1
    lines = talvor_lines(stderr)
    assert [line.split(": cannot write ")[0] for line in lines] == [
        "talvor: sample_of_bad_days.plt", "talvor: other_of_bad_days.plt"]
    assert lines[0].startswith(f"talvor: sample_of_bad_days.plt: cannot write "
                               f"{folder}/sample_of_bad_days.csv: ")
    if reason:
        assert lines[0].endswith(reason)
    assert not [name for name in os.listdir(folder) if "of_bad_days" in name]


# ------------------------------------------------------------------------------------------------
# Full disks


@pytest.mark.parametrize("args", [["info"], ["info", "--json"], ["compare", "a.plt"]])
def test_results_on_a_full_device_are_one_line_and_status_1(tmp_path, args):
    files_in(tmp_path, a=GOOD)
    with open("/dev/full", "w") as full:
        status, _, stderr = run_talvor(*args, "a.plt", cwd=tmp_path, stdout=full)
    assert (status, stderr) == (1, "talvor: error: cannot write the results: "
                                   "No space left on device\n")


def test_a_disk_that_fills_up_during_an_export_loses_only_that_file(tmp_path, monkeypatch,
                                                                    capsys):
    import talvor.cli

    files_in(tmp_path, a=GOOD, b=OTHER, c=GOOD)
    out = tmp_path / "out"
    real_fsync = os.fsync
    synced = []

    def full_on_the_second_file(descriptor):
        synced.append(descriptor)
        if len(synced) == 2:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", full_on_the_second_file)
    monkeypatch.chdir(tmp_path)
    status = talvor.cli.main(["export", "a.plt", "b.plt", "c.plt", "--to", "csv", "-o", "out"])
    assert status == 1
    assert capsys.readouterr().err == (
        "talvor: b.plt: cannot write out/b.csv: No space left on device\n")
    assert sorted(os.listdir(out)) == ["a.csv", "c.csv"]
    assert read_csv(out / "a.csv") == read_csv(out / "c.csv") == GOOD_ROWS


@pytest.mark.parametrize("to", ["csv", "parquet"])
def test_a_write_the_kernel_refuses_halfway_leaves_no_partial_file(tmp_path, to):
    files_in(tmp_path, a=plot_file(["T", "P"], [[str(step), "1.25"] for step in range(500)]))

    def small_files_only():
        # Writes beyond 1000 bytes fail with EFBIG instead of raising SIGXFSZ.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    status, _, stderr = run_talvor("export", "a.plt", "--to", to, "-o", "out", cwd=tmp_path,
                                   preexec_fn=small_files_only)
    assert (status, stderr) == (2, f"talvor: a.plt: cannot write out/a.{to}: File too large\n")
    assert os.listdir(tmp_path / "out") == []


def test_a_target_that_is_a_pipe_is_written_into_not_replaced(tmp_path):
    # Renaming a finished file over the target would put a regular file where the pipe was, as it
    # would over /dev/stdout for root. The reading end is opened first, so the write never waits.
    files_in(tmp_path, a=plot_file(["T", "P"], [["0.0", "1.25"], ["1.0", "2.5"]]))
    pipe = tmp_path / "out.csv"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        talvor.read(tmp_path / "a.plt").to_csv(pipe)
        assert stat.S_ISFIFO(os.stat(pipe).st_mode)
        assert os.read(reader, 1000) == b"T,P\n0.0,1.25\n1.0,2.5\n"
    finally:
        os.close(reader)


# ------------------------------------------------------------------------------------------------
# Inputs that vanish or change during a batch


def test_inputs_that_vanish_or_change_during_a_batch_are_reported_the_rest_exported(tmp_path,
                                                                                   gate):
    files_in(tmp_path, a=GOOD, c=GOOD, d=GOOD, e=OTHER)
    export = start_talvor("export", "a.plt", "gate.plt", "c.plt", "d.plt", "e.plt", "--to", "csv",
                          "-o", "out", cwd=tmp_path)

    def vanish_and_change():
        (tmp_path / "c.plt").unlink()
        (tmp_path / "d.plt").write_text("x 3 params\nA\n")

    gate.open_with(export, OTHER, meanwhile=vanish_and_change)
    status, _, stderr = finish(export)
    assert status == 1
    assert talvor_lines(stderr) == [f"talvor: c.plt: {NOT_FOUND}",
                                    f"talvor: d.plt:1: {BAD_COUNT_REASON}"]
    out = tmp_path / "out"
    assert sorted(os.listdir(out)) == ["a.csv", "e.csv", "gate.csv"]
    assert read_csv(out / "a.csv") == GOOD_ROWS
    assert read_csv(out / "gate.csv") == read_csv(out / "e.csv") == OTHER_ROWS


def test_a_fifo_input_is_read_exactly_once(tmp_path, gate):
    # The FIFO is fed once, its width found from the stream, and the path then names another
    # file: a second opening would read that one, or wait for a writer that never comes.
    export = start_talvor("export", "gate.plt", "--to", "csv", "-o", "out", cwd=tmp_path)
    gate.open_with(export, GOOD, file_text=OTHER)
    assert finish(export) == (0, "", "")
    assert read_csv(tmp_path / "out" / "gate.csv") == GOOD_ROWS


# ------------------------------------------------------------------------------------------------
# Signals and a dying worker


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("signal_number, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_an_export_stops_it_leaving_only_whole_files(tmp_path, gate, jobs,
                                                                     signal_number, status, word):
    files_in(tmp_path, a=GOOD, c=GOOD)
    # A run started in the background by a shell inherits SIGINT ignored, and so would the export:
    # it gets the disposition of an interactive command.
    export = start_talvor("export", "a.plt", "gate.plt", "c.plt", "--to", "csv", "-o", "out",
                          "--jobs", jobs, cwd=tmp_path,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    out = tmp_path / "out"
    # Holding the FIFO open, the process on it waits for a writer that never comes.
    wait_for(lambda: (out / "a.csv").exists()
             and holder_of(gate.fifo, [export.pid, *descendants_of(export.pid)]) is not None,
             "the first output and the export waiting on the FIFO")
    export.send_signal(signal_number)
    assert finish(export)[::2] == (status, f"talvor: {word}\n")
    written = sorted(os.listdir(out))
    # With two workers the third file may have been finished before the signal came.
    assert written in (["a.csv"], ["a.csv", "c.csv"] if jobs > 1 else ["a.csv"])
    assert all(read_csv(out / name) == GOOD_ROWS for name in written)


def test_stopping_a_worker_that_ended_unrecorded_returns(run_python):
    # An interrupt between the waitpid that reaps a worker and multiprocessing's record of it
    # leaves a process that has ended but has no exit code; stopping it must not wait for one.
    completed = run_python("""
        import multiprocessing, os
        from talvor import _pool
        multiprocessing.set_start_method("fork")  # a worker this process reaps itself
        worker = _pool._Worker(str, str, [])
        worker.connection.send(None)
        os.waitpid(worker.process.pid, 0)
        worker.cancel()
        print(worker.process.exitcode)
        """)
    assert completed.stdout == "None\n"


def pipe_drained(descriptor):
    return fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0") == b"\0\0\0\0"


@pytest.mark.parametrize("given", [[], ["--n-digits", "12"]], ids=["found", "given"])
@pytest.mark.parametrize("source", ["fifo", "pipe"])
@pytest.mark.parametrize("signal_number, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_a_read_that_waits_for_a_writer_or_for_data(tmp_path, source, given,
                                                                  signal_number, status, word):
    # A FIFO that no one writes, or a pipe whose writer stalls inside the first block.
    fifo = tmp_path / "in.plt"
    os.mkfifo(fifo)
    reading, writing = os.pipe()
    try:
        os.write(writing, GOOD.encode()[:len(GOOD) - 10])
        path = "in.plt" if source == "fifo" else "/dev/stdin"
        info = start_talvor("info", *given, path, cwd=tmp_path, stdin=reading,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        if source == "fifo":
            wait_for(lambda: holder_of(fifo, [info.pid]) is not None, "the FIFO opened")
        else:
            wait_for(lambda: pipe_drained(writing), "the pipe read")
        info.send_signal(signal_number)
        assert finish(info) == (status, "", f"talvor: {word}\n")
    finally:
        os.close(reading)
        os.close(writing)


def test_the_workers_of_a_killed_export_end_quietly(tmp_path, gate):
    # Killed, the export closes its ends of the workers' pipes with nobody to stop them: the
    # worker held up by the gate finds its parent gone only when it answers, and one between two
    # files when it waits for the next.
    files_in(tmp_path, a=GOOD, c=GOOD)
    export = start_talvor("export", "a.plt", "gate.plt", "c.plt", "--to", "csv", "-o", "out",
                          "--jobs", "2", cwd=tmp_path)
    gate.open_with(export, GOOD, meanwhile=export.kill)
    status, _, stderr = finish(export)  # it returns once every worker has closed standard error
    assert (status, stderr) == (-signal.SIGKILL, "")
    out = tmp_path / "out"
    assert "gate.csv" in os.listdir(out)
    assert all(read_csv(out / name) == GOOD_ROWS for name in os.listdir(out))


def descendants_of(pid):
    """The processes below this one. Workers are its children where multiprocessing forks them,
    and the fork server's where it starts them from one (the default from Python 3.14 on)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue  # ended meanwhile
            parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    below, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, its_parent in parents.items() if its_parent == parent]
        below += children
        frontier += children
    return below


def holder_of(path, among):
    """The process among these that has the file open, or None."""
    inode = os.stat(path).st_ino
    for pid in among:
        try:
            descriptors = os.listdir(f"/proc/{pid}/fd")
            for descriptor in descriptors:
                if os.stat(f"/proc/{pid}/fd/{descriptor}").st_ino == inode:
                    return pid
        except OSError:
            continue
    return None


def test_a_worker_that_dies_loses_its_file_and_no_other(tmp_path, gate):
    files_in(tmp_path, a=GOOD, c=GOOD, d=OTHER, e=GOOD)
    export = start_talvor("export", "a.plt", "gate.plt", "c.plt", "d.plt", "e.plt", "--to", "csv",
                          "-o", "out", "--jobs", "2", cwd=tmp_path)
    # Opening the FIFO lets the worker on it through its own opening to wait for data, which
    # never comes: then it holds the FIFO open and is killed.
    with gate.writer(export):
        found = []
        wait_for(lambda: found.append(holder_of(gate.fifo, descendants_of(export.pid))) or found[-1],
                 "the worker reading the FIFO")
        os.kill(found[-1], signal.SIGKILL)
        status, _, stderr = finish(export)
    assert (status, talvor_lines(stderr)) == (
        1, ["talvor: gate.plt: the process exporting it ended unexpectedly"])
    out = tmp_path / "out"
    assert sorted(os.listdir(out)) == ["a.csv", "c.csv", "d.csv", "e.csv"]
    assert read_csv(out / "d.csv") == OTHER_ROWS
    assert all(read_csv(out / name) == GOOD_ROWS for name in ["a.csv", "c.csv", "e.csv"])


# ------------------------------------------------------------------------------------------------
# Bytes that are not UTF-8, huge names and lines


@pytest.mark.parametrize("content, line", [
    (b"ti\xfftle 1\nA\n s\n  1.0000E+00\n", 1),         # a byte that never begins a character
    (b"title 1\nA\xc0\xaf\n s\n  1.0000E+00\n", 2),     # an overlong form
    (b"title 1\n\xed\xa0\x80\n s\n  1.0000E+00\n", 2),  # a surrogate
    (b"title 2\nA\nB\xe2\x82\n", 3),                    # a character cut short by the line end
], ids=["title", "overlong", "surrogate", "cut-short"])
def test_names_or_title_that_are_not_utf8_give_the_modules_reason(tmp_path, abort_of, content,
                                                                  line):
    path = tmp_path / "bad.plt"
    path.write_bytes(content)
    assert abort_of(str(path), 12).args == (NOT_UTF8,)
    with pytest.raises(talvor.PlotFileError) as raised:
        talvor.read(path)
    assert raised.value.reason == NOT_UTF8
    for args in (["info", "--json"], ["export", "--to", "csv"]):
        status, stdout, stderr = run_talvor(*args, "bad.plt", cwd=tmp_path)
        assert (status, talvor_lines(stderr)) == (2, [f"talvor: bad.plt:{line}: {NOT_UTF8}"])
        assert "Traceback" not in stderr
        assert stdout == ("" if args[0] == "export" else
                          json.dumps([{"path": "bad.plt", "error": NOT_UTF8}], indent=2) + "\n")
    assert os.listdir(tmp_path) == ["bad.plt"]


def test_a_file_name_that_is_not_utf8_on_the_command_line(tmp_path):
    name = os.fsdecode(b"r\xffn.plt")
    (tmp_path / name).write_text(GOOD)
    status, _, stderr = run_talvor("export", name, "--to", "csv", cwd=tmp_path)
    assert (status, talvor_lines(stderr)) == (
        2, ["talvor: r\\udcffn.plt: the file name is not valid UTF-8, which the reader needs"])


def test_very_long_names_title_and_lines(tmp_path):
    # Far beyond the reader's 65,536-byte buffer, and in characters of two to four bytes.
    title = "t\u00e9\u20ac" * 30_000
    names = ["\U0001f600" * 20_000, "P" * 100_000]
    data = "         0.0         1.5" + "x" * 300_000
    text = f"{title} 2\n  1  {names[0]}\n{' ' * 50_000}{names[1]}\n step 1\n{data}\n"
    (tmp_path / "long.plt").write_text(text, encoding="utf-8")
    run = talvor.read(tmp_path / "long.plt")
    assert (run.title, run.names, run.n_digits, run.columns) == (title, names, 12, [[0.0], [1.5]])
    status, _, _ = run_talvor("export", "long.plt", "--to", "csv", cwd=tmp_path)
    assert status == 0
    assert read_csv(tmp_path / "long.csv") == [names, ["0.0", "1.5"]]


# ------------------------------------------------------------------------------------------------
# Thousands of files


@pytest.mark.parametrize("jobs", [1, 2])
def test_thousands_of_files_keep_no_descriptor_open_per_file(tmp_path, jobs):
    folder = tmp_path / "many"
    folder.mkdir()
    count = 2000
    for index in range(count):
        (folder / f"r{index:04}.plt").write_text(GOOD)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    names = sorted(os.listdir(folder))
    status, _, stderr = run_talvor("export", *names, "--to", "csv", "-o", "../out", "--jobs",
                                   jobs, cwd=folder, preexec_fn=few_descriptors)
    assert (status, stderr) == (0, "")
    out = tmp_path / "out"
    assert len(os.listdir(out)) == count
    assert read_csv(out / "r0000.csv") == read_csv(out / "r1999.csv") == GOOD_ROWS

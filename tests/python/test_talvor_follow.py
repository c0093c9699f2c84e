"""A plot file followed as it grows, written by another process in pieces: every run equals the
finished file's first steps, and restarts, absent files and broken blocks are answered."""

import importlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import talvor
from talvor import PlotFileError, _reader

# The module, which the package's function of the same name hides.
following = importlib.import_module("talvor.follow")
from test_talvor_partial import NAMES, plot_bytes

pytestmark = pytest.mark.native

# Appends its pieces one by one, each after a line from the FIFO (the test's go-ahead), and says
# "done" on standard output after each.
WRITER = textwrap.dedent("""
    import os, sys
    path, fifo, pieces = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(fifo) as go:
        for piece in pieces:
            go.readline()
            action, _, data = piece.partition(":")
            if action == "append":
                with open(path, "ab") as out:
                    out.write(bytes.fromhex(data))
            elif action == "replace":
                with open(path + ".new", "wb") as out:
                    out.write(bytes.fromhex(data))
                os.rename(path + ".new", path)
            elif action == "truncate":
                with open(path, "wb") as out:
                    out.write(bytes.fromhex(data))
            print("done", flush=True)
""")


class Writer:
    def __init__(self, tmp_path, pieces):
        self.path = tmp_path / "run.plt"
        fifo = tmp_path / "go"
        os.mkfifo(fifo)
        self.process = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(self.path), str(fifo), *pieces],
            stdout=subprocess.PIPE, text=True)
        self.go = open(fifo, "w")

    def step(self):
        self.go.write("\n")
        self.go.flush()
        assert self.process.stdout.readline() == "done\n"

    def close(self):
        self.go.close()
        assert self.process.wait() == 0


def pieces_of(content, size):
    return [f"append:{content[i:i + size].hex()}" for i in range(0, len(content), size)]


@pytest.mark.parametrize("size", [1, 29, 500])
def test_each_followed_run_is_the_finished_files_first_steps(tmp_path, size):
    content = plot_bytes(NAMES, 12 if size > 1 else 4, 12, b"\r\n" if size == 29 else b"\n")
    (tmp_path / "whole.plt").write_bytes(content)
    finished = talvor.read(tmp_path / "whole.plt").to_numpy()
    writer = Writer(tmp_path, pieces_of(content, size))
    follower = talvor.Follower(writer.path)
    assert follower.poll() is None  # no file yet
    runs = []
    for _ in range(len(writer_pieces := pieces_of(content, size))):
        writer.step()
        run = follower.poll()
        if run is not None:
            runs.append(run)
        assert follower.poll() is None  # nothing new
    writer.close()
    assert len(writer_pieces) > 0
    steps = [run.steps for run in runs]
    assert steps == sorted(set(steps)) and steps[-1] == len(finished)
    for run in runs:
        # Still valid and unchanged after later steps came.
        assert run.to_numpy().tobytes() == finished[:run.steps].tobytes()
        assert run.names == NAMES and not run.restarted
        assert run["A"] == [float(v) for v in finished[:run.steps, 0]]


def test_runs_whose_steps_lie_in_many_chunks_stay_valid_when_the_follower_is_gone(tmp_path,
                                                                                   monkeypatch):
    # Chunks of two steps: most readings fill one and go on into the next.
    monkeypatch.setattr(following, "_LEAST_CHUNK_BYTES", 2 * 4 * len(NAMES))
    monkeypatch.setattr(following, "_MOST_CHUNK_BYTES", 2 * 4 * len(NAMES))
    content = plot_bytes(NAMES, 15, 12)
    (tmp_path / "whole.plt").write_bytes(content)
    finished = talvor.read(tmp_path / "whole.plt").to_numpy()
    path = tmp_path / "run.plt"
    follower = talvor.Follower(path)
    runs = []
    with open(path, "wb") as out:
        for first in range(0, len(content), 500):
            out.write(content[first:first + 500])
            out.flush()
            run = follower.poll()
            if run is not None:
                runs.append(run)
    assert runs[-1].steps == 15 and len(runs) > 3
    del follower, run
    for run in runs:
        assert run.to_numpy().tobytes() == finished[:run.steps].tobytes()
    tables, _ = following.new_chunks(runs[-1], 0)
    assert sum(table.steps for table in tables) == 15
    assert b"".join(memoryview(table).tobytes() for table in tables) == finished.tobytes()


@pytest.mark.parametrize("into, resume, error", [
    (lambda path: _reader.chunk(2, 4), None, ValueError),  # not a resumed read
    (lambda path: _reader.chunk(3, 4), (0, 2, 0), TypeError),  # a chunk of other parameters
    (lambda path: _reader.read(path, 12)[3], (0, 2, 0), TypeError),  # a Table read whole
])
def test_a_chunk_is_filled_only_by_a_resumed_read_of_its_parameters(tmp_path, into, resume,
                                                                     error):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(["A", "B"], 2, 12))
    with pytest.raises(error):
        _reader.read(str(path), 12, growing=True, resume=resume, into=into(str(path)))


def test_a_chunk_lends_its_rows_only_through_the_tables_read_into_it():
    chunk = _reader.chunk(2, 4)
    assert (chunk.room, chunk.steps) == (4, 0)
    with pytest.raises(BufferError):
        memoryview(chunk)


@pytest.mark.parametrize("width, newline, cut, polls_again", [
    (12, b"\n", 0, False),
    (15, b"\r\n", 0, False),
    # A last line without its line end, which a writer may not have finished: the follower
    # finds for itself where the complete steps end.
    (12, b"\n", 1, True),
])
def test_a_follower_goes_on_from_its_own_whole_read(tmp_path, width, newline, cut,
                                                    polls_again):
    path = tmp_path / "run.plt"
    content = plot_bytes(NAMES, 3, width, newline)
    path.write_bytes(content[:len(content) - cut])
    follower = talvor.Follower(path)
    first = follower.read()
    assert first.steps == 3 and first.complete
    again = follower.poll()
    assert (again is not None) == polls_again
    if again is not None:
        assert again.to_numpy().tobytes() == first.to_numpy()[:again.steps].tobytes()
    grown = plot_bytes(NAMES, 5, width, newline)
    with open(path, "wb") as out:
        out.write(grown)  # the same inode, the same first bytes, then two steps more
    run = follower.poll()
    (tmp_path / "whole.plt").write_bytes(grown)
    assert not run.restarted and run.steps == 5
    assert run.to_numpy().tobytes() == talvor.read(tmp_path / "whole.plt").to_numpy().tobytes()
    assert first.to_numpy().tobytes() == run.to_numpy()[:3].tobytes()


def test_a_followers_read_of_a_file_cut_inside_a_block_gives_its_complete_steps(tmp_path):
    path = tmp_path / "run.plt"
    content = plot_bytes(NAMES, 3, 12)
    path.write_bytes(content[:-20])
    follower = talvor.Follower(path)
    run = follower.read()
    assert run.steps == 2 and run.dropped is not None
    assert follower.poll() is None  # it goes on from its reading: the cut block is not read yet
    with open(path, "ab") as out:
        out.write(content[-20:])
    grown = follower.poll()
    assert grown.steps == 3
    assert grown.to_numpy().tobytes() == talvor.read(path).to_numpy().tobytes()


@pytest.mark.parametrize("how", ["truncate", "replace"])
def test_a_writer_that_starts_over_gives_a_restarted_run_from_the_first_step(tmp_path, how):
    first = plot_bytes(NAMES, 3, 12)
    second = plot_bytes(NAMES[:2], 2, 15)
    if how == "truncate":
        # Shorter than the first file, so that the size tells.
        steps = [f"append:{first.hex()}", f"truncate:{second.hex()}"]
    else:
        # Longer than the first: the inode tells.
        second = plot_bytes(NAMES, 5, 12).replace(b"cut test", b"new test")
        steps = [f"append:{first.hex()}", f"replace:{second.hex()}"]
    writer = Writer(tmp_path, steps)
    follower = talvor.Follower(writer.path)
    writer.step()
    assert follower.poll().steps == 3
    writer.step()
    run = follower.poll()
    writer.close()
    (tmp_path / "second.plt").write_bytes(second)
    expected = talvor.read(tmp_path / "second.plt")
    assert run.restarted
    assert (run.steps, run.names, run.title) == (expected.steps, expected.names, expected.title)
    assert run.to_numpy().tobytes() == expected.to_numpy().tobytes()


def test_a_rewrite_that_grew_past_the_old_size_starts_over(tmp_path):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(NAMES, 2, 12))
    follower = talvor.Follower(path)
    assert follower.poll().steps == 2
    rewritten = plot_bytes(NAMES, 4, 12).replace(b"2.5000E-01", b"9.5000E-01")
    with open(path, "r+b") as same_inode:
        same_inode.write(rewritten)
    run = follower.poll()
    assert run.restarted and run.steps == 4
    assert run["A"][0] == pytest.approx(0.95)


def test_a_file_that_never_appears_ends_at_the_idle_timeout(tmp_path):
    assert list(talvor.follow(tmp_path / "never.plt", interval=0.01, idle_timeout=0.05)) == []


def test_a_bad_field_in_a_complete_block_is_a_located_error(tmp_path):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(["A", "B"], 2, 12))
    follower = talvor.Follower(path)
    assert follower.poll().steps == 2
    with open(path, "ab") as out:
        out.write(b" step 3\n  1.0000E+00  2.0x00E+00\n")
    with pytest.raises(PlotFileError) as raised:
        follower.poll()
    error = raised.value
    assert error.reason.startswith("Could not parse line")
    assert (error.line, error.step, error.parameter) == (9, 3, "B")


def test_a_poll_interrupted_by_a_signal_leaves_the_follower_as_it_was(tmp_path, run_python):
    # In a fresh process, whose reader is replaced for one poll by one that Ctrl-C interrupts.
    path = tmp_path / "run.plt"
    content = plot_bytes(["A"], 5, 12)
    path.write_bytes(content)
    code = textwrap.dedent(f"""
        import signal, talvor
        from talvor import _reader
        follower = talvor.Follower({str(path)!r})
        real = _reader.read
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        _reader.read = interrupted
        try:
            follower.poll()
        except KeyboardInterrupt:
            pass
        _reader.read = real
        run = follower.poll()
        print(run.steps)
    """)
    completed = run_python(code)
    assert completed.stdout.strip() == "5"


def _watch(*args, **options):
    return subprocess.Popen([sys.executable, "-m", "talvor", "watch", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def test_watch_prints_one_json_object_per_update_and_ends_at_the_idle_timeout(tmp_path):
    writer = Writer(tmp_path, pieces_of(plot_bytes(NAMES, 6, 12), 400))
    writer.step()
    watching = _watch(str(writer.path), "-p", "A", "-p", "L", "--interval", "0.01",
                      "--idle-timeout", "30")
    records = [json.loads(watching.stdout.readline())]
    while records[-1]["steps"] < 6:
        writer.step()
        line = watching.stdout.readline()
        records.append(json.loads(line))
    writer.close()
    watching.stdout.close()
    watching.kill()  # the idle time-out is tested below, with a short one
    watching.wait()
    last = records[-1]
    assert last == {"steps": 6, "restarted": False, "last": {"A": 1.5, "L": 18.0},
                    "min": {"A": 0.25, "L": 3.0}, "max": {"A": 1.5, "L": 18.0}}
    idle = _watch(str(writer.path), "--interval", "0.01", "--idle-timeout", "0.1")
    out, err = idle.communicate()
    assert idle.returncode == 0, err
    assert json.loads(out.splitlines()[-1])["steps"] == 6


WATCHED = ["PUMP_A", "PUMP_B", "pump_c", "Flow", "T1"]


@pytest.mark.parametrize("patterns, shown", [
    (["Flow"], ["Flow"]),
    (["PUMP*"], ["PUMP_A", "PUMP_B"]),  # with case first: pump_c is left out
    (["flo?"], ["Flow"]),  # without case, as none matches with it
    (["T1", "PUMP_A"], ["PUMP_A", "T1"]),  # in the file's order
    (["[PF]*", "Flow"], ["PUMP_A", "PUMP_B", "Flow"]),  # each once
])
def test_watch_shows_the_parameters_its_patterns_choose(tmp_path, patterns, shown):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(WATCHED, 2, 12))
    chosen = [argument for pattern in patterns for argument in ("-p", pattern)]
    watching = _watch(str(path), *chosen, "--interval", "0.01", "--idle-timeout", "0.1")
    out, err = watching.communicate()
    assert watching.returncode == 0, err
    record = json.loads(out.splitlines()[-1])
    assert list(record["last"]) == shown
    assert record["last"] == {name: 2 * (WATCHED.index(name) + 1) * 0.25 for name in shown}


@pytest.mark.parametrize("signal_number, status", [(2, 130), (15, 143)])
def test_watch_ends_on_ctrl_c_and_sigterm_with_their_statuses(tmp_path, signal_number, status):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(["A"], 2, 12))
    watching = _watch(str(path), "--interval", "0.01")
    assert watching.stdout.readline()  # it is watching
    watching.send_signal(signal_number)
    watching.communicate()
    assert watching.returncode == status


@pytest.mark.parametrize("args, content, status, message", [
    (["-p", "nope"], plot_bytes(["A"], 1, 12), 2, "no parameter named 'nope'"),
    (["-p", "Flwo"], plot_bytes(WATCHED, 1, 12), 2,
     "no parameter named 'Flwo'; the closest: 'Flow'"),
    (["--interval", "x"], plot_bytes(["A"], 1, 12), 2, "error:"),
    ([], b"t 1\n A\n s\n  1.0000E+00\n s\n  1.0y00E+00\n", 1, ":6: Could not parse line"),
])
def test_watch_of_a_broken_file_or_bad_arguments(tmp_path, args, content, status, message):
    path = tmp_path / "run.plt"
    path.write_bytes(content)
    watching = _watch(str(path), *args, "--idle-timeout", "5")
    _, err = watching.communicate()
    assert watching.returncode == status
    assert message in err

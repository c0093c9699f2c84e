"""Inputs as users have them: compressed files (told by their magic), FIFOs, pipes, standard input
and binary file objects, read through the API and the commands."""

import bz2
import gzip
import io
import lzma
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import zlib

import numpy
import pytest

import talvor
from conftest import CHILD_TIMEOUT, DEMO_LINES, clean_environment

try:
    from compression import zstd
except ImportError:
    from backports import zstd

CLI = [sys.executable, "-m", "talvor"]

COMPRESSORS = {
    "gzip": gzip.compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "zstd": zstd.compress,
}
SUFFIXES = {"gzip": ".gz", "bzip2": ".bz2", "xz": ".xz", "zstd": ".zst"}


def plot_text(parameters=23, steps=400, seed=3):
    """A plot file of several read buffers: ten fields a line, negative values filling their
    field and touching the one before, as the writing program prints them."""
    rng = random.Random(seed)
    lines = [f"inputs trial {parameters:3d}"] + [f"PAR{j:04d}" for j in range(parameters)]
    for step in range(1, steps + 1):
        lines.append(f" step {step}")
        fields = [f"{rng.choice((-1, 1)) * 10 ** rng.uniform(-30, 30):12.5E}"
                  for _ in range(parameters)]
        lines += ["".join(fields[k:k + 10]) for k in range(0, parameters, 10)]
    return ("\n".join(lines) + "\n").encode()


PLAIN = plot_text()
# A file whose layout fails well inside its values: a field that is no number.
BROKEN = PLAIN[: len(PLAIN) * 2 // 3] + b"  1.0000E+0x" + PLAIN[len(PLAIN) * 2 // 3 + 12:]


def same_run(run, plain):
    assert (run.title, run.names, run.n_digits) == (plain.title, plain.names, plain.n_digits)
    assert run.to_numpy().tobytes() == plain.to_numpy().tobytes()


@pytest.fixture(scope="module")
def plain_run(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "run.plt"
    path.write_bytes(PLAIN)
    return talvor.read(path)


# Compressed files -------------------------------------------------------------------------------

@pytest.mark.parametrize("compression", COMPRESSORS)
def test_a_compressed_file_reads_as_the_plain_one_by_path_and_as_a_file_object(
        tmp_path, plain_run, compression):
    data = COMPRESSORS[compression](PLAIN)
    # A name that says nothing: the first bytes tell.
    path = tmp_path / "run.dat"
    path.write_bytes(data)
    same_run(talvor.read(path), plain_run)
    with open(path, "rb") as stream:
        run = talvor.read(stream)
        assert run.path == str(path)
        same_run(run, plain_run)
    run = talvor.read(io.BytesIO(data))
    assert run.path == "<stream>"
    same_run(run, plain_run)
    assert talvor.read_many([str(path)])[0].to_numpy().tobytes() == \
        plain_run.to_numpy().tobytes()


@pytest.mark.parametrize("compression", COMPRESSORS)
def test_a_bad_layout_inside_a_whole_archive_has_the_plain_files_reason(tmp_path, compression):
    plain = tmp_path / "broken.plt"
    plain.write_bytes(BROKEN)
    with pytest.raises(talvor.PlotFileError) as expected:
        talvor.read(plain)
    packed = tmp_path / "broken.plt.z"
    packed.write_bytes(COMPRESSORS[compression](BROKEN))
    with pytest.raises(talvor.PlotFileError) as found:
        talvor.read(packed)
    assert found.value.reason == expected.value.reason


@pytest.mark.parametrize("compression", COMPRESSORS)
@pytest.mark.parametrize("kept", [0.3, 0.999])
def test_a_truncated_archive_is_named_damaged_never_a_layout_failure(tmp_path, compression, kept):
    data = COMPRESSORS[compression](PLAIN)
    path = tmp_path / "cut.plt"
    path.write_bytes(data[: int(len(data) * kept)])
    with pytest.raises(talvor.PlotFileError) as failed:
        talvor.read(path)
    assert failed.value.reason.startswith(f"the {compression} stream is damaged: ")


# Several of each format's blocks (bzip2's of 100 kB at level 1, zstd's of 128 kB), so that a cut
# leaves whole ones before it.
LONG = plot_text(steps=2400)
BLOCKY = {**COMPRESSORS, "bzip2": lambda data: bz2.compress(data, compresslevel=1)}


DECOMPRESSORS = {
    "gzip": lambda: zlib.decompressobj(wbits=31),
    "bzip2": bz2.BZ2Decompressor,
    "xz": lzma.LZMADecompressor,
    "zstd": lambda: zstd.ZstdDecompressor(),
}


@pytest.fixture(scope="module")
def long_run(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "run.plt"
    path.write_bytes(LONG)
    return talvor.read(path)


@pytest.mark.parametrize("compression", COMPRESSORS)
@pytest.mark.parametrize("kept", [0.3, 0.7])
def test_a_truncated_archive_read_partially_gives_the_steps_it_holds(
        tmp_path, long_run, compression, kept):
    data = BLOCKY[compression](LONG)
    path = tmp_path / "cut.plt"
    path.write_bytes(data[: int(len(data) * kept)])
    run = talvor.read(path, partial=True)
    assert run.dropped is not None and not run.complete
    # Every step that the cut archive holds whole, none lost with the decompressor's last output.
    held = tmp_path / "held.plt"
    held.write_bytes(DECOMPRESSORS[compression]().decompress(path.read_bytes()))
    assert 0 < run.steps == talvor.read(held, partial=True).steps < long_run.steps
    assert run.to_numpy().tobytes() == long_run.to_numpy()[:run.steps].tobytes()


def test_the_gzip_check_decides_before_a_bad_layout_is_reported(tmp_path):
    # The layout fails long before the end, where gzip first checks its CRC.
    data = bytearray(gzip.compress(BROKEN))
    data[-8] ^= 0xFF
    path = tmp_path / "bad-crc.plt.gz"
    path.write_bytes(bytes(data))
    with pytest.raises(talvor.PlotFileError) as failed:
        talvor.read(path)
    assert failed.value.reason.startswith("the gzip stream is damaged: CRC check failed")
    # And where the values read well to the end.
    data = bytearray(gzip.compress(PLAIN))
    data[-8] ^= 0xFF
    with pytest.raises(talvor.PlotFileError, match="the gzip stream is damaged: CRC"):
        talvor.read(io.BytesIO(bytes(data)))


@pytest.mark.parametrize("title", ["BZh9 study", "BZh91 case", "\x1f run"])
def test_a_title_that_begins_like_a_magic_is_a_plain_file(write_plot, title):
    lines = [f"{title:<12}3"] + DEMO_LINES[1:]
    run = talvor.read(write_plot(lines))
    assert (run.title, run.steps) == (title.rstrip(), 2)


def test_without_a_zstd_module_a_zst_file_names_the_extra(run_python, tmp_path):
    path = tmp_path / "run.plt.zst"
    path.write_bytes(zstd.compress(PLAIN))
    completed = run_python(f"""
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name in {{"compression.zstd", "backports.zstd"}}:
                    raise ImportError(f"{{name}} refused")

        sys.meta_path.insert(0, Refuse())
        import talvor
        try:
            talvor.read({str(path)!r})
        except talvor.PlotFileError as error:
            print(error.reason)
        """)
    assert completed.stdout.strip() == (
        "the file is zstd-compressed, and reading it needs backports-zstd, which is not "
        "installed; install it with: pip install 'quorval[tools]'")


# File objects -----------------------------------------------------------------------------------

class Chunks:
    """A stream with read alone, a few bytes at a time, that may fail once it has given some."""

    def __init__(self, data, size=777, fail_after=None):
        self._data, self._size, self._given, self._fail_after = data, size, 0, fail_after

    def read(self, n=-1):
        if self._fail_after is not None and self._given >= self._fail_after:
            raise ConnectionResetError("the peer went away")
        chunk = self._data[self._given:self._given + min(n, self._size)]
        self._given += len(chunk)
        return chunk


@pytest.mark.parametrize("compression", [None, "gzip"])
def test_a_stream_with_read_alone_and_a_socket_read_as_the_file(plain_run, compression):
    data = COMPRESSORS[compression](PLAIN) if compression else PLAIN
    same_run(talvor.read(Chunks(data)), plain_run)
    left, right = socket.socketpair()
    with left, right:
        writer = threading.Thread(target=lambda: (right.sendall(data), right.close()))
        writer.start()
        with left.makefile("rb") as stream:
            run = talvor.read(stream)
        writer.join()
    assert run.path == "<stream>"
    same_run(run, plain_run)


@pytest.mark.parametrize("compression", [None, "xz"])
def test_what_a_stream_raises_ends_the_read(compression):
    data = COMPRESSORS[compression](PLAIN) if compression else PLAIN
    with pytest.raises(ConnectionResetError, match="the peer went away"):
        talvor.read(Chunks(data, fail_after=len(data) // 2))


@pytest.mark.parametrize("stream, error", [
    (io.StringIO("demo run   3\n"), "open the file with 'rb'"),
    (type("Texts", (), {"read": lambda self, n=-1: "text"})(), "binary mode"),
])
def test_a_text_stream_is_refused(stream, error):
    with pytest.raises(TypeError, match=error):
        talvor.read(stream)


def test_a_stream_may_read_other_files_as_its_caller_does(run_python, demo_plot, tmp_path):
    # The stream's own code runs as the caller's: a quorval read inside it reports its abort on
    # standard error as quorval always does, and a talvor read inside it reads.
    missing = str(tmp_path / "missing.plt")
    completed = run_python(f"""
        import io
        import quorval, talvor

        class Nested(io.RawIOBase):
            def __init__(self, data):
                self.data, self.inner = io.BytesIO(data), []
            def readable(self):
                return True
            def readinto(self, buffer):
                if not self.inner:
                    self.inner.append(talvor.read({demo_plot!r}).steps)
                    try:
                        quorval.native_read_talvor({missing!r}, 12)
                    except BaseException as error:
                        self.inner.append(type(error).__name__)
                return self.data.readinto(buffer)

        stream = Nested(open({demo_plot!r}, "rb").read())
        print(talvor.read(stream).steps, stream.inner)
        """)
    assert completed.stdout.strip() == "2 [2, 'NativeAbort']"
    assert "Plot file not found!" in completed.stderr


# The commands -----------------------------------------------------------------------------------

def run_cli(*arguments, stdin=None, cwd=None):
    return subprocess.run([*CLI, *arguments], input=stdin, capture_output=True,
                          env=clean_environment(), cwd=cwd, timeout=CHILD_TIMEOUT)


def test_the_commands_read_standard_input_as_dash(tmp_path, plain_run):
    completed = run_cli("info", "--json", "-", stdin=gzip.compress(PLAIN))
    assert completed.returncode == 0, completed.stderr
    assert b'"path": "<stdin>"' in completed.stdout
    assert b'"steps": 400' in completed.stdout

    refused = run_cli("export", "--to", "csv", "-", stdin=PLAIN)
    assert refused.returncode == 2
    assert b"the export of standard input (-) needs -o FILE" in refused.stderr
    target = tmp_path / "new" / "run.csv"
    done = run_cli("export", "--to", "csv", "-o", str(target), "-", stdin=bz2.compress(PLAIN))
    assert done.returncode == 0, done.stderr
    header, *rows = target.read_text().splitlines()
    assert header.split(",") == plain_run.unique_names
    assert len(rows) == plain_run.steps
    last = numpy.array([float(v) for v in rows[-1].split(",")], dtype=numpy.float32)
    assert last.tobytes() == plain_run.to_numpy()[-1].tobytes()

    twice = run_cli("compare", "-", "-", stdin=PLAIN)
    assert twice.returncode == 2
    assert b"standard input (-) can be read only once" in twice.stderr


@pytest.mark.parametrize("compression", COMPRESSORS)
def test_the_export_of_a_compressed_file_drops_its_suffix(tmp_path, compression):
    path = tmp_path / f"run.plt{SUFFIXES[compression]}"
    path.write_bytes(COMPRESSORS[compression](PLAIN))
    completed = run_cli("export", "--to", "csv", str(path))
    assert completed.returncode == 0, completed.stderr
    assert sorted(os.listdir(tmp_path)) == sorted([path.name, "run.csv"])


@pytest.mark.parametrize("kind", ["fifo", "dev-stdin"])
def test_a_compressed_fifo_and_dev_stdin_are_read_once(tmp_path, kind):
    data = lzma.compress(PLAIN)
    if kind == "dev-stdin":
        completed = run_cli("info", "--json", "/dev/stdin", stdin=data)
        assert completed.returncode == 0, completed.stderr
        output = completed.stdout
    else:
        fifo = tmp_path / "stream.plt"
        os.mkfifo(fifo)
        info = subprocess.Popen([*CLI, "info", "--json", str(fifo)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=clean_environment())
        with open(fifo, "wb") as stream:  # opens once the reader has
            stream.write(data)
        output, errors = info.communicate(timeout=CHILD_TIMEOUT)
        assert info.returncode == 0, errors
    assert b'"steps": 400' in output


def bytes_in_pipe(fd):
    import array
    import fcntl
    import termios
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


@pytest.mark.parametrize("kind", ["fifo", "stdin"])
def test_ctrl_c_ends_a_compressed_read_that_waits_for_data(tmp_path, kind):
    # The first part of an archive, then a writer that keeps its end open and sends nothing.
    data = gzip.compress(PLAIN)[:5000]
    if kind == "fifo":
        fifo = tmp_path / "waiting.plt"
        os.mkfifo(fifo)
        reader = subprocess.Popen([*CLI, "info", str(fifo)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=clean_environment())
        writer = os.open(fifo, os.O_WRONLY)  # returns once the reader has opened its end
    else:
        reading, writer = os.pipe()
        reader = subprocess.Popen([*CLI, "info", "-"], stdin=reading, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=clean_environment())
        os.close(reading)
    try:
        os.write(writer, data)
        # The reader has taken every byte, so it waits for more.
        while bytes_in_pipe(writer) and reader.poll() is None:
            os.sched_yield()
        reader.send_signal(signal.SIGINT)
        output, errors = reader.communicate(timeout=CHILD_TIMEOUT)
    finally:
        os.close(writer)
    assert reader.returncode == 128 + signal.SIGINT, errors
    assert errors.strip().endswith(b"interrupted")


def test_dask_reads_a_compressed_file_as_the_plain_one(tmp_path, plain_run):
    pytest.importorskip("dask")
    import talvor.dask
    path = tmp_path / "run.plt.zst"
    path.write_bytes(zstd.compress(PLAIN))
    frame = talvor.dask.read_runs([str(path)]).compute(scheduler="synchronous")
    assert list(frame.columns[2:]) == plain_run.unique_names
    assert frame[plain_run.unique_names].to_numpy().tobytes() == plain_run.to_numpy().tobytes()


def test_a_stream_that_keeps_the_readers_buffer_cannot_reach_it_afterwards(plain_run):
    class Keeping(io.RawIOBase):
        def __init__(self):
            self.data, self.kept = io.BytesIO(PLAIN), []

        def readable(self):
            return True

        def readinto(self, buffer):
            self.kept.append(buffer)
            return self.data.readinto(buffer)

    stream = Keeping()
    same_run(talvor.read(stream), plain_run)
    # The first few bytes were asked for to tell the format, into a buffer of Python's own.
    assert len(stream.kept) > 2
    for view in stream.kept[1:]:
        with pytest.raises(ValueError, match="released"):
            view[0]

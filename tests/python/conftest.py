import os
import signal
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings

# The test run tries the same examples every time, so that it passes or fails by the code alone and
# never by the draw, and never by the speed of a busy machine; HYPOTHESIS_PROFILE=explore draws new
# examples on every run, for a search started by hand.
settings.register_profile(
    "repeatable", derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile("explore", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "repeatable"))

# The commands that the tests interrupt must be interruptible: a run started in the background of
# a shell without job control (`... &` in a script) inherits Ctrl-C ignored, and a process started
# from one where it is ignored keeps it ignored. A handler of this process's own is reset to the
# default in each process it starts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Whether this interpreter runs with AddressSanitizer's runtime loaded (the leak-checked run), for
# the tests whose bounds its allocator changes.
with open("/proc/self/maps") as _maps:
    UNDER_ASAN = "libasan" in _maps.read()

# Where each test runs. A test of what the extension modules do can come out differently on each
# interpreter (its C API, its allocator, its signals), so these run on every interpreter; the rest
# of the suite is Python whose outcome the oldest and the newest interpreter settle. A whole module
# is named by itself, a single test of a module as "module::test".
NATIVE = {
    "test_arguments", "test_arrays", "test_binary", "test_differential", "test_module",
    "test_nomemory", "test_reading", "test_reports", "test_resources", "test_robustness",
    # talvor's own reader, against the module or a model of the head's rules.
    "test_talvor_heads", "test_talvor_read",
    # The module's text of a bad name, and a read ended by a signal.
    "test_talvor_bad_days::test_names_or_title_that_are_not_utf8_give_the_modules_reason",
    "test_talvor_bad_days::test_a_signal_during_an_export_stops_it_leaving_only_whole_files",
    # A FIFO or pipe read once by the native reader, and a native read that waits ended by a
    # signal.
    "test_talvor_bad_days::test_a_fifo_input_is_read_exactly_once",
    "test_talvor_bad_days::test_a_signal_stops_a_read_that_waits_for_a_writer_or_for_data",
    # Columns widened from the table through the buffer protocol.
    "test_talvor_columns",
    # The native reader over a Python stream (compressed files, file objects), its partial and
    # resumed readings, and the places it gives a failure.
    "test_talvor_inputs", "test_talvor_partial", "test_talvor_follow",
    # One file read by several threads of the native reader.
    "test_talvor_threads",
}
# Costly tests whose outcome is the same on every interpreter: the type checker (whose settings name
# the interpreter it checks for) and the documentation's examples. They run once, on the newest
# interpreter of the host.
ONCE = {"test_docs", "test_typing"}
MARKERS = {
    "native": "tests of what the extension modules do, run on every interpreter",
    "once": "costly tests whose outcome does not depend on the interpreter, run on one only",
}


def pytest_configure(config):
    for name, meaning in MARKERS.items():
        config.addinivalue_line("markers", f"{name}: {meaning}")


def pytest_collection_modifyitems(items):
    for item in items:
        module = item.path.stem
        test = f"{module}::{getattr(item, 'originalname', item.name)}"
        for name, table in (("native", NATIVE), ("once", ONCE)):
            if (module in table or test in table) and item.get_closest_marker(name) is None:
                item.add_marker(name)


# A test that fails, by a hang above all, may leave the processes it started running, and a busy one
# among them would slow every test after it: they are killed when it ends.
FAILED = pytest.StashKey[bool]()
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _uptime_ticks():
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) * CLOCK_TICKS


def _descendants_started_since(ticks):
    """The processes below this one that started at or after `ticks` (since boot)."""
    parents, started = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            parents[int(entry)], started[int(entry)] = int(fields[1]), int(fields[19])
    below, frontier = [], [os.getpid()]
    while frontier:
        parent = frontier.pop()
        children = [child for child, its_parent in parents.items() if its_parent == parent]
        below += children
        frontier += children
    return [pid for pid in below if started[pid] >= ticks - 1]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if outcome.get_result().failed:
        item.stash[FAILED] = True


@pytest.fixture(autouse=True)
def no_process_of_a_failed_test_lives_on(request):
    ticks = _uptime_ticks()
    yield
    if request.node.stash.get(FAILED, False):
        for pid in _descendants_started_since(ticks):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# Time limits on the children the tests start guard against a hang, nothing else: a sanitized
# build on two busy cores may be many times slower than usual, and the slowest child takes a few
# seconds without one. Short enough that a hung child fails its test well within the run's time.
CHILD_TIMEOUT = 120

# The one environment variable the module reads; a test that wants it says so.
BACKTRACE_VARIABLE = "QUORVAL_BACKTRACE"

# The worked three-parameter example: field 1 of the second block fills its 12 bytes and touches
# field 0.
DEMO_LINES = [
    "demo run   3",
    "TIME",
    "PRESSURE",
    "LEVEL",
    " step 1",
    "  0.0000E+00  1.0130E+05  2.5000E+00",
    " step 2",
    "  1.0000E+01-1.01250E+05  2.4000E+00",
]
DEMO_COLUMNS = [[0.0, 10.0], [101300.0, -101250.0], [2.5, 2.4000000953674316]]


@pytest.fixture
def write_plot(tmp_path):
    """Writes a plot file and returns its path as a str.

    `content` is bytes as they stand, a str (encoded as UTF-8) or a list of lines joined by
    `newline` (each line terminated, the last one included, unless `final_newline` is false).
    """
    counter = iter(range(1_000_000))

    def write(content, newline="\n", final_newline=True, name=None):
        if isinstance(content, list):
            content = newline.join(content) + (newline if final_newline and content else "")
        if isinstance(content, str):
            content = content.encode("utf-8")
        path = tmp_path / (name or f"plot{next(counter)}.plt")
        path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture
def demo_plot(write_plot):
    return write_plot(DEMO_LINES)


def clean_environment(extra=None):
    env = {key: value for key, value in os.environ.items() if key != BACKTRACE_VARIABLE}
    env.update(extra or {})
    return env


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for anything about descriptors 1 and 2, the
    environment or state kept once per process. Returns the CompletedProcess with stdout and
    stderr as text (invalid UTF-8 shown escaped)."""

    def run(code, env=None, check=True, **popen_options):
        options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        options.update(popen_options)
        completed = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=clean_environment(env),
            timeout=CHILD_TIMEOUT,
            **options,
        )
        completed.stdout = decode(completed.stdout)
        completed.stderr = decode(completed.stderr)
        if check and completed.returncode != 0:
            raise AssertionError(
                f"snippet failed with {completed.returncode}:\n"
                f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}"
            )
        return completed

    return run


def decode(data):
    if isinstance(data, bytes):
        return data.decode("utf-8", "backslashreplace")
    return data


@pytest.fixture
def abort_of():
    """Calls native_read_talvor and returns the NativeAbort it raises (the class is reachable only
    through an instance)."""
    import quorval

    def call(*args, **kwargs):
        try:
            quorval.native_read_talvor(*args, **kwargs)
        except Exception as error:
            raise AssertionError(f"expected a NativeAbort, got {error!r}") from error
        except BaseException as error:
            assert type(error).__name__ == "NativeAbort", repr(error)
            return error
        raise AssertionError("expected a NativeAbort, the call returned")

    return call

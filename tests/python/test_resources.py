"""Thousands of calls, failing and succeeding, leave no descriptor, reference or memory behind.
Each check runs in a fresh interpreter with descriptors 1 and 2 sent to /dev/null while the calls
run (every failure writes a report), so that the counts are the module's alone."""

import pytest

from conftest import DEMO_LINES, UNDER_ASAN

EXERCISE = """
import gc, os, sys, tracemalloc
import quorval

read = quorval.native_read_talvor
paths = {paths!r}

class Index:
    def __index__(self):
        return 12

class CausedTypeError:
    def __index__(self):
        raise TypeError("no width") from ValueError("cause")

class Nested:
    def __index__(self):
        read(paths["missing"], 12)

width = Index()
# Made at run time: the interned "width" is shared with the interpreter's own code, whose
# references to it may come and go while the calls run.
keyword = "".join(["wid", "th"])

def expect(exception, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except BaseException as error:
        assert type(error).__name__ == exception, (exception, error)
    else:
        raise AssertionError("no " + exception)

def exercise(rounds):
    for _ in range(rounds):
        assert len(read(paths["demo"], width)) == 3
        read(paths["large"], 12)
        for name in ("missing", "empty", "bad_count", "bad_number", "invalid_utf8", "short_line"):
            expect("NativeAbort", read, paths[name], 12)
        expect("NativeAbort", read, paths["directory"], 12)
        expect("NativeAbort", read, paths["demo"], Nested())
        expect("TypeError", read, paths["demo"], CausedTypeError())
        expect("TypeError", read, paths["demo"], 1.5)
        expect("TypeError", read, paths["demo"], 12, **{{keyword: 1}})
        expect("TypeError", read, paths["demo"].encode(), 12)
        expect("OverflowError", read, paths["demo"], 2**40)
        expect("UnicodeEncodeError", read, paths["demo"] + "\\udcff", 12)

def descriptors():
    return sorted(os.listdir("/proc/self/fd"))

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

saved_out, saved_err = os.dup(1), os.dup(2)
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)
os.dup2(quiet, 2)

exercise(50)  # warm-up: caches, the NativeAbort class, the writer, the traceback machinery
gc.collect()
fds_before = descriptors()
counts_before = [sys.getrefcount(o) for o in (paths["demo"], width, keyword)]
rss_before = resident_bytes()
tracemalloc.start()
traced_before = tracemalloc.get_traced_memory()[0]

exercise({rounds})

gc.collect()
traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
tracemalloc.stop()
rss_growth = resident_bytes() - rss_before
fds_after = descriptors()
counts_after = [sys.getrefcount(o) for o in (paths["demo"], width, keyword)]

os.dup2(saved_out, 1)
os.dup2(saved_err, 2)
print(fds_before == fds_after, fds_before, fds_after)
print(counts_before == counts_after, counts_before, counts_after)
print(traced_growth)
print(rss_growth)
with open("/proc/self/maps") as maps:
    print("libasan" in maps.read())
"""


@pytest.fixture
def paths(write_plot, tmp_path):
    large = ["50"] + ["name"] * 50
    for block in range(100):
        large.append(f"block {block}")
        for line in range(5):
            large.append("".join(f"{block + 0.001 * (line * 10 + k):12.5E}" for k in range(10)))
    return {
        "demo": write_plot(DEMO_LINES),
        "large": write_plot(large),
        "missing": str(tmp_path / "absent.plt"),
        "empty": write_plot(b""),
        "bad_count": write_plot(["x", "A"]),
        "bad_number": write_plot(["1", "A", "h", "   1.5D+00"]),
        "invalid_utf8": write_plot(b"1\nA\nh\n  1.0\xff\n"),
        "short_line": write_plot(["3", "A", "B", "C", "h", "  1.0"]),
        "directory": str(tmp_path),
    }




def test_no_descriptor_reference_or_memory_growth(run_python, paths):
    # A quarter of the rounds under AddressSanitizer, where a round costs many times as much, the
    # memory bound is not checked and leaks of native memory are the sanitizer's to report.
    rounds = 250 if UNDER_ASAN else 1000
    result = run_python(EXERCISE.format(paths=paths, rounds=rounds))
    fds_line, counts_line, traced, rss, sanitized = result.stdout.splitlines()
    assert fds_line.startswith("True"), fds_line
    assert counts_line.startswith("True"), counts_line
    # Python objects leaked per round would add up to megabytes; what is left is the interpreter's
    # own bookkeeping.
    assert int(traced) < 64 * 1024, traced
    # Each round reads 5000 values into columns and lists; a leak of either shows at once.
    # AddressSanitizer keeps freed memory in quarantine, so the bound means nothing under it.
    if sanitized != "True":
        assert int(rss) < 4 * 1024 * 1024, rss

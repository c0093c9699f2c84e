"""The interpreter running out of memory inside the module's own paths: a call, the loader's two
steps of an import, a nested abort, and the first abort of a process (which makes the NativeAbort
class). `_testcapi.set_nomemory(start, stop)` makes the interpreter's allocations number start + 1
to stop fail; the walk moves start on one allocation at a time until the target runs untouched,
once with one failure and then with several in a row.

Each case runs in a child forked from one prepared interpreter, so that every case starts from the
same state (the free lists, which decide how many allocations a call makes, included) and a case
that is the first abort of its process stays so. The child runs the case, then once more between
two counts of live objects and traced memory, and reports both outcomes and the growth. The parent
reads descriptor 2 case by case and checks that what the module wrote there is whole and is what
the outcome calls for.

No Python frame stands between the case and the module, and the frame that calls it exists before
memory runs out: 3.11 loses a pending exception when it cannot make a frame object, which is the
interpreter's fault, not the module's."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import pytest

from conftest import DEMO_COLUMNS, DEMO_LINES, clean_environment

try:
    import _testcapi
except ImportError:
    _testcapi = None

pytestmark = pytest.mark.skipif(
    not hasattr(_testcapi, "set_nomemory"),
    reason="needs _testcapi.set_nomemory, which this interpreter does not ship",
)

# One failure, then several in a row: enough to fail the fallback paths of the failure handling
# too (the unraisable report, the description of an error, the NativeAbort class, its text).
WINDOWS = [1, 2, 4, 16]

# Runs of a case measured for growth, against as many runs with nothing failing. The interpreter
# fills caches and free lists on its first failures, a few objects and some hundred bytes once; a
# leak of one object a run would count REPEATS objects, of one float REPEATS * 24 bytes. Loading
# an extension moves the interpreter's own memory by up to some 20 KiB either way, failing or not
# and without growing with the runs, so for the loader the bytes bound only catches a large leak:
# its objects (module, function, list, dictionary) are counted exactly like all the others.
REPEATS = 64
OBJECTS_MARGIN = 4
BYTES_MARGIN = {"import": 64 * 1024}
BYTES_MARGIN_ELSEWHERE = 1024

# Runs in the child. argv: target, windows, demo path, missing path, expected columns (JSON),
# repeats.
WALK = r"""
import functools, gc, importlib.util, json, os, sys, tracemalloc
import _testcapi
import quorval

target = sys.argv[1]
windows = json.loads(sys.argv[2])
demo, missing = sys.argv[3], sys.argv[4]
expected = json.loads(sys.argv[5])
repeats = int(sys.argv[6])
warm_up = repeats // 4
read = quorval.native_read_talvor
leak_check = None
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    import ctypes
    leak_check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check

class Nested:
    # A C callable, not a function: no Python frame between the two calls of the module.
    __index__ = staticmethod(functools.partial(read, missing, 12))

nested = Nested()
if target == "nested" and sys.version_info >= (3, 13):
    # From 3.13 the default hook prints with Python code of the standard library, which can
    # crash the interpreter when one of its allocations fails (the hook called on its own, with
    # no module involved, does so too). The module's part, the notice and the call of the hook,
    # stays; the hook here makes nothing.
    sys.excepthook = slice
module_spec = importlib.util.find_spec("quorval")

def load():
    # What the loader of an extension module does on import, without the finder's Python code.
    import _imp
    module = _imp.create_dynamic(module_spec)
    _imp.exec_dynamic(module)
    return module

RUN = {
    "call": functools.partial(read, demo, 12),
    "nested": functools.partial(read, demo, nested),
    "import": load,
    "first_abort": functools.partial(read, missing, 12),
}[target]

def is_expected(value):
    if target == "import":
        return (value is not quorval and value.__all__ == ["native_read_talvor"]
                and value.native_read_talvor(demo, 12) == expected)
    return value == expected

def outcome_of(value, probe_failed):
    outcome = {"probe_failed": probe_failed}
    if isinstance(value, BaseException):
        text = value.args[0] if len(value.args) == 1 and isinstance(value.args[0], str) else None
        context = value.__context__
        outcome.update(raised=type(value).__name__, text=text,
                       context=type(context).__name__ if context is not None else None,
                       context_text=str(context) if context is not None else None)
    else:
        outcome.update(returned="expected" if is_expected(value) else repr(value)[:300])
    return outcome

def run_case(start, count):
    sys._getframe()  # made now, not when an exception first needs it
    # What the float and list free lists hold, taken out, so that every float and list the
    # module makes is an allocation of its own, which can fail.
    held = [x + 0.5 for x in range(200)], [[] for _ in range(100)]
    probe_failed = False
    _testcapi.set_nomemory(start, start + count)
    try:
        value = RUN()
    except BaseException as error:
        value = error
    # When the first failing allocation is this one, the target met none.
    try:
        object()
    except MemoryError:
        probe_failed = True
    _testcapi.remove_mem_hooks()
    del held
    outcome = outcome_of(value, probe_failed)
    del value
    sys.stderr.flush()
    return outcome

def say(fd, text):
    os.write(fd, text.encode("utf-8", "backslashreplace"))

def live(into):
    read(demo, 12)  # the free lists filled as before the first run
    gc.collect()
    into[0] = len(gc.get_objects())
    into[1] = tracemalloc.get_traced_memory()[0]
    into[2] = sys.getrefcount(demo)

def growth_of(action):
    # The runs drift apart for a while (what one run fills, the next finds made), and a cache
    # filled on the way counts only once: the growth is measured after runs that settle it.
    for _ in range(warm_up):
        action()
    before, after = [0, 0, 0], [0, 0, 0]
    live(before)
    for _ in range(repeats):
        action()
    live(after)
    return [later - earlier for later, earlier in zip(after, before)]

def in_child(start, count, verdict):
    first = run_case(start, count)
    say(1, "FIRST " + json.dumps(first) + "\n")
    # Told at once: a later run of the case may still end the process (see fork_case).
    os.write(verdict, b"1" if first["probe_failed"] else b"0")
    os.close(verdict)
    say(2, "\x1eAGAIN\n")
    say(1, "AGAIN " + json.dumps(run_case(start, count)) + "\n")
    if count > 1:  # every failure site is measured with one failure
        return 3 if first["probe_failed"] else 0
    # The reports of the repeated runs were checked above; they would only swell the output.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 2)
    growth = {"undisturbed": growth_of(lambda: run_case(1 << 30, 1)),
              "disturbed": growth_of(lambda: run_case(start, count)),
              "native_leaks": native_leaks_found()}
    say(1, "GROWTH " + json.dumps(growth) + "\n")
    return 3 if first["probe_failed"] else 0

def native_leaks_found():
    # A child ends with _exit, past LeakSanitizer's check at exit: under it, check here.
    if leak_check is None:
        return False
    return leak_check() != 0

def fork_case(start, count):
    # Runs the case in a child; gives whether its first run met no failing allocation. That is
    # the child's word, not its status: the runs that measure growth come after, and where the
    # interpreter's allocations drift between runs (3.14's do by one now and then), one of them
    # can meet the failure inside the module, which then ends the process as for any case.
    say(2, "\x1eCASE %d %d\n" % (count, start))
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 70
        try:
            os.close(reading)
            code = in_child(start, count, writing)
        finally:
            os._exit(code)
    os.close(writing)
    with os.fdopen(reading, "rb") as verdict:
        untouched = verdict.read() == b"1"
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    say(1, "CASE %d %d %d\n" % (count, start, code))
    return untouched

if target in ("call", "nested"):
    try:
        read(missing, 12)  # the NativeAbort class and the note, made before the walk
    except BaseException:
        pass
for _ in range(3 if target != "first_abort" else 0):
    try:
        RUN()
    except BaseException:
        pass
read(demo, 12)
tracemalloc.start()

start = 0
while not fork_case(start, windows[0]):
    start += 1
    if start == 5000:
        say(1, "EXHAUSTED\n")
        sys.exit(1)
say(1, "UNTOUCHED FROM %d\n" % start)
for count in windows[1:]:
    for earlier in range(start + 1):
        fork_case(earlier, count)
"""


@dataclass
class Run:
    outcome: dict
    stderr: str


@dataclass
class Case:
    count: int
    start: int
    code: int
    runs: list
    growth: list

    @property
    def name(self):
        return f"{self.count} failing from allocation {self.start + 1}"


def walk(target, demo, missing):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(WALK), target, json.dumps(WINDOWS), demo, missing,
         json.dumps(DEMO_COLUMNS), str(REPEATS)],
        env=clean_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    stdout = child.stdout.decode("utf-8", "backslashreplace")
    stderr = child.stderr.decode("utf-8", "backslashreplace")
    assert child.returncode == 0, f"walk failed with {child.returncode}:\n{stdout[-3000:]}\n{stderr[-3000:]}"
    cases = parse_cases(stdout, stderr)
    untouched = re.search(r"^UNTOUCHED FROM (\d+)$", stdout, re.M)
    assert untouched, stdout[-2000:]
    return cases, int(untouched[1])


def parse_cases(stdout, stderr):
    segments = {}
    for chunk in stderr.split("\x1eCASE ")[1:]:
        heading, _, rest = chunk.partition("\n")
        segments[heading] = rest.split("\x1eAGAIN\n")
    cases, outcomes, growth = [], [], None
    for line in stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("FIRST", "AGAIN"):
            outcomes.append(json.loads(rest))
        elif word == "GROWTH":
            growth = json.loads(rest)
        elif word == "CASE":
            count, start, code = map(int, rest.split())
            texts = segments[f"{count} {start}"]
            # A run that ended the process wrote no outcome.
            outcomes += [None] * (len(texts) - len(outcomes))
            cases.append(Case(count, start, code, [Run(*pair) for pair in zip(outcomes, texts)],
                              growth))
            outcomes, growth = [], None
    return cases



# ------------------------------------------------------------------------------------------------
# What descriptor 2 may hold

NULL_TEXT = "PyObject pointer is null"
CLASS_TEXT = "could not create the NativeAbort class"
ESCAPED_TEXT = "an abort escaped the boundary of the native code and cannot be raised"
MISSING_TEXT = f'Plot file not found!: Os {{ code: 2, kind: NotFound, message: "{os.strerror(2)}" }}'
APPEND_TEXT = re.compile(
    r"could not append __name__ to __all__: type: (?:<class 'MemoryError'>|<unknown type>), "
    r"value: (?:|<no value>), traceback: (?:None|<traceback object at 0x[0-9a-f]+>)")
RESUME_NOTICE = ("Resuming an abort after a NativeAbort was fetched from Python.\n"
                 "Python stack trace below:\n")

HEADING = "\nthread '<unnamed>' ("
REPORT = re.compile(
    r"(?P<tid>\d+)\) panicked at (?P<file>src/[a-z_/]+\.cpp):\d+:\d+:\n(?P<text>[^\n]*)\n"
    r"(?P<tail>note: [^\n]*QUORVAL_BACKTRACE=1[^\n]*\n|stack backtrace:\n(?: +\d+: [^\n]+\n)+)?")


@dataclass
class Report:
    file: str
    text: str
    tail: str  # "", "note" or "backtrace"


def module_writings(stderr):
    """The module's reports on descriptor 2, each whole, and the interpreter's text around them."""
    pieces = stderr.split(HEADING)
    reports, between = [], [pieces[0]]
    for piece in pieces[1:]:
        match = REPORT.match(piece)
        assert match, f"broken report: {(HEADING + piece)[:400]!r}"
        tail = match["tail"] or ""
        reports.append(Report(match["file"], match["text"],
                              "note" if tail.startswith("note") else "backtrace" if tail else ""))
        between.append(piece[match.end():])
    return reports, between


@dataclass
class Target:
    name: str
    # What the target gives when nothing fails: the columns, or a NativeAbort's text.
    undisturbed: object
    # The abort the target makes when the interpreter fails it: file, and text or pattern.
    abort_file: str
    abort_text: object
    # Whether the interpreter can fail the target before the module aborts, with its own error.
    interpreter_error_before_abort: bool
    # Whether the process has written no report before the case, so that the first gets the note.
    first_report_of_process: bool


TARGETS = [
    Target("call", "returned", "src/bindings/quorval/call.cpp", NULL_TEXT, False, False),
    Target("nested", MISSING_TEXT, "src/reader/plot_file.cpp", MISSING_TEXT, True, False),
    Target("import", "returned", "src/bindings/quorval/module.cpp", APPEND_TEXT, True, True),
    Target("first_abort", MISSING_TEXT, "src/reader/plot_file.cpp", MISSING_TEXT, False, True),
]


def text_fits(text, expected):
    return expected.fullmatch(text) is not None if isinstance(expected, re.Pattern) else text == expected


def check_run(target, run, code, note_due):
    """Checks one run against the outcomes documented for memory exhausted on its path, and
    returns whether it wrote a report."""
    reports, between = module_writings(run.stderr)
    outcome = run.outcome
    if outcome is None:  # the run ended the process
        assert code == -signal.SIGABRT, code
    if outcome and "returned" in outcome:
        assert outcome["returned"] == "expected", outcome
        assert run.stderr == "", "a call that returned wrote to descriptor 2"
        return False
    if not reports:
        # The interpreter failed before the module had anything to abort, and its error stands.
        assert target.interpreter_error_before_abort, (outcome, run.stderr)
        assert outcome is not None and outcome["raised"] == "MemoryError", outcome
        return False

    primary, *further = reports
    assert primary.file == target.abort_file and text_fits(primary.text, target.abort_text), primary
    assert primary.tail == ("note" if note_due else ""), primary
    if target.name == "call" and between[0]:
        # The unraisable report of the MemoryError, as far as the interpreter could write it.
        assert "MemoryError" in between[0], between[0]
    if target.name == "nested" and RESUME_NOTICE in run.stderr:
        # The inner abort's NativeAbort came back: the notice follows its report at once.
        assert between[1].startswith(RESUME_NOTICE) and run.stderr.count(RESUME_NOTICE) == 1

    if outcome is None:
        # Turning the abort into an exception failed: the further abort, then the escape.
        second, escape = further
        assert second.file == "src/bindings/quorval/boundary.cpp" and second.text in (NULL_TEXT, CLASS_TEXT)
        assert escape.file == "src/bindings/quorval/boundary.cpp" and escape.text == ESCAPED_TEXT
        assert second.tail == escape.tail == "backtrace", further
        return True
    assert further == [], further
    raised = outcome["raised"]
    if raised == "NativeAbort":
        assert outcome["text"] == primary.text, (outcome, primary)
    else:
        # The abort was reported, but the interpreter could not make the NativeAbort instance or
        # the traceback entry for it, and raised its own MemoryError instead.
        assert raised == "MemoryError", outcome
        if outcome["context"] == "NativeAbort":
            assert outcome["context_text"] == primary.text, outcome
    return True


def check_growth(target, case):
    if case.growth is None:  # a run ended the process, or it had several failures
        return
    objects, traced, references = case.growth["disturbed"]
    usual_traced = case.growth["undisturbed"][1]
    assert not case.growth["native_leaks"], "LeakSanitizer found blocks of the native code"
    assert objects <= OBJECTS_MARGIN and references == 0, case.growth
    margin = BYTES_MARGIN.get(target.name, BYTES_MARGIN_ELSEWHERE)
    assert traced <= usual_traced + margin, case.growth


@pytest.mark.parametrize("target", TARGETS, ids=[target.name for target in TARGETS])
def test_interpreter_out_of_memory_at_every_allocation(target, write_plot, tmp_path):
    cases, untouched = walk(target.name, write_plot(DEMO_LINES), str(tmp_path / "absent.plt"))
    assert untouched > 0, "no allocation failed: set_nomemory took no effect here"
    assert len(cases) == untouched + 1 + (len(WINDOWS) - 1) * (untouched + 1)
    for case in cases:
        try:
            assert case.code in (0, 3, -signal.SIGABRT), case.code
            first, *again = case.runs
            reported = check_run(target, first, case.code, target.first_report_of_process)
            for run in again:
                check_run(target, run, case.code,
                          target.first_report_of_process and not reported)
            check_growth(target, case)
        except AssertionError as failure:
            raise AssertionError(f"{target.name}, {case.name}: {failure}") from failure
    for case in cases:
        if case.start == untouched:
            # Past the target's last allocation: it ran as if nothing had happened.
            outcome = case.runs[0].outcome
            assert outcome["probe_failed"], outcome
            if target.undisturbed == "returned":
                assert outcome["returned"] == "expected", outcome
            else:
                assert (outcome["raised"], outcome["text"]) == ("NativeAbort", target.undisturbed)

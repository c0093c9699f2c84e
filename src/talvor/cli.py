"""The talvor command line: a thin layer that parses the arguments of each command, calls the
library and reports. Exit status 0 when done, 1 for the job's own "no" (a file that failed, runs
that differ), 2 for usage errors and for unreadable input when nothing else was asked."""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import unicodedata
from contextlib import contextmanager
from typing import Any, Iterator, NoReturn, Optional, Sequence, TextIO, Union

from talvor import _loader
from talvor import plot as plot_module
from talvor._inputs import Readable, stream_name
from talvor._names import unique_names
from talvor._patterns import closest, matching, select_parameters
from talvor._version import version
from talvor._writers import float32_texts
from talvor.compare import STEP_AXIS, Comparison, compare
from talvor.errors import MissingParameterError, PlotFileError
from talvor.export import FORMATS as EXPORT_FORMATS
from talvor.export import export_files, export_stream
from talvor.regress.command import add_regress_parser
from talvor.run import Run, read
from talvor.summary import RunSummary, summarize
from talvor.tolerance import ToleranceFile, read_tolerances, tolerance_options
from talvor.view.commands import add_commands as add_view_commands
from talvor.watch import add_watch_parser

PROGRAM = "talvor"
# The FILE argument that stands for standard input.
STANDARD_INPUT = "-"
DONE, NO, USAGE = 0, 1, 2
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM


class _Usage(Exception):
    """A usage error found after parsing: reported as one line, exit status 2."""


class _Terminated(BaseException):
    """SIGTERM, raised where the program stands, so that a file being written is removed on the
    way out as it is on Ctrl-C."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, never the usage text, which --help gives.
        _say(f"error: {message} (see '{self.prog} --help')")
        raise SystemExit(USAGE)


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        with _termination_raised(), _results_stream() as out:
            status: int = arguments.command(arguments, out)
            return status
    except _Usage as error:
        _say(f"error: {error}")
        return USAGE
    except KeyboardInterrupt:
        _say("interrupted")
        return INTERRUPTED
    except _Terminated:
        _say("terminated")
        return TERMINATED


@contextmanager
def _termination_raised() -> Iterator[None]:
    try:
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
    except ValueError:
        # Not the main thread, where signals cannot be handled: leave SIGTERM as it is.
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _raise_terminated(signum: int, frame: Any) -> NoReturn:
    # Once is enough: a second SIGTERM must not break off the clean-up of the first.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise _Terminated


_EXAMPLES = """examples:
  talvor info case.plt
  talvor names case.plt 'PUMP*'
  talvor export case.plt --to xlsx -o out
  talvor COMMAND --help        (each command's options and examples)"""


class _ShowVersion(argparse.Action):
    """--version, whose version is looked up only when it is asked for (see talvor._version)."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: Any = argparse.SUPPRESS,
                 help: str = "show program's version number and exit") -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> NoReturn:
        print(f"{PROGRAM} {version()}")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Read, export, plot and compare TALVOR plot files.",
                     epilog=_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    _info_parser(commands)
    _names_parser(commands)
    _export_parser(commands)
    _plot_parser(commands)
    _compare_parser(commands)
    add_regress_parser(commands, _add_width, _positive)
    add_view_commands(commands)
    add_watch_parser(commands)
    return parser


def _command(commands: Any, name: str, summary: str,
             examples: Optional[str] = None) -> argparse.ArgumentParser:
    epilog = None if examples is None else "examples:\n" + examples
    parser: argparse.ArgumentParser = commands.add_parser(
        name, help=summary, description=summary, epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    return parser


def _add_patterns(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("-p", "--parameter", dest="parameters", metavar="PATTERN",
                        action="append", default=None,
                        help=f"{what} only the parameters PATTERN chooses: a unique name, else a "
                             "glob such as 'PUMP*' matched with case, else without; repeat for "
                             "more")


def _add_width(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--n-digits", metavar="W", type=_width, default=None,
                        help="the field width in bytes (12 or 15), instead of finding it from "
                             "the first block")


def _add_partial(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--partial", action="store_true",
                        help="read the complete steps of a file that ends inside a block (a run "
                             "still going, or one that crashed)")


# --- info -------------------------------------------------------------------------------------

def _info_parser(commands: Any) -> None:
    parser = _command(commands, "info", "Show title, width, steps and each parameter's first, "
                                        "last, smallest and largest value.",
                      "  talvor info case.plt other.plt\n"
                      "  talvor info case.plt -p TIME -p 'PUMP*'\n"
                      "  talvor info --json runs/*.plt > runs.json")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--json", action="store_true",
                        help="print a JSON array, one object per file; a file that cannot be "
                             "read is {\"path\", \"error\"}")
    _add_patterns(parser, "show")
    _add_width(parser)
    _add_partial(parser)
    parser.set_defaults(command=_info)


def _info(arguments: argparse.Namespace, out: TextIO) -> int:
    summaries = []
    failed = 0
    for path in arguments.files:
        try:
            run = read(_source(path), arguments.n_digits, arguments.parameters,
                       partial=arguments.partial)
            summary = summarize(run)
        except (PlotFileError, MissingParameterError) as error:
            _report(error)
            summaries.append({"path": error.path, "error": error.reason})
            failed += 1
            continue
        if arguments.json:
            summaries.append(_with_completeness(summary.to_json(), run, arguments.partial))
        else:
            out.write(_info_text(summary))
    if arguments.json:
        json.dump(summaries, out, indent=2, allow_nan=False)
        out.write("\n")
    return _status_of(failed, len(arguments.files))


def _with_completeness(fields: dict[str, Any], run: Run, partial: bool) -> dict[str, Any]:
    if partial:
        dropped = run.dropped
        fields["complete"] = run.complete
        fields["dropped"] = None if dropped is None else {
            "reason": dropped.reason, "line": dropped.line, "step": dropped.step,
            "parameter": dropped.parameter, "message": str(dropped)}
    return fields


def _info_text(summary: RunSummary) -> str:
    rows = [["parameter", "first", "last", "min", "max"]]
    for p in summary.parameters:
        rows.append([p.name] + _value_texts([p.first, p.last, p.min, p.max]))
    return (f"{summary.path}\n  title     {summary.title}\n  n_digits  {summary.n_digits}\n"
            f"  steps     {summary.steps}\n{_table(rows)}\n")


def _value_texts(values: list[Optional[float]]) -> list[str]:
    """Each value as the CSV writes it, "-" for none."""
    texts = iter(float32_texts([v for v in values if v is not None]))
    return ["-" if value is None else next(texts) for value in values]


# --- names ------------------------------------------------------------------------------------

def _names_parser(commands: Any) -> None:
    parser = _command(commands, "names", "List the index (from 1), name and unique name of each "
                                         "parameter, or of those PATTERN chooses.",
                      "  talvor names case.plt\n"
                      "  talvor names case.plt 'PAR0000*'\n"
                      "  talvor names --json case.plt > names.json")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("pattern", metavar="PATTERN", nargs="?", default=None,
                        help="a unique name, else a glob matched with case, else without")
    parser.add_argument("--json", action="store_true",
                        help="print a JSON array of {\"index\", \"name\", \"unique_name\"}")
    _add_width(parser)
    parser.set_defaults(command=_names)


def _names(arguments: argparse.Namespace, out: TextIO) -> int:
    source = _source(arguments.file)
    try:
        # The head alone: listing the names needs no value.
        names = _loader.load(source, arguments.n_digits, head_only=True).names
    except PlotFileError as error:
        _report(error)
        return USAGE
    uniques = unique_names(names)
    pattern = arguments.pattern
    chosen = set(uniques if pattern is None else matching(uniques, pattern))
    if not chosen and pattern is not None:
        path = source if isinstance(source, str) else stream_name(source)
        _report(MissingParameterError(path, pattern, closest(uniques, pattern)))
        return USAGE
    listed = [(j + 1, name, unique) for j, (name, unique)
              in enumerate(zip(names, uniques)) if unique in chosen]
    if arguments.json:
        json.dump([{"index": j, "name": name, "unique_name": unique}
                   for j, name, unique in listed], out, indent=2)
        out.write("\n")
    else:
        rows = [["index", "name", "unique name"]]
        rows += [[str(j), name, unique] for j, name, unique in listed]
        out.write(_table(rows, right=False) + "\n")
    return DONE


# --- export -----------------------------------------------------------------------------------

def _export_parser(commands: Any) -> None:
    parser = _command(commands, "export", "Write each file as CSV, Parquet, netCDF, HDF5 or "
                                          "Excel, <stem>.csv, .parquet, .nc, .h5 or .xlsx, "
                                          "beside it or in DIR.",
                      "  talvor export case.plt --to csv\n"
                      "  talvor export runs/*.plt --to parquet -o out --jobs 4\n"
                      "  talvor export case.plt --to xlsx -p TIME -p 'PUMP*' -o out")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--to", required=True, choices=list(EXPORT_FORMATS))
    parser.add_argument("-o", "--output", metavar="DIR", default=None,
                        help="the folder to write to, made when missing (default: beside each "
                             "file); for standard input (-), the file to write")
    workers = parser.add_mutually_exclusive_group()
    workers.add_argument("--jobs", metavar="N", type=_positive, default=1,
                         help="read and write in N processes (default 1)")
    workers.add_argument("--scheduler", metavar="ADDRESS", default=None,
                         help="read and write on the workers of the Dask cluster whose scheduler "
                              "is at ADDRESS (such as tcp://10.0.0.5:8786); the files and DIR "
                              "must be reachable from the workers under the same names")
    _add_patterns(parser, "write")
    _add_width(parser)
    _add_partial(parser)
    parser.set_defaults(command=_export)


def _export(arguments: argparse.Namespace, out: TextIO) -> int:
    files = arguments.files
    if STANDARD_INPUT in files:
        return _export_standard_input(arguments)
    try:
        results = export_files(files, arguments.to, arguments.output, arguments.n_digits,
                               arguments.jobs, progress=len(files) > 1 and sys.stderr.isatty(),
                               scheduler=arguments.scheduler, parameters=arguments.parameters,
                               partial=arguments.partial)
    except (ValueError, ConnectionError, ImportError) as error:
        raise _Usage(str(error)) from None
    except OSError as error:
        raise _Usage(f"cannot make {arguments.output}: {error.strerror or error}") from None
    failed = 0
    for result in results:
        if result.error is not None:
            _report(result.error)
            failed += 1
        elif result.reason is not None:
            _say(f"{result.path}: {_one_line(result.reason)}")
            failed += 1
    return _status_of(failed, len(files))


def _export_standard_input(arguments: argparse.Namespace) -> int:
    # Standard input has no name to make an output's from: -o names the file itself.
    if len(arguments.files) != 1:
        raise _Usage("standard input (-) is exported on its own, with -o FILE")
    if arguments.output is None:
        raise _Usage("the export of standard input (-) needs -o FILE")
    result = export_stream(_standard_input(), arguments.to, arguments.output,
                           arguments.n_digits, arguments.parameters)
    if result.reason is not None:
        _say(f"{result.path}: {_one_line(result.reason)}")
        return USAGE
    return DONE


# --- plot -------------------------------------------------------------------------------------

def _plot_parser(commands: Any) -> None:
    parser = _command(commands, "plot", "Draw parameters against another, one panel each, the "
                                        "files overlaid, as PNG, SVG, PDF or JPEG.",
                      "  talvor plot case.plt -p PRESSURE -o pressure.png\n"
                      "  talvor plot runs/*.plt -p 'PUMP*' -x TIME -o out/pumps.svg\n"
                      "  talvor plot old.plt new.plt -p TEMP -p FLOW -o compared.pdf")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-p", "--parameter", dest="parameters", metavar="PATTERN",
                        action="append", required=True,
                        help="draw the parameters PATTERN chooses, a panel each: a unique name, "
                             "else a glob such as 'PUMP*' matched with case, else without; "
                             "repeat for more")
    parser.add_argument("-x", metavar="NAME", default=None,
                        help="the parameter along the x axis (default: the first)")
    parser.add_argument("-o", "--output", metavar="OUT", required=True, type=_picture,
                        help="the picture to write: .png, .svg, .pdf, .jpg or .jpeg; its folder "
                             "is made when missing")
    _add_width(parser)
    _add_partial(parser)
    parser.set_defaults(command=_plot)


def _plot(arguments: argparse.Namespace, out: TextIO) -> int:
    runs = _read_all(arguments.files, arguments.n_digits, arguments.partial)
    if runs is None:
        return USAGE
    try:
        parameters = _chosen(arguments.parameters, runs, arguments.x)
        plot_module.plot_runs(runs, parameters, arguments.output, arguments.x)
    except MissingParameterError as error:
        _say(str(error))
        return USAGE
    except plot_module.NothingToPlot as error:
        _say(str(error))
        return NO
    except ValueError as error:
        raise _Usage(str(error)) from None
    except OSError as error:
        _say(f"error: cannot write {arguments.output}: {error.strerror or error}")
        return NO
    return DONE


# --- compare ----------------------------------------------------------------------------------

def _compare_parser(commands: Any) -> None:
    parser = _command(commands, "compare", "Tell whether two runs agree within a tolerance, "
                                           "parameter by parameter.",
                      "  talvor compare ref.plt new.plt\n"
                      "  talvor compare ref.plt new.plt --rtol 1e-3 --atol 1e-6 -p 'PUMP*'\n"
                      "  talvor compare ref.plt new.plt -x TIME --tolerances tol.toml --json")
    parser.add_argument("reference", metavar="REFERENCE")
    parser.add_argument("candidate", metavar="CANDIDATE")
    parser.add_argument("--rtol", metavar="R", type=_tolerance, default=0.0,
                        help="relative tolerance (default 0)")
    parser.add_argument("--atol", metavar="A", type=_tolerance, default=0.0,
                        help="absolute tolerance (default 0); values agree when "
                             "|c - r| <= A + R * |r|")
    _add_patterns(parser, "compare")
    parser.add_argument("-x", metavar="NAME", default=None,
                        help="compare each parameter as a curve along this one (or 'step', the "
                             "step number), inside a tube of the tolerances along x and y")
    parser.add_argument("--tolerances", metavar="FILE", default=None,
                        help="a TOML file of tolerances: a [default] table and [[parameter]] "
                             "entries with match = \"PATTERN\" (see docs/regress.md)")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    _add_width(parser)
    _add_partial(parser)
    parser.set_defaults(command=_compare)


def _compare(arguments: argparse.Namespace, out: TextIO) -> int:
    tolerances = _tolerance_file(arguments.tolerances)
    runs = _read_all([arguments.reference, arguments.candidate], arguments.n_digits,
                     arguments.partial)
    if runs is None:
        return USAGE
    try:
        options = tolerance_options(tolerances, runs, arguments.rtol, arguments.atol)
        parameters = (None if arguments.parameters is None
                      else _chosen(arguments.parameters, runs, arguments.x))
        comparison = compare(runs[0], runs[1], parameters=parameters, x=arguments.x, **options)
    except MissingParameterError as error:
        _say(str(error))
        return USAGE
    except ValueError as error:
        raise _Usage(str(error)) from None
    if arguments.json:
        json.dump(comparison.to_json(), out, indent=2, allow_nan=False)
        out.write("\n")
    else:
        out.write(_comparison_text(comparison, runs[1]))
    return DONE if comparison.agree else NO


def _tolerance_file(path: Optional[str]) -> Optional[ToleranceFile]:
    if path is None:
        return None
    try:
        return read_tolerances(path)
    except OSError as error:
        raise _Usage(f"cannot read {path}: {error.strerror or error}") from None
    except (ValueError, ImportError) as error:
        raise _Usage(str(error)) from None


def _comparison_text(comparison: Comparison, candidate: Run) -> str:
    """The comparison as a table, each first step outside counted from 1, as the steps of a file
    are, with the x there beside it: TIME where the candidate has it, or the axis compared
    along."""
    reference_steps, candidate_steps = comparison.steps
    lines = [f"reference  {comparison.reference} ({reference_steps} steps)",
             f"candidate  {comparison.candidate} ({candidate_steps} steps)"]
    if comparison.x is None:
        time = _TIME if _TIME in candidate.unique_names else None
        rows = [["parameter", "max abs", "max rel", "first step outside"]
                + ([] if time is None else [f"at {time}"])]
        for p in comparison.parameters:
            row = [p.name, _difference_text(p.max_abs), _difference_text(p.max_rel),
                   _step_text(p.first_step)]
            if time is not None:
                row.append(_x_text(candidate, time, p.first_step))
            rows.append(row)
    else:
        lines.append(f"along      {comparison.x}")
        # Along the step number, the step is the x already.
        along = comparison.x != STEP_AXIS
        rows = [["parameter", "points outside", "max error", "first step outside"]
                + ([f"at {comparison.x}"] if along else [])]
        for p in comparison.parameters:
            row = [p.name, str(p.errors), _difference_text(p.max_error if p.errors else None),
                   _step_text(p.first_step)]
            if along:
                row.append("-" if p.first_x is None else float32_texts([p.first_x])[0])
            rows.append(row)
    lines.append(_table(rows))
    if comparison.only_in_reference:
        lines.append("only in the reference: " + ", ".join(comparison.only_in_reference))
    if comparison.only_in_candidate:
        lines.append("only in the candidate: " + ", ".join(comparison.only_in_candidate))
    if reference_steps != candidate_steps and comparison.x is None:
        lines.append(f"the step counts differ: {reference_steps} in the reference, "
                     f"{candidate_steps} in the candidate; the first "
                     f"{min(comparison.steps)} compared")
    lines.append("the runs agree" if comparison.agree else "the runs differ")
    return "\n".join(lines) + "\n"


def _difference_text(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.6g}"


# The parameter whose value beside a step tells the user where in the run it lies.
_TIME = "TIME"


def _step_text(first_step: Optional[int]) -> str:
    return "-" if first_step is None else str(first_step + 1)


def _x_text(run: Run, name: str, step: Optional[int]) -> str:
    if step is None or step >= run.steps:
        return "-"
    return float32_texts([float(run.array(name)[step])])[0]


def _chosen(patterns: Sequence[str], runs: Sequence[Run], x: Optional[str]) -> list[str]:
    """The unique names the patterns choose in each run (see talvor._patterns), in the first
    run's order and then the others', each once.

    Raises MissingParameterError for an x (a unique name, or "step") that a run lacks, and,
    naming the closest names, for a pattern that chooses nothing in a run."""
    for run in runs:
        if x is not None and x != STEP_AXIS and x not in run.unique_names:
            raise MissingParameterError(run.path, x)
    chosen: dict[str, None] = {}
    for run in runs:
        names = run.unique_names
        for pattern in patterns:
            if not matching(names, pattern):
                raise MissingParameterError(run.path, pattern, closest(names, pattern))
        chosen.update(dict.fromkeys(select_parameters(names, patterns)))
    return list(chosen)


# --- shared -----------------------------------------------------------------------------------

def _read_all(paths: Sequence[str], n_digits: Optional[int],
              partial: bool = False) -> Optional[list[Run]]:
    """The runs, or None once one has been reported unreadable."""
    if list(paths).count(STANDARD_INPUT) > 1:
        raise _Usage("standard input (-) can be read only once")
    runs = []
    for path in paths:
        try:
            runs.append(read(_source(path), n_digits, partial=partial))
        except PlotFileError as error:
            _report(error)
            return None
    return runs


def _source(path: str) -> Union[str, Readable]:
    """What a FILE argument reads: a path, or standard input for "-"."""
    return path if path != STANDARD_INPUT else _standard_input()


def _standard_input() -> Readable:
    if sys.stdin is None:
        raise _Usage("standard input (-) is closed")
    return sys.stdin.buffer


def _status_of(failed: int, asked: int) -> int:
    if not failed:
        return DONE
    return USAGE if asked == 1 else NO


def _table(rows: list[list[str]], right: bool = True) -> str:
    """Rows as aligned columns, the first left-aligned, the others right-aligned, or all
    left-aligned when not `right`."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) if right else c.ljust(w)
                                              for c, w in zip(row[1:], widths[1:])]
        lines.append("  " + "  ".join(cells).rstrip())
    return "\n".join(lines)


def _report(error: Union[PlotFileError, MissingParameterError]) -> None:
    # A file's error says where in the file it broke: path:line: reason (step, parameter).
    if isinstance(error, PlotFileError):
        _say(_one_line(str(error)))
    else:
        _say(f"{error.path}: {_one_line(error.reason)}")


def _one_line(text: str) -> str:
    """A reason on one line: line feeds become spaces, other control characters escapes."""
    return "".join(_printable(character) for character in text.replace("\n", " "))


def _printable(character: str) -> str:
    if unicodedata.category(character) in ("Cc", "Zl", "Zp"):
        return character.encode("unicode_escape").decode("ascii")
    return character


def _say(message: str) -> None:
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)


@contextmanager
def _results_stream() -> Iterator[TextIO]:
    """Standard output, for results alone, through a stream of its own on descriptor 1 that
    writes what it cannot encode as escapes; a failure to write them is one line and status 1,
    not a traceback."""
    sys.stdout.flush()
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    try:
        stream = open(1, "w", encoding=encoding, errors="backslashreplace", closefd=False)
    except OSError:
        # Descriptor 1 is closed: the results have nowhere to go but where sys.stdout says.
        yield sys.stdout
        return
    try:
        yield stream
        stream.flush()
    except BrokenPipeError:
        # The reader of the results went away (`talvor info ... | head`): stop quietly.
        _discard(1)
        raise SystemExit(NO) from None
    except OSError as error:
        # A full disk, say: the results are lost, which is the job's "no", not a traceback.
        _discard(1)
        _say(f"error: cannot write the results: {error.strerror or error}")
        raise SystemExit(NO) from None
    finally:
        stream.close()


def _discard(descriptor: int) -> None:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, descriptor)
    os.close(null)


# --- argument types ---------------------------------------------------------------------------

# Each raises ArgumentTypeError, whose text argparse shows as it is, for anything it refuses:
# argparse's own text for a ValueError would name the function.

def _width(text: str) -> int:
    value = _whole_number(text, "a width is 0 to 4294967295 bytes")
    if not 0 <= value <= 2**32 - 1:
        raise argparse.ArgumentTypeError(f"a width is 0 to 4294967295 bytes, not {text}")
    return value


def _positive(text: str) -> int:
    value = _whole_number(text, "give a whole number of at least 1")
    if value < 1:
        raise argparse.ArgumentTypeError(f"give at least 1, not {text}")
    return value


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"a tolerance is a number of at least 0, not {text}")
    return value


def _whole_number(text: str, expected: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{expected}, not {text!r}") from None


def _picture(text: str) -> str:
    suffix = os.path.splitext(text)[1].lower()
    if suffix not in plot_module.FORMATS:
        raise argparse.ArgumentTypeError(
            f"cannot tell the format of {text!r}: end it in {', '.join(plot_module.FORMATS)}")
    return text

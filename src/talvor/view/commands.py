"""The `view` and `report` commands: their arguments and what they do. Bokeh is imported only
when one of them runs, so that the rest of the command line works without it."""

from __future__ import annotations

import argparse
import errno
import importlib.util
import signal
import sys
import webbrowser
from concurrent.futures import Future, ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Optional, Sequence, TextIO

from talvor._extras import missing_tool
from talvor.errors import PlotFileError

if TYPE_CHECKING:
    from talvor.view.live import Catalog
    from talvor.view.server import SessionsMaker
    from talvor.view.runs import Shown

PROGRAM = "talvor"
DONE, NO, USAGE = 0, 1, 2
NEEDED_PYTHON = (3, 10)


def add_commands(commands: Any) -> None:
    """Adds `view` and `report` to the command line's sub-commands."""
    view = commands.add_parser(
        "view", help="Look at runs in the browser, served on this machine alone.",
        description="Serve an interactive page of the runs on 127.0.0.1 and open it: "
                    "searchable parameters, zoom, overlays and differences, files that grow "
                    "drawn again. The printed address carries a token that the page needs.",
        epilog="examples:\n"
               "  talvor view case.plt\n"
               "  talvor view ref.plt new.plt --port 8050 --no-browser",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    view.add_argument("files", nargs="+", metavar="FILE")
    view.add_argument("--port", metavar="P", type=_port, default=None,
                      help="the port to listen on (default: a free one)")
    view.add_argument("--no-browser", action="store_true",
                      help="print the address without opening a browser")
    _add_width(view)
    view.set_defaults(command=_view)

    report = commands.add_parser(
        "report", help="Write one self-contained HTML page of the runs.",
        description="Write an HTML page of the runs' parameters, one panel each, the runs "
                    "overlaid, that needs no network: Bokeh's code is inlined.",
        epilog="examples:\n"
               "  talvor report case.plt -o report.html\n"
               "  talvor report ref.plt new.plt -p TIME -p 'PUMP*' -x TIME -o pumps.html",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    report.add_argument("files", nargs="+", metavar="FILE")
    report.add_argument("-o", "--output", metavar="OUT", required=True,
                        help="the page to write, such as report.html")
    report.add_argument("-p", "--parameter", dest="patterns", metavar="PATTERN",
                        action="append", default=[],
                        help="show the parameters PATTERN chooses: a unique name, else a glob "
                             "such as 'PUMP*' matched with case, else without; repeat for more "
                             "(default: the first 20)")
    report.add_argument("-x", metavar="NAME", default=None,
                        help="the parameter along the x axis (default: TIME where there is "
                             "one, else the step)")
    _add_width(report)
    report.set_defaults(command=_report)


def _view(arguments: argparse.Namespace, out: TextIO) -> int:
    if not (_new_enough("view") and _tools_present()):
        return USAGE
    # Bokeh takes longer to import than the rest of the start. So the files are read (without
    # the interpreter lock) and Bokeh is imported side by side, while the server serves the
    # page and BokehJS, which the browser loads meanwhile; the page's session is served once
    # Bokeh is there.
    pool = ThreadPoolExecutor(2, thread_name_prefix="talvor-view-start")
    reading = pool.submit(_follow, arguments.files, arguments.n_digits)
    try:
        from talvor.view.server import Viewing

        viewing = Viewing(arguments.port or 0)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            _say(f"error: port {arguments.port} is in use")
        else:
            _say(f"error: cannot listen on port {arguments.port}: {error.strerror or error}")
        return USAGE
    else:
        # Only now: the main thread's imports would otherwise wait on Bokeh's.
        importing = pool.submit(_import_sessions, reading)
    finally:
        pool.shutdown(wait=False)
    catalog = reading.result()
    if catalog is None:
        viewing.close()
        return USAGE
    viewing.title = "talvor view: " + ", ".join(shown.name for shown in catalog.runs)
    out.write(f"talvor view: {viewing.url}\n")
    out.flush()
    if not arguments.no_browser:
        webbrowser.open(viewing.url)
    ended_by = viewing.run(importing, (catalog.follow, catalog.interval),
                           lambda error: _say(f"error: cannot serve the page: {error}"))
    if ended_by is None:
        return NO
    _say("interrupted" if ended_by == signal.SIGINT else "terminated")
    return 128 + ended_by


def _report(arguments: argparse.Namespace, out: TextIO) -> int:
    if not (_new_enough("report") and _tools_present()):
        return USAGE
    from talvor.view.models import import_models

    import_models()
    from talvor.view.report import write_report

    runs = _read(arguments.files, arguments.n_digits)
    if runs is None:
        return USAGE
    try:
        write_report(runs, arguments.output, arguments.patterns, arguments.x)
    except ValueError as error:
        _say(f"error: {error}")
        return USAGE
    except OSError as error:
        _say(f"error: cannot write {arguments.output}: {error.strerror or error}")
        return NO
    return DONE


def _new_enough(command: str) -> bool:
    if sys.version_info < NEEDED_PYTHON:
        _say(f"error: talvor {command} needs Python 3.10 or newer, as Bokeh does")
        return False
    return True


def _tools_present() -> bool:
    """Whether Bokeh and the downsampler are installed (found, not yet imported); says why not
    when they are not."""
    for package in ("bokeh", "tsdownsample", "numpy"):
        if importlib.util.find_spec(package) is None:
            _say(f"error: {missing_tool(package)}")
            return False
    return True


def _import_sessions(reading: Future[Optional[Catalog]]) -> SessionsMaker:
    """Imports Bokeh and the viewer's page, and gives the maker of the page's sessions."""
    from talvor.view.models import import_models

    import_models()
    from talvor.view.app import page_maker
    from talvor.view.sessions import sessions_maker

    catalog = reading.result()
    if catalog is None:
        raise ValueError("no runs to show")
    return sessions_maker(page_maker(catalog))


def _follow(paths: Sequence[str], n_digits: Optional[int]) -> Optional[Catalog]:
    """The files read as they are now, to be followed; None when a file cannot be read, said
    why."""
    from talvor.view.live import Catalog

    catalog = Catalog(paths, n_digits)
    try:
        catalog.read()
    except PlotFileError as error:
        _say_unreadable(error)
        return None
    return catalog


def _read(paths: Sequence[str], n_digits: Optional[int]) -> Optional[list[Shown]]:
    from talvor.view.runs import shown_runs

    try:
        return shown_runs(paths, n_digits)
    except PlotFileError as error:
        _say_unreadable(error)
        return None


def _say_unreadable(error: PlotFileError) -> None:
    _say(f"{error.path}: {' '.join(error.reason.splitlines())}")


def _add_width(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--n-digits", metavar="W", type=int, default=None,
                        help="the field width in bytes (12 or 15), instead of finding it from "
                             "the first block")


def _port(text: str) -> int:
    value = int(text)
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 1 to 65535, not {text}")
    return value


def _say(message: str) -> None:
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)

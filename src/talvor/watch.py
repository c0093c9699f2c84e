"""talvor watch: a plot file followed as it grows, each chosen parameter's last, smallest and
largest value shown live on a terminal (with rich), or one JSON object per line per update."""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from typing import Any, Optional, TextIO, cast

from talvor._extras import missing_tool
from talvor._numbers import json_number
from talvor._patterns import closest, matching, select_parameters
from talvor._selection import flat_values
from talvor.errors import MissingParameterError, PlotFileError
from talvor.follow import Follower, new_chunks
from talvor.run import Run

SUMMARY = ("Follow a plot file as it grows: steps, steps per second and each parameter's last, "
           "smallest and largest value, live.")
SHOWN_BY_DEFAULT = 8


def add_watch_parser(commands: Any) -> None:
    parser: argparse.ArgumentParser = commands.add_parser("watch", help=SUMMARY,
                                                          description=SUMMARY)
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("-p", "--parameter", dest="parameters", metavar="PATTERN",
                        action="append", default=None,
                        help="show the parameters PATTERN chooses (default: the first eight): a "
                             "unique name, else a glob such as 'PUMP*' matched with case, else "
                             "without; repeat for more")
    parser.add_argument("--interval", metavar="S", type=_seconds, default=1.0,
                        help="seconds between looks at the file (default 1)")
    parser.add_argument("--idle-timeout", metavar="S", type=_seconds, default=None,
                        help="end after S seconds without growth (default: never)")
    parser.add_argument("--n-digits", metavar="W", type=int, default=None,
                        help="the field width in bytes (12 or 15)")
    parser.set_defaults(command=watch)


def _seconds(text: str) -> float:
    value = float(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds")
    return value


class _Extremes:
    """Each chosen parameter's last, smallest and largest value, taken from the new rows only."""

    def __init__(self, positions: list[int], names: list[str]) -> None:
        self.positions = positions
        self.names = names
        self.last: list[Optional[float]] = [None] * len(positions)
        self.low: list[Optional[float]] = [None] * len(positions)
        self.high: list[Optional[float]] = [None] * len(positions)
        self.seen = 0

    def take(self, run: Run) -> None:
        tables, self.seen = new_chunks(run, self.seen)
        for table in tables:
            if table.steps == 0:
                continue
            values = flat_values(table)
            width = table.parameters
            for k, j in enumerate(self.positions):
                column = cast("list[float]", values[j::width].tolist())
                numbers = [v for v in column if v == v]  # NaN compares unequal to itself
                self.last[k] = column[-1]
                old_low, old_high = self.low[k], self.high[k]
                if old_low is not None and old_high is not None:
                    numbers += [old_low, old_high]
                if numbers:
                    self.low[k], self.high[k] = min(numbers), max(numbers)

    def json(self, which: list[Optional[float]]) -> dict[str, Any]:
        return {name: json_number(v) for name, v in zip(self.names, which)}


def watch(arguments: argparse.Namespace, out: TextIO) -> int:
    follower = Follower(arguments.file, arguments.n_digits, interval=arguments.interval,
                        idle_timeout=arguments.idle_timeout)
    live = _LiveView(arguments.file) if out.isatty() else None
    extremes: Optional[_Extremes] = None
    started = time.monotonic()
    try:
        while True:
            run = follower.poll()
            if run is None:
                if follower.idle:
                    return 0
                time.sleep(arguments.interval)
                continue
            if extremes is None or run.restarted:
                extremes = _extremes_of(run, arguments.parameters)
                started = time.monotonic()
            extremes.take(run)
            rate = run.steps / max(time.monotonic() - started, 1e-9)
            if live is not None:
                live.show(run, rate, extremes)
            else:
                record = {"steps": run.steps, "restarted": run.restarted,
                          "last": extremes.json(extremes.last),
                          "min": extremes.json(extremes.low), "max": extremes.json(extremes.high)}
                out.write(json.dumps(record, allow_nan=False) + "\n")
                out.flush()
    except PlotFileError as error:
        sys.stderr.write(f"talvor: {error}\n")
        return 1
    except MissingParameterError as error:
        sys.stderr.write(f"talvor: {error}\n")
        return 2
    finally:
        if live is not None:
            live.stop()


def _extremes_of(run: Run, patterns: Optional[list[str]]) -> _Extremes:
    names = run.unique_names
    if patterns is None:
        chosen = names[:SHOWN_BY_DEFAULT]
    else:
        for pattern in patterns:
            if not matching(names, pattern):
                raise MissingParameterError(run.path, pattern, closest(names, pattern))
        chosen = select_parameters(names, patterns)
    position = {name: j for j, name in enumerate(names)}
    return _Extremes([position[name] for name in chosen], chosen)


class _LiveView:
    def __init__(self, path: str) -> None:
        try:
            from rich.live import Live
        except ImportError as error:
            raise missing_tool("rich") from error
        self.path = path
        self.live = Live(auto_refresh=False)
        self.live.start()

    def show(self, run: Run, rate: float, extremes: _Extremes) -> None:
        from rich.table import Table

        table = Table(title=f"{self.path}: {run.steps} steps, {rate:.1f} steps/s"
                            + (" (restarted)" if run.restarted else ""))
        for heading in ("parameter", "last", "min", "max"):
            table.add_column(heading, justify="left" if heading == "parameter" else "right")
        for k, name in enumerate(extremes.names):
            table.add_row(name, *(_text(values[k]) for values in
                                  (extremes.last, extremes.low, extremes.high)))
        self.live.update(table, refresh=True)

    def stop(self) -> None:
        self.live.stop()


def _text(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.6g}"

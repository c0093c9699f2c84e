"""Pictures of runs: one panel per parameter, in a grid for many, the runs overlaid."""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Optional, Sequence

from talvor._extras import missing_tool
from talvor._files import write_atomically
from talvor._styles import line_style, short_names
from talvor.errors import MissingParameterError
from talvor.run import PathArgument, Run

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf", ".jpg": "jpeg", ".jpeg": "jpeg"}
_PANEL_HEIGHT = 2.4
_WIDTH = 8.0
_COLUMN_WIDTH = 5.0
_LEGEND_WIDTH = 1.8
# Legend entries in one column before another is begun.
_LEGEND_ROWS = 20
_TITLES_SHOWN = 3
_LINE_STYLES = {"solid": "-", "dashed": "--", "dotted": ":", "dashdot": "-."}
# Runs this short are drawn with a mark at every step, so that each value can be seen.
_MARKED_STEPS = 50


class NothingToPlot(ValueError):
    """Runs that hold no step: there is no line to draw."""


def plot_runs(runs: Sequence[Run], parameters: Sequence[str], out: PathArgument,
              x: Optional[str] = None) -> Figure:
    """Draws each parameter against x (by default the first parameter of each run) in a panel of
    its own, in a grid for many parameters, every run a line of its own colour and dash
    (distinct for up to 40 runs) named by the shortest distinct tail of its path, the legend
    outside the panels, and writes the picture as PNG, SVG, PDF or JPEG by the suffix of `out`,
    making its folder when missing. Names are those of Run.unique_names. Returns the Figure,
    to be shown or changed and saved again.

    Raises, before anything is written, ValueError for another suffix, no run or no parameter,
    MissingParameterError for a name that a run lacks, and NothingToPlot (a ValueError) when
    no run has a step."""
    target = Path(out)
    image_format = _image_format(target)
    if not runs or not parameters:
        raise ValueError("nothing to plot: give at least one run and one parameter")
    for run in runs:
        for name in ([x] if x is not None else []) + list(parameters):
            _index(run, name)
        if x is None and not run.names:
            raise ValueError(f"{run.path}: no parameter to plot against")
    if all(run.steps == 0 for run in runs):
        raise NothingToPlot("nothing to plot: the file has no steps" if len(runs) == 1
                            else "nothing to plot: the files have no steps")
    figure = _draw(runs, parameters, x)
    target.parent.mkdir(parents=True, exist_ok=True)
    write_atomically(target, lambda stream: figure.savefig(stream, format=image_format))
    return figure


def _image_format(target: Path) -> str:
    try:
        return FORMATS[target.suffix.lower()]
    except KeyError:
        raise ValueError(f"cannot tell the picture format of {str(target)!r}: "
                         f"end the name in {', '.join(FORMATS)}") from None


def _index(run: Run, name: str) -> int:
    try:
        return run.unique_names.index(name)
    except ValueError:
        raise MissingParameterError(run.path, name) from None


def _grid(panels: int) -> tuple[int, int]:
    """Rows and columns of panels: one column for a few, up to three for many, so that the
    picture grows in both directions rather than into one tall column."""
    columns = 1 if panels <= 3 else 2 if panels <= 8 else 3
    return math.ceil(panels / columns), columns


def _draw(runs: Sequence[Run], parameters: Sequence[str], x: Optional[str]) -> Figure:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise missing_tool("matplotlib") from error
    rows, columns = _grid(len(parameters))
    width = _WIDTH if columns == 1 else _COLUMN_WIDTH * columns
    # A figure of its own with the Agg canvas: no pyplot, no display, no global state.
    figure = Figure(figsize=(width + _LEGEND_WIDTH * _legend_columns(len(runs)),
                             0.9 + _PANEL_HEIGHT * rows), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.subplots(rows, columns, sharex=True, squeeze=False)
    axes = [panel for line in grid for panel in line]
    labels = _labels(runs)
    tables = [run.to_numpy() for run in runs]
    x_label = x if x is not None else runs[0].unique_names[0]
    for number, (panel, name) in enumerate(zip(axes, parameters)):
        for index, (run, table) in enumerate(zip(runs, tables)):
            abscissa = table[:, _index(run, x) if x is not None else 0]
            colour, dash = line_style(index)
            marker = "o" if run.steps <= _MARKED_STEPS else None
            panel.plot(abscissa, table[:, _index(run, name)], label=labels[index],
                       color=colour, linestyle=_LINE_STYLES[dash], marker=marker,
                       markersize=3, linewidth=1.2)
        panel.set_ylabel(name)
        panel.grid(True, alpha=0.3)
        if number + columns >= len(parameters):
            # The lowest panel of its column: the x axis is labelled below it.
            panel.set_xlabel(x_label)
            panel.xaxis.set_tick_params(labelbottom=True)
    for panel in axes[len(parameters):]:
        panel.set_visible(False)
    handles, names = axes[0].get_legend_handles_labels()
    figure.legend(handles, names, loc="outside right upper", fontsize="small",
                  ncols=_legend_columns(len(runs)))
    title = _title(runs)
    if title:
        figure.suptitle(title)
    return figure


def _legend_columns(runs: int) -> int:
    return max(1, math.ceil(runs / _LEGEND_ROWS))


def _labels(runs: Sequence[Run]) -> list[str]:
    """The runs' short names, each with its run's title where the titles differ."""
    names = short_names([run.path for run in runs])
    if len({run.title for run in runs}) == 1:
        return names
    return [f"{name}: {run.title}" if run.title else name for name, run in zip(names, runs)]


def _title(runs: Sequence[Run]) -> str:
    """The runs' title; where they differ, the different titles, a few of them."""
    titles = list(dict.fromkeys(run.title for run in runs if run.title))
    if len(titles) <= _TITLES_SHOWN:
        return " | ".join(titles)
    return " | ".join(titles[:_TITLES_SHOWN]) + f" and {len(titles) - _TITLES_SHOWN} more"

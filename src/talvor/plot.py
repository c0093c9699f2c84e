"""Pictures of runs: one panel per parameter, the runs overlaid."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Optional, Sequence

from talvor._extras import missing_tool
from talvor._files import write_atomically
from talvor.run import PathArgument, Run

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
_PANEL_HEIGHT = 2.4
_WIDTH = 8.0
# Runs this short are drawn with a mark at every step, so that each value can be seen.
_MARKED_STEPS = 50


def plot_runs(runs: Sequence[Run], parameters: Sequence[str], out: PathArgument,
              x: Optional[str] = None) -> None:
    """Draws each parameter against x (by default the first parameter of each run) in a panel of
    its own, every run a line named by its path, and writes the picture as PNG, SVG or PDF by
    the suffix of `out`. Names are those of Run.unique_names.

    Raises ValueError for another suffix, no run or no parameter, and MissingParameterError,
    before anything is written, for a name that a run lacks."""
    target = Path(out)
    image_format = _image_format(target)
    if not runs or not parameters:
        raise ValueError("nothing to plot: give at least one run and one parameter")
    for run in runs:
        for name in ([x] if x is not None else []) + list(parameters):
            run.column_by_unique_name(name)
        if x is None and not run.columns:
            raise ValueError(f"{run.path}: no parameter to plot against")
    figure = _draw(runs, parameters, x)
    write_atomically(target, lambda stream: figure.savefig(stream, format=image_format))


def _image_format(target: Path) -> str:
    try:
        return FORMATS[target.suffix.lower()]
    except KeyError:
        raise ValueError(f"cannot tell the picture format of {str(target)!r}: "
                         f"end the name in {', '.join(FORMATS)}") from None


def _draw(runs: Sequence[Run], parameters: Sequence[str], x: Optional[str]) -> Figure:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise missing_tool("matplotlib") from error
    # A figure of its own with the Agg canvas: no pyplot, no display, no global state.
    figure = Figure(figsize=(_WIDTH, 0.9 + _PANEL_HEIGHT * len(parameters)), dpi=100,
                    layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(len(parameters), 1, sharex=True, squeeze=False)[:, 0]
    for panel, name in zip(axes, parameters):
        for run in runs:
            abscissa = run.column_by_unique_name(x) if x is not None else run.columns[0]
            marker = "o" if run.steps <= _MARKED_STEPS else None
            panel.plot(abscissa, run.column_by_unique_name(name), label=run.path,
                       marker=marker, markersize=3, linewidth=1.2)
        panel.set_ylabel(name)
        panel.grid(True, alpha=0.3)
    axes[0].legend(fontsize="small")
    axes[-1].set_xlabel(x if x is not None else runs[0].unique_names[0])
    titles = {run.title for run in runs}
    if len(titles) == 1 and runs[0].title:
        figure.suptitle(runs[0].title)
    return figure

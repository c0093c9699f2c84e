"""One self-contained HTML page of runs: the viewer's panels, Bokeh's code inlined, each line
downsampled beforehand at a few resolutions, of which the page draws the one that suits the
zoom. It makes no request of any kind."""

from __future__ import annotations

import html
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Optional, Sequence

import numpy
from bokeh.embed import file_html
from bokeh.layouts import column
from bokeh.models import ColumnDataSource, CustomJS, Plot, Range1d
from bokeh.models.widgets import Div
from bokeh.resources import INLINE

from talvor._files import write_atomically
from talvor._patterns import select_parameters
from talvor.run import PathArgument
from talvor.view import figures
from talvor.view.downsample import thinned
from talvor.view.runs import STEP, Shown, all_parameters, default_x, extent

if TYPE_CHECKING:
    from bokeh.models.renderers import GlyphRenderer

# Points per line at each resolution, coarse to fine: the page draws the coarsest that still
# shows at least _VISIBLE points of the range in view.
RESOLUTIONS = (1000, 3000, 9000)
_VISIBLE = 900
DEFAULT_PARAMETERS = 20

_CHOOSE_RESOLUTION = """
const fraction = (x_range.end - x_range.start) / span;
let level = resolutions.length - 1;
for (let i = 0; i < resolutions.length; i++) {
  if (resolutions[i] * fraction >= visible) { level = i; break; }
}
for (const levels of lines) {
  const drawn = Math.min(level, levels.length - 1);
  levels.forEach((renderer, i) => { renderer.visible = (i === drawn); });
}
"""


def write_report(runs: Sequence[Shown], out: PathArgument, patterns: Sequence[str] = (),
                 x: Optional[str] = None) -> list[str]:
    """Writes the page (atomically) and returns the parameters it shows: those the patterns
    choose among every run's unique names (see talvor._patterns), or without patterns the first
    DEFAULT_PARAMETERS other than x. x is a parameter's unique name, by default TIME where the
    first run has it, else the step.

    Raises ValueError for no run, a pattern that chooses nothing or an x that no run has."""
    if not runs:
        raise ValueError("no run to show")
    names = all_parameters(runs)
    if x is not None and x not in names:
        raise ValueError(f"no run has a parameter named {x!r}")
    if x is None:
        x = default_x(runs)
    if patterns:
        chosen = select_parameters(names, patterns)
        note = ""
    else:
        others = [name for name in names if name != x]
        chosen = others[:DEFAULT_PARAMETERS]
        note = (f"The first {len(chosen)} of {len(others)} parameters are shown; name others "
                f"with -p." if len(others) > len(chosen) else "")
    page = _page(runs, chosen, x, note)
    target = Path(out)
    content = page.encode("utf-8")

    def write(stream: BinaryIO) -> None:
        stream.write(content)

    write_atomically(target, write)
    return chosen


def _page(runs: Sequence[Shown], chosen: Sequence[str], x: Optional[str], note: str) -> str:
    start, end = extent(runs, x)
    x_range = Range1d(start=start, end=end, reset_start=start, reset_end=end, name="x_range")
    lines: list[list[GlyphRenderer[Any]]] = []
    panels = [_panel(runs, name, x, x_range, lines) for name in chosen]
    choose = CustomJS(args=dict(x_range=x_range, span=max(end - start, 1e-300),
                                resolutions=list(RESOLUTIONS), visible=_VISIBLE, lines=lines),
                      code=_CHOOSE_RESOLUTION)
    x_range.js_on_change("start", choose)
    x_range.js_on_change("end", choose)
    heading = Div(text=_heading(runs, x, note), name="heading", sizing_mode="stretch_width")
    layout = column(heading, *panels, sizing_mode="stretch_width")
    title = "talvor report: " + ", ".join(shown.name for shown in runs)
    page: str = file_html(layout, resources=INLINE, title=title)
    return page


def _panel(runs: Sequence[Shown], name: str, x: Optional[str], x_range: Range1d,
           lines: list[list[GlyphRenderer[Any]]]) -> Plot:
    drawn = figures.panel(name, x or STEP, x_range)
    entries = []
    for index, shown in enumerate(runs):
        if not shown.has(name):
            continue
        abscissa = shown.abscissa(x)
        values = shown.column(name)
        levels = []
        for level, points in enumerate(RESOLUTIONS):
            chosen = thinned(values, 0, shown.steps, points)
            source = ColumnDataSource(data={"x": abscissa.at(chosen).astype(numpy.float32),
                                            "y": values[chosen]},
                                      name=f"line:{name}:{index}:{level}")
            renderer = figures.line(drawn, source, index, shown.name)
            renderer.visible = level == 0
            levels.append(renderer)
            if shown.steps <= points:
                break  # every step is in this one: a finer one would be the same
        lines.append(levels)
        entries.append((shown.name, levels))
    if entries:
        figures.legend(drawn, entries)
    return drawn


def _heading(runs: Sequence[Shown], x: Optional[str], note: str) -> str:
    items = "".join(f"<li><b>{html.escape(shown.name)}</b>: {html.escape(shown.run.title)} "
                    f"({shown.steps} steps)</li>" for shown in runs)
    against = html.escape(x or STEP)
    text = f"<h2>talvor report</h2><ul>{items}</ul><p>Against {against}."
    if note:
        text += f' <span class="note">{html.escape(note)}</span>'
    return text + "</p>"

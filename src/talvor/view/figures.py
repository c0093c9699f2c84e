"""The Bokeh pieces that the viewer and the report share: a panel per parameter, a line per run
in that run's style, the legend beside the data.

The panels are built from Bokeh's models themselves, not with bokeh.plotting's `figure`: that
module costs a tenth of a second to import, on the way to the viewer's first page, and makes
three glyphs for every line where the viewer needs two."""

from __future__ import annotations

import math
from typing import Any, Sequence

from bokeh.models import (BoxZoomTool, ColumnDataSource, DataRange1d, Grid, HoverTool, Line,
                          LinearAxis, PanTool, Plot, Range1d, ResetTool, SaveTool, Toolbar,
                          WheelZoomTool)
from bokeh.models.annotations import Legend, LegendItem, Title
from bokeh.models.renderers import GlyphRenderer

from talvor._styles import line_style

PANEL_HEIGHT = 260
# Legend rows beside a panel of PANEL_HEIGHT before another column of entries is begun.
_LEGEND_ROWS = 12
_MUTED_ALPHA = 0.15


def panel(name: str, x_label: str, x_range: Range1d) -> Plot:
    """An empty panel for one parameter, its x range shared with the other panels: x pans and
    zooms (the wheel zooms along x), a box zooms, hover shows the values under the pointer."""
    wheel = WheelZoomTool(dimensions="width")
    toolbar = Toolbar(tools=[PanTool(dimensions="width"), wheel, BoxZoomTool(), ResetTool(),
                             SaveTool(),
                             HoverTool(tooltips=[("run", "$name"), ("x", "@x"),
                                                 ("value", "@y")])],
                      active_scroll=wheel, logo=None)
    drawn = Plot(height=PANEL_HEIGHT, sizing_mode="stretch_width", x_range=x_range,
                 y_range=DataRange1d(), title=Title(text=name), toolbar=toolbar,
                 name=f"panel:{name}", output_backend="canvas")
    x_axis, y_axis = LinearAxis(axis_label=x_label), LinearAxis(axis_label=name)
    drawn.add_layout(x_axis, "below")
    drawn.add_layout(y_axis, "left")
    drawn.add_layout(Grid(dimension=0, ticker=x_axis.ticker))
    drawn.add_layout(Grid(dimension=1, ticker=y_axis.ticker))
    return drawn


def line(drawn: Plot, source: ColumnDataSource, index: int, run_name: str) -> GlyphRenderer[Any]:
    """The line of the run at this index in the list of runs, in its own colour and dash."""
    colour, dash = line_style(index)
    # One pixel wide: a browser draws thin lines on its fast path, and a line of 4000 points
    # 1.5 pixels wide took a browser without a graphics card twice as long to draw, at the first
    # page and at every zoom.
    style: dict[str, Any] = {"x": "x", "y": "y", "line_color": colour, "line_dash": dash,
                             "line_width": 1}
    renderer: GlyphRenderer[Any] = GlyphRenderer(
        data_source=source, glyph=Line(**style),
        muted_glyph=Line(**style, line_alpha=_MUTED_ALPHA), name=run_name)
    drawn.renderers.append(renderer)
    return renderer


def legend(drawn: Plot, entries: Sequence[tuple[str, list[GlyphRenderer[Any]]]]) -> None:
    """The runs' legend to the right of the data, in as many columns as it needs to stay
    within the panel's height; clicking an entry dims that run."""
    items = [LegendItem(label=label, renderers=renderers) for label, renderers in entries]
    columns = max(1, math.ceil(len(items) / _LEGEND_ROWS))
    # Bokeh's type stubs lack Legend's `items` and take no number for its `padding`.
    entries_of: dict[str, Any] = {"items": items, "padding": 4}
    drawn.add_layout(Legend(**entries_of, click_policy="mute", ncols=columns,
                            label_text_font_size="8pt", label_height=12, glyph_height=12,
                            glyph_width=16, label_standoff=4, spacing=1, margin=4),
                     "right")

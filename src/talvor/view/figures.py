"""The Bokeh pieces that the viewer and the report share: a panel per parameter, a line per run
in that run's style, the legend beside the data."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Sequence

from bokeh.models import ColumnDataSource, HoverTool, Range1d
from bokeh.models.annotations import Legend, LegendItem
from bokeh.plotting import figure

from talvor._styles import line_style

if TYPE_CHECKING:
    from bokeh.models.renderers import GlyphRenderer

PANEL_HEIGHT = 260
# Legend rows beside a panel of PANEL_HEIGHT before another column of entries is begun.
_LEGEND_ROWS = 12


def panel(name: str, x_label: str, x_range: Range1d) -> figure:
    """An empty panel for one parameter, its x range shared with the other panels."""
    drawn = figure(height=PANEL_HEIGHT, sizing_mode="stretch_width", x_range=x_range,
                   title=name, x_axis_label=x_label, y_axis_label=name, name=f"panel:{name}",
                   tools="xpan,xwheel_zoom,box_zoom,reset,save",
                   active_scroll="xwheel_zoom", output_backend="canvas")
    drawn.add_tools(HoverTool(tooltips=[("run", "$name"), ("x", "@x"), ("value", "@y")]))
    drawn.toolbar.logo = None
    return drawn


def line(drawn: figure, source: ColumnDataSource, index: int,
         run_name: str) -> GlyphRenderer[Any]:
    """The line of the run at this index in the list of runs, in its own colour and dash."""
    colour, dash = line_style(index)
    renderer: GlyphRenderer[Any] = drawn.line("x", "y", source=source, color=colour,
                                              line_dash=dash, line_width=1.5, name=run_name,
                                              muted_alpha=0.15)
    return renderer


def legend(drawn: figure, entries: Sequence[tuple[str, list[GlyphRenderer[Any]]]],
           ) -> None:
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

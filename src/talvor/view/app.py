"""The viewer's page: a searchable list of parameters, one panel per chosen parameter (their x
axes linked), the runs overlaid or as differences from a reference run, each line downsampled
to the visible range and sampled again when the range changes, and drawn again in place when
its file grows."""

from __future__ import annotations

import html
from typing import Any, Callable, Optional, Sequence

import numpy
from bokeh.document import Document
from bokeh.events import DocumentReady, Event
from bokeh.layouts import column, row
from bokeh.models import ColumnDataSource, Plot, Range1d
from bokeh.models.widgets import Div, MultiSelect, Select, TextInput

from talvor._patterns import matching
from talvor.view import figures
from talvor.view.downsample import Array, thinned
from talvor.view.live import Catalog
from talvor.view.runs import (STEP, Shown, all_parameters, default_x, difference, extent,
                              first_parameters)

_OVERLAY = "none (overlay the runs)"
_LIST_ROWS = 18


def found(names: Sequence[str], query: str) -> list[str]:
    """The names the list shows for this search, in their order: those that hold it as a part,
    in any case, and those it chooses as a -p pattern does (see talvor._patterns)."""
    query = query.strip()
    if not query:
        return list(names)
    folded = query.casefold()
    chosen = set(matching(list(names), query))
    return [name for name in names if folded in name.casefold() or name in chosen]


class Viewer:
    """One page's state and its callbacks."""

    def __init__(self, document: Document, catalog: Catalog) -> None:
        self.document = document
        self.catalog = catalog
        # The readings this page draws: the catalog's latest, once the page has drawn them.
        self.runs = runs = list(catalog.runs)
        self.parameters = all_parameters(runs)
        self.x: Optional[str] = default_x(runs)
        self.reference: Optional[int] = None
        self.chosen = first_parameters(runs, self.x)
        self.x_range = Range1d(start=0, end=1, name="x_range")
        self.x_range.on_change("start", self._range_changed)
        self.x_range.on_change("end", self._range_changed)
        self.sampling_soon = False
        self.redrawing_soon = False
        # Kept for the life of the page, whatever panels come and go: a page's models are
        # known by name, and a name given to a new model could meet its old one there.
        self.sources: dict[tuple[str, int], ColumnDataSource] = {}
        self.drawn: dict[str, Plot] = {}
        self.differences: dict[tuple[str, int], Array] = {}
        self.sampled: Optional[tuple[float, float]] = None
        self.full: Optional[tuple[float, float]] = None
        # The first document holds the first panel alone, and the others join it once the
        # browser has drawn it: a page's time to show its first lines grows with every panel
        # that it builds first, in Bokeh on the server and in the browser alike.
        self.all_panels = False

        self.search = TextInput(placeholder="search parameters (text or pattern)",
                                name="search", sizing_mode="stretch_width")
        self.search.on_change("value_input", self._searched)
        self.choice = MultiSelect(options=self._listed(), value=self.chosen, size=_LIST_ROWS,
                                  name="parameters", sizing_mode="stretch_width")
        self.choice.on_change("value", self._chose)
        self.x_choice = Select(title="x axis", value=self.x or STEP, options=self._axes(),
                               name="x")
        self.x_choice.on_change("value", self._chose_x)
        references: list[str | tuple[Any, str]] = [_OVERLAY, *(shown.name for shown in runs)]
        self.reference_choice = Select(title="difference from run", value=_OVERLAY,
                                       options=references, name="reference")
        self.reference_choice.on_change("value", self._chose_reference)
        self.status = Div(name="steps", sizing_mode="stretch_width")
        self.panels = column(name="panels", sizing_mode="stretch_width")
        controls = column(self.search, self.choice, self.x_choice, self.reference_choice,
                          self.status, width=300)
        document.add_root(row(controls, self.panels, sizing_mode="stretch_width"))
        document.title = "talvor view: " + ", ".join(shown.name for shown in runs)
        self._show_status()
        self._draw_panels(keep_range=False)
        document.on_event(DocumentReady, self._page_ready)
        key = id(self)
        catalog.listen(key, self._followed)
        document.on_session_destroyed(lambda context: catalog.forget(key))

    def _listed(self) -> list[str | tuple[str, str]]:
        return [*found(self.parameters, str(self.search.value_input or ""))]

    def _axes(self) -> list[str | tuple[Any, str]]:
        return [STEP, *self.parameters]

    # --- callbacks ----------------------------------------------------------------------------

    def _searched(self, attribute: str, old: Any, query: Any) -> None:
        shown = found(self.parameters, str(query))
        self.choice.update(options=shown, value=[name for name in self.chosen if name in shown])

    def _chose(self, attribute: str, old: Any, value: Any) -> None:
        # The list shows the matches of the search alone: what is chosen among them replaces
        # what was chosen among them, and the choices hidden by the search stay.
        listed = set(self.choice.options)
        picked = set(value)
        chosen = [name for name in self.chosen if name not in listed or name in picked]
        chosen += [name for name in value if name not in chosen]
        if chosen != self.chosen:
            self.chosen = [name for name in self.parameters if name in set(chosen)]
            self._draw_panels(keep_range=True)

    def _chose_x(self, attribute: str, old: Any, value: Any) -> None:
        self.x = None if value == STEP else str(value)
        self.differences.clear()
        self.drawn.clear()
        self._draw_panels(keep_range=False)

    def _chose_reference(self, attribute: str, old: Any, value: Any) -> None:
        names = [shown.name for shown in self.runs]
        self.reference = names.index(value) if value in names else None
        self.differences.clear()
        self.drawn.clear()
        self._draw_panels(keep_range=True)

    def _page_ready(self, event: Event) -> None:
        self.all_panels = True
        if len(self.chosen) > 1:
            self._draw_panels(keep_range=True)

    def _followed(self) -> None:
        # Told by the catalog, on the server's loop but outside this page's turn: the page is
        # drawn again in its own, once however often it is told meanwhile.
        if not self.redrawing_soon:
            self.redrawing_soon = True
            self.document.add_next_tick_callback(self._draw_followed)

    def _range_changed(self, attribute: str, old: Any, value: Any) -> None:
        # Start and end change one after the other, and often many times over while the user
        # zooms: the lines are sampled once, at the next turn of the loop, for where they end.
        if not self.sampling_soon:
            self.sampling_soon = True
            self.document.add_next_tick_callback(self._sample_range)

    def _sample_range(self) -> None:
        self.sampling_soon = False
        start, end = self.x_range.start, self.x_range.end
        if isinstance(start, (int, float)) and isinstance(end, (int, float)):
            self._sample(float(start), float(end))

    # --- drawing ------------------------------------------------------------------------------

    def _draw_followed(self) -> None:
        """Draws the runs' latest readings: the lines of a view of the whole run follow the run
        as it grows, a zoomed view stays where it is, and a run that started over is shown
        whole."""
        self.redrawing_soon = False
        runs, drawn = list(self.catalog.runs), self.runs
        self.runs = runs
        self._show_status()
        if all(shown is old for shown, old in zip(runs, drawn)):
            return
        restarted = any(shown.restarts != old.restarts for shown, old in zip(runs, drawn))
        if any(shown.run.unique_names != old.run.unique_names for shown, old in zip(runs, drawn)):
            self._renamed()
        self.differences.clear()
        whole = self.full is not None and self.sampled == self.full
        self._draw_panels(keep_range=not (whole or restarted))

    def _renamed(self) -> None:
        """A file started over with other parameters: the lists and panels are made again."""
        self.parameters = all_parameters(self.runs)
        self.chosen = [name for name in self.chosen if name in self.parameters]
        if self.x is not None and self.x not in self.parameters:
            self.x = None
        self.drawn.clear()
        listed = self._listed()
        self.choice.update(options=listed, value=[name for name in self.chosen if name in listed])
        self.x_choice.update(options=self._axes(), value=self.x or STEP)

    def _show_status(self) -> None:
        lines = []
        for index, shown in enumerate(self.runs):
            text = (f'<span class="run" data-run="{index}">{html.escape(shown.name)}: '
                    f'<b class="steps">{shown.steps}</b> steps</span>')
            problem = self.catalog.problems.get(index)
            if problem is not None:
                text += f'<br><i class="problem">not read further: {html.escape(problem)}</i>'
            lines.append(text)
        self.status.text = "<br>".join(lines)

    def _draw_panels(self, keep_range: bool) -> None:
        self.full = extent(self.runs, self.x)
        start, end = self.full
        if keep_range and self.sampled is not None:
            start, end = self.sampled
        self.x_range.update(start=start, end=end, reset_start=self.full[0],
                            reset_end=self.full[1])
        shown = self.chosen if self.all_panels else self.chosen[:1]
        self.panels.children = [self._panel(name) for name in shown]
        self.sampled = None
        self._sample(start, end)

    def _panel(self, name: str) -> Plot:
        drawn = self.drawn.get(name)
        if drawn is None:
            drawn = self._new_panel(name)
            self.drawn[name] = drawn
        return drawn

    def _new_panel(self, name: str) -> Plot:
        label = self.x or STEP
        title = name if self.reference is None else \
            f"{name} less {self.runs[self.reference].name}"
        drawn = figures.panel(title, label, self.x_range)
        drawn.name = f"panel:{name}"
        entries = []
        for index, shown in enumerate(self.runs):
            if not shown.has(name):
                continue
            source = self.sources.get((name, index))
            if source is None:
                source = ColumnDataSource(data={"x": numpy.zeros(0), "y": numpy.zeros(
                                          0, dtype=numpy.float32)}, name=f"line:{name}:{index}")
                self.sources[(name, index)] = source
            entries.append((shown.name, [figures.line(drawn, source, index, shown.name)]))
        if entries:
            figures.legend(drawn, entries)
        return drawn

    def _sample(self, start: float, end: float) -> None:
        if self.sampled == (start, end):
            return
        self.sampled = (start, end)
        for (name, index), source in self.sources.items():
            if name not in self.chosen:
                continue
            shown = self.runs[index]
            if not shown.has(name):
                source.data = {"x": numpy.zeros(0), "y": numpy.zeros(0, dtype=numpy.float32)}
                continue
            abscissa = shown.abscissa(self.x)
            values = self._values(name, index)
            first, last = abscissa.window(start, end)
            chosen = thinned(values, first, last)
            source.data = {"x": abscissa.at(chosen), "y": values[chosen]}

    def _values(self, name: str, index: int) -> Array:
        shown = self.runs[index]
        if self.reference is None:
            return shown.column(name)
        found = self.differences.get((name, index))
        if found is None:
            found = difference(shown, self.runs[self.reference], name, self.x)
            self.differences[(name, index)] = found
        return found


def page_maker(catalog: Catalog) -> Callable[[Document], None]:
    """The function that fills each new page's document."""

    def make(document: Document) -> None:
        Viewer(document, catalog)

    return make

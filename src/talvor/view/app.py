"""The viewer's page: a searchable list of parameters, one panel per chosen parameter (their x
axes linked), the runs overlaid or as differences from a reference run, each line downsampled
to the visible range and sampled again when the range changes."""

from __future__ import annotations

import html
from typing import Any, Callable, Optional, Sequence

import numpy
from bokeh.document import Document
from bokeh.layouts import column, row
from bokeh.models import ColumnDataSource, Range1d
from bokeh.models.widgets import Button, Div, MultiSelect, Select, TextInput
from bokeh.plotting import figure

from talvor._patterns import matching
from talvor.errors import PlotFileError
from talvor.view import figures
from talvor.view.downsample import Array, thinned
from talvor.view.runs import STEP, Shown, all_parameters, default_x, difference, extent

# How often a page looks whether its files have grown.
CHECK_MILLISECONDS = 1000
_OVERLAY = "none (overlay the runs)"
_FIRST_PANELS = 3
_LIST_ROWS = 18


class Catalog:
    """The runs that every page of one server shows, read again when their files change."""

    def __init__(self, runs: Sequence[Shown], n_digits: Optional[int]) -> None:
        self.runs = list(runs)
        self.n_digits = n_digits
        self.problems: dict[str, str] = {}

    def refresh(self, every: bool = False) -> None:
        """Reads again the files that changed since they were read (with `every`, all of them).
        A file that cannot be read now keeps its last reading, and the reason is kept."""
        for shown in self.runs:
            if not (every or shown.changed()):
                continue
            try:
                shown.reload(self.n_digits)
                self.problems.pop(shown.path, None)
            except PlotFileError as error:
                self.problems[shown.path] = error.reason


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
        runs = catalog.runs
        self.parameters = all_parameters(runs)
        self.x: Optional[str] = default_x(runs)
        self.reference: Optional[int] = None
        self.chosen = [name for name in runs[0].run.unique_names if name != self.x][:_FIRST_PANELS]
        self.x_range = Range1d(start=0, end=1, name="x_range")
        self.x_range.on_change("start", self._range_changed)
        self.x_range.on_change("end", self._range_changed)
        self.sampling_soon = False
        # Kept for the life of the page, whatever panels come and go: a page's models are
        # known by name, and a name given to a new model could meet its old one there.
        self.sources: dict[tuple[str, int], ColumnDataSource] = {}
        self.drawn: dict[str, figure] = {}
        self.differences: dict[tuple[str, int], Array] = {}
        self.drawn_generations = [shown.generation for shown in runs]
        self.sampled: Optional[tuple[float, float]] = None
        self.full: Optional[tuple[float, float]] = None

        self.search = TextInput(placeholder="search parameters (text or pattern)",
                                name="search", sizing_mode="stretch_width")
        self.search.on_change("value_input", self._searched)
        listed: list[str | tuple[str, str]] = list(self.parameters)
        self.choice = MultiSelect(options=listed, value=self.chosen, size=_LIST_ROWS,
                                  name="parameters", sizing_mode="stretch_width")
        self.choice.on_change("value", self._chose)
        axes: list[str | tuple[Any, str]] = [STEP, *self.parameters]
        self.x_choice = Select(title="x axis", value=self.x or STEP, options=axes, name="x")
        self.x_choice.on_change("value", self._chose_x)
        references: list[str | tuple[Any, str]] = [_OVERLAY, *(shown.name for shown in runs)]
        self.reference_choice = Select(title="difference from run", value=_OVERLAY,
                                       options=references, name="reference")
        self.reference_choice.on_change("value", self._chose_reference)
        reload_button = Button(label="Reload the files", name="reload")
        reload_button.on_click(self._reload)
        self.status = Div(name="steps", sizing_mode="stretch_width")
        self.panels = column(name="panels", sizing_mode="stretch_width")
        controls = column(self.search, self.choice, self.x_choice, self.reference_choice,
                          reload_button, self.status, width=300)
        document.add_root(row(controls, self.panels, sizing_mode="stretch_width"))
        document.title = "talvor view: " + ", ".join(shown.name for shown in runs)
        self._show_status()
        self._draw_panels(keep_range=False)
        document.add_periodic_callback(self._check_files, CHECK_MILLISECONDS)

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
        names = [shown.name for shown in self.catalog.runs]
        self.reference = names.index(value) if value in names else None
        self.differences.clear()
        self.drawn.clear()
        self._draw_panels(keep_range=True)

    def _reload(self) -> None:
        self.catalog.refresh(every=True)
        self._redraw_if_read_again(force=True)

    def _check_files(self) -> None:
        self.catalog.refresh()
        self._redraw_if_read_again()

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

    def _redraw_if_read_again(self, force: bool = False) -> None:
        generations = [shown.generation for shown in self.catalog.runs]
        if generations == self.drawn_generations and not force:
            self._show_status()
            return
        self.drawn_generations = generations
        self.differences.clear()
        # A view of the whole run follows the run as it grows; a zoomed one stays where it is.
        whole = self.full is not None and self.sampled == self.full
        self._show_status()
        self._draw_panels(keep_range=not whole)

    def _show_status(self) -> None:
        lines = []
        for index, shown in enumerate(self.catalog.runs):
            text = (f'<span class="run" data-run="{index}">{html.escape(shown.name)}: '
                    f'<b class="steps">{shown.steps}</b> steps</span>')
            problem = self.catalog.problems.get(shown.path)
            if problem is not None:
                text += f'<br><i>not read again: {html.escape(problem)}</i>'
            lines.append(text)
        self.status.text = "<br>".join(lines)

    def _draw_panels(self, keep_range: bool) -> None:
        self.full = extent(self.catalog.runs, self.x)
        start, end = self.full
        if keep_range and self.sampled is not None:
            start, end = self.sampled
        self.x_range.update(start=start, end=end, reset_start=self.full[0],
                            reset_end=self.full[1])
        panels = [self._panel(name) for name in self.chosen]
        self.panels.children = list(panels)
        self.sampled = None
        self._sample(start, end)

    def _panel(self, name: str) -> figure:
        drawn = self.drawn.get(name)
        if drawn is None:
            drawn = self._new_panel(name)
            self.drawn[name] = drawn
        return drawn

    def _new_panel(self, name: str) -> figure:
        label = self.x or STEP
        title = name if self.reference is None else \
            f"{name} less {self.catalog.runs[self.reference].name}"
        drawn = figures.panel(title, label, self.x_range)
        drawn.name = f"panel:{name}"
        entries = []
        for index, shown in enumerate(self.catalog.runs):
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
            shown = self.catalog.runs[index]
            abscissa = shown.abscissa(self.x)
            values = self._values(name, index)
            first, last = abscissa.window(start, end)
            chosen = thinned(values, first, last)
            source.data = {"x": abscissa.at(chosen), "y": values[chosen]}

    def _values(self, name: str, index: int) -> Array:
        shown = self.catalog.runs[index]
        if self.reference is None:
            return shown.column(name)
        found = self.differences.get((name, index))
        if found is None:
            found = difference(shown, self.catalog.runs[self.reference], name, self.x)
            self.differences[(name, index)] = found
        return found


def page_maker(catalog: Catalog) -> Callable[[Document], None]:
    """The function that fills each new page's document."""

    def make(document: Document) -> None:
        Viewer(document, catalog)

    return make

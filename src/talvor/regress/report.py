"""The HTML report of a suite: index.html, a sortable table of the cases, and a page per failing
case with a picture per failing parameter (the reference, its tube, the candidate and the
failing points), as SVG from matplotlib. The folder is self-contained: relative links, nothing
from the network. It is built beside its place and renamed into it whole."""

from __future__ import annotations

import hashlib
import html
import os
import re
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, Optional, Sequence

from talvor._extras import missing_tool
from talvor.compare import STEP_AXIS, CurveDetails, curve_details
from talvor.regress.suite import PASSED, CaseResult, Options
from talvor.run import Run
from talvor.tolerance import tolerance_for

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    from matplotlib.figure import Figure

    IndexArray = numpy.typing.NDArray[numpy.intp]

# The pictures' size: the curves are thinned to the smallest and largest value per pixel
# column of the plotting area, which keeps the picture as it would be drawn from every point.
_WIDTH_INCHES, _HEIGHT_INCHES, _DPI = 8.0, 3.2, 100
_COLUMNS = int(_WIDTH_INCHES * _DPI)

_STYLE = """body{font-family:sans-serif;margin:2em;color:#222}
table{border-collapse:collapse}th,td{padding:.3em .8em;border-bottom:1px solid #ddd;
text-align:left}th{cursor:pointer;background:#f4f4f4}th:hover{background:#e8e8e8}
.passed{color:#1a7f37}.failed,.missing,.extra,.unreadable,.error{color:#cf222e;font-weight:bold}
img{max-width:100%;display:block;margin:1em 0 2em}code{background:#f4f4f4;padding:0 .2em}"""

# Sorts the table by the column clicked, numbers by their value (data-value), again to reverse.
_SORT_SCRIPT = """document.querySelectorAll("th").forEach(function (th, column) {
  th.addEventListener("click", function () {
    var body = th.closest("table").tBodies[0], rows = Array.from(body.rows);
    var down = th.dataset.order !== "up"; th.dataset.order = down ? "up" : "down";
    function key(row) { var cell = row.cells[column]; var v = cell.dataset.value;
      return v === undefined ? cell.textContent : parseFloat(v); }
    rows.sort(function (a, b) { var x = key(a), y = key(b);
      var order = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
      return down ? order : -order; });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});"""


def page_name(case_name: str) -> str:
    """The page of a case, relative to the report's folder: readable, and unique by a digest."""
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", case_name)[:80]
    digest = hashlib.sha256(case_name.encode("utf-8", "surrogateescape")).hexdigest()[:10]
    return f"cases/{stem}-{digest}.html"


@contextmanager
def report_folder(target: Path) -> Iterator[Path]:
    """A new folder beside target to build the report in, renamed into target's place when the
    block ends well (an existing target replaced whole) and removed when it does not."""
    if target.exists() and not target.is_dir():
        raise ValueError(f"{target} is there and is not a folder: the report is a folder")
    parent = target.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    building = Path(tempfile.mkdtemp(prefix=f".{target.name[:100]}.", suffix=".tmp",
                                     dir=parent))
    try:
        yield building
        # mkdtemp makes the folder private; the report is made as any new folder is.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(building, 0o777 & ~umask)
        _replace(building, target)
    except BaseException:
        shutil.rmtree(building, ignore_errors=True)
        raise


def _replace(new: Path, target: Path) -> None:
    if not target.exists():
        os.replace(new, target)
        return
    old = Path(tempfile.mkdtemp(prefix=f".{target.name[:100]}.", suffix=".old",
                                dir=new.parent))
    os.replace(target, old / "report")
    try:
        os.replace(new, target)
    except BaseException:
        os.replace(old / "report", target)
        raise
    finally:
        shutil.rmtree(old, ignore_errors=True)


class CaseDrawer:
    """Draws the page of a failing case into the report being built; sent to the worker
    processes, so it holds only what pickles."""

    def __init__(self, folder: Path, options: Options) -> None:
        self.folder = str(folder)
        self.options = options

    def __call__(self, result: CaseResult, reference: Run, candidate: Run) -> Optional[str]:
        name = page_name(result.name)
        page = Path(self.folder) / name
        pictures = page.with_suffix("")
        pictures.mkdir(parents=True, exist_ok=True)
        comparison = result.comparison
        assert comparison is not None
        x = self.options.x or STEP_AXIS
        sections = []
        for number, parameter in enumerate(comparison.failed):
            tolerance = tolerance_for(parameter.name, self.options.tolerances,
                                      self.options.tolerance)
            details = curve_details(reference, candidate, parameter.name, x, tolerance)
            figure = draw_curve(details, parameter.name, x)
            picture = pictures / f"{number}.svg"
            save_svg(figure, picture)
            sections.append(_parameter_section(parameter, x, f"{pictures.name}/{picture.name}"))
        page.write_text(_case_page(result, sections), encoding="utf-8")
        return name


def draw_curve(details: CurveDetails, name: str, x: str) -> Figure:
    """The picture of one parameter: the reference with its tube, the candidate, and its failing
    points marked, each curve thinned to the smallest and largest value per pixel column."""
    import numpy

    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise missing_tool("matplotlib") from error
    figure = Figure(figsize=(_WIDTH_INCHES, _HEIGHT_INCHES), dpi=_DPI, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots()
    finite = numpy.isfinite(details.upper) & numpy.isfinite(details.lower)
    tube = _thinned(details.x_tube, numpy.where(finite, details.upper, numpy.nan))
    tube = numpy.union1d(tube, _thinned(details.x_tube,
                                        numpy.where(finite, details.lower, numpy.nan)))
    upper = numpy.where(finite[tube], details.upper[tube], numpy.nan)
    lower = numpy.where(finite[tube], details.lower[tube], numpy.nan)
    axes.fill_between(details.x_tube[tube], lower, upper, color="#9ecae1", alpha=0.5,
                      linewidth=0, label="tube")
    kept = _thinned(details.x_reference, details.y_reference)
    axes.plot(details.x_reference[kept], details.y_reference[kept], color="#222222",
              linewidth=1.0, label="reference")
    failing = numpy.flatnonzero(details.errors > 0)
    kept = numpy.union1d(_thinned(details.x_candidate, details.y_candidate), failing)
    axes.plot(details.x_candidate[kept], details.y_candidate[kept], color="#2171b5",
              linewidth=1.0, label="candidate")
    shown = numpy.where(numpy.isfinite(details.y_candidate[failing]),
                        details.y_candidate[failing], numpy.nan)
    axes.plot(details.x_candidate[failing], shown, linestyle="none", marker="x",
              color="#cb181d", markersize=5, label=f"outside ({len(failing)})")
    axes.set_xlabel(x)
    axes.set_ylabel(name)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize="small", loc="best")
    return figure


def save_svg(figure: Figure, path: Path) -> None:
    """The picture as SVG, its text as text (smaller than outlines) and the same bytes for the
    same picture."""
    import matplotlib

    with matplotlib.rc_context({"svg.hashsalt": "talvor", "svg.fonttype": "none"}):
        figure.savefig(path, format="svg", metadata={"Date": None})


def _thinned(x: Any, y: Any) -> IndexArray:
    """The indices of the smallest and largest y per pixel column, and the ends."""
    import numpy

    if len(x) <= 2 * _COLUMNS:
        return numpy.arange(len(x))
    try:
        from tsdownsample import MinMaxDownsampler
    except ImportError as error:
        raise missing_tool("tsdownsample") from error
    values = numpy.where(numpy.isfinite(y), y, 0.0)
    downsampler = MinMaxDownsampler()  # type: ignore[no-untyped-call]
    kept = downsampler.downsample(numpy.ascontiguousarray(x), numpy.ascontiguousarray(values),
                                  n_out=2 * _COLUMNS)
    ends = numpy.array([0, len(x) - 1])
    return numpy.union1d(kept.astype(numpy.intp), ends)


def _number(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.6g}"


def _parameter_section(parameter: Any, x: str, picture: str) -> str:
    if parameter.first_x is not None:
        where = f"first at {html.escape(x)} = {_number(parameter.first_x)}"
    else:
        where = f"first at step {parameter.first_step + 1}"
    return (f"<h2>{html.escape(parameter.name)}</h2>\n<p>{parameter.errors} points outside, "
            f"worst error {_number(parameter.max_error)}, {where} "
            f"(candidate step {parameter.first_step + 1}, counted from 1)</p>\n"
            f'<img src="{html.escape(picture)}" alt="{html.escape(parameter.name)}">')


def _document(title: str, body: str, script: str = "") -> str:
    tail = f"<script>\n{script}\n</script>\n" if script else ""
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f"<title>{html.escape(title)}</title>\n<style>\n{_STYLE}\n</style>\n</head>\n"
            f"<body>\n{body}\n{tail}</body>\n</html>\n")


def _case_page(result: CaseResult, sections: list[str]) -> str:
    comparison = result.comparison
    assert comparison is not None
    notes = []
    if comparison.only_in_reference:
        notes.append("only in the baseline: " + ", ".join(comparison.only_in_reference))
    if comparison.only_in_candidate:
        notes.append("only in the candidate: " + ", ".join(comparison.only_in_candidate))
    if comparison.x is None and comparison.steps[0] != comparison.steps[1]:
        notes.append(f"the step counts differ: {comparison.steps[0]} in the baseline, "
                     f"{comparison.steps[1]} in the candidate")
    body = [f'<p><a href="../index.html">all cases</a></p>',
            f"<h1>{html.escape(result.name)}: {result.status}</h1>",
            f"<p>baseline <code>{html.escape(str(result.case.baseline))}</code>, "
            f"{comparison.steps[0]} steps<br>candidate "
            f"<code>{html.escape(str(result.case.candidate))}</code>, "
            f"{comparison.steps[1]} steps</p>"]
    body += [f"<p>{html.escape(note)}</p>" for note in notes]
    return _document(result.name, "\n".join(body + sections))


def write_index(folder: Path, results: Sequence[CaseResult], title: str) -> None:
    rows = []
    for result in results:
        label = html.escape(result.name)
        if result.page is not None:
            label = f'<a href="{html.escape(result.page)}">{label}</a>'
        failed = result.comparison.failed if result.comparison is not None else []
        names = ", ".join(p.name for p in failed) or (result.reason or "")
        worst = result.worst_error
        order = 0 if result.passed else 1
        rows.append(f'<tr><td>{label}</td><td class="{result.status}" data-value="{order}">'
                    f'{result.status}</td><td data-value="{len(failed)}">{len(failed)}</td>'
                    f"<td>{html.escape(names)}</td>"
                    f'<td data-value="{_sort_value(worst)}">{_number(worst)}</td></tr>')
    passed = sum(result.status == PASSED for result in results)
    body = (f"<h1>{html.escape(title)}</h1>\n<p>{len(results)} cases: {passed} passed, "
            f"{len(results) - passed} failed</p>\n<table>\n<thead><tr><th>case</th>"
            "<th>status</th><th>parameters failed</th><th>which</th><th>worst error</th>"
            "</tr></thead>\n<tbody>\n" + "\n".join(rows) + "\n</tbody>\n</table>")
    (folder / "index.html").write_text(_document(title, body, _SORT_SCRIPT), encoding="utf-8")


def _sort_value(value: Optional[float]) -> str:
    if value is None:
        return "-1"
    return "1e308" if value != value or value == float("inf") else repr(value)

"""What `talvor plot` draws for many runs and many parameters: a style of its own for each of 40
runs, short names, the legend outside the panels, a grid of panels, the titles where they
differ."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment

pytest.importorskip("matplotlib")
image_module = pytest.importorskip("PIL.Image")

BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]
NAMES = ["TIME"] + [f"P{j}" for j in range(11)]


def write_run(path, offset, title="a run"):
    lines = [f"{title}   {len(NAMES)}", *(f"  {j + 1}  {name}" for j, name in enumerate(NAMES))]
    for step in range(3):
        fields = [f"{float(step):.4E}"] + [f"{step * j + offset:.4E}" for j in range(11)]
        lines.append(f" TIME STEP {step + 1}")
        for start in range(0, len(fields), 10):
            lines.append("".join(text.rjust(12) for text in fields[start:start + 10]))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def plot(files, parameters, out):
    args = [arg for name in parameters for arg in ("-p", name)]
    completed = subprocess.run([*COMMAND, "plot", *map(str, files), *args, "-o", str(out)],
                               env=clean_environment(), capture_output=True, text=True,
                               timeout=CHILD_TIMEOUT)
    assert completed.returncode == 0, completed.stderr
    return out


def line_styles(svg):
    """The (colour, dashes) of each line drawn in the picture."""
    styles = re.findall(r'style="fill: none; (?:stroke-dasharray: ([\d.,]+); '
                        r'stroke-dashoffset: [\d.]+; )?stroke: (#[0-9a-f]{6}); stroke-width: 1\.2',
                        svg)
    return {(colour, dashes) for dashes, colour in styles}


def test_40_runs_have_40_styles_and_the_legend_names_them_shortly(tmp_path):
    files = [write_run(tmp_path / f"case{i:02d}" / "run.plt", i) for i in range(40)]
    svg = plot(files, ["P1"], tmp_path / "many.svg").read_text(encoding="utf-8")
    assert len(line_styles(svg)) == 40
    for i in range(40):
        assert f"<!-- case{i:02d}/run.plt -->" in svg


def test_many_parameters_are_laid_out_in_a_grid(tmp_path):
    files = [write_run(tmp_path / f"r{i}.plt", i) for i in range(14)]
    picture = plot(files, NAMES[1:], tmp_path / "grid.png")
    with image_module.open(picture) as image:
        width, height = image.size
    # 11 panels in one column were 2,730 px tall; in three columns they are 4 rows.
    assert height <= 1100 and width >= 1500


def test_the_legend_stands_outside_every_panel(tmp_path):
    from talvor import read
    from talvor.plot import _draw

    runs = [read(str(write_run(tmp_path / f"r{i}.plt", i))) for i in range(14)]
    figure = _draw(runs, NAMES[1:6], "TIME")
    figure.canvas.draw()
    (legend,) = figure.legends
    box = legend.get_window_extent()
    for axes in figure.axes:
        if axes.get_visible():
            assert not box.overlaps(axes.get_window_extent())


def test_differing_titles_are_shown_with_each_run(tmp_path):
    files = [write_run(tmp_path / "a.plt", 0, "first case"),
             write_run(tmp_path / "b.plt", 1, "second case")]
    svg = plot(files, ["P1"], tmp_path / "t.svg").read_text(encoding="utf-8")
    assert "<!-- first case | second case -->" in svg
    assert "<!-- a.plt: first case -->" in svg and "<!-- b.plt: second case -->" in svg
    same = [write_run(tmp_path / "c.plt", 0, "one case"), write_run(tmp_path / "d.plt", 1,
                                                                     "one case")]
    svg = plot(same, ["P1"], tmp_path / "s.svg").read_text(encoding="utf-8")
    assert "<!-- one case -->" in svg and "<!-- c.plt -->" in svg


def run_plot(tmp_path, *args):
    return subprocess.run([*COMMAND, "plot", *map(str, args)], cwd=tmp_path,
                          env=clean_environment(), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)


def test_patterns_choose_the_panels_and_missing_folders_are_made(tmp_path):
    files = [write_run(tmp_path / "r.plt", 0)]
    # No name matches 'p1*' with case: without case it chooses P1 and P10, in file order.
    svg = plot(files, ["p1*"], tmp_path / "nodir" / "sub" / "p.svg").read_text(encoding="utf-8")
    assert "<!-- P1 -->" in svg and "<!-- P10 -->" in svg and "<!-- P2 -->" not in svg
    assert svg.index("<!-- P1 -->") < svg.index("<!-- P10 -->")


@pytest.mark.parametrize("suffix", [".jpg", ".jpeg", ".JPG"])
def test_jpeg_is_written(tmp_path, suffix):
    picture = plot([write_run(tmp_path / "r.plt", 0)], ["P1"], tmp_path / f"p{suffix}")
    with image_module.open(picture) as image:
        assert image.format == "JPEG"
        assert len(image.convert("RGB").getcolors(maxcolors=1 << 20)) > 50


def test_plot_runs_returns_the_figure_it_wrote(tmp_path):
    from matplotlib.figure import Figure

    from talvor import plot_runs, read

    run = read(str(write_run(tmp_path / "r.plt", 0)))
    figure = plot_runs([run], ["P1", "P2"], tmp_path / "made" / "p.png", x="TIME")
    assert isinstance(figure, Figure)
    assert (tmp_path / "made" / "p.png").stat().st_size > 0
    panels = [axes for axes in figure.axes if axes.get_visible()]
    assert [axes.get_ylabel() for axes in panels] == ["P1", "P2"]
    assert list(panels[1].lines[0].get_ydata()) == [0.0, 2.0, 4.0]
    figure.savefig(tmp_path / "again.svg")
    assert "<!-- P2 -->" in (tmp_path / "again.svg").read_text(encoding="utf-8")


@pytest.mark.parametrize("file, parameter, status, message", [
    ("empty.plt", "P1", 1, "talvor: nothing to plot: the file has no steps"),
    ("r.plt", "P1O", 2, "talvor: r.plt: no parameter named 'P1O'; the closest: 'P1', 'P10'"),
    ("r.plt", "Q*", 2, "talvor: r.plt: no parameter named 'Q*'"),
])
def test_what_cannot_be_plotted_writes_nothing(tmp_path, file, parameter, status, message):
    write_run(tmp_path / "r.plt", 0)
    header = [f"no steps   {len(NAMES)}", *(f"  {j + 1}  {n}" for j, n in enumerate(NAMES))]
    (tmp_path / "empty.plt").write_text("\n".join(header) + "\n", encoding="utf-8")
    completed = run_plot(tmp_path, file, "-p", parameter, "-o", tmp_path / "out" / "p.png")
    assert completed.returncode == status
    assert completed.stderr.splitlines()[-1] == message
    assert not (tmp_path / "out").exists()

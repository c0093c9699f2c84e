"""How quick `talvor view` and `talvor report` are, in three figures:

1. from the command's start to the first panel's data in the page, for a 400 MB file, beside the
   time to read that file (talvor.read), in headless Chromium; and to every panel's data;
2. one re-sampling of a line of 10^7 steps on zoom (the visible steps found and thinned);
3. the size of the report of 20 parameters x 200,000 steps, and the time to write it.

    python bench/view.py [--megabytes 400] [--repeat 3]

The files are made once by bench/generate.py into bench/out/ and kept. The first figure needs
Playwright and Debian's chromium (scripts/install-deps.sh)."""

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
from generate import write_plot_file  # noqa: E402

import talvor  # noqa: E402
from talvor.view.downsample import Abscissa, thinned  # noqa: E402
from talvor.view.report import write_report  # noqa: E402
from talvor.view.runs import shown_runs  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
WAIT_MS = 600_000


def made(name, parameters, megabytes):
    path = OUT / name
    if not path.exists():
        OUT.mkdir(exist_ok=True)
        print(f"writing {path} ({megabytes} MB) ...", flush=True)
        write_plot_file(path, parameters, 12, megabytes)
    return path


def read_time(path, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        talvor.read(str(path))
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# Whether the page holds the points of the named sources (the first line of each panel).
_HOLDS = """(names) => {
    const doc = window.Bokeh && Bokeh.documents[0];
    return Boolean(doc) && names.every((name) => {
        const source = doc.get_model_by_name(name);
        return source && source.data.y.length > 0;
    });
}"""
# The lines of the three panels that the page opens on.
_FIRST_LINE = "line:PAR00001:0"
_EVERY_LINE = [_FIRST_LINE, "line:PAR00002:0", "line:PAR00003:0"]


def first_data_time(path, repeat):
    """Seconds from starting `talvor view` to the first panel's points in the page, and to every
    panel's, of each run."""
    from playwright.sync_api import sync_playwright

    times = []
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=shutil.which("chromium"),
                                             args=["--no-sandbox"])
        for _ in range(repeat):
            page = browser.new_page()
            start = time.perf_counter()
            server = subprocess.Popen([sys.executable, "-m", "talvor", "view", str(path),
                                       "--no-browser"], stdout=subprocess.PIPE)
            try:
                line = server.stdout.readline().decode("utf-8")
                url = re.fullmatch(r"talvor view: (\S+)\n", line)[1]
                page.goto(url)
                page.wait_for_function(_HOLDS, arg=[_FIRST_LINE], timeout=WAIT_MS)
                first = time.perf_counter() - start
                page.wait_for_function(_HOLDS, arg=_EVERY_LINE, timeout=WAIT_MS)
                times.append((first, time.perf_counter() - start))
            finally:
                server.terminate()
                server.wait()
                page.close()
        browser.close()
    return times


def resample_time(repeat):
    """One re-sampling of 10^7 steps: the visible window of a zoom to the middle half, found
    on an increasing x, then thinned, as the viewer does at each change of range."""
    steps = 10_000_000
    rng = numpy.random.default_rng(1)
    values = numpy.cumsum(rng.standard_normal(steps, dtype=numpy.float32))
    values[::1000] = numpy.nan
    x = Abscissa(steps, numpy.arange(steps, dtype=numpy.float32) * numpy.float32(1e-3))
    times = []
    for attempt in range(repeat + 1):
        start = time.perf_counter()
        first, last = x.window(2_500.0 + attempt, 7_500.0)
        chosen = thinned(values, first, last)
        x.at(chosen), values[chosen]
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def report_figures(path, repeat):
    runs = shown_runs([str(path)], None)
    target = OUT / "view-report.html"
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        write_report(runs, target)
        times.append(time.perf_counter() - start)
    return target.stat().st_size, statistics.median(times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=400)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args(argv)
    big = made(f"view-{arguments.megabytes:g}mb.plt", 40, arguments.megabytes)
    # 20 parameters x 200,000 steps or a few more: about 290 bytes a block.
    wide = made("view-20x200000.plt", 20, 200_000 * 290 / 1e6)
    steps = talvor.read(str(wide)).steps

    reading = read_time(big, arguments.repeat)
    # Each run as well as their median: on a shared machine a start varies by a quarter.
    starts = first_data_time(big, arguments.repeat)
    firsts = [first for first, _ in starts]
    first = statistics.median(firsts)
    print(f"first data in the page, {big.stat().st_size / 1e6:.0f} MB file: {first:.2f} s "
          f"(reading it: {reading:.2f} s; page - reading = {first - reading:.2f} s, "
          f"ratio {first / reading:.2f}; each run: "
          f"{', '.join(f'{t:.2f}' for t in sorted(firsts))} s)")
    every = [last for _, last in starts]
    print(f"every panel's data in the page: {statistics.median(every):.2f} s (each run: "
          f"{', '.join(f'{t:.2f}' for t in sorted(every))} s)")
    resample = resample_time(arguments.repeat)
    print(f"one re-sampling of 10^7 steps: {resample * 1e3:.1f} ms")
    size, writing = report_figures(wide, arguments.repeat)
    print(f"report of 20 parameters x {steps} steps: {size / 1e6:.2f} MB, written in "
          f"{writing:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

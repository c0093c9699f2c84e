"""Takes the screenshots of docs/view.md: `talvor view` on five runs of a made-up transient,
driven in Debian's headless chromium, once with the runs overlaid and once as differences from
the first run.

    python scripts/view-screenshots.py [OUT_DIR]     (default: docs/)

It needs the test extra (playwright) and scripts/install-deps.sh (chromium)."""

import math
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image
from playwright.sync_api import sync_playwright

ROOT = Path(__file__).resolve().parents[1]
NAMES = ["TIME", "PRESSURE", "LEVEL", "FLOW-IN", "VALVE-POS"]
STEPS = 3000
WAIT_MS = 60_000


def field(value):
    return f"{value:.5E}".rjust(12)


def write_run(path, case):
    """A valve closing at t = 20 s, its pressure wave damped; each case a little different."""
    damping, period, drop = 0.05 + 0.01 * case, 6.0 + 0.3 * case, 1.0 + 0.08 * case
    lines = [f"valve closure, case {case}   {len(NAMES)}",
             *(f"  {j + 1}  {name}" for j, name in enumerate(NAMES))]
    for step in range(STEPS):
        t = 0.02 * step
        after = max(0.0, t - 20.0)
        closed = min(1.0, after / 2.0)
        wave = math.exp(-damping * after) * math.sin(2 * math.pi * after / period) if after else 0
        values = [t, 1.0e5 * (1.0 + 0.4 * drop * wave) + 50.0 * math.sin(3.1 * t),
                  2.5 - 0.3 * drop * closed + 0.05 * wave, 12.0 * (1.0 - closed) * drop,
                  1.0 - closed]
        lines.append(f" TIME STEP {step + 1}")
        lines.append("".join(field(v) for v in values))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


# Whether the page has its lines, and (given a source's name) whether that line is all zero.
_DRAWN = """(zero) => {
    const doc = window.Bokeh && Bokeh.documents[0];
    const last = doc && doc.get_model_by_name('line:LEVEL:4');
    if (!last || last.data.y.length === 0) return false;
    return zero === "true" || Array.from(doc.get_model_by_name(zero).data.y).every(v => v === 0);
}"""


def shoot(url, out):
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=shutil.which("chromium"),
                                             args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1280, "height": 840})
        page.goto(url)
        page.wait_for_function(_DRAWN, arg="true", timeout=WAIT_MS)
        page.wait_for_timeout(500)  # the canvas is painted just after the data arrives
        save(page, out / "view-overlay.png")
        page.locator("select:has(option[value^='none'])").select_option("case0.plt")
        # The reference less itself is zero throughout.
        page.wait_for_function(_DRAWN, arg="line:PRESSURE:0", timeout=WAIT_MS)
        page.wait_for_timeout(500)
        save(page, out / "view-difference.png")
        browser.close()


def save(page, path):
    page.screenshot(path=str(path))
    # A palette of 128 colours keeps the picture a tenth of the size, its lines as sharp.
    with Image.open(path) as image:
        small = image.convert("RGB").quantize(colors=128, method=Image.Quantize.MEDIANCUT)
    small.save(path, optimize=True)


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else ROOT / "docs"
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        paths = [Path(folder) / f"case{case}.plt" for case in range(5)]
        for case, path in enumerate(paths):
            write_run(path, case)
        server = subprocess.Popen([sys.executable, "-m", "talvor", "view", *map(str, paths),
                                   "--no-browser"], stdout=subprocess.PIPE)
        try:
            line = server.stdout.readline().decode("utf-8")
            match = re.fullmatch(r"talvor view: (\S+)\n", line)
            if match is None:
                raise SystemExit(f"talvor view printed no address: {line!r}")
            shoot(match[1], out)
        finally:
            server.terminate()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Writes docs/benchmark.png and docs/benchmark.md from the results of bench/run.py.

    python bench/plot.py bench/out/results.json [DOCS_DIR]
"""

import json
import statistics
import sys
from pathlib import Path

READERS = ["quorval", "floor", "bytes", "numpy", "python", "pandas"]
LABELS = {
    "quorval": "quorval",
    "floor": "floor (lists from a parsed float32 array)",
    "bytes": "bytes alone (f.read())",
    "numpy": "numpy (np.loadtxt on the cut fields)",
    "python": "pure Python (readline, slice, float())",
    "pandas": "pandas.read_fwf",
}
STYLE = {
    "quorval": ("tab:red", "o"),
    "floor": ("black", "s"),
    "bytes": ("tab:gray", "v"),
    "numpy": ("tab:blue", "^"),
    "python": ("tab:green", "D"),
    "pandas": ("tab:purple", "P"),
}


def ns_per_value(entry, name):
    return entry["median"][name] / entry["values"] * 1e9


def shapes(entries):
    return sorted({(e["parameters"], e["width"]) for e in entries}, key=lambda s: (s[1], s[0]))


def write_plot(results, png):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    entries = results["entries"]
    widths = sorted({e["width"] for e in entries})
    counts = sorted({e["parameters"] for e in entries})
    figure, axes = plt.subplots(len(widths), len(counts), figsize=(4.2 * len(counts),
                                3.6 * len(widths)), sharey=True, squeeze=False)
    for row, width in enumerate(widths):
        for column, n in enumerate(counts):
            axis = axes[row][column]
            chosen = sorted((e for e in entries if e["width"] == width and e["parameters"] == n),
                            key=lambda e: e["bytes"])
            sizes = [e["bytes"] / 1e6 for e in chosen]
            for name in READERS:
                colour, marker = STYLE[name]
                axis.plot(sizes, [ns_per_value(e, name) for e in chosen], marker=marker,
                          color=colour, label=LABELS[name])
            axis.set_yscale("log")
            axis.set_title(f"n = {n}, w = {width}")
            axis.set_xlabel("file size (MB)")
            axis.grid(True, which="both", alpha=0.3)
            if column == 0:
                axis.set_ylabel("time per value (ns, median)")
    handles, labels = axes[0][0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=3, frameon=False)
    figure.suptitle("Reading a TALVOR plot file: time per value (lower is better)")
    figure.tight_layout(rect=(0, 0.08, 1, 0.96))
    figure.savefig(png, dpi=110)
    plt.close(figure)


def table(entries):
    head = ("| n | w | MB | values | " + " | ".join(f"{name} ns/value" for name in READERS)
            + " | quorval/floor | numpy/quorval | python/quorval | pandas/quorval |")
    rule = "|" + "---|" * (4 + len(READERS) + 4)
    rows = [head, rule]
    for entry in sorted(entries, key=lambda e: (e["width"], e["parameters"], e["bytes"])):
        median = entry["median"]
        cells = [str(entry["parameters"]), str(entry["width"]), f"{entry['bytes'] / 1e6:.1f}",
                 f"{entry['values']:,}"]
        cells += [f"{ns_per_value(entry, name):.1f}" for name in READERS]
        cells.append(f"{median['quorval'] / median['floor']:.2f}")
        cells += [f"{median[name] / median['quorval']:.2f}" for name in ("numpy", "python",
                                                                         "pandas")]
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def throughput_table(entries):
    rows = ["| n | w | MB | " + " | ".join(f"{name} MB/s" for name in READERS)
            + " | quorval Mvalues/s |", "|" + "---|" * (3 + len(READERS) + 1)]
    for entry in sorted(entries, key=lambda e: (e["width"], e["parameters"], e["bytes"])):
        cells = [str(entry["parameters"]), str(entry["width"]), f"{entry['bytes'] / 1e6:.1f}"]
        cells += [f"{entry['bytes'] / entry['median'][name] / 1e6:.1f}" for name in READERS]
        cells.append(f"{entry['values'] / entry['median']['quorval'] / 1e6:.2f}")
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def pair_count(results):
    entries = results["entries"]
    return len(entries[0]["times"]["floor"]) if entries else 0


def faults_table(entries):
    rows = ["| n | w | MB | quorval | floor |", "|---|---|---|---|---|"]
    for entry in sorted(entries, key=lambda e: (e["width"], e["parameters"], e["bytes"])):
        if "faults" not in entry or not entry["values"]:
            continue
        cells = [str(entry["parameters"]), str(entry["width"]), f"{entry['bytes'] / 1e6:.1f}"]
        cells += [f"{statistics.median(entry['faults'][name]) / entry['values'] * 1000:.2f}"
                  for name in ("quorval", "floor")]
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def memory_table(entries):
    measured = [e for e in entries if "peak_growth" in e]
    rows = ["| n | w | MB | " + " | ".join(f"{name} MB" for name in READERS)
            + " | quorval/floor |", "|" + "---|" * (3 + len(READERS) + 1)]
    for entry in sorted(measured, key=lambda e: (e["width"], e["parameters"])):
        peak = entry["peak_growth"]
        cells = [str(entry["parameters"]), str(entry["width"]), f"{entry['bytes'] / 1e6:.1f}"]
        cells += [f"{peak[name] / 1e6:.1f}" for name in READERS]
        cells.append(f"{peak['quorval'] / peak['floor']:.2f}" if peak["floor"] else "-")
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def mismatch_note(entries):
    differing = [(e["file"], name, count) for e in entries
                 for name, count in e["mismatches"].items() if count]
    if not differing:
        return ("Every peer's result was checked, before the timing, to be bit for bit the same "
                "float32 values as quorval's, on every file: no value differed. (Rounding a decimal first to "
                "double and then to float32 can change the last bit of a value whose decimal lies "
                "extremely close to the midpoint between two float32 values; none of these files "
                "holds such a value.)")
    lines = ["Values that differed from quorval's (after rounding to float32):", ""]
    lines += [f"- {file}: {name}, {count} values" for file, name, count in differing]
    return "\n".join(lines)


# The page's last section holds the figures of bench/instructions.py, which this script does not
# make; a regenerated page keeps it as it stands.
INSTRUCTIONS_HEADING = "## Instructions per value"


def kept_instructions_section(markdown):
    if not markdown.exists():
        return ""
    old = markdown.read_text()
    at = old.find(INSTRUCTIONS_HEADING)
    return "\n" + old[at:] if at >= 0 else ""


def write_markdown(results, markdown):
    summary = results["summary"]
    machine = results["machine"]
    entries = results["entries"]
    memory_ratio = summary["memory_quorval_over_floor_geomean"]
    text = f"""# Benchmark: quorval against the alternatives

Regenerate this page and its plot (about 20 minutes; two quiet cores keep the noise down):

```sh
python -m pip install ".[bench]"
taskset -c 6,7 python bench/run.py --report
```

`python bench/run.py --quick` is a fast check on files of about 10 MB; `--sizes 10,50,200` picks the
file sizes, `--repeats` the number of timed rounds, `--crlf` CRLF line ends. `python bench/plot.py
bench/out/results.json` redraws the plot and this page from saved results.

![time per value](benchmark.png)

## What is measured

Six shapes, n = 23, 500 and 2000 parameters at field widths w = 12 and 15, each at the sizes shown,
written by `bench/generate.py` (seeded): values as a Fortran 1P E12.5 / E15.8 writer prints them,
with negative values touching the field before, zeros, tiny exponents down to three digits and
large ones, one block header per time step, {"CRLF" if results["crlf"] else "LF"} line ends. The
generated files are cached in `bench/out/files/` and read from the page cache by every reader.

The readers, all in one process, on the same files:

- **quorval**: `quorval.native_read_talvor(path, w)`, a list of columns of Python floats.
- **floor**: the same list of lists of Python floats built by `ndarray.tolist()` from an already
  parsed (n, blocks) float32 array: the cost of the result alone, which no reader returning Python
  lists can avoid.
- **bytes**: `open(path, "rb").read()`, reading the file and nothing else.
- **numpy**: the bytes read at once and split into lines, the header and name lines dropped, the
  fields cut from the data lines as a (blocks, n, w) byte array, a blank put after each field so that
  touching values come apart, and `np.loadtxt(..., dtype=np.float32)` on that; the result is a
  (blocks, n) float32 array. It relies on the layout being regular (it cuts by position and does
  not check the lines one by one as quorval does) and, like every numpy text reader, parses each
  field as a double and then narrows it to float32, so a decimal is rounded twice. Of the numpy
  ways tried (`astype` from fixed-width byte strings, `np.fromstring(sep=" ")`, `np.loadtxt`),
  `np.loadtxt` was the fastest; `np.genfromtxt(delimiter=widths)` is a Python loop and slower still.
- **python**: a readline loop slicing each field and calling `float()`, appending to one
  `array("f")` per column (so the values are float32, rounded from the double), then `.tolist()`
  per column: the same result as quorval's.
- **pandas**: `pandas.read_fwf(path, widths=[w] * 10, header=None, skiprows=<the first line, the
  name lines and each block header>)`, then the data lines of a block put side by side into a
  DataFrame of n float32 columns, one row per time step. It too parses a double first.

{mismatch_note(entries)}

Each file: first the peers, one warm-up call each and then {results["repeats"]} rounds in which every
peer runs (bytes {results.get("inner", 1)} times in a row, the slower peers once; a different peer
first each round). Then quorval and the floor by themselves, in a fresh process for the file
(`bench/pair_times.py`): one round of both not timed, then {pair_count(results)} pairs, the one that
goes first in a pair going second in the next, so that each finds the allocator as the other left
it. Every call runs with the garbage collector run before it and kept off during it, the result
dropped after the clock stops; the figures are the medians.

Why the collector is off: quorval makes its lists first and fills them after, the floor fills each
list as it makes the next, so a collection during the call walks the floor's new floats and not
quorval's; on the files of 2000 parameters that was 10 to 30% of the floor's time, and under
callgrind 22 of the floor's 114 instructions per value.

Why a fresh process, and the times kept in arrays made beforehand: most of the time of both is page
faults on memory the process has not yet touched (a result's floats and list slots, 32 bytes a
value, fault once per 4 kB, several microseconds each on this virtual machine). The interpreter
keeps an arena of its object allocator mapped as long as any object lives in it, so an object made
while a result lived and kept after it (a time, a count, a peer's leftovers) kept part of the
result's memory mapped: each call then faulted less than the one before, and a file's figures hung
on what the process had done before it (the first file's floor took up to twice as long as the
others'; in memory already mapped the floor takes about 15 ns per value, and quorval/floor is
about 1.5). Now every call faults as often as the one before it, in every file alike, quorval's
about as often as the floor's: the faults per 1000 values are in the table below.

Peak memory is how much the peak
resident size (VmHWM) of a fresh process grows during the one call, after the modules are
imported and the peak has been reset; the floor's process loads its float32 array before the
reset. Machine: {machine["processor"]}, Python {machine["python"]}, numpy {machine["numpy"]},
pandas {machine["pandas"]}, pinned to core(s) {", ".join(map(str, machine["cores_used"]))} of
{machine.get("cores", "?")}, with a load average of {machine.get("load_average", float("nan")):.1f}
at the start (the spread of the single runs shows how much the machine's own noise moves them);
the repository at commit
{machine.get("commit", "?")} (quorval built from it and installed).

## Results

quorval/floor, geometric mean over the six shapes: **{summary["quorval_over_floor_geomean"]:.2f}**;
the worst shape's over the best's: **{summary.get("quorval_over_floor_spread", float("nan")):.2f}**.
Peak memory quorval/floor, geometric mean: **{f"{memory_ratio:.2f}" if memory_ratio else "-"}**.

Time per value (ns, median) and ratios:

{table(entries)}

Page faults per 1000 values of quorval and the floor (median):

{faults_table(entries)}

Throughput (file MB per second):

{throughput_table(entries)}

Peak memory growth during the call (MB; result included, measured at the largest size):

{memory_table(entries)}
"""
    markdown.write_text(text + kept_instructions_section(markdown))


def write_report(results, docs):
    docs = Path(docs)
    docs.mkdir(parents=True, exist_ok=True)
    write_plot(results, docs / "benchmark.png")
    write_markdown(results, docs / "benchmark.md")
    print(f"wrote {docs / 'benchmark.md'} and {docs / 'benchmark.png'}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    results = json.loads(Path(argv[0]).read_text())
    docs = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "docs"
    write_report(results, docs)


if __name__ == "__main__":
    main()

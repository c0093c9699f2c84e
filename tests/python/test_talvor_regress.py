"""`talvor regress` run as a user runs it: suites of plot files compared case by case, the exit
status, the JSON, the JUnit file parsed back, the report's pages opened and their links
followed, and a signal during a run leaving nothing half-made."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment
from curve_files import write_run

numpy = pytest.importorskip("numpy")
pytest.importorskip("matplotlib")

BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]
TIME = numpy.linspace(0.0, 20.0, 401)
TOLERANCES = """[default]
atol = 1e-3
x_atol = 0.05

[[parameter]]
match = "LEVEL"
atol = 0.01
"""


def columns(shift=0.0, change=None):
    values = {"TIME": TIME + shift, "P": 1e5 + 2e3 * numpy.sin(TIME / 2),
              "T": numpy.where(TIME >= 10, 350.0, 300.0), "LEVEL": numpy.minimum(TIME, 8) / 8}
    if change is not None:
        name, step, by = change
        values[name] = values[name].copy()
        values[name][step] += by
    return values


@pytest.fixture(scope="module")
def suites(tmp_path_factory):
    root = tmp_path_factory.mktemp("suites")
    (root / "tolerances.toml").write_text(TOLERANCES, encoding="utf-8")
    for folder, options in [("baseline", {}), ("same", {}), ("within", {"shift": 0.04}),
                            ("beyond", {"shift": 0.07}),
                            ("changed", {"change": ("P", 40, 50.0)})]:
        write_run(root / folder / "a.plt", columns(options.get("shift", 0.0)))
        write_run(root / folder / "deep" / "b.plt", columns(**options))
    broken = root / "broken"
    write_run(broken / "deep" / "b.plt", columns())
    write_run(broken / "c.plt", columns())
    (broken / "deep" / "unreadable.plt").write_text("not a plot file\n", encoding="utf-8")
    write_run(root / "baseline" / "deep" / "unreadable.plt", columns())
    (root / "baseline" / "notes.txt").write_text("not a case\n", encoding="utf-8")
    return root


def regress(*args, cwd):
    completed = subprocess.run([*COMMAND, "regress", *map(str, args)], cwd=cwd,
                               env=clean_environment(), capture_output=True, text=True,
                               timeout=CHILD_TIMEOUT)
    return completed


def regress_json(suites, candidate, *args):
    completed = regress("baseline", candidate, "-x", "TIME", "--tolerances", "tolerances.toml",
                        "--json", *args, cwd=suites)
    assert completed.returncode in (0, 1), completed.stderr
    return completed.returncode, json.loads(completed.stdout)


def cases_of(document):
    return {case["name"]: case for case in document["results"]}


def junit(path):
    root = ElementTree.parse(path).getroot()
    assert root.tag == "testsuites"
    (suite,) = root
    assert suite.tag == "testsuite"
    return root, suite, {case.get("name"): case for case in suite.iter("testcase")}


def test_identical_suites_pass(suites, tmp_path):
    completed = regress("baseline", "same", "-x", "TIME", "--tolerances", "tolerances.toml",
                        "--junit", tmp_path / "junit.xml", cwd=suites)
    # The unreadable case of the baseline is missing from this candidate.
    assert completed.returncode == 1
    completed = regress("baseline/a.plt", "same/a.plt", "-x", "TIME", "--junit",
                        tmp_path / "one.xml", cwd=suites)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stdout.splitlines() == ["passed      a.plt", "1 cases: 1 passed, 0 failed"]
    root, suite, cases = junit(tmp_path / "one.xml")
    assert (root.get("tests"), root.get("failures"), root.get("errors")) == ("1", "0", "0")
    assert list(cases) == ["a.plt"] and len(cases["a.plt"]) == 0


@pytest.mark.parametrize("candidate, passes", [("same", True), ("within", True),
                                               ("beyond", False)])
def test_a_shift_in_time_passes_within_x_atol_and_fails_beyond(suites, candidate, passes):
    status, document = regress_json(suites, candidate, "--pattern", "[ab].plt")
    assert (status, document["passed"]) == ((0, True) if passes else (1, False))
    if not passes:
        failed = cases_of(document)["a.plt"]
        assert failed["failed_parameters"] == ["P", "T", "LEVEL"]
        first = {p["name"]: p for p in failed["comparison"]["parameters"]}
        # The step of T moves too far; LEVEL changes too slowly to leave the tube, but its last
        # point lies beyond the reference's last box.
        assert first["T"]["first_x"] == pytest.approx(10.0 + 0.07 - 0.05, abs=1e-5)
        assert (first["LEVEL"]["first_x"], first["LEVEL"]["errors"]) == (
            pytest.approx(20.07, abs=1e-5), 1)


def test_a_single_changed_value_fails_at_its_x_in_json_and_junit(suites, tmp_path):
    status, document = regress_json(suites, "changed", "--pattern", "[ab].plt", "--junit",
                                    tmp_path / "junit.xml")
    assert (status, document["cases"], document["failed"]) == (1, 2, 1)
    cases = cases_of(document)
    assert cases["a.plt"]["status"] == "passed"
    changed = cases["deep/b.plt"]
    assert (changed["status"], changed["failed_parameters"]) == ("failed", ["P"])
    (p,) = [p for p in changed["comparison"]["parameters"] if p["name"] == "P"]
    assert (p["errors"], p["first_step"]) == (1, 40)
    assert p["first_x"] == pytest.approx(TIME[40], abs=1e-5)
    # Less than the change: the box reaches the neighbours, 0.05 away on a slope of 540.
    assert 50.0 - 0.05 * 540 - 1 < changed["worst_error"] < 50.0
    root, suite, junit_cases = junit(tmp_path / "junit.xml")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("2", "1", "0")
    (failure,) = junit_cases["deep/b.plt"]
    assert failure.tag == "failure"
    assert failure.get("message") == "1 parameter outside the tolerance"
    assert re.fullmatch(r"P: 1 points outside the tolerance, worst error 2\d\.\d+, first at "
                        r"TIME = 2", failure.text), failure.text


def test_missing_extra_and_unreadable_cases_each_fail_the_suite(suites, tmp_path):
    completed = regress("baseline", "broken", "-x", "TIME", "--junit", tmp_path / "junit.xml",
                        cwd=suites)
    assert completed.returncode == 1
    lines = completed.stdout.splitlines()
    assert lines[0] == "MISSING     a.plt: missing from the candidate"
    assert lines[1] == "EXTRA       c.plt: only in the candidate: no baseline to compare with"
    assert lines[2] == "passed      deep/b.plt"
    # The reader's reason, on one line.
    assert lines[3].startswith("UNREADABLE  deep/unreadable.plt: cannot read "
                               "broken/deep/unreadable.plt:1: ")
    assert lines[-1] == "4 cases: 1 passed, 3 failed" and len(lines) == 5
    root, suite, cases = junit(tmp_path / "junit.xml")
    assert (root.get("tests"), root.get("failures"), root.get("errors")) == ("4", "0", "3")
    kinds = {name: [(child.tag, child.get("type")) for child in case]
             for name, case in cases.items()}
    assert kinds == {"a.plt": [("error", "missing")], "c.plt": [("error", "extra")],
                     "deep/b.plt": [], "deep/unreadable.plt": [("error", "unreadable")]}


def test_processes_give_the_same_results(suites):
    one = regress_json(suites, "changed", "--pattern", "*.plt")
    four = regress_json(suites, "changed", "--pattern", "*.plt", "--jobs", "4")
    assert one == four and one[0] == 1


@pytest.mark.parametrize("args, message", [
    (["baseline", "same/a.plt"], "give two folders or two files, not one of each"),
    (["baseline", "nowhere"], "nowhere: no such file or folder"),
    (["baseline", "same", "--pattern", "*.dat"], "no file matches '*.dat' in baseline or same"),
    (["baseline", "same", "--tolerances", "tolerances.toml"],
     "tolerances.toml: a tolerance along x needs -x NAME"),
    (["baseline", "same", "-x", "TIME", "--tolerances", "unmatched.toml"],
     "unmatched.toml: [[parameter]] 2: match 'DEPTH' matches no parameter of any run"),
    (["baseline", "same", "-x", "TIME", "--tolerances", "missing.toml"],
     "cannot read missing.toml: No such file or directory"),
])
def test_usage_errors_are_status_2(suites, args, message):
    (suites / "unmatched.toml").write_text('[[parameter]]\nmatch = "P"\n[[parameter]]\n'
                                           'match = "DEPTH"\n', encoding="utf-8")
    completed = regress(*args, "--report", "report", cwd=suites)
    assert completed.returncode == 2
    assert completed.stderr.splitlines() == [f"talvor: error: {message}"]
    assert completed.stdout == ""
    assert not (suites / "report").exists()
    assert not [name for name in os.listdir(suites) if name.startswith(".report.")]


LINK = re.compile(r'(?:href|src)="([^"]*)"')


def links(page):
    return LINK.findall(page.read_text(encoding="utf-8"))


def test_the_report_is_a_folder_of_linked_pages_that_replaces_the_old_one(suites, tmp_path):
    report = tmp_path / "report"
    report.mkdir()
    (report / "stale.html").write_text("old", encoding="utf-8")
    completed = regress("baseline", "changed", "-x", "TIME", "--tolerances", "tolerances.toml",
                        "--report", report, "--jobs", "2", cwd=suites)
    assert completed.returncode == 1, completed.stderr
    assert sorted(os.listdir(tmp_path)) == ["report"]
    assert not (report / "stale.html").exists()
    index = report / "index.html"
    text = index.read_text(encoding="utf-8")
    rows = re.findall(r"<tr><td>(.*?)</td><td class=\"(\w+)\"", text)
    assert [(re.sub(r"<[^>]+>", "", name), status) for name, status in rows] == [
        ("a.plt", "passed"), ("deep/b.plt", "failed"), ("deep/unreadable.plt", "missing")]
    assert "<script>" in text and "addEventListener" in text
    (page_link,) = links(index)
    assert not page_link.startswith(("/", "http")) and page_link.endswith(".html")
    page = report / page_link
    page_links = links(page)
    assert page_links[0] == "../index.html"
    pictures = [link for link in page_links if link.endswith(".svg")]
    assert len(pictures) == 1
    for link in page_links:
        assert not link.startswith(("/", "http")) and (page.parent / link).resolve().exists()
    svg = ElementTree.parse(page.parent / pictures[0]).getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg"
    assert "<h2>P</h2>" in page.read_text(encoding="utf-8")
    # Nothing is fetched: the pages name no address, the pictures load nothing (their
    # namespaces and metadata name some, which no browser fetches).
    for path in report.rglob("*"):
        text = path.read_text(encoding="utf-8") if path.is_file() else ""
        if path.suffix == ".html":
            assert "http" not in text and "//" not in "".join(links(path))
        elif path.suffix == ".svg":
            assert not re.findall(r'(?:href|src)="(?!#)', text)
            assert "url(http" not in text and "@import" not in text


def test_a_long_curve_is_drawn_from_a_few_thousand_points_with_every_failing_one(tmp_path):
    time = numpy.linspace(0.0, 100.0, 60001)
    reference = {"TIME": time, "P": numpy.sin(time)}
    changed = numpy.sin(time)
    changed[[10, 30000, 30001, 59999]] += 1.0
    write_run(tmp_path / "base" / "long.plt", reference)
    write_run(tmp_path / "cand" / "long.plt", {"TIME": time, "P": changed})
    completed = regress("base", "cand", "-x", "TIME", "--report", "report", cwd=tmp_path)
    assert completed.returncode == 1, completed.stderr
    (svg,) = (tmp_path / "report").rglob("*.svg")
    text = svg.read_text(encoding="utf-8")
    assert len(text) < 400_000
    # The four failing points are marked, each with a cross (a marker of two strokes; the
    # ticks are markers of one).
    crosses = [name for name, shape in re.findall(r'<path id="(m[0-9a-f]+)" d="([^"]+)"', text)
               if shape.count("M") == 2]
    (cross,) = crosses
    # One more in the legend.
    assert len(re.findall(f'<use xlink:href="#{cross}"', text)) == 4 + 1


@pytest.mark.parametrize("signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_during_a_run_leaves_the_old_report_and_no_partial_one(
        tmp_path, signal_number, status):
    for side in ("base", "cand"):
        write_run(tmp_path / side / "a.plt", columns())
    write_run(tmp_path / "base" / "b.plt", columns())
    fifo = tmp_path / "cand" / "b.plt"
    os.mkfifo(fifo)
    report = tmp_path / "report"
    report.mkdir()
    (report / "index.html").write_text("the old report", encoding="utf-8")
    process = subprocess.Popen(
        [*COMMAND, "regress", "base", "cand", "-x", "TIME", "--jobs", "2", "--report", "report",
         "--junit", "junit.xml"], cwd=tmp_path, env=clean_environment(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Opening the FIFO for writing returns once a worker has opened it to read the case:
        # the run is then under way, and stays so, waiting for the case's text.
        with open(fifo, "w"):
            process.send_signal(signal_number)
            stdout, stderr = process.communicate(timeout=CHILD_TIMEOUT)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == status, stderr
    assert stdout == ""
    assert (report / "index.html").read_text(encoding="utf-8") == "the old report"
    assert sorted(os.listdir(tmp_path)) == ["base", "cand", "report"]


SORTING_HARNESS = """<!DOCTYPE html><html><body>
<iframe id="report" src="report/index.html"></iframe><pre id="orders"></pre><script>
document.getElementById("report").addEventListener("load", function () {
  var page = this.contentDocument, orders = [];
  function order() {
    return Array.from(page.querySelectorAll("tbody tr"))
      .map(function (row) { return row.cells[0].textContent; }).join(" ");
  }
  var headings = page.querySelectorAll("th");
  orders.push(order());
  [4, 4, 1, 0].forEach(function (column) { headings[column].click(); orders.push(order()); });
  document.getElementById("orders").textContent = orders.join("\\n");
});
</script></body></html>
"""


@pytest.mark.once
def test_the_index_sorts_by_a_column_in_a_browser(suites, tmp_path):
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed")
    completed = regress(suites / "baseline", suites / "changed", "-x", "TIME", "--tolerances",
                        suites / "tolerances.toml", "--report", "report", cwd=tmp_path)
    assert completed.returncode == 1, completed.stderr
    (tmp_path / "harness.html").write_text(SORTING_HARNESS, encoding="utf-8")
    browser = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
               "--allow-file-access-from-files", "--virtual-time-budget=10000"]
    dumped = subprocess.run([*browser, "--dump-dom", (tmp_path / "harness.html").as_uri()],
                            capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    orders = re.search(r'<pre id="orders">(.*?)</pre>', dumped.stdout, re.DOTALL)
    assert orders is not None, dumped.stdout[-2000:] + dumped.stderr[-2000:]
    assert orders.group(1).splitlines() == [
        "a.plt deep/b.plt deep/unreadable.plt",
        # By worst error, up (no error first) and down; then by status, passed first; by name.
        "a.plt deep/unreadable.plt deep/b.plt",
        "deep/b.plt a.plt deep/unreadable.plt",
        "a.plt deep/b.plt deep/unreadable.plt",
        "a.plt deep/b.plt deep/unreadable.plt",
    ]
    page = next((tmp_path / "report" / "cases").glob("*.html"))
    picture = tmp_path / "page.png"
    subprocess.run([*browser, f"--screenshot={picture}", "--window-size=1000,700",
                    page.as_uri()], capture_output=True, timeout=CHILD_TIMEOUT)
    assert picture.read_bytes().startswith(b"\x89PNG")


def test_regress_has_help(tmp_path):
    completed = regress("--help", cwd=tmp_path)
    assert completed.returncode == 0
    assert completed.stdout.startswith("usage: talvor regress")
    for option in ("--tolerances FILE", "--report DIR", "--junit FILE", "--jobs N", "--json",
                   "--pattern GLOB", "--n-digits W"):
        assert option in completed.stdout


def test_cases_come_in_natural_order_and_steps_count_from_1(tmp_path):
    time = numpy.arange(8.0)
    for number in (10, 2, 11, 1):
        write_run(tmp_path / "baseline" / f"many_{number}.plt", {"TIME": time, "P": time * 2})
        changed = time * 2 + (numpy.arange(8) == 4) * (number == 10)
        write_run(tmp_path / "candidate" / f"many_{number}.plt", {"TIME": time, "P": changed})
    completed = regress("baseline", "candidate", "--junit", tmp_path / "junit.xml", cwd=tmp_path)
    assert completed.returncode == 1, completed.stderr
    lines = completed.stdout.splitlines()
    assert [line.split()[1].rstrip(":") for line in lines[:-1]] == [
        "many_1.plt", "many_2.plt", "many_10.plt", "many_11.plt"]
    # The fifth step of the file, counted as the files count.
    assert lines[2] == "FAILED      many_10.plt: P (1 outside, worst 1, first at step 5)"
    _, _, cases = junit(tmp_path / "junit.xml")
    assert list(cases) == ["many_1.plt", "many_2.plt", "many_10.plt", "many_11.plt"]
    assert cases["many_10.plt"][0].text.endswith("first at step 5")

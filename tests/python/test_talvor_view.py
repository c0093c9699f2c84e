"""`talvor view` and `talvor report` as a user meets them: the command started in a process of
its own, its page driven in a real headless Chromium (Debian's), its server probed with raw HTTP
requests, the report opened from file:// with the network shut."""

import http.client
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment

pytestmark = pytest.mark.once

if sys.version_info < (3, 10):
    pytest.skip("talvor view and report need Python 3.10 or newer, as Bokeh does",
                allow_module_level=True)
numpy = pytest.importorskip("numpy")
pytest.importorskip("bokeh")
pytest.importorskip("tsdownsample")
image_module = pytest.importorskip("PIL.Image")
try:
    from playwright import sync_api
except ImportError:
    sync_api = None

import talvor  # noqa: E402

BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]
ROOT = Path(__file__).resolve().parents[2]
CHROMIUM = shutil.which("chromium")
# The page has its first data well within this; it bounds a hang, it times nothing.
WAIT_MS = 30_000
LONG_STEPS = 100_000

NO_BROWSER = ("Playwright is not installed (the test extra brings it)" if sync_api is None else
              "Debian's chromium is not installed (scripts/install-deps.sh installs it)"
              if CHROMIUM is None else None)
needs_chromium = pytest.mark.skipif(NO_BROWSER is not None, reason=NO_BROWSER or "")


# ------------------------------------------------------------------------------------------------
# files


def plot_text(names, rows, title="a run"):
    """A plot file of 12-byte fields; `rows` holds one sequence of field texts per step."""
    lines = [f"{title}   {len(names)}", *(f"  {j + 1}  {name}" for j, name in enumerate(names))]
    for number, row in enumerate(rows, start=1):
        lines.append(f" TIME STEP {number}")
        for start in range(0, len(row), 10):
            lines.append("".join(text.rjust(12) for text in row[start:start + 10]))
    return "\n".join(lines) + "\n"


def field(value):
    return f"{value:.4E}"


def long_rows(steps, parameters):
    """Rows of a long run: TIME rising by 0.5, the other parameters waves that repeat every
    997 steps (few distinct texts, so that writing is quick)."""
    cycle = [[field(math.sin(0.01 * step * (j + 1)) * (j + 1)) for j in range(parameters - 1)]
             for step in range(997)]
    return ([field(0.5 * step)] + cycle[step % 997] for step in range(steps))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("view")
    sample = (ROOT / "examples" / "sample.plt").read_text(encoding="utf-8")
    (folder / "sample.plt").write_text(sample, encoding="utf-8")
    (folder / "shifted.plt").write_text(sample.replace("2.5000E+00", "2.9000E+00"),
                                        encoding="utf-8")
    names = ["TIME", "WAVE", "SPIKY"]
    (folder / "long.plt").write_text(plot_text(names, long_rows(LONG_STEPS, 3), "long"),
                                     encoding="utf-8")
    first = plot_text(names, growing_rows(0, 5), "growing")
    (folder / "restarting.plt").write_text(first, encoding="utf-8")
    # Caught in the middle of writing its sixth step.
    (folder / "growing.plt").write_text(first + GROWN[:cut_in_step(6)], encoding="utf-8")
    return folder


def growing_rows(first, count, scale=2.0):
    return [[field(step), field(step * scale), field(-step)]
            for step in range(first, first + count)]


def steps_text(first, count, rows=None):
    """Whole blocks to append to growing.plt, numbered on from `first` + 1."""
    text = plot_text(["TIME", "WAVE", "SPIKY"], rows or growing_rows(first, count))
    blocks = text[text.index(" TIME STEP 1"):]
    return re.sub(r" TIME STEP (\d+)", lambda m: f" TIME STEP {int(m[1]) + first}", blocks)


# The steps 6 to 13 that growing.plt gains.
GROWN = steps_text(5, 8)


def cut_in_step(number):
    """Where in GROWN to cut to leave step `number` unfinished: inside its first line of data."""
    return GROWN.index("\n", GROWN.index(f" TIME STEP {number}\n")) + 5


def append(path, text):
    with open(path, "a", encoding="utf-8") as stream:
        stream.write(text)


# ------------------------------------------------------------------------------------------------
# the server


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Served:
    """A `talvor view` process and the address it printed."""

    def __init__(self, paths, cwd):
        # SIGINT as a terminal gives it, even where the tests run with it ignored (a job sent
        # to the background), which the server would honour.
        self.process = subprocess.Popen([*COMMAND, "view", *map(str, paths), "--no-browser"],
                                        cwd=cwd, env=clean_environment(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True, preexec_fn=_default_sigint)
        line = self.process.stdout.readline().decode("utf-8")
        match = re.fullmatch(r"talvor view: (http://127\.0\.0\.1:(\d+)(/view)\?token=(\S+))\n",
                             line)
        if match is None:
            self.stop()
            pytest.fail(f"no address printed: {line!r} {self.process.stderr.read()!r}")
        self.url, self.port, self.page, self.token = match[1], int(match[2]), match[3], match[4]

    def stop(self, signum=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        self.process.wait(timeout=CHILD_TIMEOUT)
        self.stderr = self.process.stderr.read().decode("utf-8", "backslashreplace")
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def request(self, path, headers=None, method="GET"):
        """A raw request; the Host is the server's own unless `headers` gives another."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for key, value in {"Host": f"127.0.0.1:{self.port}", **(headers or {})}.items():
                connection.putheader(key, value)
            connection.endheaders()
            response = connection.getresponse()
            response.read()
            return response
        finally:
            connection.close()


@pytest.fixture(scope="module")
def served(files):
    server = Served(["sample.plt", "shifted.plt", "long.plt", "growing.plt", "restarting.plt"],
                    files)
    yield server
    assert server.stop() == 128 + signal.SIGTERM, server.stderr


@pytest.fixture(scope="module")
def browser():
    if NO_BROWSER is not None:
        pytest.skip(NO_BROWSER)
    with sync_api.sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield launched
        launched.close()


class Page:
    """A browser page and what it said on its console."""

    def __init__(self, browser):
        self.context = browser.new_context(viewport={"width": 1280, "height": 900})
        self.page = self.context.new_page()
        self.errors = []
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda error: self.errors.append(str(error)))

    def data(self, name):
        """The x and y that the page holds for the named data source, or None."""
        return self.page.evaluate("""(name) => {
            const doc = Bokeh.documents[0];
            const source = doc && doc.get_model_by_name(name);
            return source ? {x: Array.from(source.data.x), y: Array.from(source.data.y)} : null;
        }""", name)

    def wait_for_data(self, name, condition="true"):
        self.page.wait_for_function(f"""() => {{
            const doc = window.Bokeh && Bokeh.documents[0];
            const source = doc && doc.get_model_by_name({name!r});
            if (!source || source.data.y.length === 0) return false;
            const data = source.data;
            return {condition};
        }}""", timeout=WAIT_MS)
        return self.data(name)

    def status(self):
        return self.page.evaluate("() => Bokeh.documents[0].get_model_by_name('steps').text")

    def steps_shown(self):
        return [int(n) for n in re.findall(r'<b class="steps">(\d+)</b>', self.status())]

    def wait_for_steps(self, index, steps):
        """Waits until the page says that run `index` has `steps` steps."""
        self.page.wait_for_function("""([index, steps]) => {
            const doc = window.Bokeh && Bokeh.documents[0];
            const status = doc && doc.get_model_by_name('steps');
            const pattern = /<b class="steps">(\\d+)<\\/b>/g;
            const counts = status ? [...status.text.matchAll(pattern)] : [];
            return counts.length > index && Number(counts[index][1]) === steps;
        }""", arg=[index, steps], timeout=WAIT_MS)


@pytest.fixture
def page(browser):
    opened = Page(browser)
    yield opened
    opened.context.close()
    assert opened.errors == []


def float32(values):
    return [float(v) for v in numpy.asarray(values, dtype=numpy.float32)]


def column(path, name):
    run = talvor.read(str(path))
    return run.to_numpy()[:, run.unique_names.index(name)]


def assert_not_blank(png_path, least_colours=20):
    with image_module.open(png_path) as image:
        colours = image.convert("RGB").getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) >= least_colours


# ------------------------------------------------------------------------------------------------
# the page


@needs_chromium
def test_the_page_opens_on_three_parameters_and_search_adds_one(served, files, page, tmp_path):
    page.page.goto(served.url)
    shown = page.wait_for_data("line:PRESSURE:0")
    assert shown["y"] == float32(column(files / "sample.plt", "PRESSURE"))
    assert shown["x"] == float32(column(files / "sample.plt", "TIME"))
    for name in ("TEMPERATURE", "LEVEL"):
        page.wait_for_data(f"line:{name}:1")
    # The address no longer carries the token: the cookie does.
    assert "token" not in page.page.url

    page.page.get_by_placeholder("search parameters").fill("flow-o")
    options = page.page.locator("select[multiple] option")
    sync_api.expect(options).to_have_count(1)
    page.page.locator("select[multiple]").select_option("FLOW-OUT")
    added = page.wait_for_data("line:FLOW-OUT:1")
    assert added["y"] == float32(column(files / "shifted.plt", "FLOW-OUT"))
    assert page.data("line:PRESSURE:0") is not None  # the first choices stay

    picture = tmp_path / "page.png"
    page.page.screenshot(path=str(picture))
    assert_not_blank(picture)


@needs_chromium
def test_the_difference_view_subtracts_the_reference(served, page):
    page.page.goto(served.url)
    page.wait_for_data("line:LEVEL:1")
    page.page.locator("select:has(option[value^='none'])").select_option("sample.plt")
    # shifted.plt differs from sample.plt only in its first LEVEL: 2.9 against 2.5.
    difference = page.wait_for_data("line:LEVEL:1", "Math.abs(data.y[0] - 0.4) < 1e-5")
    assert difference["y"][1:] == [0.0] * (len(difference["y"]) - 1)
    assert set(page.data("line:LEVEL:0")["y"]) == {0.0}


@needs_chromium
def test_a_long_run_is_downsampled_and_sampled_again_on_zoom(served, files, page):
    page.page.goto(served.url)
    page.wait_for_data("line:PRESSURE:0")
    page.page.locator("select[multiple]").select_option(["WAVE"])
    whole = page.wait_for_data("line:WAVE:2")
    assert 1000 <= len(whole["x"]) <= 5000
    time = column(files / "long.plt", "TIME")
    assert whole["x"][0] == 0.0 and whole["x"][-1] == float(time[-1])
    # Zoom as the wheel tool does: the range changes in the page, the server samples again.
    page.page.evaluate("""() => {
        const range = Bokeh.documents[0].get_model_by_name('x_range');
        range.setv({start: 1000.0, end: 1500.0});
    }""")
    zoomed = page.wait_for_data("line:WAVE:2", "data.x.length > 900 && data.x[0] > 900")
    # Every step in view, as few points are there: TIME 1000 to 1500 is steps 2001 to 3001,
    # and one more on each side.
    assert zoomed["x"] == [0.5 * step for step in range(1999, 3002)]


@needs_chromium
def test_a_growing_file_is_drawn_again_in_every_page_as_it_grows(served, files, page,
                                                                 browser):
    other = Page(browser)
    try:
        for opened in (page, other):
            opened.page.goto(served.url)
            opened.wait_for_data("line:PRESSURE:0")
            # The last file is another test's, which may have rewritten it already.
            assert opened.steps_shown()[:4] == [4, 4, LONG_STEPS, 5]
        # The rest of the sixth step, six more and part of the thirteenth: the page shows the
        # whole ones alone.
        cut = cut_in_step(13)
        append(files / "growing.plt", GROWN[cut_in_step(6):cut])
        for opened in (page, other):
            opened.wait_for_steps(3, 12)
            assert opened.steps_shown()[:4] == [4, 4, LONG_STEPS, 12]
        page.page.locator("select[multiple]").select_option(["WAVE"])
        grown = page.wait_for_data("line:WAVE:3", "data.y.length === 12")
        assert grown["y"] == [2.0 * step for step in range(12)]
        # The lines drawn grow in place.
        append(files / "growing.plt", GROWN[cut:])
        grown = page.wait_for_data("line:WAVE:3", "data.y.length === 13")
        assert grown["x"] == [float(step) for step in range(13)]
        other.wait_for_steps(3, 13)
        assert "not read further" not in page.status()
    finally:
        other.context.close()
    assert other.errors == []


@needs_chromium
def test_a_file_broken_keeps_its_steps_and_one_that_starts_over_is_drawn_anew(served, files,
                                                                              page):
    path = files / "restarting.plt"
    page.page.goto(served.url)
    page.page.locator("select[multiple]").select_option(["WAVE"])
    page.wait_for_data("line:WAVE:4", "data.y.length === 5")
    # A step that cannot be read, and a good one after it: the page says why and keeps the
    # five steps it has.
    broken = [[field(5.0), "nonsense", field(-5.0)], *growing_rows(6, 1)]
    append(path, steps_text(5, 2, broken))
    page.page.wait_for_function("""() => Bokeh.documents[0].get_model_by_name('steps')
                                   .text.includes('not read further')""", timeout=WAIT_MS)
    assert page.steps_shown()[4] == 5
    assert len(page.data("line:WAVE:4")["y"]) == 5
    # Replaced by a file of other steps and another parameter: drawn anew from its start.
    replacement = files / "replacement.plt"
    replacement.write_text(plot_text(["TIME", "WAVE", "NEW"], growing_rows(0, 3, scale=-1.0)),
                           encoding="utf-8")
    os.replace(replacement, path)
    page.wait_for_steps(4, 3)
    redrawn = page.wait_for_data("line:WAVE:4", "data.y.length === 3")
    assert redrawn["y"] == [0.0, -1.0, -2.0]
    assert "not read further" not in page.status()
    sync_api.expect(page.page.locator("select[multiple] option[value='NEW']")).to_have_count(1)


# ------------------------------------------------------------------------------------------------
# safe by default


def test_it_listens_on_loopback_alone(served):
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as stream:
            for line in stream.read().splitlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.rsplit(":", 1)
                if int(port, 16) == served.port and state == "0A":
                    listening.append(address)
    assert listening == ["0100007F"]


@pytest.mark.parametrize("path", ["/view", "/view/ws", "/static/js/bokeh.min.js", "/",
                                  "/view/metadata", "/view/autoload.js"])
def test_every_request_without_the_token_is_refused(served, path):
    assert served.request(path).status == 403
    assert served.request(path, {"Cookie": f"talvor-view-{served.port}=wrong"}).status == 403
    assert served.request(f"{path}?token={served.token[:-1]}").status == 403


def test_the_token_sets_a_cookie_that_lets_the_page_and_its_files_through(served):
    first = served.request(f"/view?token={served.token}")
    assert first.status == 302 and first.getheader("Location") == "/view"
    cookie = first.getheader("Set-Cookie")
    assert cookie.startswith(f"talvor-view-{served.port}={served.token};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    carried = {"Cookie": f"talvor-view-{served.port}={served.token}"}
    assert served.request("/view", carried).status == 200
    assert served.request("/static/js/bokeh.min.js", carried).status == 200


@pytest.mark.parametrize("headers", [
    {"Host": "evil.example"},
    {"Host": "localhost:{port}"},
    {"Host": "127.0.0.1:1"},
    {"Origin": "http://evil.example"},
    {"Origin": "http://localhost:{port}"},
    {"Origin": "null"},
])
@pytest.mark.parametrize("path", ["/view?token={token}", "/view/ws?token={token}"])
def test_a_foreign_host_or_origin_is_refused_even_with_the_token(served, headers, path):
    filled = {key: value.format(port=served.port) for key, value in headers.items()}
    if path.startswith("/view/ws"):
        filled.update({"Upgrade": "websocket", "Connection": "Upgrade",
                       "Sec-WebSocket-Version": "13",
                       "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert served.request(path.format(token=served.token), filled).status == 403


@pytest.mark.parametrize("path", ["/static/../../../../etc/passwd",
                                  "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                                  "/view/../etc/passwd", "/static/js/../../server/server.py"])
def test_no_path_reaches_beyond_what_is_served(served, path):
    carried = {"Cookie": f"talvor-view-{served.port}={served.token}"}
    assert served.request(path, carried).status in (400, 403, 404)


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
])
def test_a_signal_ends_it_cleanly_and_leaves_no_process(files, signum, status, word):
    server = Served(["sample.plt"], files)
    group = server.process.pid
    assert server.request("/view").status == 403  # serving
    assert server.stop(signum) == status
    assert server.stderr.splitlines()[-1] == f"talvor: {word}"
    assert _processes_in_group(group) == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=10).close()


def _processes_in_group(group):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as stream:
                    fields = stream.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                found.append(int(entry))
    return found


@pytest.mark.parametrize("command", [["view", "--no-browser"], ["report", "-o", "r.html"]])
def test_an_unreadable_file_is_a_usage_error(files, tmp_path, command):
    (tmp_path / "bad.plt").write_text("x 3 params\nA\n", encoding="utf-8")
    completed = subprocess.run([*COMMAND, command[0], str(files / "sample.plt"), "bad.plt",
                                *command[1:]], cwd=tmp_path, env=clean_environment(),
                               capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert (completed.returncode, completed.stdout) == (2, "")
    assert completed.stderr.splitlines()[-1].startswith("talvor: bad.plt: ")
    assert os.listdir(tmp_path) == ["bad.plt"]


def test_a_port_in_use_is_a_usage_error(files):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        completed = subprocess.run([*COMMAND, "view", "sample.plt", "--no-browser", "--port",
                                    str(port)], cwd=files, env=clean_environment(),
                                   capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert completed.returncode == 2
    assert completed.stderr == f"talvor: error: port {port} is in use\n"
    assert completed.stdout == ""


# ------------------------------------------------------------------------------------------------
# the report


def report(*args, cwd):
    return subprocess.run([*COMMAND, "report", *map(str, args)], cwd=cwd,
                          env=clean_environment(), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)


@needs_chromium
def test_the_report_draws_its_plots_from_file_with_the_network_shut(files, tmp_path, page):
    target = tmp_path / "report.html"
    completed = report("sample.plt", "shifted.plt", "long.plt", "-o", target, cwd=files)
    assert completed.returncode == 0, completed.stderr
    assert os.listdir(tmp_path) == ["report.html"]
    url = target.as_uri()
    requested = []

    def route(request_route):
        requested.append(request_route.request.url)
        if request_route.request.url == url:
            request_route.continue_()
        else:
            request_route.abort()

    page.context.route("**/*", route)
    page.page.goto(url)
    pressure = page.wait_for_data("line:PRESSURE:0:0")
    assert pressure["y"] == float32(column(files / "sample.plt", "PRESSURE"))
    page.page.wait_for_function("() => document.querySelectorAll('.bk-Figure').length > 0 || "
                                "Bokeh.index && Object.keys(Bokeh.index).length > 0",
                                timeout=WAIT_MS)
    picture = tmp_path / "shot.png"
    page.page.screenshot(path=str(picture), full_page=True)
    assert_not_blank(picture)
    assert requested == [url]
    # The long run at its coarsest and finest resolutions.
    assert 900 <= len(page.data("line:WAVE:2:0")["x"]) <= 1000
    assert 8000 <= len(page.data("line:WAVE:2:2")["x"]) <= 9000
    # Zoomed in, the page draws the finer resolutions in place of the coarsest.
    assert [drawn_level(page, "WAVE", 2, level) for level in range(3)] == [True, False, False]
    page.page.evaluate("""() => Bokeh.documents[0].get_model_by_name('x_range')
                                .setv({start: 1000.0, end: 4000.0})""")
    assert [drawn_level(page, "WAVE", 2, level) for level in range(3)] == [False, False, True]
    assert "The first" not in page.page.content()


def drawn_level(page, name, run, level):
    """Whether the report draws that resolution of the run's line."""
    return page.page.evaluate("""(source) => {
        for (const model of Bokeh.documents[0].all_models) {
            if (model.data_source && model.data_source.name === source) return model.visible;
        }
        return null;
    }""", f"line:{name}:{run}:{level}")


def test_the_report_of_20_parameters_of_200000_steps_is_small(tmp_path):
    names = [f"P{j:02d}" for j in range(20)]
    path = tmp_path / "big.plt"
    path.write_text(plot_text(names, long_rows(200_000, 20), "big"), encoding="utf-8")
    target = tmp_path / "report.html"
    completed = report(path, "-o", target, cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert target.stat().st_size <= 5_000_000
    # P00 rises, so the x is the step; the other 19 and no other are shown.
    text = target.read_text(encoding="utf-8")
    assert sorted(set(re.findall(r'panel:(P\d\d)', text))) == names


@pytest.mark.parametrize("args, panels, note", [
    ([], None, "The first 20 of 30 parameters are shown; name others with -p."),
    (["-x", "A00"], None, "The first 20 of 29 parameters are shown; name others with -p."),
    (["-p", "A0*"], ["A00", "A01", "A02", "A03", "A04", "A05", "A06", "A07", "A08", "A09"], None),
    (["-p", "A11", "-p", "A1?", "-x", "A00"], [f"A1{j}" for j in range(10)], None),
])
def test_the_report_shows_the_chosen_parameters(tmp_path, args, panels, note):
    names = [f"A{j:02d}" for j in range(30)]
    path = tmp_path / "wide.plt"
    path.write_text(plot_text(names, [[field(s + j) for j in range(30)] for s in range(3)]),
                    encoding="utf-8")
    completed = report(path, "-o", tmp_path / "r.html", *args, cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    text = (tmp_path / "r.html").read_text(encoding="utf-8")
    shown = list(dict.fromkeys(re.findall(r'panel:(A\d\d)', text)))
    default = names[1:21] if "-x" in args else names[:20]
    assert shown == (panels if panels is not None else default)
    assert (note in text) if note else "The first" not in text


@pytest.mark.parametrize("args, message", [
    (["-p", "NOPE*"], "talvor: error: no parameter matches 'NOPE*'\n"),
    (["-p", "PRESURE"],
     "talvor: error: no parameter matches 'PRESURE'; the closest: 'PRESSURE'\n"),
    (["-x", "NOPE"], "talvor: error: no run has a parameter named 'NOPE'\n"),
])
def test_a_report_of_nothing_is_a_usage_error_and_writes_nothing(files, tmp_path, args,
                                                                  message):
    completed = report(files / "sample.plt", "-o", tmp_path / "r.html", *args, cwd=tmp_path)
    assert (completed.returncode, completed.stderr) == (2, message)
    assert os.listdir(tmp_path) == []


def test_a_report_that_cannot_be_written_is_the_jobs_no_and_leaves_nothing(files, tmp_path):
    target = tmp_path / "report.html"
    target.mkdir()
    completed = report(files / "sample.plt", "-o", target, cwd=files)
    assert completed.returncode == 1
    assert completed.stderr.startswith(f"talvor: error: cannot write {target}: ")
    assert os.listdir(tmp_path) == ["report.html"] and os.listdir(target) == []


# ------------------------------------------------------------------------------------------------
# the screenshots of the docs


@needs_chromium
def test_the_screenshot_script_makes_pictures_that_are_not_blank(tmp_path):
    completed = subprocess.run([sys.executable, str(ROOT / "scripts" / "view-screenshots.py"),
                                str(tmp_path)], env=clean_environment(), capture_output=True,
                               text=True, timeout=CHILD_TIMEOUT)
    assert completed.returncode == 0, completed.stderr
    pictures = sorted(tmp_path.glob("*.png"))
    assert [p.name for p in pictures] == ["view-difference.png", "view-overlay.png"]
    for picture in pictures:
        assert_not_blank(picture, least_colours=50)

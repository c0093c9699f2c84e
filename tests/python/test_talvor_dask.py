"""talvor.dask.reduce_runs, talvor.dask.read_runs and `talvor export --scheduler` on a real
distributed.LocalCluster of two worker processes: the rows of reduce_runs are the function of
each run read serially, in batches of files; the frame of many files equals talvor.read of each,
value for value; a file that cannot be read, or whose names differ, fails naming it; a worker
killed in the middle of a batch of exports loses only the file it was on."""

import math
import os
import pickle
import random
import select
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import talvor
from conftest import clean_environment

numpy = pytest.importorskip("numpy")
pandas = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
talvor_dask = pytest.importorskip("talvor.dask")

NAMES = ["TIME", "PRESSURE", "TEMPERATURE", "LEVEL", "FLOW", "FLOW", "VALVE", "Q1", "Q2", "Q3",
         "Q4", "POWER"]
BIN = Path(sys.executable).parent
COMMAND = [str(BIN / "talvor")] if (BIN / "talvor").exists() else [sys.executable, "-m", "talvor"]


def fortran_e(value, width):
    """A value as a 1P E12.5 / E15.8 writer prints it: a negative one fills its field."""
    digits = 6 if width == 12 else 9
    return f"{value:.{digits - 1}E}".rjust(width)


def plot_file(names, rows, width, title="study case"):
    lines = [f"{title}   {len(names)}", *(f"{j + 1:6d}  {name}" for j, name in enumerate(names))]
    for step, row in enumerate(rows):
        lines.append(f" TIME = {step * 0.1:10.4E}   STEP {step + 1}")
        fields = [fortran_e(value, width) for value in row]
        lines += ["".join(fields[start:start + 10]) for start in range(0, len(fields), 10)]
    return "\n".join(lines) + "\n"


def random_rows(rng, steps, count):
    return [[rng.choice([-1, 1]) * rng.uniform(0.5, 9.5) * 10.0 ** rng.randint(-30, 30)
             for _ in range(count)] for _ in range(steps)]


def write_study(folder, runs, names=NAMES, seed=7):
    """Writes `runs` plot files case-NN.plt of 0 to 40 steps, alternately 12 and 15 bytes wide,
    and returns their paths."""
    rng = random.Random(seed)
    paths = []
    for number in range(runs):
        steps = 0 if number == 3 else rng.randint(1, 40)
        path = folder / f"case-{number:02d}.plt"
        width = 12 if number % 2 else 15
        path.write_text(plot_file(names, random_rows(rng, steps, len(names)), width),
                        encoding="ascii")
        paths.append(str(path))
    return paths


def worker_processes():
    import psutil

    found = []
    for child in psutil.Process().children(recursive=True):
        try:
            if "resource_tracker" not in " ".join(child.cmdline()):
                found.append(child)
        except psutil.Error:
            continue  # ended, or killed and not yet reaped
    return found


@pytest.fixture(scope="module")
def cluster():
    """One LocalCluster of two worker processes of one thread each, for every test here. A task
    whose worker dies fails at once, instead of being run again on another (as it is by default,
    up to three times), and a worker holds only the task it runs: so a test that kills a worker
    knows which tasks it lost."""
    import psutil

    before = {child.pid for child in worker_processes()}
    with dask.config.set({"distributed.scheduler.allowed-failures": 0,
                          "distributed.scheduler.worker-saturation": 1.0}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, memory_limit=0)
    client = distributed.Client(cluster)
    started = [child for child in worker_processes() if child.pid not in before]
    try:
        yield client
    finally:
        client.close()
        cluster.close()
        _, alive = psutil.wait_procs(started, timeout=60)
        assert not alive, f"the cluster's workers outlived it: {alive}"


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    return write_study(tmp_path_factory.mktemp("study"), 30)


def expected_frame(path):
    frame = talvor.read(path).to_pandas()
    frame.insert(0, "step", numpy.arange(len(frame), dtype=numpy.int64))
    return frame


@pytest.mark.parametrize("files_per_partition", [1, 4])
def test_the_frame_of_many_files_is_each_file_read_value_for_value(cluster, study,
                                                                   files_per_partition):
    frame = talvor_dask.read_runs(study, files_per_partition=files_per_partition)
    assert frame.npartitions == math.ceil(len(study) / files_per_partition)
    unique = ["TIME", "PRESSURE", "TEMPERATURE", "LEVEL", "FLOW", "FLOW.1", "VALVE", "Q1", "Q2",
              "Q3", "Q4", "POWER"]
    assert list(frame.columns) == ["run", "step", *unique]
    computed = frame.compute()
    assert isinstance(computed.run.dtype, pandas.CategoricalDtype)
    assert list(computed.run.cat.categories) == study
    assert computed.step.dtype == numpy.int64
    assert set(computed.dtypes[unique]) == {numpy.dtype(numpy.float32)}
    for path in study:
        part = computed[computed.run == path].drop(columns="run").reset_index(drop=True)
        pandas.testing.assert_frame_equal(part, expected_frame(path), check_exact=True)
    assert len(computed) == sum(talvor.read(path).steps for path in study)


# Left to choose, Dask may shuffle the groups between workers; split_out=1 is one tree reduction.
@pytest.mark.parametrize("options", [{}, {"split_out": 1}])
def test_a_reduction_per_run_equals_the_serial_answer(cluster, study, options):
    frame = talvor_dask.read_runs(study)
    peaks = frame.drop(columns="step").groupby("run", observed=True).max(**options).compute()
    runs = [talvor.read(path) for path in study]
    serial = {run.path: [max(column) for column in run.columns] for run in runs if run.steps}
    assert {str(run): row.tolist() for run, row in peaks.iterrows()} == serial
    assert list(peaks.columns) == runs[0].unique_names


# ------------------------------------------------------------------------------------------------
# talvor.dask.reduce_runs


def peaks_and_steps(run):
    """A row of a Series, and one of a mapping whose keys differ between runs."""
    if run.steps % 2:
        return {"steps": run.steps, "path": run.path, run.names[0]: min(run.columns[0])}
    return run.to_pandas().max()


@pytest.mark.parametrize("files_per_task", [None, 1, 7, 100])
def test_reduce_runs_gives_the_row_of_each_run_in_the_order_of_the_paths(cluster, study,
                                                                        files_per_task):
    given = study[::-1]
    frame = talvor_dask.reduce_runs(given, peaks_and_steps, files_per_task=files_per_task)
    expected = pandas.DataFrame([dict(peaks_and_steps(talvor.read(path))) for path in given],
                                index=pandas.Index(given, name="run"))
    pandas.testing.assert_frame_equal(frame, expected, check_exact=True)
    # A row lacking a key has NaN there; the maxima of float32 columns stay float32 (pandas
    # gives float64 NaN for a run without steps).
    assert frame["steps"].isna().sum() == sum(talvor.read(p).steps % 2 == 0 for p in given)
    with_steps = [path for path in given if talvor.read(path).steps]
    peaks = talvor_dask.reduce_runs(with_steps, lambda run: run.to_pandas().max(),
                                    files_per_task=files_per_task)
    assert set(peaks.dtypes) == {numpy.dtype(numpy.float32)}
    expected = pandas.DataFrame([dict(talvor.read(path).to_pandas().max()) for path in with_steps],
                                index=pandas.Index(with_steps, name="run"))
    pandas.testing.assert_frame_equal(peaks, expected, check_exact=True)


# Series whose keys or values pandas makes into other columns when they are the values of a
# frame than when they are mappings, or whose types differ from run to run.
SERIES_UNLIKE_A_BLOCK = {
    "repeated names": lambda run: pandas.Series([1.0, float(run.steps)], index=["a", "a"]),
    "tuples as names": lambda run: pandas.Series([1.0, 2.0], index=[("a", 1), ("b", 2)]),
    "objects": lambda run: pandas.Series([run.steps, 0.5], index=["steps", "half"],
                                         dtype=object),
    "types by run": lambda run: pandas.Series(
        [run.steps], index=["steps"], dtype=numpy.float32 if run.steps % 2 else numpy.int64),
}


@pytest.mark.parametrize("function", SERIES_UNLIKE_A_BLOCK.values(), ids=SERIES_UNLIKE_A_BLOCK)
def test_reduce_runs_makes_series_into_the_frame_pandas_makes_of_their_mappings(cluster, study,
                                                                               function):
    frame = talvor_dask.reduce_runs(study, function)
    # A Series as a mapping: its names to its values as numpy scalars, the last of a repeated
    # name winning.
    rows = [function(talvor.read(path)) for path in study]
    expected = pandas.DataFrame([dict(zip(row.index, row.to_numpy())) for row in rows],
                                index=pandas.Index(study, name="run"))
    pandas.testing.assert_frame_equal(frame, expected, check_exact=True)


@pytest.mark.parametrize("files_per_task, tasks", [(None, 4), (7, 5), (30, 1)])
def test_reduce_runs_reads_a_batch_of_files_in_each_task(cluster, study, files_per_task, tasks):
    # Thirty files on two worker threads: about two tasks a thread, of eight files each.
    with distributed.get_task_stream(cluster) as stream:
        talvor_dask.reduce_runs(study, lambda run: {"steps": run.steps},
                                files_per_task=files_per_task)
    keys = [task["key"] for task in stream.data]
    assert len(keys) == tasks
    assert all(str(key).startswith("reduce-runs-") for key in keys)


def test_reduce_runs_names_runs_and_failures_as_given(cluster, tmp_path, monkeypatch):
    (tmp_path / "runs").mkdir()
    write_study(tmp_path / "runs", 6)
    names, good, cases = bad_files(tmp_path / "runs")
    monkeypatch.chdir(tmp_path)
    bad = [os.path.relpath(path, tmp_path) for path in cases
           if cases[path] is None]   # the files the reader itself refuses
    given = ["runs/case-00.plt", bad[1], "runs/case-01.plt", "runs/case-02.plt", bad[0],
             "runs/case-04.plt", bad[2]]
    reasons = {}
    for path in bad:
        with pytest.raises(talvor.PlotFileError) as serial:
            talvor.read(path)
        reasons[path] = serial.value.reason

    def path_and_steps(run):
        return {"path": run.path, "steps": run.steps}

    frame, failures = talvor_dask.reduce_runs(given, path_and_steps, files_per_task=2,
                                              on_error="skip")
    good_ones = [path for path in given if path not in bad]
    assert frame.index.tolist() == good_ones
    assert frame["path"].tolist() == good_ones
    assert [(f.path, f.reason) for f in failures] == [(p, reasons[p]) for p in given if p in bad]
    # The first failure in the order of the paths, whichever task fails first.
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor_dask.reduce_runs(given, path_and_steps, files_per_task=2)
    assert (caught.value.path, caught.value.reason) == (bad[1], reasons[bad[1]])


def test_reduce_runs_on_dasks_own_threads(study):
    with dask.config.set(scheduler="threads"):
        frame = talvor_dask.reduce_runs(study[:5], lambda run: {"process": os.getpid()})
    assert frame["process"].tolist() == [os.getpid()] * 5


def test_a_glob_gives_its_files_in_natural_order(tmp_path):
    # The digits in a name count as a number: many_2 before many_10, as a user numbers runs.
    for number in (10, 2, 1, 11):
        (tmp_path / f"many_{number}.plt").write_text(plot_file(["TIME"], [[float(number)]], 12))
    rows = talvor_dask.reduce_runs(str(tmp_path / "many_*.plt"), lambda run: {"steps": run.steps})
    assert [Path(path).name for path in rows.index] == [
        "many_1.plt", "many_2.plt", "many_10.plt", "many_11.plt"]


@pytest.mark.parametrize("arguments, error, message", [
    ({"paths": []}, ValueError, "reduce_runs needs at least one path"),
    ({"files_per_task": 0}, ValueError, "files_per_task must be at least 1, not 0"),
    ({"on_error": "ignore"}, ValueError, 'on_error must be "raise" or "skip", not \'ignore\''),
    ({"function": lambda run: run.steps}, TypeError,
     "{path}: the function gave a int, not a mapping or Series of numbers"),
])
def test_what_reduce_runs_refuses(cluster, study, arguments, error, message):
    # One task for both files: the function's error is that of the first.
    call = {"paths": study[:2], "function": lambda run: {}, "files_per_task": 2, **arguments}
    with pytest.raises(error) as caught:
        talvor_dask.reduce_runs(call.pop("paths"), call.pop("function"), **call)
    assert str(caught.value) == message.format(path=study[0])


def test_an_error_of_the_function_is_raised_as_it_is(cluster, study):
    with pytest.raises(talvor.MissingParameterError) as caught:
        talvor_dask.reduce_runs(study[:3], lambda run: {"x": max(run["ABSENT"])})
    assert caught.value.name == "ABSENT"


def test_a_pattern_selected_columns_and_a_given_width(cluster, tmp_path):
    folder = tmp_path / "study"
    folder.mkdir()
    paths = write_study(folder, 6)
    frame = talvor_dask.read_runs(str(folder / "case-*.plt"), columns=["FLOW.1", "TIME"])
    assert list(frame.columns) == ["run", "step", "FLOW.1", "TIME"]
    computed = frame.compute()
    assert list(computed.run.cat.categories) == sorted(paths)
    for path in paths:
        run = talvor.read(path)
        part = computed[computed.run == path]
        assert part["FLOW.1"].tolist() == run.columns[5]
        assert part["TIME"].tolist() == run["TIME"]
    # Files of one width read with that width alone.
    narrow = paths[1::2]
    computed = talvor_dask.read_runs([Path(p) for p in narrow], n_digits=12).compute()
    assert computed["POWER"].tolist() == [v for p in narrow for v in talvor.read(p)["POWER"]]


def test_relative_paths_are_read_from_the_callers_directory_and_named_as_given(
        cluster, tmp_path, monkeypatch):
    # The workers were started elsewhere, and keep their own working directory.
    (tmp_path / "runs").mkdir()
    paths = write_study(tmp_path / "runs", 2)
    monkeypatch.chdir(tmp_path)
    given = ["runs/case-00.plt", "runs/case-01.plt"]
    computed = talvor_dask.read_runs(given).compute()
    assert list(computed.run.cat.categories) == given
    assert computed.TIME.tolist() == talvor.read(paths[0])["TIME"] + talvor.read(paths[1])["TIME"]
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor_dask.read_runs([*given, "runs/absent.plt"]).compute()
    assert str(caught.value).startswith("runs/absent.plt: Plot file not found!")


def bad_files(folder):
    """Plot files that fail on a worker, each with what its failure is expected to say."""
    names = NAMES[:3]
    good = plot_file(names, [[1.0, 2.0, 3.0]], 12)
    cases = {
        "truncated.plt": (good + " TIME = 1.0\n", None),
        "bad-number.plt": (good.replace("2.00000E+00", "2.00000D+00"), None),
        "missing.plt": (None, None),
        "other-names.plt": (plot_file(["TIME", "PRESSURE", "LEVEL"], [[1.0, 2.0, 3.0]], 12),
                            "it has no parameter named 'TEMPERATURE'; it has 'LEVEL' besides"),
        "fewer-names.plt": (plot_file(names[:2], [[1.0, 2.0]], 12),
                            "it has no parameter named 'TEMPERATURE'"),
    }
    for name, (text, _) in cases.items():
        if text is not None:
            (folder / name).write_text(text, encoding="ascii")
    return names, good, {str(folder / name): reason for name, (_, reason) in cases.items()}


def test_a_bad_file_among_good_ones_fails_the_computation_naming_it(cluster, tmp_path):
    names, good, cases = bad_files(tmp_path)
    goods = []
    for number in range(3):
        goods.append(tmp_path / f"good-{number}.plt")
        goods[-1].write_text(good, encoding="ascii")
    first = str(goods[0])
    for bad, differences in cases.items():
        frame = talvor_dask.read_runs([first, goods[1], bad, goods[2]])
        with pytest.raises(talvor.PlotFileError) as caught:
            frame.compute()
        assert caught.value.path == bad
        assert str(caught.value).startswith(f"{bad}:")
        if differences is None:
            # The module's own reason, as talvor.read gives it in this process.
            with pytest.raises(talvor.PlotFileError) as serial:
                talvor.read(bad)
            assert caught.value.reason == serial.value.reason
        else:
            assert caught.value.reason == (f"its parameters are not those of {first}: "
                                           f"{differences}")


def test_a_plot_file_error_pickles_where_distributed_is_imported(cluster, tmp_path):
    # distributed makes pickle carry an exception's cause and context along with it.
    empty = tmp_path / "empty.plt"
    empty.write_bytes(b"")
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(empty)
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (type(copy), copy.path, copy.reason) == (talvor.PlotFileError, str(empty),
                                                    "Failed ot read line!")
    with pytest.raises(talvor.PlotFileError) as remote:
        cluster.submit(talvor.read, str(empty)).result()
    assert (remote.value.path, remote.value.reason) == (str(empty), "Failed ot read line!")


def test_selected_columns_need_only_those_names(cluster, tmp_path):
    wide = tmp_path / "wide.plt"
    wide.write_text(plot_file(["A", "B", "C"], [[1.0, 2.0, 3.0]], 12), encoding="ascii")
    narrow = tmp_path / "narrow.plt"
    narrow.write_text(plot_file(["C", "A"], [[5.0, 4.0]], 15), encoding="ascii")
    computed = talvor_dask.read_runs([wide, narrow], columns=["A", "C"]).compute()
    assert computed[["A", "C"]].values.tolist() == [[1.0, 3.0], [4.0, 5.0]]
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor_dask.read_runs([wide, narrow], columns=["B"]).compute()
    assert str(caught.value) == (f"{narrow}: its parameters are not those of {wide}: "
                                 "it has no parameter named 'B'")


def test_the_client_reads_only_the_head_of_the_first_file(cluster, tmp_path):
    # The first file breaks after its head, the others do not exist yet; both only matter once
    # the partitions are computed.
    first = tmp_path / "first.plt"
    first.write_text(plot_file(["A", "B"], [[1.0, 2.0], [3.0, 4.0]], 12) + " STEP 3\n",
                     encoding="ascii")
    frame = talvor_dask.read_runs([first, tmp_path / "later.plt"])
    assert list(frame.columns) == ["run", "step", "A", "B"]
    assert isinstance(frame.dtypes["run"], pandas.CategoricalDtype)
    assert list(frame.dtypes[1:]) == [numpy.int64, numpy.float32, numpy.float32]
    with pytest.raises(talvor.PlotFileError) as caught:
        frame.partitions[0].compute()
    assert (caught.value.path, caught.value.reason) == (str(first), "Error reading line")


@pytest.mark.parametrize("arguments, error, message", [
    (([],), ValueError, "read_runs needs at least one path"),
    (("{folder}/nothing-*.plt",), FileNotFoundError, "no file matches '{folder}/nothing-*.plt'"),
    (("{folder}/absent.plt",), FileNotFoundError, "no file matches '{folder}/absent.plt'"),
    ((["{folder}/absent.plt"],), talvor.PlotFileError, "{folder}/absent.plt: Plot file not found!"),
    ((["{folder}/unclear.plt"],), talvor.PlotFileError,
     "{folder}/unclear.plt:4: the first block reads as numbers with a field width of 12 and with "
     "one of 15"),
    ((["{folder}/good.plt"], None, ["B", "C", "B"]), ValueError, "columns names 'B' more than once"),
    ((["{folder}/good.plt"], None, ["B", "X"]), talvor.PlotFileError,
     "{folder}/good.plt: it has no parameter named 'X'"),
    ((["{folder}/good.plt"], None, "B"), TypeError, "columns must be a sequence of names"),
    ((["{folder}/step.plt"],), ValueError,
     "{folder}/step.plt: the parameter 'step' has the name of a column that read_runs adds"),
    ((["{folder}/step.plt"], None, ["A"]), None, None),
    (([b"{folder}/good.plt"],), TypeError, "a path must be a str or os.PathLike of str"),
])
def test_what_read_runs_refuses_before_anything_is_computed(tmp_path, arguments, error, message):
    (tmp_path / "good.plt").write_text(plot_file(["A", "B", "C"], [[1.0, 2.0, 3.0]], 12),
                                       encoding="ascii")
    (tmp_path / "step.plt").write_text(plot_file(["A", "step"], [[1.0, 2.0]], 12),
                                       encoding="ascii")
    # Twelve-digit integers read as numbers in fields of 12 and of 15 bytes alike.
    (tmp_path / "unclear.plt").write_text("t 1\nA\n b\n" + "1" * 15 + "\n", encoding="ascii")
    arguments = [_in_folder(argument, tmp_path) for argument in arguments]
    if error is None:
        talvor_dask.read_runs(*arguments)
        return
    with pytest.raises(error) as caught:
        talvor_dask.read_runs(*arguments)
    assert str(caught.value).startswith(message.format(folder=tmp_path))


def _in_folder(argument, folder):
    if isinstance(argument, list):
        return [_in_folder(item, folder) for item in argument]
    if isinstance(argument, bytes):
        return argument.replace(b"{folder}", os.fsencode(folder))
    if isinstance(argument, str) and "{folder}" in argument:
        return argument.format(folder=folder)
    return argument


def test_without_dask_the_import_names_the_extra(run_python):
    completed = run_python("""
        import sys
        sys.modules["dask"] = None
        try:
            import talvor.dask
        except ImportError as error:
            print(error)
        import talvor
        print(talvor.read.__name__)
        """)
    assert "install it with: pip install 'quorval[tools]'" in completed.stdout
    assert completed.stdout.splitlines()[-1] == "read"


# ------------------------------------------------------------------------------------------------
# talvor export --scheduler


def talvor_command(*args, cwd):
    completed = subprocess.run([*COMMAND, *map(str, args)], cwd=cwd, env=clean_environment(),
                               capture_output=True, timeout=300)
    completed.stdout = completed.stdout.decode("utf-8")
    completed.stderr = completed.stderr.decode("utf-8", "backslashreplace")
    return completed


def same_float32(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def test_export_on_the_cluster_writes_each_file_and_reports_a_bad_one(cluster, tmp_path):
    # Relative paths, from a directory that is not the workers' own.
    (tmp_path / "runs").mkdir()
    paths = write_study(tmp_path / "runs", 4)
    (tmp_path / "runs" / "bad.plt").write_text("x 3 params\nA\n", encoding="ascii")
    given = ["runs/case-00.plt", "runs/bad.plt", "runs/case-01.plt", "runs/case-03.plt"]
    completed = talvor_command("export", *given, "--to", "csv", "-o", "out/csv",
                               "--scheduler", cluster.scheduler.address, cwd=tmp_path)
    assert completed.returncode == 1, completed.stderr
    lines = [line for line in completed.stderr.splitlines() if line.startswith("talvor:")]
    assert lines == ["talvor: runs/bad.plt:1: The first line should end with the number of "
                     "parameters: 'x 3 params'"]
    out = tmp_path / "out" / "csv"
    assert sorted(os.listdir(out)) == ["case-00.csv", "case-01.csv", "case-03.csv"]
    for path in (paths[0], paths[1], paths[3]):
        run = talvor.read(path)
        header, *rows = (out / (Path(path).stem + ".csv")).read_text("utf-8").splitlines()
        assert header.split(",") == run.unique_names
        assert len(rows) == run.steps
        for step, row in enumerate(rows):
            values = [float(numpy.float32(text)) for text in row.split(",")]
            assert all(same_float32(a, column[step]) for a, column in zip(values, run.columns))


def test_export_on_the_cluster_beside_each_file_as_parquet(cluster, tmp_path):
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    paths = write_study(tmp_path, 3)
    completed = talvor_command("export", *paths, "--to", "parquet",
                               "--scheduler", cluster.scheduler.address, cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    for path in paths:
        table = pyarrow_parquet.read_table(Path(path).with_suffix(".parquet"))
        run = talvor.read(path)
        assert table.column_names == run.unique_names
        assert [table.column(j).to_pylist() for j in range(len(run.names))] == run.columns


def free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("arguments, message", [
    (["--scheduler", "tcp://127.0.0.1:{port}"],
     "talvor: error: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}: "),
    (["--scheduler", "127.0.0.1"],
     "talvor: error: cannot reach the Dask scheduler at 127.0.0.1: missing port number"),
    (["--scheduler", "tcp://127.0.0.1:{port}", "--jobs", "2"],
     "talvor: error: argument --jobs: not allowed with argument --scheduler"),
])
def test_export_refused_without_a_scheduler_that_answers_or_with_jobs_too(tmp_path, arguments, message):
    port = free_port()
    path = write_study(tmp_path, 1)[0]
    command = [*COMMAND, "export", path, "--to", "csv", "-o", "out",
               *(argument.format(port=port) for argument in arguments)]
    # The connection is given up after 2 seconds instead of Dask's 30.
    environment = clean_environment({"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    completed = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True,
                               text=True, timeout=300)
    assert completed.returncode == 2
    assert completed.stderr.splitlines()[-1].startswith(message.format(port=port))
    assert not any((tmp_path / "out").glob("*.csv"))


def holder_of(fifo):
    """The worker process that has the FIFO open. Its open returned as the test's did, and its
    descriptor appears in /proc a moment later."""
    target = os.fspath(fifo)
    for _ in range(100_000):
        for process in worker_processes():
            try:
                descriptors = os.listdir(f"/proc/{process.pid}/fd")
                for descriptor in descriptors:
                    if os.readlink(f"/proc/{process.pid}/fd/{descriptor}") == target:
                        return process.pid
            except OSError:
                continue  # a process that ended meanwhile, or a descriptor closed
    raise AssertionError(f"no worker process has {fifo} open")


def kill_and_wait(pid):
    """Kills the process and returns once it has ended, its descriptors closed."""
    ended = os.pidfd_open(pid)
    try:
        os.kill(pid, signal.SIGKILL)
        select.select([ended], [], [])
    finally:
        os.close(ended)


class FifoWriter:
    """Opens the FIFO for writing on a thread of its own, which returns once a reader opens it,
    says so on a pipe, and holds it open until it is let go."""

    def __init__(self, fifo, opened):
        self.fifo = fifo
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._hold, args=(opened,), daemon=True)
        self.thread.start()

    def _hold(self, opened):
        with open(self.fifo, "wb"):
            os.write(opened, b"o")
            self.release.wait()

    def let_go(self):
        self.release.set()
        self.thread.join()


def kill_every_reader_until_the_export_ends(fifo, export):
    """Kills each worker that opens the FIFO to read it, until the export ends, and returns the
    number killed and what the export wrote on standard error. Waits on what it can see: the
    FIFO's writer opened, the export's standard error at its end. Fails after two minutes
    without either rather than hang."""
    kills = 0
    errors = []
    opened, tell = os.pipe()
    writer = FifoWriter(fifo, tell)
    try:
        while True:
            ready, _, _ = select.select([opened, export.stderr], [], [], 120)
            assert ready, f"neither a reader of {fifo} nor the export's end after two minutes"
            if opened in ready:
                os.read(opened, 1)
                kill_and_wait(holder_of(fifo))
                kills += 1
                # The next writer's open must wait for the next reader, not find this one's.
                writer.let_go()
                writer = FifoWriter(fifo, tell)
            if export.stderr in ready:
                chunk = os.read(export.stderr.fileno(), 65536)
                if not chunk:
                    break
                errors.append(chunk)
    finally:
        # The last writer's open returns once a reader opens the FIFO: this one, at once.
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.let_go()
        os.close(opened)
        os.close(tell)
    return kills, b"".join(errors).decode("utf-8", "backslashreplace")


def test_a_worker_killed_in_the_middle_of_a_batch_loses_only_the_file_it_was_on(cluster,
                                                                                 tmp_path):
    # Twenty-four files on two worker threads make tasks of six. The fifth is a FIFO: the worker
    # that opens it, after exporting the fourth and before the sixth, is killed there; its task
    # is then sent again file by file, and the worker that opens the FIFO alone is killed too,
    # and so is any that opens it after.
    (tmp_path / "runs").mkdir()
    paths = write_study(tmp_path / "runs", 23)
    fifo = tmp_path / "runs" / "stuck.plt"
    os.mkfifo(fifo)
    given = [os.path.relpath(path, tmp_path) for path in paths]
    given.insert(4, "runs/stuck.plt")
    export = subprocess.Popen(
        [*COMMAND, "export", *given, "--to", "csv", "-o", "out", "--scheduler",
         cluster.scheduler.address], cwd=tmp_path, env=clean_environment(),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        kills, stderr = kill_every_reader_until_the_export_ends(fifo, export)
        export.wait(120)
    finally:
        export.kill()
        export.stderr.close()
    # Its batch's worker and then its own; Dask may run a task of a dead worker once more.
    assert kills >= 2, stderr
    assert export.returncode == 1, stderr
    lines = [line for line in stderr.splitlines() if line.startswith("talvor:")]
    assert lines == ["talvor: runs/stuck.plt: the worker exporting it ended unexpectedly"]
    written = sorted(os.listdir(tmp_path / "out"))
    assert written == sorted(Path(path).stem + ".csv" for path in paths)
    for path in paths[3:5]:
        header, *rows = (tmp_path / "out" / (Path(path).stem + ".csv")).read_text().splitlines()
        assert len(rows) == talvor.read(path).steps

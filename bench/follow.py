"""Times talvor.Follower on a file that grows: the writer appends a piece, the follower polls,
in lockstep, until the file is whole; then one talvor.read of the finished file, and polls of
the file unchanged.

    python bench/follow.py [--megabytes 500] [--appends 1000] [--parameters 500] [--width 12]
                           [--repeats 3] [--finished FILE]

Prints the follower's total CPU time beside that of one read (their ratio), and the time of
one poll of an unchanged file. The file is generated once (bench/generate.py, seeded) and then
copied into the growing file piece by piece; the copying is the writer's and is not counted.
The follower's and the read's minor page faults are shown beside their times."""

import argparse
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

import talvor  # noqa: E402


def cpu():
    return time.process_time()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def append(whole, out, piece):
    """Copies the next piece of the finished file onto the growing one within the kernel: a
    writer that is another process leaves the follower's memory alone, and so must this one (a
    buffer freed here would be memory already touched for the follower's next table)."""
    return os.sendfile(out.fileno(), whole.fileno(), None, piece) > 0


def follow_in_lockstep(source, growing, appends):
    data_size = os.path.getsize(source)
    piece = -(-data_size // appends)
    follower = talvor.Follower(growing)
    spent = 0.0
    faults = 0
    polls = 0
    steps = 0
    with open(source, "rb") as whole, open(growing, "wb") as out:
        while append(whole, out, piece):
            start, faulted = cpu(), minor_faults()
            run = follower.poll()
            spent += cpu() - start
            faults += minor_faults() - faulted
            polls += 1
            if run is not None:
                steps = run.steps
    return spent, faults, polls, steps, follower


def one_read(path):
    """The CPU time of one read (the file is in the page cache, as the follower's appended bytes
    are)."""
    start, faulted = cpu(), minor_faults()
    run = talvor.read(path)
    return cpu() - start, minor_faults() - faulted, run.steps


def unchanged_polls(follower, count):
    assert follower.poll() is None
    start = time.perf_counter()
    for _ in range(count):
        follower.poll()
    return (time.perf_counter() - start) / count


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=500)
    parser.add_argument("--appends", type=int, default=1000)
    parser.add_argument("--parameters", type=int, default=500)
    parser.add_argument("--width", type=int, default=12, choices=(12, 15))
    parser.add_argument("--folder", default=None, help="where the files go (default: a temporary "
                                                      "folder)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="followings and reads, the least of each counted (default 3)")
    parser.add_argument("--finished", default=None,
                        help="a finished plot file to grow, instead of generating one")
    arguments = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        if arguments.finished is not None:
            source = Path(arguments.finished)
        else:
            source = Path(folder) / "finished.plt"
            generate.write_plot_file(source, arguments.parameters, arguments.width,
                                     arguments.megabytes)
        growing = Path(folder) / "growing.plt"
        # Followings and reads take turns, and the least of each counts: on a shared machine the
        # load of the moment weighs on both alike.
        # Only the last follower is kept (its file is the growing file still there): one kept from
        # each round would hold its chunks beside the later rounds.
        follows, reads = [], []
        for _ in range(arguments.repeats):
            follower = None  # the last round's, let go before this one
            growing.unlink(missing_ok=True)
            *figures, follower = follow_in_lockstep(source, growing, arguments.appends)
            follows.append(figures)
            reads.append(one_read(source))
        followed, follow_faults, polls, steps = min(follows, key=lambda f: f[0])
        read_time, read_faults, read_steps = min(reads)
        assert steps == read_steps, (steps, read_steps)
        poll_time = unchanged_polls(follower, 20000)
    size = os.path.getsize(source) / 1e6 if source.exists() else arguments.megabytes
    print(f"file              {size:.0f} MB, {read_steps} steps, {arguments.parameters} "
          f"parameters, width {arguments.width}, {polls} appends")
    print(f"follower CPU      {followed:8.3f} s  (all {polls} polls, {follow_faults} minor "
          f"page faults; least of {arguments.repeats})")
    print(f"one read CPU      {read_time:8.3f} s  ({read_faults} minor page faults; least of "
          f"{arguments.repeats})")
    print(f"ratio             {followed / read_time:8.2f}  (at most 1.3)")
    print(f"unchanged poll    {poll_time * 1e6:8.2f} us  (at most 50)")


if __name__ == "__main__":
    main()

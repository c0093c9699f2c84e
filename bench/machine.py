"""What the benchmarks record of the machine they run on, which other work shares: the load,
and which cores stood idle, to pin a run to."""

from __future__ import annotations

import os
import time


def idle_cores(count: int) -> list[tuple[int, float]]:
    """The `count` cores of this process's affinity idle the longest over one second, each with
    the share of that second it was idle."""
    def sample() -> dict[int, tuple[int, int]]:
        times = {}
        with open("/proc/stat") as stream:
            for line in stream:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    values = [int(v) for v in fields]
                    times[int(name[3:])] = (values[3] + values[4], sum(values))
        return times

    first = sample()
    time.sleep(1)
    second = sample()
    allowed = os.sched_getaffinity(0)
    idle = {core: (second[core][0] - first[core][0]) / max(1, second[core][1] - first[core][1])
            for core in second if core in allowed and core in first}
    return sorted(idle.items(), key=lambda item: -item[1])[:count]


def pin_to_idle_cores(count: int) -> str:
    """Pins this process, and so the processes it starts, to the `count` cores idle the longest
    over one second (0: no pinning), and says which, for the benchmark's heading."""
    if not count:
        return "not pinned"
    cores = idle_cores(count)
    os.sched_setaffinity(0, [core for core, _ in cores])
    return ("pinned to cores " + ", ".join(f"{core} ({idle:.0%} idle)" for core, idle in cores)
            + " in the second before")


def load() -> str:
    with open("/proc/loadavg") as stream:
        return " ".join(stream.read().split()[:3])

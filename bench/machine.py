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


def load() -> str:
    with open("/proc/loadavg") as stream:
        return " ".join(stream.read().split()[:3])

"""Some columns of a table, copied out of it into a table of their own, so that the whole table
can go."""

from __future__ import annotations

import array
from typing import Sequence, Union

from talvor import _loader


class ChosenColumns:
    """The chosen columns of a table, step-major float32 as the table holds them, in the order
    given."""

    def __init__(self, table: AnyTable, positions: Sequence[int]) -> None:
        self._steps = table.steps
        self._parameters = len(positions)
        values = array.array("f", bytes(4 * self._steps * self._parameters))
        self._values: memoryview[float] = memoryview(values)
        if self._steps:
            source = flat_values(table)
            for k, j in enumerate(positions):
                self._values[k::self._parameters] = source[j::table.parameters]

    @property
    def steps(self) -> int:
        return self._steps

    @property
    def parameters(self) -> int:
        return self._parameters

    @property
    def nbytes(self) -> int:
        return self._values.nbytes

    def view(self) -> memoryview[float]:
        """The values, one float32 after the other, a row per step."""
        return self._values


AnyTable = Union[_loader.Table, ChosenColumns]


def flat_values(table: AnyTable) -> memoryview[float]:
    """The table's values as one run of float32, a row per step; not for a table of 0 steps,
    whose view cannot be cast."""
    if isinstance(table, ChosenColumns):
        return table.view()
    return memoryview(table).cast("B").cast("f")

"""A table's values as one flat run of float32, whichever way the table was made."""

from __future__ import annotations

from talvor import _loader

# The reader's tables: read whole, of chosen columns, or joined from the chunks of a followed
# file.
AnyTable = _loader.Table


def flat_values(table: AnyTable) -> memoryview[float]:
    """The table's values as one run of float32, a row per step; not for a table of 0 steps,
    whose view cannot be cast."""
    return memoryview(table).cast("B").cast("f")

from __future__ import annotations

from collections import defaultdict


def unique_names(names: list[str]) -> list[str]:
    """The names with each repeat made unique as pandas.read_csv makes repeated column names
    unique: A, A.1, A.2, ..., never taking a name that is already in use."""
    uses: defaultdict[str, int] = defaultdict(int)
    unique = []
    for name in names:
        count = uses[name]
        while count > 0:
            uses[name] = count + 1
            name = f"{name}.{count}"
            count = uses[name]
        uses[name] = count + 1
        unique.append(name)
    return unique

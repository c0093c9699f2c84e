from __future__ import annotations


def unique_names(names: list[str]) -> list[str]:
    """The names with each repeat made unique as pandas.read_csv makes a header unique: the
    second A becomes A.1, the third A.2, skipping any name that the header already holds."""
    taken = set(names)
    uses: dict[str, int] = {}
    unique = []
    for name in names:
        count = uses.get(name, 0)
        candidate = name
        while count > 0:
            uses[name] = count + 1
            candidate = f"{name}.{count}"
            count = count + 1 if candidate in taken else uses.get(candidate, 0)
        taken.add(candidate)
        uses[candidate] = count + 1
        unique.append(candidate)
    return unique

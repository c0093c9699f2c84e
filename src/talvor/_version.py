from __future__ import annotations

from functools import lru_cache

DISTRIBUTION = "quorval"


@lru_cache(maxsize=None)
def version() -> str:
    """The installed version of the distribution that brings talvor, or "unknown" when talvor
    runs from a tree that was never installed. Looked up at the first call: importlib.metadata
    takes a twentieth of a second to import, on the way to every command."""
    import importlib.metadata

    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"

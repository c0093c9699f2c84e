from __future__ import annotations

import importlib.metadata

DISTRIBUTION = "quorval"


def version() -> str:
    """The installed version of the distribution that brings talvor, or "unknown" when talvor
    runs from a tree that was never installed."""
    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"

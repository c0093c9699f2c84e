from __future__ import annotations

EXTRA = "quorval[tools]"


def missing_tool(package: str) -> ImportError:
    """The error for an optional package that is not installed, naming the extra that brings it."""
    return ImportError(
        f"this part of talvor needs {package}, which is not installed; "
        f"install it with: pip install '{EXTRA}'",
        name=package,
    )

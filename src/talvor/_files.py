from __future__ import annotations

import os
from pathlib import Path
from typing import BinaryIO, Callable


def write_atomically(target: Path, write: Callable[[BinaryIO], None]) -> None:
    """Writes a file whole or not at all: `write` fills a new file in the target's folder, which
    is then synced and renamed over the target. On any failure or interrupt the new file is
    removed and the target left as it was."""
    temporary, descriptor = _create_beside(target)
    try:
        with open(descriptor, "wb") as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _create_beside(target: Path) -> tuple[Path, int]:
    # Created like any other new file (mode 0o666 less the umask), unlike tempfile's 0o600, as
    # it becomes the output itself.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    while True:
        temporary = target.with_name(f".{target.name[:120]}.{os.urandom(4).hex()}.tmp")
        try:
            return temporary, os.open(temporary, flags, 0o666)
        except FileExistsError:
            continue

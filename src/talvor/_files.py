from __future__ import annotations

import os
import shutil
import stat
import tempfile
from pathlib import Path
from typing import BinaryIO, Callable, Union

# What talvor takes as a path: text, or an os.PathLike of text such as a pathlib.Path.
PathArgument = Union[str, "os.PathLike[str]"]


def write_atomically(target: Path, write: Callable[[BinaryIO], None]) -> None:
    """Writes a file whole or not at all: `write` fills a new file in the target's folder, which
    is then synced and renamed over the target. On any failure or interrupt the new file is
    removed and the target left as it was.

    A target that is not a regular file (a pipe, a terminal, /dev/stdout) is written straight
    into: renaming over it would put a regular file in the place of the device or pipe."""
    if _is_special_file(target):
        with open(target, "wb") as stream:
            write(stream)
        return
    # The new file's name is known here from before the file is made, so that an interrupt coming
    # as it is made, or just after, still finds it to remove.
    made: list[Path] = []
    try:
        with _create_beside(target, made) as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(made[0], target)
    except BaseException:
        for path in made:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        raise


def _is_special_file(target: Path) -> bool:
    try:
        return not stat.S_ISREG(os.stat(target).st_mode)
    except (FileNotFoundError, NotADirectoryError):
        return False


def _create_beside(target: Path, made: list[Path]) -> BinaryIO:
    """A new file in the target's folder, under a name not taken, which `made` holds from just
    before the file is made."""
    # Created like any other new file (mode 0o666 less the umask), unlike tempfile's 0o600, as
    # it becomes the output itself.
    while True:
        made[:] = [target.with_name(f".{target.name[:120]}.{os.urandom(4).hex()}.tmp")]
        try:
            return open(made[0], "xb")
        except FileExistsError:
            made.clear()  # another's file: never to be removed


def write_atomically_by_path(target: Path, write: Callable[[Path], None]) -> None:
    """As write_atomically, for a library that writes only to a file it opens by name: `write`
    fills a new file in the target's folder, named by the path it is given, which is then synced
    and renamed over the target. A target that is not a regular file is given a copy of a file
    written in the folder for temporary files."""
    if _is_special_file(target):
        with tempfile.TemporaryDirectory() as folder:
            written = Path(folder) / target.name
            write(written)
            with open(written, "rb") as source, open(target, "wb") as stream:
                shutil.copyfileobj(source, stream)
        return

    def fill(stream: BinaryIO) -> None:
        # The library opens the new file anew by its name, and replaces what it holds.
        write(Path(stream.name))

    write_atomically(target, fill)

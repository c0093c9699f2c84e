from types import TracebackType
from typing import Callable, Literal, Optional, Protocol, Sequence, Union, final, overload

@final
class Table:
    """The values of one plot file, step-major float32, lent through the buffer protocol with
    shape (steps, parameters)."""

    @property
    def steps(self) -> int: ...
    @property
    def parameters(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def room(self) -> int: ...
    def to_lists(self) -> list[list[float]]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class OpenFile:
    """A plot file opened for reading, its descriptor closed with the object."""

    @property
    def closed(self) -> bool: ...
    def fileno(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> OpenFile: ...
    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType], /) -> None: ...

class Stream(Protocol):
    """A binary stream: read through readinto where it has one, else through read."""

    def read(self, size: int = ..., /) -> Optional[bytes]: ...

class ReadError(Exception):
    line: Optional[int]
    step: Optional[int]
    column: Optional[int]
    names: Optional[list[str]]

class UnclearWidth(Exception):
    line: Optional[int]
    step: Optional[int]
    column: Optional[int]
    names: Optional[list[str]]

def open_file(file_path: str, /) -> OpenFile: ...
def join(tables: list[Table], count: int, parameters: int, /) -> Table: ...
def chunk(parameters: int, rows: int, /) -> Table: ...

# The columns kept: indexes, ascending, or a callable given the head's names that returns them.
Columns = Union[Sequence[int], Callable[[list[str]], Sequence[int]], None]

Kept = tuple[str, list[str], int, Optional[Table], Union[ReadError, UnclearWidth, None], int]

@overload
def read(source: Union[str, int, Stream], n_digits: Optional[int] = None, *,
         head_only: bool = False, wakeup: int = -1, partial: Literal[False] = False,
         growing: Literal[False] = False, resume: None = None, columns: Columns = None,
         threads: int = 1, min_bytes_per_thread: int = 0,
         ) -> tuple[str, list[str], int, Optional[Table]]: ...
@overload
def read(source: Union[str, int, Stream], n_digits: Optional[int] = None, *,
         head_only: bool = False, wakeup: int = -1, partial: Literal[True],
         growing: bool = False, resume: Optional[tuple[int, int, int]] = None,
         into: Optional[Table] = None,
         columns: Columns = None) -> Kept: ...
@overload
def read(source: Union[str, int, Stream], n_digits: Optional[int] = None, *,
         head_only: bool = False, wakeup: int = -1, partial: bool = False,
         growing: Literal[True], resume: Optional[tuple[int, int, int]] = None,
         into: Optional[Table] = None,
         columns: Columns = None) -> Kept: ...

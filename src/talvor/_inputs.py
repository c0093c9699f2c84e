"""Plot files as users have them: plain or compressed (gzip, bzip2, xz, zstd, told by their magic
bytes, never by the name), on disk, in a FIFO or a pipe, on standard input, or as a binary file
object. Each is opened here as what the native reader reads: a descriptor for a plain file on
disk, which the reader reads on its own, or a binary stream, whose chunks it asks for through
Python; a compressed input is decompressed as a stream, chunk by chunk, never whole.

A decompressor's complaint (a bad CRC, a damaged block, an archive cut short) ends the stream as
if the data ended there, and is kept: the caller asks `damage()` whether the stream itself was
at fault before it takes the reader's verdict, since damage often first shows as a bad layout."""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import select
import signal
import stat
from contextlib import contextmanager
from dataclasses import dataclass
from types import ModuleType
from typing import IO, Iterator, Optional, Protocol, Union, cast

from talvor import _reader
from talvor._extras import EXTRA
from talvor._wait import signal_wakeup

# A file object's name where it has none of its own (or not a str).
STREAM_NAME = "<stream>"

# Enough bytes to tell every format by its whole magic: bzip2's is 10 bytes long.
MAGIC_BYTES = 10

_GZIP = b"\x1f\x8b\x08"  # the two identification bytes and the method, deflate
_XZ = b"\xfd7zXZ\x00"
_ZSTD = b"\x28\xb5\x2f\xfd"
# "BZh", the block size 1-9, then the magic of the first block or, for an empty archive, of the
# end of the stream: a title may well begin with "BZh", but hardly with all of it.
_BZIP2_BLOCKS = (b"\x31\x41\x59\x26\x53\x59", b"\x17\x72\x45\x38\x50\x90")

# How much of a damaged stream is decompressed at a time to find its own complaint.
_DRAIN_CHUNK = 1 << 20


def compression_of(head: bytes) -> Optional[str]:
    """The compression whose magic `head` (a file's first bytes) begins with, or None."""
    if head.startswith(_GZIP):
        return "gzip"
    if head.startswith(_XZ):
        return "xz"
    if head.startswith(_ZSTD):
        return "zstd"
    if (head.startswith(b"BZh") and head[3:4] in b"123456789" and len(head) >= 10
            and head[4:10] in _BZIP2_BLOCKS):
        return "bzip2"
    return None


class Readable(Protocol):
    """A readable binary stream as talvor takes one: a file object opened with "rb", say."""

    def read(self, size: int = ..., /) -> Optional[bytes]: ...


class MissingDecompressor(Exception):
    """A compressed input whose decompressor is not installed; the one argument says which
    package brings it."""


def zstd_module() -> ModuleType:
    """The standard library's zstd (Python 3.14 and newer), else backports-zstd's."""
    try:
        from compression import zstd  # type: ignore[import-not-found,unused-ignore]
    except ImportError:
        try:
            from backports import zstd  # type: ignore[import-not-found,no-redef,unused-ignore]
        except ImportError:
            raise MissingDecompressor(
                "the file is zstd-compressed, and reading it needs backports-zstd, which is not "
                f"installed; install it with: pip install '{EXTRA}'") from None
    return zstd  # type: ignore[no-any-return,unused-ignore]


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back for what is inside, and lets them through after it: a
    decompressor's file object that a signal handler's exception leaves half made complains of
    itself on standard error when it goes."""
    held = {signal.SIGINT, signal.SIGTERM}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def _decompressing(compression: str, raw: io.RawIOBase) -> io.BufferedIOBase:
    with _signals_held():
        return _decompressor(compression, raw)


def _decompressor(compression: str, raw: io.RawIOBase) -> io.BufferedIOBase:
    if compression == "gzip":
        return gzip.GzipFile(fileobj=raw, mode="rb")
    if compression == "bzip2":
        return bz2.BZ2File(raw)
    if compression == "xz":
        return lzma.LZMAFile(cast(IO[bytes], raw))
    return cast(io.BufferedIOBase, zstd_module().ZstdFile(raw))


class _Beneath(io.RawIOBase):
    """The compressed bytes as the decompressor reads them, keeping what their own reading
    raised (a failed read, a signal handler's exception, a file object's own error): that is
    handed on as it is, never taken for damage."""

    def __init__(self, raw: io.RawIOBase) -> None:
        super().__init__()
        self._raw = raw
        self.failure: Optional[BaseException] = None

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview | bytearray") -> Optional[int]:  # type: ignore[override]
        try:
            return self._raw.readinto(buffer)
        except BaseException as error:
            self.failure = error
            raise


class Decompressed(io.RawIOBase):
    """A decompressor's output as the reader's stream; its complaint ends the data and is kept."""

    def __init__(self, compression: str, raw: io.RawIOBase) -> None:
        super().__init__()
        self.compression = compression
        self._beneath = _Beneath(raw)
        self._stream = _decompressing(compression, self._beneath)
        self._damage: Optional[BaseException] = None

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview | bytearray") -> int:  # type: ignore[override]
        if self._damage is not None:
            return 0
        try:
            # One step of the decompressor at a time: readinto would fill the buffer whole, and
            # an archive that ends early makes it drop what it had decompressed for it.
            return self._stream.readinto1(buffer)
        except Exception as error:
            if error is self._beneath.failure or isinstance(error, MemoryError):
                raise
            self._damage = error
            return 0

    def damage(self, drain: bool = False) -> Optional[BaseException]:
        """The decompressor's complaint so far, or None. With drain, the rest of the stream is
        decompressed first, so that a check made only at its end (gzip's CRC) has its say."""
        if drain:
            chunk = bytearray(_DRAIN_CHUNK)
            while self.readinto(chunk) > 0:
                pass
        return self._damage

    def truncated(self) -> bool:
        """Whether the complaint is that the archive ends before its end: its complete part may
        still be worth reading."""
        return isinstance(self._damage, EOFError)

    def damage_text(self) -> str:
        return f"the {self.compression} stream is damaged: {self._damage}"


class _Prefixed(io.RawIOBase):
    """A stream's bytes with the first few, already read to tell its format, given again."""

    def __init__(self, head: bytes, rest: Readable) -> None:
        super().__init__()
        self._head = memoryview(head)
        self._rest = rest
        self._into = getattr(rest, "readinto", None)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview | bytearray") -> int:  # type: ignore[override]
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        if self._into is not None:
            count = self._into(buffer)
            if count is None:
                raise BlockingIOError("the stream has no data yet; a non-blocking stream "
                                      "cannot be read")
            return int(count)
        chunk = self._rest.read(len(buffer))
        if chunk is None:
            raise BlockingIOError("the stream has no data yet; a non-blocking stream cannot be "
                                  "read")
        if isinstance(chunk, str):
            raise TypeError("the file object gives text; open it in binary mode ('rb')")
        buffer[:len(chunk)] = chunk
        return len(chunk)


class _WaitedDescriptor(io.RawIOBase):
    """A FIFO's, a pipe's or a terminal's descriptor, borrowed, whose data is waited for in poll
    beside the signal wakeup descriptor, so that a signal landing just before the wait still
    runs its handler at once (a handler's exception ends the read)."""

    def __init__(self, fd: int, wakeup: int) -> None:
        super().__init__()
        self._fd = fd
        self._wakeup = wakeup
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN)
        if wakeup >= 0:
            self._poll.register(wakeup, select.POLLIN)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview | bytearray") -> int:  # type: ignore[override]
        self._wait_for_data()
        return os.readv(self._fd, [buffer])

    def _wait_for_data(self) -> None:
        while True:
            # An interrupted poll runs the handlers itself and is made again.
            ready = dict(self._poll.poll())
            if self._wakeup in ready:
                _drain(self._wakeup)
            if self._fd in ready:
                return


def _drain(wakeup: int) -> None:
    try:
        while os.read(wakeup, 64):
            pass
    except BlockingIOError:
        pass


def _read_head(stream: Readable) -> bytes:
    """Up to MAGIC_BYTES from the start of a stream, fewer only where it ends."""
    head = b""
    while len(head) < MAGIC_BYTES:
        chunk = stream.read(MAGIC_BYTES - len(head))
        if chunk is None:
            raise BlockingIOError("the stream has no data yet; a non-blocking stream cannot be "
                                  "read")
        if isinstance(chunk, str):
            raise TypeError("the file object gives text; open it in binary mode ('rb')")
        if not chunk:
            break
        head += chunk
    return head


# What the native reader reads: a descriptor or a stream, with the wakeup descriptor its wait
# for a FIFO's or pipe's data looks at (-1 for none).
Source = Union[int, io.RawIOBase]


@dataclass(frozen=True)
class Opened:
    source: Source
    wakeup: int
    # Set for a compressed input, to be asked about its damage.
    decompressed: Optional[Decompressed]


def stream_name(stream: object) -> str:
    """The name a run read from a file object goes by: its `name` where that is a str."""
    name = getattr(stream, "name", None)
    return name if isinstance(name, str) else STREAM_NAME


@contextmanager
def opened_path(path: str) -> Iterator[Opened]:
    """A plot file opened by its path (once: a FIFO is never opened twice), told plain or
    compressed. Raises _reader.ReadError where it cannot be opened, MissingDecompressor."""
    with _reader.open_file(path) as file, signal_wakeup(file.fileno()) as wakeup:
        fd = file.fileno()
        if _may_wait(os.fstat(fd).st_mode):
            yield _opened_stream(_WaitedDescriptor(fd, wakeup), wakeup)
        else:
            yield _opened_on_disk(fd, wakeup)


def _may_wait(mode: int) -> bool:
    # What cannot be read again from its start; a directory, say, is left to the reader's verdict.
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)


def _opened_on_disk(fd: int, wakeup: int) -> Opened:
    try:
        head = os.pread(fd, MAGIC_BYTES, os.lseek(fd, 0, os.SEEK_CUR))
    except OSError:
        head = b""  # the reader's own read says what is wrong
    compression = compression_of(head)
    if compression is None:
        return Opened(fd, wakeup, None)
    decompressed = Decompressed(compression, io.FileIO(fd, "rb", closefd=False))
    return Opened(decompressed, -1, decompressed)


def opened_stream(stream: Readable) -> Opened:
    """A binary file object, told plain or compressed from its first bytes (which it gives
    once: they are given again from here)."""
    if isinstance(stream, io.TextIOBase):
        raise TypeError("talvor reads binary file objects; open the file with 'rb'")
    return _opened_stream(stream, -1)


def _opened_stream(stream: Readable, wakeup: int) -> Opened:
    head = _read_head(stream)
    whole = _Prefixed(head, stream)
    compression = compression_of(head)
    if compression is None:
        return Opened(whole, wakeup, None)
    decompressed = Decompressed(compression, whole)
    return Opened(decompressed, wakeup, decompressed)

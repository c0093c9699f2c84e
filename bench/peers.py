"""The readers the benchmark compares, each returning its natural result.

quorval and the pure-Python reader return a list of columns of Python floats; numpy returns a 2-D
float32 array (one row per time step, one column per parameter); pandas a DataFrame of float32
columns. The floor builds quorval's result from an already parsed float32 array; `bytes` only reads
the file. `as_columns` turns any of these into float32 columns for the equality check, which is
never timed.
"""

import io
from array import array

import numpy as np

import quorval


def read_quorval(path, width):
    return quorval.native_read_talvor(path, width)


def parameter_count(first_line):
    tokens = first_line.split()
    return int(tokens[-1]) if tokens else 0


def data_line_fields(n):
    """Fields carried by each data line of a block: 10, 10, ..., then the rest."""
    full, rest = divmod(n, 10)
    return [10] * full + ([rest] if rest else [])


def read_python(path, width):
    # array('f') rounds each double to float32, so the columns hold what quorval's hold (the
    # decimal is rounded twice, first to double by float(), then to float32).
    with open(path, "rb") as plot_file:
        n = parameter_count(plot_file.readline())
        for _ in range(n):
            plot_file.readline()
        columns = [array("f") for _ in range(n)]
        appends = [column.append for column in columns]
        lines = []
        j = 0
        for fields in data_line_fields(n):
            lines.append([(appends[j + k], k * width, (k + 1) * width) for k in range(fields)])
            j += fields
        readline = plot_file.readline
        while readline():
            for cuts in lines:
                line = readline()
                for append, start, end in cuts:
                    append(float(line[start:end]))
    return [column.tolist() for column in columns]


def split_blocks(data):
    """The lines after the name lines, and the parameter count; a CR before the LF stays on the
    line but lies beyond the last field, so it is never parsed."""
    lines = data.split(b"\n")
    n = parameter_count(lines[0])
    body = lines[1 + n :]
    if body and body[-1] == b"":
        body.pop()
    return n, body


def field_bytes(body, n, width):
    """A (blocks, n, width) uint8 array of every field's bytes, cut from the data lines."""
    fields_per_line = data_line_fields(n)
    per_block = 1 + len(fields_per_line)
    blocks = len(body) // per_block
    if blocks * per_block != len(body):
        raise ValueError("the file ends inside a block")
    parts = []
    for i, fields in enumerate(fields_per_line, start=1):
        same_line = body[i::per_block]
        used = fields * width
        lengths = set(map(len, same_line))
        if len(lengths) == 1 and min(lengths) >= used:
            # Every line of this position has one length: cut the fields as a strided view.
            stride = lengths.pop()
            flat = np.frombuffer(b"".join(same_line), dtype=np.uint8)
            part = flat.reshape(blocks, stride)[:, :used]
        else:
            part = np.frombuffer(b"".join([line[:used] for line in same_line]), dtype=np.uint8)
            part = part.reshape(blocks, used)
        parts.append(part.reshape(blocks, fields, width))
    return np.concatenate(parts, axis=1) if parts else np.empty((0, n, width), np.uint8)


def read_numpy(path, width):
    # numpy's text reader parses each field as a double and then narrows it to float32: the
    # decimal is rounded twice. The fields are given a blank after them so that touching values
    # come apart, and one row per time step.
    with open(path, "rb") as plot_file:
        data = plot_file.read()
    n, body = split_blocks(data)
    fields = field_bytes(body, n, width)
    blocks = fields.shape[0]
    if blocks == 0 or n == 0:
        return np.empty((blocks, n), np.float32)
    spaced = np.empty((blocks, n, width + 1), np.uint8)
    spaced[:, :, :width] = fields
    spaced[:, :, width] = ord(" ")
    spaced[:, -1, width] = ord("\n")
    values = np.loadtxt(io.BytesIO(spaced.tobytes()), dtype=np.float32, ndmin=2)
    return values.reshape(blocks, n)


def read_pandas(path, width):
    import pandas as pd

    with open(path, "rb") as plot_file:
        n = parameter_count(plot_file.readline())
    per_block = 1 + len(data_line_fields(n))
    lines_per_block = per_block - 1

    def is_not_data(row):
        return row < 1 + n or (row - 1 - n) % per_block == 0

    table = pd.read_fwf(
        path,
        widths=[width] * 10,
        header=None,
        skiprows=is_not_data,
        dtype=np.float64,
    )
    values = table.to_numpy()
    blocks = len(values) // lines_per_block
    padded = np.full((len(values), 10), np.nan)
    padded[:, : values.shape[1]] = values
    wide = padded.reshape(blocks, lines_per_block * 10)[:, :n]
    return pd.DataFrame(wide.astype(np.float32))


def read_bytes(path, width):
    with open(path, "rb") as plot_file:
        return plot_file.read()


def floor(columns_f32):
    """The unavoidable cost of the result: Python floats of exactly the widened float32 values in
    one list per column, from a (n, blocks) C-ordered float32 array."""
    return columns_f32.tolist()


READERS = {
    "quorval": read_quorval,
    "python": read_python,
    "numpy": read_numpy,
    "pandas": read_pandas,
    "bytes": read_bytes,
}


def as_columns(name, result):
    """float32 columns, shape (n, blocks), of any reader's result."""
    if name in ("quorval", "python", "floor"):
        if not result:
            return np.empty((0, 0), np.float32)
        return np.array(result, dtype=np.float32)
    if name == "numpy":
        return np.ascontiguousarray(result.T)
    if name == "pandas":
        return np.ascontiguousarray(result.to_numpy(np.float32).T)
    raise ValueError(name)


def mismatches(reference, other):
    """How many values differ in their bits (so -0.0 and 0.0 differ, and equal NaNs agree)."""
    if reference.shape != other.shape:
        return -1
    return int(np.count_nonzero(reference.view(np.uint32) != other.view(np.uint32)))

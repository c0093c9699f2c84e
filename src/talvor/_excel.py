"""A run as an Excel workbook, written through openpyxl."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Union

from talvor._extras import missing_tool
from talvor._files import PathArgument, write_atomically
from talvor._writers import Writable

# A sheet's size: the header takes one of its rows.
MAX_STEPS = 1_048_575
MAX_COLUMNS = 16_384
# Rows turned into cells at a time, which bounds the memory their text takes.
_ROWS_AT_ONCE = 1024
# The values a cell cannot hold as numbers, as numpy (and the CSV) writes them.
_TEXTS = frozenset({"nan", "inf", "-inf", "-0.0"})
# Characters that a cell of an Excel file cannot hold (those openpyxl refuses).
_ILLEGAL = re.compile(r"[\000-\010\013\014\016-\037]")


def write_excel(run: Writable, path: PathArgument) -> None:
    """A workbook of one sheet: a header of the unique names, always as text, then a row per
    step. A number is written as the shortest decimal that reads back as the same float32 (2.4,
    not 2.4000000953674316); NaN, the infinities and -0.0, which a cell cannot hold as numbers
    (Excel reads -0 as 0), are the texts "nan", "inf", "-inf" and "-0.0", as in the CSV. A character a cell cannot hold (a control
    character) is written as its escape, \\x01. The file is written whole or not at all.

    Raises ValueError, before anything is written, for more steps or columns than a sheet
    holds."""
    check_size(run.steps, len(run.unique_names))
    try:
        from openpyxl import Workbook
        from openpyxl.cell import WriteOnlyCell
    except ImportError as error:
        raise missing_tool("openpyxl") from error
    values = run.to_numpy()

    def write(stream: Any) -> None:
        book = Workbook(write_only=True)
        sheet = book.create_sheet("run")
        header = []
        for name in run.unique_names:
            cell = WriteOnlyCell(sheet, value=_cell_text(name))
            cell.data_type = "s"  # never a formula, whatever the name begins with
            header.append(cell)
        sheet.append(header)
        for start in range(0, len(values), _ROWS_AT_ONCE):
            # numpy writes a float32 as the shortest text that reads back as the same float32.
            for row in values[start:start + _ROWS_AT_ONCE].astype(str).tolist():
                sheet.append([_cell_value(text) for text in row])
        book.save(stream)

    write_atomically(Path(path), write)


def check_size(steps: int, columns: int) -> None:
    if steps > MAX_STEPS:
        raise ValueError(f"an Excel sheet holds at most {MAX_STEPS:,} steps below its header; "
                         f"this run has {steps:,}")
    if columns > MAX_COLUMNS:
        raise ValueError(f"an Excel sheet holds at most {MAX_COLUMNS:,} columns; this run has "
                         f"{columns:,} parameters")


def _cell_value(text: str) -> Union[float, str]:
    return text if text in _TEXTS else float(text)


def _cell_text(name: str) -> str:
    return _ILLEGAL.sub(lambda match: match.group().encode("unicode_escape").decode(), name)

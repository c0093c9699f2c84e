from __future__ import annotations

import math
import struct
from typing import Optional, Union

JsonNumber = Union[float, str, None]
_FLOAT32 = struct.Struct("f")


def json_number(value: Optional[float]) -> JsonNumber:
    """A float as strict JSON can hold it: itself when finite, "nan", "inf" or "-inf" otherwise,
    and None (null) for a missing value."""
    if value is None or math.isfinite(value):
        return value
    if math.isnan(value):
        return "nan"
    return "inf" if value > 0 else "-inf"


def float32_text(value: float) -> str:
    """The shortest decimal text that reads back as the same float32: 2.4, not
    2.4000000953674316."""
    if not math.isfinite(value):
        return repr(value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if _as_float32(float(text)) == value:
            # repr gives back the same digits, written as Python writes floats.
            return repr(float(text))
    return repr(value)


def _as_float32(value: float) -> float:
    try:
        return float(_FLOAT32.unpack(_FLOAT32.pack(value))[0])
    except OverflowError:
        return math.copysign(math.inf, value)

"""A run as an xarray Dataset, and as a netCDF-4 file written through xarray and netCDF4."""

from __future__ import annotations

import datetime
import unicodedata
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

from talvor._extras import missing_tool
from talvor._files import PathArgument, write_atomically_by_path
from talvor._version import version
from talvor._writers import Writable
from talvor.errors import MissingParameterError

if TYPE_CHECKING:
    import xarray

DIMENSION = "step"
CONVENTIONS = "CF-1.8"


def to_xarray(run: Writable, x: Optional[str] = None) -> xarray.Dataset:
    """One variable per parameter along `step`, named by the unique names; x's parameter as a
    coordinate instead. The variables are views of the run's table."""
    xr = _xarray()
    values = run.to_numpy()
    names = run.unique_names
    if x is not None:
        x = _unique_name(run, x)
    data: dict[str, Any] = {}
    coordinates: dict[str, Any] = {}
    for j, (name, key) in enumerate(zip(names, _apart_from_the_dimension(names))):
        attributes = {"long_name": name}
        if key != name:
            attributes["comment"] = _renamed(key, name)
        (coordinates if name == x else data)[key] = (DIMENSION, values[:, j], attributes)
    dataset: xarray.Dataset = xr.Dataset(
        data, coords=coordinates,
        attrs={"title": run.title, "n_digits": run.n_digits, "path": run.path})
    return dataset


def write_netcdf(run: Writable, path: PathArgument) -> None:
    """A netCDF-4 file following the CF conventions: the dimension `step`, one float32
    variable per parameter named by its unique name made safe for netCDF, with the name as
    `long_name`, and the global attributes title, source, history and the run's n_digits and
    path. The file is written whole or not at all."""
    xr = _xarray()
    try:
        import netCDF4  # noqa: F401  (the engine xarray writes with)
    except ImportError as error:
        raise missing_tool("netCDF4") from error
    values = run.to_numpy()
    variables: dict[str, Any] = {}
    encoding: dict[str, Any] = {}
    for j, (name, safe) in enumerate(zip(run.unique_names, safe_names(run.unique_names))):
        attributes = {"long_name": name}
        if safe != _made_safe(name):
            attributes["comment"] = _renamed(safe, _made_safe(name))
        variables[safe] = (DIMENSION, values[:, j], attributes)
        # No fill value: every value is data, NaN included, and reads back as it was.
        encoding[safe] = {"_FillValue": None}
    dataset = xr.Dataset(variables, attrs=_global_attributes(run))
    write_atomically_by_path(
        Path(path),
        lambda written: dataset.to_netcdf(written, engine="netcdf4", format="NETCDF4",
                                          encoding=encoding))


def safe_names(names: list[str]) -> list[str]:
    """The names as netCDF takes them (see _made_safe), each distinct from the dimension and
    from the others: a taken one gets `_2`, `_3`, ... added."""
    return _distinct([_made_safe(name) for name in names])


def _apart_from_the_dimension(names: list[str]) -> list[str]:
    """The unique names, the one that is the dimension's name renamed (`step_2`)."""
    return _distinct(names)


def _distinct(names: list[str]) -> list[str]:
    taken = {DIMENSION}
    distinct = []
    for name in names:
        candidate = name
        count = 1
        while candidate in taken:
            count += 1
            candidate = f"{name}_{count}"
        taken.add(candidate)
        distinct.append(candidate)
    return distinct


def _renamed(name: str, wanted: str) -> str:
    what = "the dimension" if wanted == DIMENSION else "another variable"
    return f"named {name!r} because {wanted!r} is taken by {what}"


def _made_safe(name: str) -> str:
    """A name netCDF accepts: NFC (netCDF normalizes names so), a `/` or a control character as
    `_`, and `_` before a first character that is not a letter, a digit or `_`."""
    text = "".join("_" if c == "/" or unicodedata.category(c) == "Cc" else c
                   for c in unicodedata.normalize("NFC", name))
    if not text or not (text[0].isalnum() or text[0] == "_" or ord(text[0]) > 127):
        text = "_" + text
    return text


def _global_attributes(run: Writable) -> dict[str, Any]:
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {"Conventions": CONVENTIONS, "title": run.title,
            "source": f"TALVOR plot file {run.path}",
            "history": f"{now} written by talvor {version()} from {run.path}",
            "n_digits": run.n_digits, "path": run.path}


def _unique_name(run: Writable, name: str) -> str:
    names = run.unique_names
    if name in names:
        return name
    raise MissingParameterError(run.path, name)


def _xarray() -> Any:
    try:
        import xarray
    except ImportError as error:
        raise missing_tool("xarray") from error
    return xarray

"""A run as an HDF5 file, written through h5py."""

from __future__ import annotations

from pathlib import Path

from talvor._extras import missing_tool
from talvor._files import PathArgument, write_atomically_by_path
from talvor._writers import Writable


def write_hdf5(run: Writable, path: PathArgument) -> None:
    """An HDF5 file of the dataset `table`, float32 of shape (steps, parameters) as to_numpy
    gives it, the datasets `names` and `unique_names` (UTF-8 strings, one per column), and the
    file's attributes title, n_digits and path. The file is written whole or not at all."""
    try:
        import h5py
    except ImportError as error:
        raise missing_tool("h5py") from error
    values = run.to_numpy()
    text = h5py.string_dtype("utf-8")

    def write(written: Path) -> None:
        with h5py.File(written, "w") as file:
            file.create_dataset("table", data=values)
            file.create_dataset("names", data=run.names, dtype=text, shape=(len(run.names),))
            file.create_dataset("unique_names", data=run.unique_names, dtype=text,
                                shape=(len(run.names),))
            file.attrs["title"] = run.title
            file.attrs["n_digits"] = run.n_digits
            file.attrs["path"] = run.path

    write_atomically_by_path(Path(path), write)

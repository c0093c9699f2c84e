"""Named runs from TALVOR plot files: the title, the parameters' names and their columns, as
lists, numpy arrays, a pandas DataFrame or an xarray Dataset; CSV, Parquet, netCDF, HDF5 and
Excel; plots; comparisons of two runs.

    run = talvor.read("case.plt")       # the field width found from the first block
    run["PRESSURE"]                    # that parameter's column

The values come from talvor's own native reader, built from quorval's: straight into float32
arrays, without the interpreter lock, so that talvor.read_many reads files on threads side by
side. talvor.read needs no other package; the rest needs the packages of the extra
quorval[tools]."""

from talvor._version import version as _version
from talvor.compare import Comparison, ParameterDifference, compare
from talvor.errors import MissingParameterError, PlotFileError
from talvor.export import (ExportResult, export_file, export_files, write_csv, write_excel,
                           write_hdf5, write_netcdf, write_parquet)
from talvor.follow import Follower, follow
from talvor.many import read_many
from talvor.plot import plot_runs
from talvor.run import Run, read
from talvor.summary import ParameterSummary, RunSummary, summarize
from talvor.tolerance import Tolerance


def __getattr__(name: str) -> str:
    # __version__, the installed version of quorval, the distribution that brings talvor: looked
    # up when first asked for (see talvor._version).
    if name == "__version__":
        return _version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "Comparison",
    "ExportResult",
    "Follower",
    "MissingParameterError",
    "ParameterDifference",
    "ParameterSummary",
    "PlotFileError",
    "Run",
    "RunSummary",
    "Tolerance",
    "compare",
    "export_file",
    "export_files",
    "follow",
    "plot_runs",
    "read",
    "read_many",
    "summarize",
    "write_csv",
    "write_excel",
    "write_hdf5",
    "write_netcdf",
    "write_parquet",
]

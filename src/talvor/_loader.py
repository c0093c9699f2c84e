"""Where the values of a run come from. Everything else in talvor gets its columns through
load_columns, so that another reader can take the extension module's place here alone."""

from __future__ import annotations

import quorval

from talvor.errors import PlotFileError


def load_columns(path: str, n_digits: int) -> list[list[float]]:
    """The columns of the file as quorval.native_read_talvor returns them.

    Raises PlotFileError, with the module's text as the reason, where the module aborts."""
    try:
        return quorval.native_read_talvor(path, n_digits)
    except BaseException as error:
        if not _is_native_abort(error):
            raise
        reason = str(error)
    # Raised outside the handler, so that the NativeAbort is neither its cause nor its context:
    # the class cannot be pickled by reference, and distributed (through tblib) pickles both
    # with every exception, which would make the error impossible to send between processes.
    raise PlotFileError(path, reason)


def _is_native_abort(error: BaseException) -> bool:
    # The class is not an attribute of the module, so it can only be told by its name.
    kind = type(error)
    return kind.__name__ == "NativeAbort" and kind.__module__ == "quorval"

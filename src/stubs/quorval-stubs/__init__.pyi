# Type information for the extension module quorval, which type checkers cannot read from the
# shared library itself. Installed as the stub-only package quorval-stubs beside the module.

__all__ = ["native_read_talvor"]

def native_read_talvor(file_path: str, n_digits: int) -> list[list[float]]:
    """Reads a TALVOR plot file into one list of floats per parameter.

    Parameters
    ----------
    file_path: str
        the path of the plot file, handed to the operating system unchanged (a str only: not
        bytes, not a path object)
    n_digits: int
        the width in bytes of one data field, 0 to 4294967295: 12 for files written with 6
        significant digits, 15 for files written with 9

    Returns
    -------
    all_data: list[list[float]]
        one list per parameter, in the order of the file's name lines, each holding that
        parameter's value at every time step as the 32-bit float of its field widened to a float

    Raises
    ------
    TypeError, OverflowError, UnicodeEncodeError
        for a bad argument, before any file is opened
    NativeAbort
        derived from BaseException, not Exception, when the file cannot be opened or read or
        departs from the layout; a failure report goes to standard error first
    """
    ...

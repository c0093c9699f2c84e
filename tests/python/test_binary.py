"""What the installed extension modules ask of the system that loads them.

The wheels are tagged manylinux_2_28: they must load on the glibc 2.28 systems that compute
clusters run (RHEL 8 and its rebuilds), whose libstdc++ is that of GCC 8. A symbol of a newer
version, taken in by a new call or a new standard library feature, makes the module fail to import
there, however well it works on the machine that built it.
"""

import importlib.metadata
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import quorval

# The newest version of each versioned interface that a glibc 2.28 system with GCC 8's libstdc++
# provides.
NEWEST = {
    "GLIBC": (2, 28),
    "GLIBCXX": (3, 4, 25),
    "CXXABI": (1, 3, 11),
}
# The C library's symbols are the module's own choice. The C++ library's also depend on the
# compiler: from GCC 13 on, libstdc++'s headers call functions that only the library of that GCC
# has (std::string's _M_replace_cold), so a module built from the sdist by one needs its own
# system's library, as it should. The wheels are built with GCC 12.
NEWEST_WHEEL_GCC = 12
VERSIONED = re.compile(r"\b(?P<interface>GLIBC|GLIBCXX|CXXABI)_(?P<version>\d+(?:\.\d+)*)\b")
# objdump -T: address, flags, section, size, version (or "Base"), name.
SYMBOL = re.compile(
    r"^[0-9a-f]+ (?P<flags>.{7}) (?P<section>\S+)\s+[0-9a-f]+\s+(?P<version>\S+)?\s+(?P<name>\S+)$"
)


def installed_extensions():
    """Every extension module the distribution installed, found through its record of files, so
    that one added later is checked too."""
    try:
        files = importlib.metadata.files("quorval") or []
    except importlib.metadata.PackageNotFoundError:
        files = []
    found = sorted({Path(str(f.locate())).resolve() for f in files if f.name.endswith(".so")})
    return found or [Path(quorval.__file__).resolve()]


EXTENSIONS = installed_extensions()


def dynamic_symbols(path):
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed (Debian's binutils)")
    listing = subprocess.run([objdump, "-T", str(path)], capture_output=True, text=True,
                             check=True).stdout
    return [match for line in listing.splitlines() if (match := SYMBOL.match(line))]


def test_the_module_itself_is_among_the_extensions_checked():
    assert Path(quorval.__file__).resolve() in EXTENSIONS


def too_new(path, interfaces):
    found = []
    for symbol in dynamic_symbols(path):
        versioned = VERSIONED.search(symbol["version"] or "")
        if versioned is None or versioned["interface"] not in interfaces:
            continue
        version = tuple(int(part) for part in versioned["version"].split("."))
        if version > NEWEST[versioned["interface"]]:
            found.append(f"{symbol['name']}@{versioned[0]}")
    return found


def installed_from_manylinux_wheel():
    try:
        wheel = importlib.metadata.distribution("quorval").read_text("WHEEL") or ""
    except importlib.metadata.PackageNotFoundError:
        return False
    return "manylinux" in wheel


def newest_gcc_that_built(path):
    """The major version of the newest GCC named in the binary's .comment notes, or None."""
    majors = [int(major) for major in re.findall(rb"GCC: \([^)\n]*\) (\d+)\.", path.read_bytes())]
    return max(majors, default=None)


@pytest.mark.parametrize("path", EXTENSIONS, ids=lambda path: path.name)
def test_extension_needs_no_c_library_newer_than_glibc_2_28(path):
    assert too_new(path, {"GLIBC"}) == []


def unlike_a_wheel(path):
    """Why a module built from source is not built as the wheels are, or None. Such a module
    needs what its own toolchain's libstdc++ has, which is all it needs to work where it was
    built."""
    if installed_from_manylinux_wheel():
        return None
    gcc = newest_gcc_that_built(path)
    if gcc is not None and gcc > NEWEST_WHEEL_GCC:
        return f"built from source by GCC {gcc}, which the wheels are not built with"
    # Instrumented code keeps out-of-line checks (std::__throw_bad_array_new_length) that the
    # plain build of the wheels leaves out.
    if any(symbol["name"] == "__asan_init" for symbol in dynamic_symbols(path)):
        return "a sanitizer build, never shipped"
    return None


@pytest.mark.parametrize("path", EXTENSIONS, ids=lambda path: path.name)
def test_extension_needs_no_cxx_library_newer_than_gcc_8s(path):
    reason = unlike_a_wheel(path)
    if reason is not None:
        pytest.skip(reason)
    assert too_new(path, {"GLIBCXX", "CXXABI"}) == []


@pytest.mark.parametrize("path", EXTENSIONS, ids=lambda path: path.name)
def test_extension_exports_only_its_init_function(path):
    # Everything else stays inside, above all the replaced allocation functions, which must not
    # take over the interpreter's own.
    module_name = path.name.split(".")[0]
    exported = [symbol["name"] for symbol in dynamic_symbols(path)
                if symbol["section"] != "*UND*" and symbol["flags"][0] != "l"]
    assert exported == [f"PyInit_{module_name}"]


@pytest.mark.parametrize("path", EXTENSIONS, ids=lambda path: path.name)
def test_extension_that_takes_dladdr_from_before_glibc_2_34_needs_libdl(path):
    # Before 2.34 that version of dladdr lives in libdl, which the module must then load itself
    # rather than count on the interpreter having loaded it.
    if not any(symbol["name"] == "dladdr" and "GLIBC_2.2.5" in (symbol["version"] or "")
               for symbol in dynamic_symbols(path)):
        pytest.skip("the module does not take dladdr's first version")
    headers = subprocess.run([shutil.which("objdump"), "-p", str(path)], capture_output=True,
                             text=True, check=True).stdout
    assert re.search(r"^\s*NEEDED\s+libdl\.so\.2$", headers, re.M)

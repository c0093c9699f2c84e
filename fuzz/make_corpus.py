"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed starts with the target's option bytes (see the target's source), then the text itself.
Run again after changing a seed; libFuzzer adds what it finds to a separate working corpus, so
these stay small.
"""

import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"

FLOAT_TEXTS = [
    "1.5", "-2.25e3", ".5", "5.", "1.e5", "+1.0E+05", "1e0005", "007.50", "-0", "+0.0e-3", "0.1",
    "2.4", "16777217", "16777219", "16777217.000000000000000000001", "3.4028235e38",
    "340282356779733661637539395458142568447", "340282356779733661637539395458142568448",
    "3.4028236e38", "-1e39", "1e-45", "7e-46", "7.1e-46", "1.17549435e-38", "1e99999999999999",
    "-1e-99999999999999", "0e99999999999", "inf", "Infinity", "-INF", "nan", "-nan", "", "+",
    ".", "+.", "e5", ".e1", "1e+", "1e+-5", "1.5-300", "1.5D+00", "0x1A", "1_000", "1,5", "1 5",
    "--1", "1..2", "1e5.5", "nan(1)", "infinit", "infinityx", "\uff11", "1.4012984643248170709e-45",
    "0." + "0" * 44 + "7006492321624085354618647916449580656401309709382578858785341419448955413429303",
]
# (bits, variant, style): midpoints between neighbours, nudged up or down, in several notations.
MIDPOINTS = [(0x00000000, 0, 0), (0x00000001, 1, 4), (0x007FFFFF, 2, 7), (0x00800000, 0, 10),
             (0x3F800000, 1, 1), (0x4B7FFFFF, 0, 5), (0x4B800000, 2, 12), (0x7F7FFFFF, 0, 0),
             (0x7F7FFFFF, 2, 3), (0x3DCCCCCD, 3, 8)]

DEMO = (b"demo run   3\nTIME\nPRESSURE\nLEVEL\n step 1\n  0.0000E+00  1.0130E+05  2.5000E+00\n"
        b" step 2\n  1.0000E+01-1.01250E+05  2.4000E+00\n")


def width_header(mode, value=0):
    return bytes([mode]) + struct.pack(">I", value)


def plot_seeds():
    sample = (ROOT.parent / "examples" / "sample.plt").read_bytes()
    yield "sample_w12", width_header(2) + sample
    yield "sample_w15_pieces", width_header(4 + 8 * 3) + sample
    yield "demo_w12", width_header(3) + DEMO
    yield "demo_crlf_pieces", width_header(2 + 8 * 1) + DEMO.replace(b"\n", b"\r\n")
    yield "demo_w15", width_header(4) + DEMO
    yield "demo_w0", width_header(0) + DEMO
    yield "no_params", width_header(1) + b"\nany text\n\xc3\xa9\n"
    yield "bad_count", width_header(2) + b"3 params\nA\nB\nC\n"
    yield "plus_count", width_header(2) + b"run +1\nX\nh\n      1.5e0\n"
    yield "utf8_boundary", width_header(2) + b"x 1\nX\nh\n          \xc3\xa91.5\n"
    yield "small_width", width_header(6, 0x05000000) + b"t 2\na\nb\nh\n  1.0  2.5\n"
    yield "large_width", width_header(7, 0xFFFFFFFF) + b"t 1\na\nh\n1\n"
    yield "invalid_utf8", width_header(2) + b"t 1\na\nh\n\xff\n"
    yield "missing_data", width_header(2) + DEMO + b"\n"
    rows = [" ".join(f"{(i * 10 + k) * 0.37:11.4E}" for k in range(10)) for i in range(3)]
    twenty_three = "t 23\n" + "".join(f"P{i}\n" for i in range(23))
    block = f" step\n {rows[0]}\n {rows[1]}\n {rows[2][:35]}\n"
    yield "twenty_three", width_header(2) + (twenty_three + block * 2).encode()


def line_seeds():
    plain = bytes([0xC0, 0, 7, 0])  # whole reads, no interruption, 8192-byte buffer, no failure
    yield "crlf", plain + b"a\r\nb\rc\r\r\nd\r"
    yield "bytes_one_by_one", bytes([0, 2, 0, 0]) + b"first\nsecond line\n\nlast"
    yield "invalid", bytes([3, 1, 2, 0]) + b"ok\n\xff\n\xed\xa0\x80\n\xc0\x80\n\xc3\xa9\n\xf4\x90\x80\x80\n"
    yield "cut_sequence", bytes([1, 0, 1, 0]) + b"\xe2\x82\nabc\xf0\x9f\x98\x80\n"
    yield "fails_mid_line", bytes([5, 0, 4, 0x45]) + b"line one\nline two\nline three\n"
    yield "fails_at_boundary", bytes([0xC0, 1, 5, 0x43]) + b"ab\ncd\nef\n"
    yield "long_line", plain + b"x" * 3000 + b"\n" + "é".encode() * 500


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for i, text in enumerate(FLOAT_TEXTS):
        write("parse_float32", f"text{i:02d}", b"\x00" + text.encode())
    for i, (bits, variant, style) in enumerate(MIDPOINTS):
        write("parse_float32", f"midpoint{i:02d}", b"\x02" + struct.pack(">I", bits) + bytes([variant, style]))
    write("parse_float32", "alphabet", b"\x03" + bytes(range(0, 60, 3)))
    for name, data in line_seeds():
        write("line_reader", name, data)
    for name, data in plot_seeds():
        write("plot_file", name, data)


if __name__ == "__main__":
    main()

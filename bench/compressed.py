"""Times talvor.read of a compressed plot file against decompression alone plus the plain read.

    python bench/compressed.py [--megabytes 50] [--parameters 500] [--repeats 5] [--level 6]

For each of gzip, bzip2, xz and zstd, one seeded file (bench/generate.py) is compressed, and the
readers take turns, round after round: talvor.read of the plain file, the decompressor reading
the compressed file to its end (what decompression alone costs, through the same file class
talvor reads it with), and talvor.read of the compressed file. Each read of a compressed file is
first checked to give the plain file's values, bit for bit. The medians are printed, with the
ratio  compressed read / (decompression alone + plain read), which is 1.0 where the reading adds
nothing to the decompression it cannot avoid.
"""

import argparse
import bz2
import gzip
import lzma
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

import talvor  # noqa: E402
from talvor._inputs import zstd_module  # noqa: E402


def formats(level):
    zstd = zstd_module()
    return {
        "gzip": (".gz", lambda data: gzip.compress(data, level), gzip.GzipFile),
        "bzip2": (".bz2", lambda data: bz2.compress(data, min(level, 9)), bz2.BZ2File),
        "xz": (".xz", lambda data: lzma.compress(data, preset=level), lzma.LZMAFile),
        "zstd": (".zst", lambda data: zstd.compress(data, level), zstd.ZstdFile),
    }


def decompress_alone(opener, path):
    with opener(path, "rb") as stream:
        chunk = bytearray(1 << 16)
        while stream.readinto(chunk):
            pass


def median_seconds(work, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--parameters", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--level", type=int, default=6)
    arguments = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as folder:
        plain = Path(folder) / "run.plt"
        generate.write_plot_file(plain, arguments.parameters, 12, arguments.megabytes)
        data = plain.read_bytes()
        reference = talvor.read(plain).to_numpy().tobytes()
        print(f"{len(data) / 1e6:.1f} MB, {arguments.parameters} parameters, "
              f"median of {arguments.repeats}")
        print(f"{'format':8}{'size MB':>9}{'plain s':>9}{'decomp s':>10}{'read s':>9}"
              f"{'ratio':>8}")
        for name, (suffix, compress, opener) in formats(arguments.level).items():
            packed = Path(folder) / f"run.plt{suffix}"
            packed.write_bytes(compress(data))
            assert talvor.read(packed).to_numpy().tobytes() == reference, name
            turns = {"plain": lambda: talvor.read(plain),
                     "decompress": lambda: decompress_alone(opener, packed),
                     "read": lambda: talvor.read(packed)}
            for work in turns.values():
                work()  # warm-up
            seconds = {key: [] for key in turns}
            for _ in range(arguments.repeats):
                for key, work in turns.items():
                    seconds[key].append(median_seconds(work, 1))
            plain_s, decompress_s, read_s = (statistics.median(seconds[key]) for key in turns)
            ratio = read_s / (decompress_s + plain_s)
            print(f"{name:8}{packed.stat().st_size / 1e6:9.1f}{plain_s:9.3f}{decompress_s:10.3f}"
                  f"{read_s:9.3f}{ratio:8.2f}")


if __name__ == "__main__":
    main()

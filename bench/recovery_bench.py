#!/usr/bin/python3
"""LPC recovery end to end: "Updater -U -t RECOVER" writes a 64 KiB image,
enciphered in its BIRD file, into the simulated boot ROM throttled to a real
line rate (fingerprint, unlock, erase, deciphered write with the chip's
compare, go), and lpc21isp writes the same plain image, in the same run.

Prints the wall time of each, the bytes on the line, the line limit those
bytes set at the rate (bytes / (baud / 10)) and the ratio to it.

    bench/recovery_bench.py [--updater build/Updater] [--baud 115200] [--size 65536]
"""
import argparse
import os
import pathlib
import random
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "sim"))
import birdgen  # noqa: E402
from lpc_isp_bench import run_against_sim  # noqa: E402

# The simulator's default chip serial-number words.
UID = (0x1B0E4A21, 0x5C02F7D3, 0x0A3F6E91, 0x7712C4B8)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--updater", default=str(ROOT / "build" / "Updater"))
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--size", type=int, default=64 * 1024)
    args = p.parse_args()

    image = random.Random(64).randbytes(args.size)
    runs = []
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        plain = tmp / "image.bin"
        plain.write_bytes(image)
        bird = tmp / "recovery.bird"
        bird.write_bytes(birdgen.make_bird(firmware=[(0, birdgen.encipher(image, UID))], build=1,
                                           version="1.0.0", serial=0x5EC0FFEE, model="TSPico"))
        (tmp / "dev").mkdir()
        # No module comes up afterwards: one look on an empty USB bus, no wait.
        env = dict(os.environ, TESSALINE_DEVICE_DIR=str(tmp / "dev"), UPDATER_RECOVERY_START_TIMEOUT_MS="0")
        runs.append(("Updater", ) + run_against_sim(
            tmp, "updater", args.baud,
            lambda port: [args.updater, "-u", "http://127.0.0.1:9/cgi/u", "-i", str(tmp / "store"), "-U", "-t",
                          "RECOVER", "-s", port, "-f", str(bird)], env=env))
        lpc21isp = shutil.which("lpc21isp")
        if lpc21isp:
            runs.append(("lpc21isp",) + run_against_sim(
                tmp, "lpc21isp", args.baud,
                lambda port: [lpc21isp, "-bin", "-verify", "-donotstart", str(plain), port, str(args.baud), "14746"]))
        else:
            print("lpc21isp is not installed: only the updater is measured")

    print("recovery of %d bytes at %d baud (load average %.2f %.2f %.2f)" % ((args.size, args.baud) + os.getloadavg()))
    print("%-10s %8s %10s %9s %11s %8s" % ("client", "seconds", "to chip", "answers", "line limit", "ratio"))
    for name, seconds, stats, flash in runs:
        # Word 7 is the vector checksum that lpc21isp writes into the image.
        if flash[0x20:args.size] != image[0x20:] or flash[:0x1C] != image[:0x1C]:
            raise RuntimeError("%s left a flash that differs from the image" % name)
        wire = stats["received"] + stats["sent"]
        limit = wire / (args.baud / 10.0)
        print("%-10s %8.3f %10d %9d %10.3fs %8.3f" % (name, seconds, stats["received"], stats["sent"], limit,
                                                       seconds / limit))
    if len(runs) == 2:
        print("Updater takes %.2f of lpc21isp's time" % (runs[0][1] / runs[1][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

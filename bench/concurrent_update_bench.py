#!/usr/bin/python3
"""Many modules at once: the wall time of eight Updater processes, each
updating its own simulated module on a USB driver node, against the time of
one such update alone. Every flash is checked after every run. Prints the
median of several runs of each and their ratio (8 at once / 1 alone; 8 would
mean no overlap at all), and the machine's load.

Then the terminal output of one update of a 1 MiB image with the standard
output on a pseudo-terminal: the bytes the progress bar and the spinner drew
(target: at most 16 KiB) and the whole output.

    bench/concurrent_update_bench.py [--updater build/Updater] [--runs 3] [--kib 64] [--bar-kib 1024]
"""
import argparse
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import birdgen  # noqa: E402
from sim_module import ModuleConfig, Simulator  # noqa: E402
from updater_run import isolated, run_on_pty  # noqa: E402

DEAD_URL = "http://127.0.0.1:9/cgi/u"
FIRMWARE_ADDRESS = 0x8000
SERIAL_OFFSETS = (0x8010, 0x8040)   # where each module's serial number goes
BUILD = 4300
RUN_TIMEOUT_S = 600


def make_bird(path, kib):
    image = random.Random(kib).randbytes(kib * 1024)
    loader = random.Random(kib + 1).randbytes(700)
    path.write_bytes(birdgen.make_bird(firmware=[(FIRMWARE_ADDRESS, image)], loaders=[(0x10000000, loader)],
                                       build=BUILD, version="2.13.0", model="TSRouter",
                                       serial_offsets=SERIAL_OFFSETS))
    return image


def update_all(updater, serials, store, bird, env):
    """Wall time from starting the first process to the end of the last."""
    started = time.monotonic()
    # A module missing from USB would send -U searching TCP/IP: each run has a namespace of its own.
    runs = [subprocess.Popen(isolated([updater, "-u", DEAD_URL, "-i", store, "-U", "-d", "%08X" % s, "-f", str(bird)]),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             text=True, env=env) for s in serials]
    outputs = [run.communicate(timeout=RUN_TIMEOUT_S)[0] for run in runs]
    elapsed = time.monotonic() - started
    for serial, run, out in zip(serials, runs, outputs):
        if run.returncode != 0:
            raise RuntimeError("update of %08X failed:\n%s" % (serial, out))
    return elapsed


def check_flash(path, image, serial):
    flash = pathlib.Path(path).read_bytes()
    expected = birdgen.patch_serial(image, FIRMWARE_ADDRESS, serial, *SERIAL_OFFSETS)
    if flash[FIRMWARE_ADDRESS:FIRMWARE_ADDRESS + len(image)] != expected:
        raise RuntimeError("flash %s does not hold the image" % path)


def bench(updater, count, runs, kib):
    times = []
    with tempfile.TemporaryDirectory(prefix="concurrent-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        bird = tmp / "build.bird"
        image = make_bird(bird, kib)
        for run in range(runs):
            devices = tmp / ("dev%d" % run)
            devices.mkdir()
            serials = [0x64000000 + i for i in range(count)]
            flashes = [tmp / ("flash-%d-%08X.bin" % (run, s)) for s in serials]
            modules = [ModuleConfig(serial=s, transport="usbnode", device_dir=str(devices), flash_file=str(f),
                                    new_build=BUILD, new_version=(2, 13, 0)) for s, f in zip(serials, flashes)]
            env = dict(os.environ, TESSALINE_DEVICE_DIR=str(devices))
            with Simulator(modules):
                times.append(update_all(updater, serials, str(tmp / "home"), bird, env))
            for serial, flash in zip(serials, flashes):
                check_flash(flash, image, serial)
    return times


def drawn_bytes(screen):
    """Bytes of in-place drawing (bar, spinner, erasing): everything from a
    line's first carriage return to its end; the rest are message lines."""
    return sum(len(line) - line.index(b"\r") for line in screen.split(b"\n") if b"\r" in line)


def bench_terminal(updater, runs, kib):
    drawn, total = [], []
    with tempfile.TemporaryDirectory(prefix="terminal-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        bird = tmp / "build.bird"
        image = make_bird(bird, kib)
        serial = 0x65000000
        for run in range(runs):
            devices = tmp / ("dev%d" % run)
            devices.mkdir()
            flash = tmp / ("flash-%d.bin" % run)
            module = ModuleConfig(serial=serial, transport="usbnode", device_dir=str(devices), flash_file=str(flash),
                                  flash_size=FIRMWARE_ADDRESS + 2 * kib * 1024, new_build=BUILD,
                                  new_version=(2, 13, 0))
            env = dict(os.environ, TESSALINE_DEVICE_DIR=str(devices))
            argv = [updater, "-u", DEAD_URL, "-i", str(tmp / "home"), "-U", "-d", "%08X" % serial, "-f", str(bird)]
            with Simulator([module]):
                status, screen, errors = run_on_pty(argv, timeout=RUN_TIMEOUT_S, env=env)
            if status != 0:
                raise RuntimeError("update on a terminal failed:\n%s" % errors)
            check_flash(flash, image, serial)
            drawn.append(drawn_bytes(screen))
            total.append(len(screen))
    return drawn, total


def summary(times):
    return "median %7.2f s  (min %7.2f, max %7.2f, %d runs)" % (
        statistics.median(times), min(times), max(times), len(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", default=os.environ.get("UPDATER_BIN", str(ROOT / "build" / "Updater")))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kib", type=int, default=64, help="firmware image size")
    parser.add_argument("--bar-kib", type=int, default=1024, help="image size of the update on a terminal")
    args = parser.parse_args()
    if not os.access(args.updater, os.X_OK):
        print("no Updater at %s (build first or pass --updater)" % args.updater, file=sys.stderr)
        return 2
    print("Updater: %s;  image %d KiB over USB driver nodes;  load %s" % (
        args.updater, args.kib, " ".join("%.2f" % v for v in os.getloadavg())))
    one = bench(args.updater, 1, args.runs, args.kib)
    print("1 update alone:       %s" % summary(one))
    eight = bench(args.updater, 8, args.runs, args.kib)
    print("8 updates at once:    %s   all 8 flashes verified in every run" % summary(eight))
    print("  8 at once / 1 alone: %.2f  (8.00 would be no overlap at all)" % (
        statistics.median(eight) / statistics.median(one)))
    drawn, total = bench_terminal(args.updater, args.runs, args.bar_kib)
    print("%d KiB update on a terminal: progress bar and spinner drew median %d bytes (%.1f KiB; target <= 16 KiB), "
          "all output %d bytes (%d runs, flash verified)" % (
              args.bar_kib, statistics.median(drawn), statistics.median(drawn) / 1024, statistics.median(total),
              len(drawn)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

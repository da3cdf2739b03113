#!/usr/bin/python3
"""LPC serial ISP: a 64 KiB image written to the simulated boot ROM, throttled
to a real line rate, by our client (build/bench/lpc_write_bench, through
NXPSerialClass) and by lpc21isp, in the same run.

For each it prints the wall time, the bytes the simulator received and
answered (echo left out: it travels while the host sends), the line limit
those bytes set at the rate (bytes / (baud / 10)), and time over that limit.

    bench/lpc_isp_bench.py [--client build/bench/lpc_write_bench] [--baud 115200] [--size 65536]
"""
import argparse
import json
import os
import pathlib
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIM = ROOT / "tests" / "sim" / "lpc_isp_sim.py"


def run_against_sim(tmp, name, baud, command_for_port, env=None):
    """Runs a client against a fresh throttled simulator; (seconds, stats, flash)."""
    stats = tmp / (name + ".stats.json")
    flash = tmp / (name + ".flash.bin")
    sim = subprocess.Popen([sys.executable, str(SIM), "--baud", str(baud), "--stats", str(stats),
                            "--flash-out", str(flash)], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([sim.stdout], [], [], 10)
        line = sim.stdout.readline() if ready else ""
        if not line.startswith("PTY "):
            raise RuntimeError("simulator did not start")
        start = time.monotonic()
        run = subprocess.run(command_for_port(line.split()[1]), capture_output=True, text=True, timeout=600,
                             env=env)
        seconds = time.monotonic() - start
        if run.returncode != 0:
            raise RuntimeError("%s failed:\n%s%s" % (name, run.stdout[-2000:], run.stderr[-2000:]))
    finally:
        sim.terminate()
        sim.wait(10)
    return seconds, json.loads(stats.read_text()), flash.read_bytes()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--client", default=str(ROOT / "build" / "bench" / "lpc_write_bench"))
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--size", type=int, default=64 * 1024)
    args = p.parse_args()

    image = random.Random(64).randbytes(args.size)
    runs = []
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        path = tmp / "image.bin"
        path.write_bytes(image)
        runs.append(("NXPSerialClass",) + run_against_sim(
            tmp, "ours", args.baud, lambda port: [args.client, port, str(path), str(args.baud)]))
        lpc21isp = shutil.which("lpc21isp")
        if lpc21isp:
            runs.append(("lpc21isp",) + run_against_sim(
                tmp, "lpc21isp", args.baud,
                lambda port: [lpc21isp, "-bin", "-verify", "-donotstart", str(path), port, str(args.baud), "14746"]))
        else:
            print("lpc21isp is not installed: only our client is measured")

    print("%d bytes at %d baud (load average %.2f %.2f %.2f)" % ((args.size, args.baud) + os.getloadavg()))
    print("%-15s %8s %10s %9s %9s %11s %8s" % ("client", "seconds", "to chip", "answers", "echo", "line limit",
                                               "ratio"))
    for name, seconds, stats, flash in runs:
        # Word 7 is the vector checksum that lpc21isp writes into the image.
        if flash[0x20:args.size] != image[0x20:] or flash[:0x1C] != image[:0x1C]:
            raise RuntimeError("%s left a flash that differs from the image" % name)
        wire = stats["received"] + stats["sent"]
        limit = wire / (args.baud / 10.0)
        print("%-15s %8.3f %10d %9d %9d %10.3fs %8.3f" % (name, seconds, stats["received"], stats["sent"],
                                                          stats["echoed"], limit, seconds / limit))
    if len(runs) == 2:
        print("NXPSerialClass takes %.2f of lpc21isp's time" % (runs[0][1] / runs[1][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Firmware update throughput against the simulated module over TCP/IP and
over a USB driver node.

Runs inside a private pair of network namespaces (TCP/IP discovery is
multicast), so it needs root. For firmware images of 256 KiB and 1 MiB it
updates the module with the real Updater on the packet path ("-m 0") and on
the UEI bytes path ("-m 1"), each --runs times, and prints the median of
each: wall time of the process, time of the firmware phase (first
"Transferring firmware block" line to the transfer summary), bytes per
second of that phase and the CPU seconds of Updater. From the packet-path
runs it prints the Updater CPU per 26-byte DATA exchange: the CPU that the
1 MiB image costs beyond the 256 KiB one, divided by the exchanges it adds
(start-up, connection and reboot wait cancel out). After the TCP updates, a
minimal client measures the raw rate of 26-byte DATA exchanges with the same
module, and each packet-path run is printed as a fraction of what that rate
allows.

    bench/update_bench.py [--updater build/Updater] [--piece-size 4096] [--raw-seconds 3]
                          [--runs 3] [--transports tcp,node]
"""
import argparse
import os
import pathlib
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import birdgen  # noqa: E402
import netns  # noqa: E402
from sim_process import SimProcess  # noqa: E402

SN = "40F5849A"
MODULE_ADDRESS = 2
UPGRADE = 0x5F
DATA = 0x01
CHUNK = 26
FIRMWARE_ADDRESS = 0x8000
RUN_TIMEOUT_S = 600
# The module is back on the network a while after the reboot that ends an update.
REBOOT_PAUSE_S = 2.0
# What every image is, and what the module says it runs after an update.
BUILD = 4300
VERSION = "2.13.0"


def raw_exchange_rate(ns, port, seconds):
    """DATA exchanges per second of a plain blocking client."""
    with ns.entered("host"):
        sock = socket.create_connection((netns.MODULE_ADDRESS, port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = bytes((MODULE_ADDRESS, 2 + CHUNK, UPGRADE, DATA)) + bytes(range(CHUNK))
    pending = b""
    exchanges = 0
    start = time.monotonic()
    try:
        while time.monotonic() - start < seconds:
            sock.sendall(request)
            answered = False
            while not answered:
                while len(pending) < 2 or len(pending) < 2 + pending[1]:
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise RuntimeError("module closed the raw connection")
                    pending += chunk
                size = 2 + pending[1]
                packet, pending = pending[:size], pending[size:]
                answered = packet[0] == MODULE_ADDRESS and packet[2:4] == bytes((UPGRADE, DATA))
            exchanges += 1
    finally:
        sock.close()
    return exchanges / (time.monotonic() - start)


def run_update(ns, updater, store, bird, extra, env=None):
    argv = ns.command("host", [updater, "-U", "-d", SN, "-f", str(bird), "-u", "http://127.0.0.1:9/cgi/u",
                               "-i", str(store)] + extra)
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env)
    first = last = None
    output = []
    deadline = started + RUN_TIMEOUT_S
    for raw in proc.stdout:
        line = raw.decode(errors="replace").rstrip("\n")
        output.append(line)
        now = time.monotonic()
        if first is None and line.startswith("Transferring firmware block"):
            first = now
        if first is not None and line.startswith("Transferred "):
            last = now
        if now > deadline:
            proc.kill()
            break
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    if proc.returncode != 0 or first is None or last is None:
        raise RuntimeError("update failed (%s):\n%s" % (proc.returncode, "\n".join(output)))
    return {"wall": wall, "transfer": last - first, "cpu": usage.ru_utime + usage.ru_stime}


def median_run(runs):
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def exchanges(size):
    """DATA exchanges that carry an image of `size` bytes."""
    return (size + CHUNK - 1) // CHUNK


def bench_transport(ns, args, tmp, transport, birds):
    """Median runs per (size, path) on one transport; the raw rate over TCP."""
    env = None
    sim_args = ["--serial", SN, "--flash-file", str(tmp / ("flash-%s.bin" % transport)), "--flash-size",
                "0x200000", "--piece-size", str(args.piece_size), "--features", "0x80000000",
                "--reboot-delay", "0.3", "--new-build", str(BUILD), "--new-version", VERSION]
    if transport == "tcp":
        sim_args += ["--transport", "tcp", "--host", "0.0.0.0", "--discovery"]
    else:
        devices = tmp / "dev"
        devices.mkdir(exist_ok=True)
        sim_args += ["--transport", "usbnode", "--device-dir", str(devices)]
        env = dict(os.environ, TESSALINE_DEVICE_DIR=str(devices))
    sim = SimProcess(sim_args, launcher=lambda a, **kw: ns.popen("module", a, **kw)).start()
    results = {}
    raw = None
    try:
        port = sim.module(int(SN, 16)).get("port")
        for size, bird in birds:
            for path, extra in (("packet", ["-m", "0"]), ("uei", ["-m", "1"])):
                runs = []
                for _ in range(args.runs):
                    time.sleep(REBOOT_PAUSE_S)
                    runs.append(run_update(ns, args.updater, tmp / "home", bird, extra, env))
                r = median_run(runs)
                results[(size, path)] = r
                print("%-5s %-8s %-7s %9.2f %11.2f %12.0f %8.2f" % (transport, "%d KiB" % (size // 1024), path,
                                                                     r["wall"], r["transfer"],
                                                                     size / r["transfer"], r["cpu"]))
                sys.stdout.flush()
        if transport == "tcp":
            time.sleep(REBOOT_PAUSE_S)
            raw = raw_exchange_rate(ns, port, args.raw_seconds)
    finally:
        sim.stop()
    return results, raw


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", default=os.environ.get("UPDATER_BIN", str(ROOT / "build" / "Updater")))
    parser.add_argument("--piece-size", type=int, default=4096, help="piece size the module answers")
    parser.add_argument("--raw-seconds", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=3, help="runs of each update; the median is printed")
    parser.add_argument("--transports", default="tcp,node", help="tcp, node or both (comma-separated)")
    args = parser.parse_args(argv)
    transports = [t for t in args.transports.split(",") if t]
    if not transports or any(t not in ("tcp", "node") for t in transports) or args.runs < 1:
        parser.error("--transports takes tcp and/or node, --runs at least 1")
    reason = netns.why_unavailable()
    if reason:
        print("update_bench: %s" % reason, file=sys.stderr)
        return 2
    load = os.getloadavg()
    print("update_bench: median of %d runs each; load average %.2f %.2f %.2f" % ((args.runs,) + load))
    sizes = (256 * 1024, 1024 * 1024)
    with tempfile.TemporaryDirectory(prefix="update-bench-") as tmp, netns.NetnsPair() as ns:
        tmp = pathlib.Path(tmp)
        birds = []
        for size in sizes:
            image = random.Random(size).randbytes(size)
            bird = tmp / ("%d.bird" % size)
            bird.write_bytes(birdgen.make_bird(firmware=[(FIRMWARE_ADDRESS, image)],
                                               loaders=[(0x10000000, bytes(1024))], build=BUILD,
                                               version=VERSION, model="TSRouter",
                                               serial_offsets=(FIRMWARE_ADDRESS + 16, 0)))
            birds.append((size, bird))
        print("%-5s %-8s %-7s %9s %11s %12s %8s" % ("link", "image", "path", "wall s", "transfer s", "bytes/s",
                                                      "cpu s"))
        results = {}
        raw = None
        for transport in transports:
            results[transport], got_raw = bench_transport(ns, args, tmp, transport, birds)
            raw = got_raw if got_raw is not None else raw
        small, large = sizes
        for transport in transports:
            r = results[transport]
            added = exchanges(large) - exchanges(small)
            per = (r[(large, "packet")]["cpu"] - r[(small, "packet")]["cpu"]) / added
            whole = r[(large, "packet")]["cpu"] / exchanges(large)
            print("Updater CPU per 26-byte DATA exchange, packet path, %-4s: %.1f us (target <= 20 us; "
                  "whole 1 MiB run / its exchanges: %.1f us)" % (transport, per * 1e6, whole * 1e6))
        if raw is not None:
            raw_bytes = raw * CHUNK
            print("raw DATA exchanges (TCP): %.0f /s  (%.0f image bytes/s)" % (raw, raw_bytes))
            for size in sizes:
                rate = size / results["tcp"][(size, "packet")]["transfer"]
                print("packet path over TCP, %d KiB: %.0f%% of the raw rate" % (size // 1024,
                                                                                 100.0 * rate / raw_bytes))
        for transport in transports:
            for size in sizes:
                r = results[transport]
                print("uei/packet speed-up, %s, %d KiB: %.1fx" % (
                    transport, size // 1024, r[(size, "packet")]["transfer"] / r[(size, "uei")]["transfer"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

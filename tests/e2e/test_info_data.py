"""tessaline-info's data commands end to end: store slots, factory data and
watched stream values of simulated modules on USB nodes."""
import os
import pathlib
import queue
import re
import signal
import subprocess
import threading
import time

import pytest

from sim_process import SimProcess

GOOD, BAD_SUM, REFUSING = "40F5849A", "40F5849B", "40F5849C"


ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    directory = tmp_path_factory.mktemp("nodes")
    node = ",transport=usbnode,device-dir=%s" % directory
    sim = SimProcess(["--module", "serial=%s,stream-interval=0.05%s" % (GOOD, node),
                      "--module", "serial=%s,data-fault=bad_sum@2%s" % (BAD_SUM, node),
                      "--module", "serial=%s,data-fault=stream_refuse:29,"
                                  "data-fault=factory_error:12%s" % (REFUSING, node)])
    sim.start()
    yield str(directory)
    sim.stop()


def run(info_bin, devices, *args, timeout=30):
    env = dict(os.environ, TESSALINE_DEVICE_DIR=devices)
    return subprocess.run([info_bin, *args], env=env, capture_output=True, text=True, timeout=timeout)


def hex_dump(stdout):
    """The bytes of the hex lines ("0010  0A 0B ...") after the heading."""
    data = bytearray()
    for line in stdout.splitlines()[1:]:
        offset, _, rest = line.partition("  ")
        assert int(offset, 16) == len(data)
        data += bytes(int(b, 16) for b in rest.split())
    return bytes(data)


@pytest.mark.parametrize("size", [0, 1, 25, 26, 256])
def test_slot_written_then_printed(info_bin, devices, tmp_path, size):
    payload = bytes((i * 13 + size) & 0xFF for i in range(size))
    source = tmp_path / "slot.bin"
    source.write_bytes(payload)
    written = run(info_bin, devices, "-d", GOOD, "--write-slot", "1:3", str(source))
    assert written.returncode == 0, written.stderr
    assert "Wrote %d bytes to store 1 slot 3 (read back and checked)" % size in written.stdout
    shown = run(info_bin, devices, "-d", GOOD, "--slot", "1:3")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == "Store 1 slot 3: capacity 256 bytes, size %d bytes" % size
    assert hex_dump(shown.stdout) == payload


def test_slot_write_failures_name_their_cause(info_bin, devices, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(257))
    result = run(info_bin, devices, "-d", GOOD, "--write-slot", "0:0", str(big))
    assert result.returncode == 1
    assert "more than the slot's capacity of 256" in result.stderr

    data = tmp_path / "data.bin"
    data.write_bytes(bytes(range(60)))
    result = run(info_bin, devices, "-d", BAD_SUM, "--write-slot", "0:0", str(data))
    assert result.returncode == 1
    assert "cannot write the slot" in result.stderr and "aErrIO" in result.stderr

    result = run(info_bin, devices, "-d", GOOD, "--slot", "9:0")
    assert result.returncode == 1
    assert "aErrIndexRange" in result.stderr

    result = run(info_bin, devices, "-d", GOOD, "--write-slot", "0:0", str(tmp_path / "missing.bin"))
    assert result.returncode == 1
    assert "cannot open" in result.stderr and "missing.bin" in result.stderr


def test_factory_data_written_then_printed(info_bin, devices, tmp_path):
    payload = bytes(range(100, 160))
    source = tmp_path / "factory.bin"
    source.write_bytes(payload)
    written = run(info_bin, devices, "-d", GOOD, "--write-factory", "0x7", str(source))
    assert written.returncode == 0, written.stderr
    shown = run(info_bin, devices, "-d", GOOD, "--factory", "7")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == "Factory data set 7: 60 bytes"
    assert hex_dump(shown.stdout) == payload

    refused = run(info_bin, devices, "-d", REFUSING, "--factory", "7")
    assert refused.returncode == 1
    assert "aErrPermission" in refused.stderr


def samples(stdout):
    lines = stdout.splitlines()
    assert all(re.fullmatch(r"\d+ \d+", line) for line in lines), lines
    return [tuple(int(v) for v in line.split()) for line in lines]


def test_watch_prints_samples_for_the_given_seconds(info_bin, devices):
    started = time.monotonic()
    result = run(info_bin, devices, "-d", GOOD, "--watch", "0x13:1:0", "--seconds", "1")
    assert result.returncode == 0, result.stderr
    assert time.monotonic() - started >= 1
    seen = samples(result.stdout)
    assert len(seen) >= 3
    assert [v for _, v in seen] == sorted(v for _, v in seen)
    assert [t for t, _ in seen] == sorted(t for t, _ in seen)

    refused = run(info_bin, devices, "-d", REFUSING, "--watch", "3:22:0", "--seconds", "1")
    assert refused.returncode == 1
    assert "aErrInvalidOption" in refused.stderr


def test_watch_ends_on_ctrl_c(info_bin, devices):
    env = dict(os.environ, TESSALINE_DEVICE_DIR=devices)
    proc = subprocess.Popen([info_bin, "-d", GOOD, "--watch", "19:1:0"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    try:
        first = [lines.get(timeout=10) for _ in range(2)]
        assert all(re.fullmatch(r"\d+ \d+\n", line) for line in first), first
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("args, cause", [
    (["--slot", "1"], "STORE:SLOT"),
    (["--slot", "1:256"], "STORE:SLOT"),
    (["--factory", "16"], "ID"),
    (["--write-factory", "1"], "FILE"),
    (["--watch", "3:22"], "CMD:OPTION:INDEX"),
    (["--watch", "3:22:0", "--seconds", "0"], "--seconds"),
    (["--seconds", "2"], "--seconds goes with --watch"),
    (["--slot", "1:2", "--factory", "1"], "one command"),
])
def test_bad_command_lines(info_bin, devices, args, cause):
    result = run(info_bin, devices, "-d", GOOD, *args)
    assert result.returncode == 1
    assert cause in result.stderr
    assert result.stdout == ""


def test_help_and_missing_module(info_bin, devices):
    result = run(info_bin, devices, "--help")
    assert result.returncode == 0
    assert "--write-slot STORE:SLOT FILE" in result.stdout and result.stderr == ""
    result = run(info_bin, devices, "--slot", "1:2")
    assert result.returncode == 1 and "-d SERIAL" in result.stderr
    result = run(info_bin, devices, "-d", "0BADF00D", "--slot", "1:2")
    assert result.returncode == 1 and "cannot connect to 0BADF00D" in result.stderr

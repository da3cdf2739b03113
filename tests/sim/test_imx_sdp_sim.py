"""The simulated i.MX RT1050 boot ROM: checked against imx_uart (imx-usb-loader),
an independent SDP client, and the loader it hands over to on USB."""

import json
import os
import select
import shutil
import struct
import subprocess
import sys
import termios
import time
import tty

import pytest

from sim_client import SimClient

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "imx_sdp_sim.py")
IMX_UART = shutil.which("imx_uart")

# imx_uart learns the chip from a config file: its name, then the transfer
# settings "hid,<max packet>,<DCD address>" and the RAM areas (start, size) it
# may load into: the RT1050's DTCM and OCRAM.
RT1050_CONF = "imx_rt1050\nhid,1024,0x20000000,0x20000000,0x20000,0x20200000,0x80000\n"


class Rom:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SIM] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        readable, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if readable else ""
        assert line.startswith("READY "), "simulator did not start: %r" % line
        self.port = json.loads(line[len("READY "):])["port"]

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        readable, _, _ = select.select([self.proc.stdout], [], [], 10)
        assert readable, "no answer to %r" % text
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def rom():
    started = []

    def start(*args):
        r = Rom(*args)
        started.append(r)
        return r
    yield start
    for r in started:
        r.stop()


def wait_for(path, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def boot_image(size, load=0x20000000):
    """A RAM image with its image vector table at 0x400, as imx_uart expects."""
    image = bytearray(os.urandom(size))
    ivt = bytes([0xD1, 0x00, 0x20, 0x41]) + struct.pack(
        "<7I", load + 0x2000, 0, 0, load + 0x420, load + 0x400, 0, 0)
    image[0x400:0x420] = ivt
    image[0x420:0x42C] = struct.pack("<3I", load, size, 0)  # boot data: start, length, plugin
    return bytes(image)


@pytest.mark.skipif(IMX_UART is None, reason="imx_uart (Debian package imx-usb-loader) is not installed")
@pytest.mark.parametrize("association", [True, False])
def test_imx_uart_loads_and_starts_an_image(rom, tmp_path, association):
    record = tmp_path / "record"
    # imx_uart waits for one more word after the jump; a loader with a console
    # on the UART sends it (and imx_uart reports it as a status of its own).
    r = rom("--baud", "115200", "--record", str(record), "--banner", "Boot")
    image = boot_image(5000)
    (tmp_path / "loader.bin").write_bytes(image)
    (tmp_path / "rt1050.conf").write_text(RT1050_CONF)
    # -n: a pseudo-terminal has no RTS/CTS lines.
    args = [IMX_UART, "-n"] + ([] if association else ["-N"])
    done = subprocess.run(args + [r.port, "rt1050.conf", "loader.bin"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert "succeeded (security 0x56787856, status 0x88888888)" in output, output
    assert "jumping to 0x20000400" in output, output
    assert wait_for(record / "jump.json")
    jump = json.loads((record / "jump.json").read_text())
    assert jump["address"] == 0x20000400
    assert (record / "image.bin").read_bytes() == image
    assert r.command("status")["counters"]["associations"] == (1 if association else 0)


def raw_port(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def read_exactly(fd, count, timeout=5.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < deadline:
        readable, _, _ = select.select([fd], [], [], 0.05)
        if readable:
            data += os.read(fd, count - len(data))
    return data


def command(kind, address=0, fmt=0, count=0):
    return struct.pack(">HIBIIB", kind, address, fmt, count, 0, 0)


def test_after_the_jump_the_loader_comes_up_on_usb_as_deaddead(rom, tmp_path):
    devices = tmp_path / "dev"
    devices.mkdir()
    r = rom("--baud", "0", "--loader-dir", str(devices))
    fd = raw_port(r.port)
    try:
        os.write(fd, command(0x0404, 0x20000000, 0x20, 8) + b"LOADER!!")
        assert read_exactly(fd, 8) == bytes.fromhex("56787856") + b"\x88" * 4
        os.write(fd, command(0x0B0B, 0x20000000))
        assert read_exactly(fd, 4) == bytes.fromhex("56787856")
        node = devices / "tessaline.DEADDEAD"
        assert wait_for(node), "no loader on the USB node"
        # The boot ROM has handed over: it answers no more.
        os.write(fd, command(0x0505))
        assert read_exactly(fd, 1, timeout=0.3) == b""
    finally:
        os.close(fd)
    status = r.command("status")
    assert status["jumped"] == 0x20000000
    assert status["loader"]["modules"][0]["serial"] == "DEADDEAD"
    with SimClient.node(str(node)) as client:
        assert client.announce() > 0

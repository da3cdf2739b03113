"""The simulated LPC1768 boot ROM, driven by a minimal ISP host over its pty."""

import os
import select
import subprocess
import sys
import termios
import time
import tty

import pytest

from lpc_isp_sim import uudecode_line, uuencode_line

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lpc_isp_sim.py")


class Rom:
    """The simulator process and a raw host end of its terminal."""

    def __init__(self, tmp_path, *args):
        self.flash = str(tmp_path / "flash.bin")
        self.proc = subprocess.Popen([sys.executable, SIM, "--flash-out", self.flash] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        assert ready, "simulator did not start"
        line = self.proc.stdout.readline()
        assert line.startswith("PTY "), line
        self.fd = os.open(line.split()[1], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.seen = b""

    def close(self):
        os.close(self.fd)
        self.proc.terminate()
        self.proc.wait(10)

    def send(self, text):
        os.write(self.fd, text.encode("latin-1") if isinstance(text, str) else text)

    def read_until(self, end, timeout=5.0):
        """Bytes up to and including `end`; whatever came when the time is up."""
        end = end.encode() if isinstance(end, str) else end
        deadline = time.monotonic() + timeout
        while end not in self.seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                self.seen += os.read(self.fd, 4096)
        at = self.seen.find(end)
        if at < 0:
            out, self.seen = self.seen, b""
            return out.decode("latin-1")
        out, self.seen = self.seen[:at + len(end)], self.seen[at + len(end):]
        return out.decode("latin-1")

    def quiet(self, seconds=0.3):
        """True when nothing arrives for a while."""
        ready, _, _ = select.select([self.fd], [], [], seconds)
        return not ready and not self.seen

    def sync(self, late_lf=False):
        self.send("?")
        assert self.read_until("\r\n") == "Synchronized\r\n"
        echo_end, tail = ("\r", "\n") if late_lf else ("\r\n", "")
        self.send("Synchronized\r\n")
        assert self.read_until("OK\r\n" + tail) == "Synchronized" + echo_end + "OK\r\n" + tail
        self.send("14746\r\n")
        assert self.read_until("OK\r\n" + tail) == "14746" + echo_end + "OK\r\n" + tail

    def command(self, line, lines=1):
        """Sends a command with echo off; the reply's lines."""
        self.send(line + "\r\n")
        return [self.read_until("\r\n")[:-2] for _ in range(lines)]

    def write_ram(self, address, data, corrupt_first=False):
        assert self.command("W %d %d" % (address, len(data))) == ["0"]
        answers = []
        for start in range(0, len(data), 900):
            block = data[start:start + 900]
            while True:
                for i in range(0, len(block), 45):
                    self.send(uuencode_line(block[i:i + 45]) + "\r\n")
                checksum = sum(block) + (1 if corrupt_first else 0)
                corrupt_first = False
                answer = self.command("%d" % checksum)[0]
                answers.append(answer)
                if answer == "OK":
                    break
        return answers

    def read_mem(self, address, length):
        assert self.command("R %d %d" % (address, length)) == ["0"]
        out = bytearray()
        while len(out) < length:
            block = bytearray()
            for _ in range(min(20, -(-(length - len(out)) // 45))):
                block += uudecode_line(self.read_until("\r\n")[:-2])
            assert int(self.read_until("\r\n")) == sum(block)
            self.send("OK\r\n")
            out += block
        return bytes(out)


@pytest.fixture
def rom(tmp_path, request):
    """The simulator, started with the test's `sim_args` parameter when it has one."""
    r = Rom(tmp_path, *getattr(request, "param", ()))
    yield r
    r.close()


def sim_args(*args):
    return pytest.mark.parametrize("rom", [args], indirect=True, ids=[" ".join(args)])


def ready(rom):
    rom.sync()
    rom.send("A 0\r\n")
    assert rom.read_until("\r\n0\r\n") == "A 0\r\n0\r\n"
    return rom


def test_handshake_with_echo(rom):
    rom.sync()
    rom.send("J\r\n")
    assert rom.read_until("637615927\r\n") == "J\r\n0\r\n637615927\r\n"
    rom.send("A 0\r\n")
    assert rom.read_until("\r\n0\r\n") == "A 0\r\n0\r\n"
    assert rom.command("K", 3) == ["0", "4", "1"]


@sim_args("--uid", "1,2,0xFFFFFFFF,305419896")
def test_device_id_words(rom):
    ready(rom)
    assert rom.command("N", 5) == ["0", "1", "2", "4294967295", "305419896"]


@sim_args("--sync-misses", "1")
def test_chip_that_misses_the_first_question_mark(rom):
    rom.send("?")
    assert rom.quiet()
    rom.sync()


def test_wrong_sync_answer_returns_to_autobaud(rom):
    rom.send("?")
    rom.read_until("\r\n")
    rom.send("Synchronised\r\n")
    rom.read_until("\r\n")
    assert rom.quiet()
    rom.sync()


@sim_args("--late-lf")
def test_late_line_feed_echo_follows_the_answer(rom):
    rom.sync(late_lf=True)
    rom.send("U 23130\r\n")
    assert rom.read_until("0\r\n\n", 2) == "U 23130\r0\r\n\n"
    rom.send("P 0 0\r\n")
    assert rom.read_until("0\r\n\n", 2) == "P 0 0\r0\r\n\n"


def test_ram_round_trip_with_resend(rom):
    ready(rom)
    data = bytes((i * 7 + 3) & 0xFF for i in range(1000))
    assert rom.write_ram(0x10001000, data, corrupt_first=True) == ["RESEND", "OK", "OK"]
    assert rom.read_mem(0x10001000, 1000) == data


@sim_args("--resend", "2")
def test_forced_resend_answers(rom):
    ready(rom)
    assert rom.write_ram(0x10001000, bytes(range(40))) == ["RESEND", "RESEND", "OK"]


@pytest.mark.parametrize("line,code", [
    ("W 268435457 4", 13),          # not word aligned
    ("W 268439552 6", 6),           # count not a multiple of 4
    ("W 536870912 4", 14),          # no RAM there
    ("W 268435456 4", 13),          # the ROM's own RAM
    ("C 0 268439552 4096", 15),     # locked
    ("E 0 29", 15),
    ("P 3 2", 7),
    ("P 0 30", 7),
    ("X", 1),
    ("A 2", 12),
    ("U 12345", 16),
    ("B 12345 1", 17),
    ("B 9600 3", 18),
    ("G 0 T", 15),
])
def test_return_codes(rom, line, code):
    ready(rom)
    assert rom.command(line) == [str(code)]


def test_flash_rules(rom, tmp_path):
    ready(rom)
    image = bytes((i * 13 + 1) & 0xFF for i in range(4096))
    rom.write_ram(0x10001000, image)
    assert rom.command("U 23130") == ["0"]
    assert rom.command("E 0 0") == ["9"]                        # not prepared
    assert rom.command("P 0 0") == ["0"]
    assert rom.command("E 0 0") == ["0"]
    assert rom.command("C 0 268439552 4096") == ["9"]           # erase used up the prepare
    assert rom.command("P 0 0") == ["0"]
    assert rom.command("C 128 268439552 256") == ["3"]          # not on a 256-byte boundary
    assert rom.command("C 0 268439552 300") == ["6"]
    assert rom.command("C 3840 268439552 512") == ["9"]         # reaches into sector 1
    assert rom.command("C 0 268439552 4096") == ["0"]
    with open(rom.flash, "rb") as f:
        assert f.read(4096) == image
    # The first 64 bytes of flash show the boot ROM's vectors.
    assert rom.command("M 0 268439552 4096", 2) == ["10", "0"]
    assert rom.command("M 64 268439616 4032") == ["0"]
    assert rom.read_mem(64, 8) == image[64:72]
    assert rom.read_mem(0, 8) != image[:8]
    # Programming only clears bits: writing over unerased flash is caught by a compare.
    rom.write_ram(0x10001000, bytes(b ^ 0xFF for b in image[:256]))
    assert rom.command("P 0 0") == ["0"]
    assert rom.command("C 256 268439552 256") == ["0"]
    assert rom.command("M 256 268439552 256", 2) == ["10", "0"]
    assert rom.command("G 0 A") == ["13"]
    assert rom.command("G 0 T") == ["0"]
    assert rom.quiet()


@sim_args("--silent-after", "34")
def test_goes_silent(rom):
    ready(rom)
    rom.send("P 0 0\r\nP 0 0\r\nP 0 0\r\n")
    assert rom.read_until("0\r\n") == "0\r\n"
    assert rom.quiet()


@sim_args("--erase-ms-per-sector", "30")
def test_slow_erase(rom):
    ready(rom)
    rom.command("U 23130")
    rom.command("P 0 29")
    start = time.monotonic()
    assert rom.command("E 0 29") == ["0"]
    assert time.monotonic() - start >= 0.9


@sim_args("--baud", "9600")
def test_throttled_line(rom):
    ready(rom)
    data = bytes(range(200))
    start = time.monotonic()
    rom.write_ram(0x10001000, data)
    # 200 bytes make 4 lines of 63 and one of 31 bytes, plus the command,
    # the checksum and the answers: at least 0.3 s at 9600 baud.
    assert time.monotonic() - start >= 0.3
    assert rom.read_mem(0x10001000, 200) == data


@sim_args("--fail", "P=9,15")
def test_forced_return_codes_one_per_command(rom):
    ready(rom)
    assert [rom.command("P 0 0")[0] for _ in range(3)] == ["9", "15", "0"]

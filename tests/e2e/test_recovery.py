"""-N and -U -t RECOVER: the real Updater against the simulated LPC and i.MX
boot ROMs on pseudo-terminals and a local update server. The flash each
simulator ends with is compared here with the plain images, independently of
the updater."""
import json
import os
import pathlib
import random
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from updater_run import checked

import birdgen
from faulty_update_server import RunningServer

SIM_DIR = pathlib.Path(__file__).resolve().parents[1] / "sim"
RUN_TIMEOUT_S = 120
LPC_UID = (0x1B0E4A21, 0x5C02F7D3, 0x0A3F6E91, 0x7712C4B8)
SERIAL = 0x40F5849A
SN = "%08X" % SERIAL
BUILD = 4321
# What the simulated i.MX loader answers for identifier subindexes 0 to 3.
IMX_IDENTIFIER = (0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC)
IMX_FINGERPRINT = "[ 99AABBCC 55667788 11223344 0A0B0C0D ]"
UPDATE_TIME = re.compile(r"^Update time: [0-9]+\.[0-9]{4} sec$", re.M)


def lpc_images(seed=7):
    rng = random.Random(seed)
    # A piece that crosses from the 4 KiB sectors into the 32 KiB ones, and a
    # block in the middle of a 32 KiB sector.
    return [(0x0, rng.randbytes(10000)), (0xF800, rng.randbytes(5000)), (0x20000, rng.randbytes(3000))]


def recovery_bird(path, images, key, build=BUILD, serial=SERIAL, generic=False, loaders=(), trailer=False):
    firmware = [(a, birdgen.encipher(img, key) if key else img) for a, img in images]
    data = birdgen.make_bird(firmware=firmware + ([(0x30000, b"")] if trailer else []), loaders=loaders,
                             build=build, version="2.13.0", serial=serial, model="TSPico",
                             serial_offsets=(images[0][0] + 16, images[0][0] + 64) if generic else None)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def assert_flash(flash_file, images, size=None):
    flash = pathlib.Path(flash_file).read_bytes()
    expected = bytearray(b"\xff" * len(flash))
    for address, image in images:
        expected[address:address + len(image)] = image
    for address, image in images:
        assert flash[address:address + len(image)] == image, "image at 0x%X differs" % address
    assert flash == bytes(expected), "bytes outside the images differ"


def fingerprint_text(words):
    return "[ " + " ".join("%08X" % w for w in words) + " ]"


class LpcSim:
    def __init__(self, tmp, *args):
        self.flash = tmp / "lpc_flash.bin"
        self.stats = tmp / "lpc_stats.json"
        argv = [sys.executable, str(SIM_DIR / "lpc_isp_sim.py"), "--flash-out", str(self.flash),
                "--stats", str(self.stats), "--uid", ",".join("0x%08X" % w for w in LPC_UID)] + list(args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     stdin=subprocess.DEVNULL)
        readable, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if readable else ""
        if not line.startswith("PTY "):
            self.stop()
            raise RuntimeError("LPC simulator did not start: %r" % line)
        self.port = line.split()[1]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class ImxSim:
    def __init__(self, tmp, devices, *args, loader_comes_up=True):
        self.flash = tmp / "imx_flash.bin"
        argv = [sys.executable, str(SIM_DIR / "imx_sdp_sim.py"), "--baud", "0", "--record", str(tmp / "jump"),
                "--loader-arg=--flash-file=%s" % self.flash,
                "--loader-arg=--identifier=%s" % ":".join("%08X" % w for w in IMX_IDENTIFIER),
                "--loader-arg=--new-serial=%s" % SN] + list(args)
        if loader_comes_up:
            argv += ["--loader-dir", str(devices)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     stdin=subprocess.PIPE)
        readable, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if readable else ""
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("i.MX simulator did not start: %r" % line)
        self.port = json.loads(line[len("READY "):])["port"]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Bench:
    def __init__(self, updater, tmp):
        self.updater = updater
        self.tmp = tmp
        self.devices = tmp / "dev"
        self.devices.mkdir()
        self.store = tmp / "home"
        self.root = tmp / "firmware"
        self.root.mkdir()
        self.sims = []
        self.env = dict(os.environ, TESSALINE_DEVICE_DIR=str(self.devices),
                        UPDATER_RECOVERY_START_TIMEOUT_MS="1500")

    def lpc(self, *args):
        sim = LpcSim(self.tmp, *args)
        self.sims.append(sim)
        return sim

    def imx(self, *args, loader_comes_up=True):
        sim = ImxSim(self.tmp, self.devices, *args, loader_comes_up=loader_comes_up)
        self.sims.append(sim)
        return sim

    def recovery_table(self, words, serial=SERIAL, build=BUILD):
        (self.root / "recovery.tsv").write_text(
            "# fingerprint\tserial\tbuild\n%s\t%08X\t%s\n" % (" ".join("%08X" % w for w in words), serial, build))

    def run(self, *args, url="http://127.0.0.1:9/cgi/u"):
        cmd = [self.updater, "-u", url, "-i", str(self.store)] + [str(a) for a in args]
        return checked(subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                                      stdin=subprocess.DEVNULL, env=self.env))

    def stop(self):
        for sim in self.sims:
            sim.stop()


@pytest.fixture
def bench(updater_bin, tmp_path):
    b = Bench(updater_bin, tmp_path)
    yield b
    b.stop()


@pytest.fixture
def server(bench):
    with RunningServer(bench.root, bench.tmp / "server.log") as s:
        yield s


# ---------------------------------------------------------------- fingerprint

def test_fingerprint_of_lpc_chip_in_order(bench):
    sim = bench.lpc()
    r = bench.run("-N", "-s", sim.port)
    assert r.returncode == 0, r.stderr
    assert fingerprint_text(LPC_UID) in r.stdout.splitlines()


def test_fingerprint_of_lpc_chip_that_misses_the_first_probe(bench):
    sim = bench.lpc("--sync-misses", "1")
    r = bench.run("-N", "-s", sim.port)
    assert r.returncode == 0, r.stderr
    assert fingerprint_text(LPC_UID) in r.stdout.splitlines()


def test_fingerprint_twice_then_recovery_on_a_synchronised_lpc_chip(bench):
    images = lpc_images(seed=13)
    path = recovery_bird(bench.tmp / "named.bird", images, LPC_UID)
    sim = bench.lpc()
    for _ in range(2):
        r = bench.run("-N", "-s", sim.port)
        assert r.returncode == 0, r.stderr
        assert fingerprint_text(LPC_UID) in r.stdout.splitlines()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, images)


def default_loader(bench, build=900, on_server=False):
    """The default i.MX loader image under DEADDEAD, in the store or only on the server."""
    loader = random.Random(3).randbytes(2048)
    directory = (bench.root if on_server else bench.store / "updater") / "DEADDEAD"
    recovery_bird(directory / ("%d.bird" % build), [(0x60000000, b"\0" * 16)], None, build=build,
                  serial=0xDEADDEAD, loaders=[(0x20000000, loader)])
    if not on_server:
        (directory / ".settings").write_text("LATEST_DOWNLOAD=%d.bird\n" % build)
    return loader


def test_fingerprint_of_imx_chip_through_its_loader(bench):
    loader = default_loader(bench)
    sim = bench.imx()
    r = bench.run("-N", "-s", sim.port)
    assert r.returncode == 0, r.stdout + r.stderr
    assert IMX_FINGERPRINT in r.stdout.splitlines()
    jump = json.loads((bench.tmp / "jump" / "jump.json").read_text())
    assert jump["address"] == 0x20000400
    assert (bench.tmp / "jump" / "image.bin").read_bytes()[:len(loader)] == loader


def test_fingerprint_of_imx_chip_downloads_the_default_loader(bench, server):
    loader = default_loader(bench, on_server=True)
    sim = bench.imx()
    r = bench.run("-N", "-s", sim.port, url=server.url)
    assert r.returncode == 0, r.stdout + r.stderr
    assert IMX_FINGERPRINT in r.stdout.splitlines()
    assert (bench.store / "updater" / "DEADDEAD" / "900.bird").exists()
    assert (bench.tmp / "jump" / "image.bin").read_bytes()[:len(loader)] == loader


def test_fingerprint_of_imx_chip_whose_boot_rom_is_silent(bench):
    default_loader(bench)
    sim = bench.imx("--fault", "no_answer")
    r = bench.run("-N", "-s", sim.port)
    assert r.returncode == 1
    assert "No LPC or i.MX boot ROM answered on %s (i.MX: i.MX boot ROM not answering)" % sim.port in r.stderr
    assert not (bench.tmp / "jump").exists()


def test_fingerprint_where_nothing_answers(bench):
    import pty
    master, slave = pty.openpty()
    port = os.ttyname(slave)
    try:
        started = time.monotonic()
        r = bench.run("-N", "-s", port)
        elapsed = time.monotonic() - started
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 1
    assert "Got no response from chip" in r.stderr.splitlines()
    assert "No LPC or i.MX boot ROM answered on %s" % port in r.stderr
    assert elapsed < 60


@pytest.mark.parametrize("port", ["no-such-tty", "USB"])
def test_fingerprint_on_a_missing_port(bench, port):
    # USB: no i.MX boot ROM (1FC9:0130) on the HID bus of a test machine.
    r = bench.run("-N", "-s", str(bench.tmp / port) if port != "USB" else port)
    assert r.returncode == 1
    assert "Got no response from chip" in r.stderr.splitlines()


# ---------------------------------------------------------------- LPC recovery

def test_lpc_recovery_from_the_server(bench, server):
    images = lpc_images()
    recovery_bird(bench.root / SN / ("%d.bird" % BUILD), images, LPC_UID, trailer=True)
    bench.recovery_table(LPC_UID)
    sim = bench.lpc()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, url=server.url)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, images)
    out = r.stdout.splitlines()
    assert "Device Identifier: %s" % fingerprint_text(LPC_UID) in out
    assert "Transferred 3 blocks, 18000 total bytes" in out
    assert "Rebooting Device" in out
    assert UPDATE_TIME.search(r.stdout)
    assert (bench.store / "updater" / SN / ("%d.bird" % BUILD)).exists()
    # Nothing comes up on USB here: the updater says it could not confirm.
    assert "could not confirm that module %s started" % SN in r.stderr


def test_lpc_recovery_with_named_file_and_no_server(bench):
    images = lpc_images(seed=11)
    path = recovery_bird(bench.tmp / "named.bird", images, LPC_UID)
    sim = bench.lpc()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, images)


def test_lpc_recovery_with_build_given(bench, server):
    recovery_bird(bench.root / SN / ("%d.bird" % BUILD), lpc_images(seed=1), LPC_UID)
    wanted = lpc_images(seed=2)
    recovery_bird(bench.root / SN / ("%d.bird" % (BUILD + 1)), wanted, LPC_UID, build=BUILD + 1)
    bench.recovery_table(LPC_UID)
    sim = bench.lpc()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-b", BUILD + 1, url=server.url)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, wanted)


def test_lpc_recovery_refuses_a_generic_image(bench):
    path = recovery_bird(bench.tmp / "generic.bird", lpc_images(), LPC_UID, generic=True)
    sim = bench.lpc()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 1
    assert "Updater does not support offline recovery" in r.stderr.splitlines()
    sim.stop()
    assert set(pathlib.Path(sim.flash).read_bytes() if sim.flash.exists() else b"\xff") == {0xFF}


def test_lpc_recovery_without_recovery_information(bench, server):
    recovery_bird(bench.root / SN / ("%d.bird" % BUILD), lpc_images(), LPC_UID)
    bench.recovery_table((1, 2, 3, 4))
    sim = bench.lpc()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, url=server.url)
    assert r.returncode == 1
    assert "Failed to retrieve recovery information from Korvanta server" in r.stderr.splitlines()


@pytest.mark.parametrize("rate", [230400, 9600])
def test_lpc_recovery_flashes_at_the_chosen_rate(bench, rate):
    images = [(0x1000, random.Random(rate).randbytes(600))]
    path = recovery_bird(bench.tmp / "small.bird", images, LPC_UID)
    sim = bench.lpc("--baud", "115200")
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path, "-o", rate)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, images)
    assert json.loads(sim.stats.read_text())["baud_commands"] == [rate]


def test_lpc_recovery_survives_one_wrong_checksum(bench):
    images = lpc_images(seed=5)
    path = recovery_bird(bench.tmp / "named.bird", images, LPC_UID)
    sim = bench.lpc("--resend", "1")
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    assert_flash(sim.flash, images)


@pytest.mark.parametrize("fault, message", [
    ("U=15", "Recovery failed: could not unlock the LPC chip on {port} (boot ROM answered 15 CMD_LOCKED)"),
    ("E=11", "Recovery failed: could not erase the flash of the LPC chip on {port} (boot ROM answered 11 BUSY)"),
    ("M=10", "Recovery Error transfering data to device ==> [2, aErrParam] (block 1 at 0x00000000, "
             "boot ROM answered 10 COMPARE_ERROR)"),
])
def test_lpc_recovery_names_the_boot_rom_refusal(bench, fault, message):
    path = recovery_bird(bench.tmp / "named.bird", lpc_images(), LPC_UID)
    sim = bench.lpc("--fail", fault)
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 1
    assert message.format(port=sim.port) in r.stderr.splitlines()
    assert "Rebooting Device" not in r.stdout


def test_lpc_recovery_when_the_boot_rom_falls_silent_mid_write(bench):
    path = recovery_bird(bench.tmp / "named.bird", lpc_images(), LPC_UID)
    sim = bench.lpc("--silent-after", "6000")
    started = time.monotonic()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 1
    assert time.monotonic() - started < 60
    assert "Recovery Error transfering data to device" in r.stderr
    assert "Rebooting Device" not in r.stdout


# ---------------------------------------------------------------- i.MX recovery

def imx_images(seed=9):
    rng = random.Random(seed)
    return [(0x8000, rng.randbytes(3000)), (0x20000, rng.randbytes(1100))]


def imx_fingerprint_words():
    return tuple(reversed(IMX_IDENTIFIER))


def test_imx_recovery_from_the_server(bench, server):
    loader = default_loader(bench)
    images = imx_images()
    recovery_bird(bench.root / SN / ("%d.bird" % BUILD), images, None,
                  loaders=[(0x20000000, random.Random(4).randbytes(1024))])
    bench.recovery_table(imx_fingerprint_words())
    sim = bench.imx()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, url=server.url)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert "Device Identifier: %s" % IMX_FINGERPRINT in out
    assert "Transferred 2 blocks, %d total bytes" % sum(len(i) + 4 for _, i in images) in out
    assert "Module %s started and is on USB" % SN in out
    # The default loader from the store is what the boot ROM ran.
    assert (bench.tmp / "jump" / "image.bin").read_bytes()[:len(loader)] == loader
    sim.stop()
    flash = sim.flash.read_bytes()
    for address, image in images:
        assert flash[address:address + len(image)] == image, "image at 0x%X differs" % address


def test_imx_recovery_when_the_loader_never_appears(bench, server):
    default_loader(bench)
    sim = bench.imx(loader_comes_up=False)
    started = time.monotonic()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, url=server.url)
    assert r.returncode == 1
    assert time.monotonic() - started < 90
    err = r.stderr.splitlines()
    assert "The i.MX loader did not appear on USB after 15 attempts" in err
    assert "Could not get Device Identifier" in err


def test_imx_fingerprint_with_named_file_needs_a_serial_number(bench):
    path = recovery_bird(bench.tmp / "named.bird", imx_images(), None, loaders=[(0x20000000, b"\0" * 64)])
    sim = bench.imx()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path)
    assert r.returncode == 1
    assert "Add serial number or remove the bird filename to use a default recovery image." in r.stderr.splitlines()


def test_recovery_needs_a_port(bench):
    r = bench.run("-U", "-t", "RECOVER")
    assert r.returncode == 1
    assert "Must specify the serial port used for connecting" in r.stderr.splitlines()


def test_imx_recovery_with_named_file_and_serial_number(bench):
    images = imx_images(seed=21)
    loader = random.Random(22).randbytes(1500)
    path = recovery_bird(bench.tmp / "named.bird", images, None, loaders=[(0x20000000, loader)])
    sim = bench.imx()
    r = bench.run("-U", "-t", "RECOVER", "-s", sim.port, "-f", path, "-d", SN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (bench.tmp / "jump" / "image.bin").read_bytes()[:len(loader)] == loader
    sim.stop()
    flash = sim.flash.read_bytes()
    for address, image in images:
        assert flash[address:address + len(image)] == image, "image at 0x%X differs" % address

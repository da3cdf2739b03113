"""-U tells the truth: every refusal and failure exits 1 with its cause on the
standard error stream and leaves the store and the module's flash as they
were; one update per module at a time; an interrupted update ends cleanly and
the next one finishes it; after the reboot the module's build is checked."""
import fcntl
import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import birdgen
import netns
from updater_run import check_no_sanitizer_report, checked, isolated
from sim_process import SimProcess
from test_update import (MODEL, RUN_TIMEOUT_S, SERIAL, SN, assert_flash_holds, attributes, bench,  # noqa: F401
                         dead_url, expected_flash, images, make_bird)
import test_update

LOADER = (0x10000000, random.Random(1).randbytes(700))
ROUTER = 0x1000BEEF


def bird_bytes(records, **payload_kw):
    return birdgen.container(birdgen.payload(records, **payload_kw))


def standard_records(seed=3, build=7, offsets=(0x8010, 0x8040)):
    firmware = images(seed)
    records = [birdgen.loader(*LOADER)] + [birdgen.firmware(a, img) for a, img in firmware]
    if offsets is not None:
        records.append(birdgen.serial_offsets(*offsets))
    records.append(birdgen.identity(build, "2.13.7", 0, MODEL))
    return records


def snapshot(root):
    root = pathlib.Path(root)
    if not root.exists():
        return {}
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def flash_erased(flash):
    data = pathlib.Path(flash).read_bytes()
    return data.count(b"\xff") == len(data)


def updater_cmd(bench, *args, url=None):
    return [test_update.UPDATER, "-u", url or dead_url(), "-i", str(bench.store)] + list(args)


# -- refusals before the module is written -------------------------------------------------

def _file(name, data):
    def make(tmp):
        path = tmp / name
        path.write_bytes(data() if callable(data) else data)
        return ["-f", str(path)]
    return make


def _only(*kinds):
    """A file holding only some kinds of block (plus an identity block)."""
    def records():
        chosen = []
        if "loader" in kinds:
            chosen.append(birdgen.loader(*LOADER))
        if "firmware" in kinds:
            chosen += [birdgen.firmware(a, img) for a, img in images(3)]
        chosen.append(birdgen.identity(7, "2.13.7", SERIAL, MODEL))
        return bird_bytes(chosen)
    return records


REFUSALS = [
    ("build-missing", lambda tmp: ["-b", "100"], "build 100 is not in the store"),
    ("file-missing", lambda tmp: ["-f", str(tmp / "none.bird")], "none.bird: No such file or directory"),
    ("file-directory", lambda tmp: ["-f", str(tmp)], "it is a directory"),
    ("file-not-bird", _file("text.bird", b"this is not firmware at all\n"), "it is not a BIRD file"),
    ("file-truncated", _file("cut.bird", lambda: birdgen.container(birdgen.payload(standard_records()), truncate=40)),
     "truncated or damaged"),
    ("identity-only", _file("id.bird", _only()), "neither a loader block nor a firmware block"),
    ("loader-only", _file("loader.bird", _only("loader")), "no firmware block"),
    ("firmware-only", _file("fw.bird", _only("firmware")), "no loader block"),
    ("count-mismatch", _file("count.bird", lambda: bird_bytes(standard_records(), count=6)),
     "do not match the count and sizes it declares"),
    ("trailing-bytes", _file("tail.bird", lambda: bird_bytes(standard_records(), trailing=b"\x00" * 7)),
     "do not match the count and sizes it declares"),
    # The word's last two bytes lie past the end of the last image.
    ("serial-past-image", _file("edge.bird", lambda: bird_bytes(standard_records(offsets=(0x20000 + 1100 - 2, 0)))),
     "serial-number position lies partly outside its firmware blocks"),
]


def stocked_store(bench):
    """A module directory with another build and its attributes in it."""
    bench.put_in_store(99, seed=99)
    (bench.store / "updater" / SN / ".settings").write_text("LATEST_DOWNLOAD=99.bird\n")


@pytest.mark.parametrize("name, make_args, fragment", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_before_the_module_is_touched(bench, tmp_path, name, make_args, fragment):
    stocked_store(bench)
    bench.start()
    before = snapshot(bench.store)
    result = bench.run("-U", "-d", SN, *make_args(tmp_path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Failed to load bird file" in result.stderr or "serial number" in result.stderr
    assert fragment in result.stderr, result.stderr
    assert snapshot(bench.store) == before
    assert flash_erased(bench.flash)
    status = bench.status()
    assert status["upgrade"]["counts"]["prepare"] == 0
    assert status["counters"]["loader_starts"] == 0


def test_build_present_in_the_store_is_installed(bench):
    firmware = bench.put_in_store(100, seed=100)
    bench.start(new_build=100)
    result = bench.run("-U", "-d", SN, "-b", "100", url=dead_url())
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Module %s now runs 2.13.77 (build 100)" % SN in result.stdout
    assert_flash_holds(bench.flash, expected_flash(firmware, SERIAL))
    assert attributes(bench.store)["LATEST_TRANSFER"] == "100.bird"


def test_serial_position_across_two_adjacent_blocks_is_patched(bench, tmp_path):
    rng = random.Random(8)
    first, second = rng.randbytes(3000), rng.randbytes(1100)
    boundary = 0x8000 + len(first)
    word, text = boundary - 2, boundary - 6 - 16    # the word straddles; the text ends before it
    path = tmp_path / "split.bird"
    path.write_bytes(bird_bytes([birdgen.loader(*LOADER), birdgen.firmware(0x8000, first),
                                 birdgen.firmware(boundary, second), birdgen.serial_offsets(word, text),
                                 birdgen.identity(7, "2.13.7", 0, MODEL)]))
    bench.start()
    result = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert result.returncode == 0, result.stdout + result.stderr
    joined = birdgen.patch_serial(first + second, 0x8000, SERIAL, word, text)
    assert_flash_holds(bench.flash, [(0x8000, joined[:len(first)]), (boundary, joined[len(first):])])
    flash = pathlib.Path(bench.flash).read_bytes()
    assert flash[word:word + 4] == SERIAL.to_bytes(4, "little")


# -- failures while talking to the module -----------------------------------------------------

def test_failed_firmware_block_names_stage_block_and_module_error(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start("--fault", "write_fail@3x0")      # two pieces reach the flash, then every WRITE is refused
    result = bench.run("-U", "-d", SN, "-f", str(path), "-m", "0", url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("Firmware transfer to module %s failed at firmware block 1 of 2 (512 of 3000 bytes written): "
            "the module refused WRITE with error 1" % SN) in result.stderr
    assert "Transferred 0 blocks, 512 total bytes" in result.stdout
    assert "LATEST_TRANSFER" not in attributes(bench.store)


def test_module_that_leaves_after_load_and_never_returns(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start("--reenumerate-delay", "600")
    result = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Module %s did not come back after starting its loader" % SN in result.stderr
    assert flash_erased(bench.flash)
    assert "LATEST_TRANSFER" not in attributes(bench.store)


def test_router_with_an_empty_bus(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start(serial=ROUTER)
    result = bench.run("-U", "-d", SN, "-r", "%08X" % ROUTER, "-f", str(path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Unable to find modules on Network" in result.stderr
    assert "No module answered on the bus of router %08X" % ROUTER in result.stderr
    assert flash_erased(bench.flash)
    assert bench.status(ROUTER)["upgrade"]["counts"]["prepare"] == 0


@pytest.mark.parametrize("commands", [["-U", "-b", "99"], ["-G", "-U"]])
def test_absent_module_is_named(bench, commands):
    if not netns.available():
        pytest.skip(netns.why_unavailable())
    stocked_store(bench)
    before = snapshot(bench.store)
    # In a private network the search for the module goes on over TCP/IP.
    result = netns.run_isolated(updater_cmd(bench, *commands, "-d", SN), capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL, env=bench.env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Module %s was not found on USB or TCP/IP" % SN in result.stderr
    assert snapshot(bench.store) == before
    # Checked before anything is downloaded.
    assert "Server request failed" not in result.stderr
    assert "Retrieving build" not in result.stdout


def test_failed_download_installs_the_stored_build_and_says_so(bench, tmp_path):
    firmware = bench.put_in_store(100, seed=100)
    (bench.store / "updater" / SN / ".settings").write_text("LATEST_DOWNLOAD=100.bird\n")
    bench.start(new_build=100)
    result = bench.run("-G", "-U", "-d", SN, url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "The download failed: build 100 from the store was installed instead of the newest build" \
        in result.stderr
    assert_flash_holds(bench.flash, expected_flash(firmware, SERIAL))


# -- after the reboot ------------------------------------------------------------------------

def test_module_back_with_another_build_fails(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start(new_build=8)
    result = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Module %s now runs 2.13.77 (build 8)" % SN in result.stdout
    assert "Module %s runs build 8, not build 7 that was written" % SN in result.stderr
    assert "LATEST_TRANSFER" not in attributes(bench.store)
    assert "Update time" not in result.stdout


def test_module_behind_a_router_is_checked_on_the_same_link(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start("--bus-module", "serial=%s,address=10,flash-file=%s,new-build=9" % (SN, bench.flash),
                serial=ROUTER, flash=tmp_path / "router-flash.bin")
    result = bench.run("-U", "-d", SN, "-r", "%08X" % ROUTER, "-f", str(path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Module %s now runs" % SN in result.stdout
    assert "runs build 9, not build 7" in result.stderr


# -- one update per module ----------------------------------------------------------------------

def test_concurrent_updates_of_one_module(bench, tmp_path):
    path = tmp_path / "b.bird"
    firmware = make_bird(path, 7, seed=3, sizes=(20000, 1100))
    bench.start("--delay", "0.002")
    cmd = updater_cmd(bench, "-U", "-d", SN, "-f", str(path), "-m", "0")
    runs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=bench.env,
                             stdin=subprocess.DEVNULL) for _ in range(2)]
    try:
        # A look while the update runs shows the module as busy and leaves it alone.
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while not bench.status()["upgrade"]["flash_writes"] and time.monotonic() < deadline:
            time.sleep(0.05)
        listing = checked(subprocess.run(updater_cmd(bench, "-D"), capture_output=True, text=True, env=bench.env,
                                         timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL))
        outs = [r.communicate(timeout=RUN_TIMEOUT_S) for r in runs]
        for _, err in outs:
            check_no_sanitizer_report(err)
    finally:
        for r in runs:
            if r.poll() is None:
                r.kill()
                r.wait()
    codes = sorted(r.returncode for r in runs)
    assert codes == [0, 1], outs
    loser = outs[[r.returncode for r in runs].index(1)]
    winner = outs[[r.returncode for r in runs].index(0)]
    assert "Module %s is busy (another update is running)" % SN in loser[1]
    assert "Module %s now runs 2.13.77 (build 7)" % SN in winner[0]
    assert "%s  [Busy: another update is running]" % SN in listing.stdout, listing.stdout
    assert_flash_holds(bench.flash, expected_flash(firmware, SERIAL))
    assert bench.status()["counters"]["reboots"] == 1


# -- interrupting --------------------------------------------------------------------------------

def start_slow_update(bench, path):
    proc = subprocess.Popen(updater_cmd(bench, "-U", "-d", SN, "-f", str(path), "-m", "0"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=bench.env,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while not bench.status()["upgrade"]["flash_writes"]:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail("the update never reached the flash: %s" % (proc.communicate(),))
        time.sleep(0.02)
    return proc


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupted_update_ends_cleanly_and_the_next_one_finishes_it(bench, tmp_path, signum, status):
    path = tmp_path / "b.bird"
    firmware = make_bird(path, 7, seed=3, sizes=(30000, 1100))
    bench.start("--delay", "0.002")
    proc = start_slow_update(bench, path)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    assert proc.returncode == status, out + err
    assert "Warning: the module is being written" in err
    assert "Update of module %s interrupted" % SN in err
    assert "LATEST_TRANSFER" not in attributes(bench.store)
    # The link was closed in order: its last packet (route off) may still be on
    # its way through the module's input when the process has ended.
    deadline = time.monotonic() + 10
    left = bench.status()
    while left["route"] != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
        left = bench.status()
    assert left["route"] == 0
    assert left["upgrade"]["in_loader"] is True
    assert left["counters"]["reboots"] == 0

    again = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert again.returncode == 0, again.stdout + again.stderr
    assert "already running its loader" in again.stdout
    assert_flash_holds(bench.flash, expected_flash(firmware, SERIAL))
    assert attributes(bench.store)["LATEST_TRANSFER"] == str(path)


def test_second_interrupt_ends_at_once(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3, sizes=(30000, 1100))
    bench.start("--delay", "0.01", "--piece-size", "8192")      # pieces that take seconds
    proc = start_slow_update(bench, path)
    proc.send_signal(signal.SIGINT)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while "Warning: the module is being written" not in proc.stderr.readline():
        assert time.monotonic() < deadline and proc.poll() is None
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=RUN_TIMEOUT_S)
    assert proc.returncode == -signal.SIGINT
    assert "LATEST_TRANSFER" not in attributes(bench.store)


def test_device_node_without_permission_is_named(updater_bin):
    """Run as an unprivileged user against a node it may not open."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run the updater as another user")
    root = pathlib.Path(tempfile.mkdtemp(prefix="tessaline-perm-"))
    try:
        root.chmod(0o755)
        for name in ("dev", "home", "locks"):
            (root / name).mkdir(mode=0o777)
            (root / name).chmod(0o777)
        path = root / "b.bird"
        make_bird(path, 7, seed=3)
        path.chmod(0o644)
        env = dict(os.environ, TESSALINE_DEVICE_DIR=str(root / "dev"), TESSALINE_LOCK_DIR=str(root / "locks"))
        with SimProcess(["--serial", SN, "--transport", "usbnode", "--flash-file", str(root / "flash.bin")],
                        env={"TESSALINE_DEVICE_DIR": str(root / "dev")}) as sim:
            # Isolated: a module it may not open is looked for on TCP/IP too.
            result = subprocess.run(isolated(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", updater_bin,
                                              "-u", dead_url(), "-i", str(root / "home"), "-U", "-d", SN, "-f",
                                              str(path)]),
                                    capture_output=True, text=True, timeout=RUN_TIMEOUT_S, env=env,
                                    stdin=subprocess.DEVNULL)
            status = sim.command("status " + SN)["status"]
        assert result.returncode == 1, result.stdout + result.stderr
        assert ("No permission to open %s: install packaging/udev/99-tessaline.rules"
                % (root / "dev" / ("tessaline." + SN))) in result.stderr
        assert status["upgrade"]["counts"]["prepare"] == 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("serial, commands, fragment, stream", [
    (SERIAL, ["-U", "-d", SN], "Module %s is busy (another update is running)" % SN, "stderr"),
    (SERIAL, ["-D"], "%s  [Busy: another update is running]" % SN, "stdout"),
    (ROUTER, ["-D", "-r", "%08X" % ROUTER], "Module %08X is busy (another update is running)" % ROUTER, "stderr"),
])
def test_module_locked_by_another_run_is_left_alone(bench, tmp_path, serial, commands, fragment, stream):
    """Another run's lock, held here, stands for an update in progress."""
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start(serial=serial)
    lock = pathlib.Path(os.environ["TESSALINE_LOCK_DIR"]) / ("tessaline-updater-%08X.lock" % serial)
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        packets = bench.status(serial)["counters"]["packets"]
        args = commands + (["-f", str(path)] if "-U" in commands else [])
        result = bench.run(*args, url=dead_url())
    assert fragment in getattr(result, stream), result.stdout + result.stderr
    if "-r" not in commands:                # a listing with a busy module in it is still a listing
        assert result.returncode == (1 if "-U" in commands else 0)
    assert bench.status(serial)["counters"]["packets"] == packets       # not a packet reached the module
    assert flash_erased(bench.flash)


def test_refused_loader_block_names_the_stage(bench, tmp_path):
    path = tmp_path / "b.bird"
    make_bird(path, 7, seed=3)
    bench.start("--fault", "prepare_fail@1")       # running firmware refuses the loader block
    result = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("Loader transfer to module %s failed at loader block 1 of 1: the module refused PREPARE with error 1"
            % SN) in result.stderr
    assert "already running its loader" not in result.stdout
    assert "Transferred 0 blocks, 0 total bytes" in result.stdout
    assert flash_erased(bench.flash)
    assert bench.status()["counters"]["loader_starts"] == 0


def test_module_that_does_not_come_back_leaves_the_update_unconfirmed(bench, tmp_path):
    path = tmp_path / "b.bird"
    firmware = make_bird(path, 7, seed=3)
    bench.start("--new-serial", "0BADC0DE")        # comes back under a serial number nobody asks for
    result = bench.run("-U", "-d", SN, "-f", str(path), url=dead_url())
    assert result.returncode == 0, result.stdout + result.stderr
    assert ("Warning: module %s did not come back within 30 s after its reboot; the update could not be "
            "confirmed" % SN) in result.stderr
    assert "now runs" not in result.stdout
    assert_flash_holds(bench.flash, expected_flash(firmware, SERIAL))
    assert attributes(bench.store)["LATEST_TRANSFER"] == str(path)

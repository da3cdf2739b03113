"""Error exits of the front end, the store and the server client: every run
below fails with status 1, names its cause on the standard error stream, ends
in bounded time and leaves the store as it was."""
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import time
import zlib

import pytest

import birdgen
import netns
from faulty_update_server import RunningServer, write_build
from updater_run import check_no_sanitizer_report

SERIAL = 0x0001ABCD
SN = "%08X" % SERIAL
RUN_TIMEOUT_S = 60
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"
SHORT_USAGE = (GOLDEN / "usage_short.txt").read_text()


def closed_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/cgi/u"


def snapshot(root):
    """Every path below root with its kind and contents (bytes for files)."""
    root = pathlib.Path(root)
    if not root.exists():
        return None
    state = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if p.is_symlink():
            state[rel] = ("link", os.readlink(p))
        elif p.is_fifo():
            state[rel] = ("fifo",)
        elif p.is_dir():
            state[rel] = ("dir",)
        else:
            state[rel] = ("file", p.read_bytes())
    return state


@pytest.fixture
def firmware_root(tmp_path):
    root = tmp_path / "firmware"
    # Incompressible, so the stored file is several kilobytes.
    write_build(root / SN, 101, "2.12.0", SERIAL, image=random.Random(5).randbytes(4096))
    return root


@pytest.fixture
def server(firmware_root, tmp_path):
    with RunningServer(firmware_root, tmp_path / "server.log") as s:
        yield s


@pytest.fixture
def home(tmp_path):
    """A store with one module directory holding a build and its history."""
    base = tmp_path / "home"
    module = base / "updater" / SN
    write_build(module, 100, "2.9.0", SERIAL)
    (module / ".settings").write_text("CREATED_TIME=Thu Dec  4 10:15:02 2025\nLATEST_DOWNLOAD=100.bird\n")
    return base


def run(updater_bin, home, args, env=None, preexec_fn=None, timeout=RUN_TIMEOUT_S):
    cmd = [updater_bin, "-i", str(home)] + list(args)
    if "-U" in args and netns.available():
        # An update looks for its module on TCP/IP too: only ever in a private
        # network (these runs need no server; their URLs are closed ports).
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + cmd
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or {})), preexec_fn=preexec_fn)
    check_no_sanitizer_report(proc.stderr)
    return proc, time.monotonic() - start


def bird_bytes(**changes):
    data = birdgen.make_bird(firmware=[(0x8000, bytes(64))], build=77, version="1.0.0", serial=SERIAL, model="TS-MUX")
    if "declared_count" in changes:
        payload = bytearray(zlib.decompress(data[6:]))
        payload[0:4] = changes["declared_count"].to_bytes(4, "big")
        data = data[:6] + zlib.compress(bytes(payload))
    return data


def make_file(tmp_path, kind):
    """A path for -f that is not a loadable BIRD file, and a pattern for the
    cause the updater must name for it."""
    path = tmp_path / ("input-" + kind)
    if kind == "missing":
        return path, "No such file or directory"
    if kind == "directory":
        path.mkdir()
        return path, "[Ii]s a directory"
    if kind == "fifo":
        os.mkfifo(path)
        return path, "not a regular file"
    if kind == "device":
        path.symlink_to("/dev/zero")
        return path, "not a regular file"
    if kind == "text":
        path.write_text("#!/bin/sh\necho not firmware\n")
        return path, "not a BIRD file"
    if kind == "version0":
        data = bytearray(bird_bytes())
        data[4:6] = b"\0\0"
        path.write_bytes(bytes(data))
        return path, "not a BIRD file"
    if kind == "truncated":
        data = bird_bytes()
        path.write_bytes(data[:len(data) // 2])
        return path, "truncated"
    raise ValueError(kind)


def assert_file_refused(stderr, path, cause):
    """"Failed to load bird file", then a line naming the file and the cause."""
    lines = stderr.splitlines()
    assert "Failed to load bird file" in lines, stderr
    named = [line for line in lines if str(path) in line]
    assert named and re.search(cause, named[-1]), stderr


# Rejected before anything runs: the offending argument named, the short
# usage, no storage touched. (arguments, stderr line)
PARSE_ERRORS = [
    (["-U", "-d", "40F5849A", "--buidl", "99530001"], "Unknown option [--buidl]"),
    (["-U", "-d", "40F5849A", "99530001"], "Unexpected argument [99530001]"),
    (["-U=1"], "Option [-U=1] takes no value"),
    (["-G", "-d"], "Missing value for option [-d]"),
    (["-b", "12x", "-G", "-d", SN], "Invalid build number [12x]: expected a decimal number from 0 to 4294967295"),
    (["-b", "4294967296", "-U", "-d", SN],
     "Invalid build number [4294967296]: expected a decimal number from 0 to 4294967295"),
    (["-b", "-5", "-G", "-d", SN], "Missing value for option [-b]"),
    (["-o", "96k", "-N", "-s", "/dev/null"], "Invalid baud rate [96k]: expected a decimal number from 1 to 4294967295"),
    (["-u", "", "-G", "-d", SN], "Empty update server URL given with [-u]"),
    (["-u", "", "-B", "-d", SN], "Empty update server URL given with [-u]"),
    (["-u", "", "-U", "-d", SN], "Empty update server URL given with [-u]"),
]


@pytest.mark.parametrize("args, message", PARSE_ERRORS)
def test_rejected_before_anything_runs(updater_bin, tmp_path, args, message):
    store = tmp_path / "untouched"
    proc, _ = run(updater_bin, store, args)
    assert proc.returncode == 1
    assert message in proc.stderr.splitlines()
    assert proc.stderr.endswith(SHORT_USAGE)
    assert not store.exists()


# Runs that fail at a server, a file or the store. Placeholders: {url} a
# working server, {closed} a port nobody listens on, {file} a -f input made
# by make_file. (id, arguments, environment, stderr fragments)
RUN_ERRORS = [
    ("list-unreachable", ["-u", "{closed}", "-B", "-d", SN], {},
     ["Server request failed for {closed}", "Connection refused"]),
    ("get-unreachable-then-discover", ["-u", "{closed}", "-G", "-d", SN, "-D"], {}, ["Connection refused"]),
    ("get-unreachable-then-list", ["-u", "{closed}", "-G", "-d", SN, "-B"], {}, ["Connection refused"]),
    # The module is looked for before anything is downloaded for it.
    ("get-unreachable-then-update", ["-u", "{closed}", "-G", "-d", SN, "-U", "-f", "{file}"], {},
     ["Module 0001ABCD was not found on USB or TCP/IP"]),
    ("get-missing-build-then-local", ["-u", "{url}", "-G", "-d", SN, "-b", "555", "-L"], {}, ["No valid build 555"]),
    ("fingerprint-failed-then-get", ["-u", "{url}", "-N", "-s", "{file}", "-G", "-d", SN], {},
     ["Got no response from chip"]),
]


@pytest.mark.parametrize("case, args, env, fragments", RUN_ERRORS, ids=[r[0] for r in RUN_ERRORS])
def test_failures_are_reported_and_change_nothing(updater_bin, server, home, tmp_path, case, args, env, fragments):
    missing = tmp_path / "missing.bird"
    closed = closed_url()
    args = [a.format(url=server.url, closed=closed, file=missing) for a in args]
    before = snapshot(home)
    proc, _ = run(updater_bin, home, args, env=env)
    assert proc.returncode == 1, proc.stderr
    for fragment in fragments:
        assert fragment.format(closed=closed) in proc.stderr, proc.stderr
    if case == "fingerprint-failed-then-get":
        return  # the download itself succeeded and was stored
    assert snapshot(home) == before


@pytest.mark.parametrize("kind", ["missing", "directory", "fifo", "device", "text", "version0", "truncated"])
def test_update_from_a_file_that_is_not_firmware(updater_bin, home, tmp_path, kind):
    path, cause = make_file(tmp_path, kind)
    before = snapshot(home)
    # The file is refused before any module is looked for, so nothing leaves the host.
    proc, _ = run(updater_bin, home, ["-u", closed_url(), "-U", "-d", SN, "-f", str(path)], timeout=30)
    assert proc.returncode == 1
    assert_file_refused(proc.stderr, path, cause)
    assert snapshot(home) == before


@pytest.mark.parametrize("kind", ["fifo", "device", "text", "version0", "truncated"])
def test_update_from_a_stored_build_that_is_not_firmware(updater_bin, home, tmp_path, kind):
    made, cause = make_file(tmp_path, kind)
    stored = home / "updater" / SN / "100.bird"
    stored.unlink()
    os.rename(made, stored)
    before = snapshot(home)
    proc, _ = run(updater_bin, home, ["-u", closed_url(), "-U", "-d", SN, "-b", "100"], timeout=30)
    assert proc.returncode == 1
    assert_file_refused(proc.stderr, stored, cause)
    assert snapshot(home) == before


def test_update_with_a_build_the_store_does_not_hold(updater_bin, home):
    before = snapshot(home)
    proc, _ = run(updater_bin, home, ["-u", closed_url(), "-U", "-d", SN, "-b", "555"], timeout=30)
    assert proc.returncode == 1
    assert "Failed to load bird file" in proc.stderr.splitlines()
    assert str(home / "updater" / SN / "555.bird") in proc.stderr
    assert snapshot(home) == before


def test_dripping_server_is_cut_off_by_the_time_limit(updater_bin, firmware_root, home, tmp_path):
    before = snapshot(home)
    # The firmware reply is a few kilobytes: at 2 bytes a second it would take an hour.
    with RunningServer(firmware_root, tmp_path / "drip.log", fault="drip", fault_ops="bird") as s:
        proc, took = run(updater_bin, home, ["-u", s.url, "-G", "-d", SN], env={"UPDATER_HTTP_TIME_LIMIT_S": "2"})
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == ["Download failed", "Update server: No complete reply within 2 s",
                                        "Failed to retrieve a valid BIRD file"]
    assert took < 30
    assert snapshot(home) == before


def test_download_whose_blocks_do_not_add_up_is_not_stored(updater_bin, tmp_path, home):
    root = tmp_path / "firmware"
    (root / SN).mkdir(parents=True)
    (root / SN / "77.bird").write_bytes(bird_bytes(declared_count=9))
    before = snapshot(home)
    with RunningServer(root, tmp_path / "server.log") as s:
        proc, _ = run(updater_bin, home, ["-u", s.url, "-G", "-d", SN])
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "Failed to retrieve a valid BIRD file",
        "Build 77 from the server: its blocks do not match the counts and sizes it declares"]
    assert snapshot(home) == before


def test_failed_store_write_is_a_failed_download(updater_bin, server, home):
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))
    before = snapshot(home)
    proc, _ = run(updater_bin, home, ["-u", server.url, "-G", "-d", SN], preexec_fn=small_files)
    assert proc.returncode == 1
    module = home / "updater" / SN
    assert f"Cannot write {module}/101.bird: File too large" in proc.stderr.splitlines()
    assert snapshot(home) == before


@pytest.mark.parametrize("kind", ["directory", "fifo", "device"])
@pytest.mark.parametrize("command", [["-L", "-d", SN], ["-G", "-d", SN]])
def test_unreadable_attribute_file_is_an_error_and_kept(updater_bin, server, home, kind, command):
    settings = home / "updater" / SN / ".settings"
    settings.unlink()
    if kind == "directory":
        settings.mkdir()
    elif kind == "fifo":
        os.mkfifo(settings)
    else:
        settings.symlink_to("/dev/zero")
    before = snapshot(home)
    proc, _ = run(updater_bin, home, ["-u", server.url] + command, timeout=30)
    assert proc.returncode == 1
    assert f"Cannot read attribute file {settings}: not a regular file" in proc.stderr.splitlines()
    assert snapshot(home) == before


def test_listing_a_store_with_a_fifo_named_like_a_build(updater_bin, home):
    os.mkfifo(home / "updater" / SN / "99.bird")
    proc, _ = run(updater_bin, home, ["-L", "-d", SN], timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "100            \t2.9.0          " in proc.stdout.splitlines()


def test_stale_temporary_files_of_dead_runs_are_removed(updater_bin, home):
    # The process id of a run that died: a reaped child.
    child = subprocess.Popen(["true"])
    child.wait()
    module = home / "updater" / SN
    stale = module / f".101.bird.tmp.{child.pid}.0"
    stale.write_bytes(b"half a download")
    live = module / f".102.bird.tmp.{os.getpid()}.0"
    live.write_bytes(b"still being written")
    proc, _ = run(updater_bin, home, ["-L", "-d", SN])
    assert proc.returncode == 0, proc.stderr
    assert not stale.exists()
    assert live.exists()


# https: a certificate made here, for 127.0.0.1, signed by a CA made here.
def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.fail("openssl is needed (Debian package openssl)")
    d = tmp_path_factory.mktemp("pki")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Test {ca}",
                "-keyout", f"{ca}.key", "-out", f"{ca}.pem", cwd=d)
    for name, san in (("server", "IP:127.0.0.1"), ("wrong-host", "DNS:updates.example")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)
    return d


@pytest.mark.parametrize("case, cert, env, ok, fragment", [
    ("added-ca", "server", {"TESSALINE_CA_FILE": "{pki}/ca.pem"}, True, None),
    ("system-cas-only", "server", {}, False, "SSL certificate problem"),
    ("wrong-ca", "server", {"TESSALINE_CA_FILE": "{pki}/other-ca.pem"}, False, "SSL certificate problem"),
    ("wrong-host", "wrong-host", {"TESSALINE_CA_FILE": "{pki}/ca.pem"}, False, "127.0.0.1"),
    ("insecure", "server", {"TESSALINE_TLS_INSECURE": "1"}, True,
     "Warning: TESSALINE_TLS_INSECURE=1: the update server's certificate is not verified"),
])
def test_https_server_is_verified(updater_bin, firmware_root, home, tmp_path, pki, case, cert, env, ok, fragment):
    env = {k: v.format(pki=pki) for k, v in env.items()}
    with RunningServer(firmware_root, tmp_path / "tls.log", tls_cert=pki / f"{cert}.pem",
                       tls_key=pki / f"{cert}.key") as s:
        assert s.url.startswith("https://127.0.0.1:")
        proc, _ = run(updater_bin, home, ["-u", s.url, "-B", "-d", SN], env=env)
    if ok:
        assert proc.returncode == 0, proc.stderr
        assert "101            \t2.12.0         " in proc.stdout.splitlines()
    else:
        assert proc.returncode == 1
        assert proc.stderr.startswith(f"Server request failed for {s.url}\nUpdate server: "), proc.stderr
        assert "No builds found" not in proc.stdout
    if fragment:
        assert fragment in proc.stderr, proc.stderr
    if case == "insecure":
        assert proc.stderr.count("TESSALINE_TLS_INSECURE") == 1

"""-G: downloading builds from tools/update-server into the local store."""
import os
import random
import re

import pytest

from faulty_update_server import RunningServer, write_build
from updater_run import run_on_pty, run_updater

SERIAL = 0x0001ABCD
SN = "%08X" % SERIAL
RUN_TIMEOUT_S = 60
CTIME = re.compile(r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$")


@pytest.fixture
def firmware_root(tmp_path):
    root = tmp_path / "firmware"
    mod = root / SN
    rng = random.Random(7)
    # The newest version is build 101, not the highest build number.
    write_build(mod, 100, "2.9.0", SERIAL, image=rng.randbytes(300))
    write_build(mod, 101, "2.12.0", SERIAL, image=rng.randbytes(300))
    write_build(mod, 102, "2.10.5", SERIAL, image=rng.randbytes(300))
    # Incompressible, so the payload travels in many pieces.
    write_build(mod, 200, "1.0.0", SERIAL, image=rng.randbytes(2 * 1024 * 1024))
    return root


@pytest.fixture
def server(firmware_root, tmp_path, net):
    with net.entered():
        s = RunningServer(firmware_root, tmp_path / "server.log")
    with s:
        yield s


@pytest.fixture
def store(tmp_path):
    return tmp_path / "home"


@pytest.fixture
def run(updater_bin, net):
    def _run(url, store, *args, env=None):
        cmd = [updater_bin, "-u", url, "-i", str(store)] + list(args)
        return run_updater(cmd, net=net, timeout=RUN_TIMEOUT_S, env=env)
    return _run


def module_dir(store):
    return store / "updater" / SN


def attributes(store):
    text = (module_dir(store) / ".settings").read_text()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def assert_nothing_stored(store):
    """No firmware file, no leftover partial file, no download recorded."""
    folder = module_dir(store)
    if folder.exists():
        assert sorted(p.name for p in folder.iterdir()) == [".settings"]
        attrs = attributes(store)
        assert "LATEST_DOWNLOAD" not in attrs and "LAST_DOWNLOAD_DATE" not in attrs


@pytest.mark.parametrize("build_args, fetched, reports", [
    ([], 101, ["No build specified", "Using Latest build", "Retrieving build 101",
               "Validating build 101 with server", "Build 101 is valid"]),
    (["-b", "102"], 102, ["Retrieving firmware build 102", "Retrieving build 102", "Build 102 is valid"]),
    (["-b", "0"], 101, ["Retrieving firmware build 0", "Retrieving build 101"]),
    (["-b", "0100"], 100, ["Retrieving firmware build 100", "Retrieving build 100"]),
    (["-b", "200"], 200, ["Retrieving build 200"]),
    (["-b", "102", "-OVERRIDE"], 102, ["Override specified, skipping validation of build 102"]),
])
def test_download_stores_the_servers_file_and_records_it(run, server, firmware_root, store,
                                                         build_args, fetched, reports):
    proc = run(server.url, store, "-G", "-d", SN, *build_args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    out = proc.stdout.splitlines()
    assert "Retrieving firmware for device with serial number %s" % SN in out
    for line in reports:
        assert line in out
    stored = module_dir(store) / ("%d.bird" % fetched)
    assert stored.read_bytes() == (firmware_root / SN / ("%d.bird" % fetched)).read_bytes()
    assert sorted(p.name for p in module_dir(store).iterdir()) == [".settings", stored.name]
    attrs = attributes(store)
    assert attrs["LATEST_DOWNLOAD"] == stored.name
    assert CTIME.match(attrs["LAST_DOWNLOAD_DATE"]), attrs["LAST_DOWNLOAD_DATE"]
    raw = (module_dir(store) / ".settings").read_bytes()
    assert b"LAST_DOWNLOAD_DATE=" + attrs["LAST_DOWNLOAD_DATE"].encode() + b"\n" in raw


def test_second_download_replaces_the_file_and_updates_the_record(run, server, firmware_root, store):
    assert run(server.url, store, "-G", "-d", SN, "-b", "100").returncode == 0
    stale = module_dir(store) / "101.bird"
    stale.write_bytes(b"an older copy")
    assert run(server.url, store, "-G", "-d", SN).returncode == 0
    assert stale.read_bytes() == (firmware_root / SN / "101.bird").read_bytes()
    assert (module_dir(store) / "100.bird").exists()
    assert attributes(store)["LATEST_DOWNLOAD"] == "101.bird"


@pytest.mark.parametrize("build_args, reports", [
    (["-b", "555"], ["Validating build 555 with server", "No valid build 555"]),
    (["-b", "555", "-OVERRIDE"], ["Override specified, skipping validation of build 555",
                                  "Download failed", "Failed to retrieve a valid BIRD file"]),
])
def test_build_the_server_does_not_list(run, server, store, build_args, reports):
    proc = run(server.url, store, "-G", "-d", SN, *build_args)
    assert proc.returncode == 1
    both = proc.stdout.splitlines() + proc.stderr.splitlines()
    for line in reports:
        assert line in both
    assert reports[-1] in proc.stderr.splitlines()
    # The module's directory is made before the server is asked for builds.
    assert (module_dir(store) / ".settings").exists()
    assert_nothing_stored(store)


def test_module_without_builds(run, server, store):
    proc = run(server.url, store, "-G", "-d", "00000002")
    assert proc.returncode == 1
    assert "No build information for device" in proc.stderr.splitlines()


REFUSED = r"Update server: Failed to connect to 127\.0\.0\.1 port \d+ .*\(Connection refused\)"
HTTP500 = "Update server: HTTP status 500"
REFUSAL = 'Update server: the server refused the request: "error: simulated refusal"'
TOO_SLOW = "Update server: Operation too slow.*"

# (fault, requests it hits, error lines expected on stderr as regular
# expressions): every failure is followed by the line that names its cause.
FAULTS = [
    (None, None, ["Server request failed for {url}", REFUSED]),  # nothing listening
    ("http500", "hi,qu,builds,bird", ["Server request failed for {url}", HTTP500]),
    ("status", "hi", ["Server request failed for {url}", REFUSAL]),
    ("stall", "hi", ["Server request failed for {url}", TOO_SLOW]),
    ("status", "qu", ["No build information for device", REFUSAL]),
    ("http500", "builds", ["No valid build 101", HTTP500]),
    ("http500", "bird", ["Download failed", HTTP500, "Failed to retrieve a valid BIRD file"]),
    ("status", "bird", ["Download failed", REFUSAL, "Failed to retrieve a valid BIRD file"]),
    ("empty", "bird", ["Failed to retrieve a valid BIRD file"]),
    ("truncated", "bird", ["Failed to retrieve a valid BIRD file", "Build 101 from the server: the reply is not base64 text"]),
    ("badbase64", "bird", ["Failed to retrieve a valid BIRD file", "Build 101 from the server: the reply is not base64 text"]),
    ("notbird", "bird", ["Failed to retrieve a valid BIRD file",
                         'Build 101 from the server: not a BIRD file \\(no "bird" signature\\)']),
    ("stall", "bird", ["Download failed", TOO_SLOW, "Failed to retrieve a valid BIRD file"]),
    ("close", "bird", ["Download failed", "Update server: transfer closed with \\d+ bytes remaining to read",
                       "Failed to retrieve a valid BIRD file"]),
]


@pytest.mark.parametrize("fault, ops, errors", FAULTS)
def test_server_faults_fail_cleanly(run, net, firmware_root, store, tmp_path, fault, ops, errors):
    # A short stall bound only where a reply stalls: a slow machine may pause any other reply.
    env = dict(os.environ, UPDATER_HTTP_STALL_TIMEOUT_S="3") if fault == "stall" else None
    if fault is None:
        with net.entered(), RunningServer(firmware_root, tmp_path / "gone.log") as gone:
            url = gone.url  # the port is free again once the server has stopped
        proc = run(url, store, "-G", "-d", SN, env=env)
    else:
        with net.entered():
            s = RunningServer(firmware_root, tmp_path / "server.log", fault=fault, fault_ops=ops)
        with s:
            url = s.url
            proc = run(url, store, "-G", "-d", SN, env=env)
    assert proc.returncode == 1
    err = proc.stderr.splitlines()
    patterns = [e.replace("{url}", re.escape(url)) for e in errors]
    assert len(err) == len(patterns), err
    for line, pattern in zip(err, patterns):
        assert re.fullmatch(pattern, line), (line, pattern)
    assert_nothing_stored(store)


ERASE = b"\r" + b" " * 88 + b"\r"


def test_spinner_on_a_terminal_only(updater_bin, run, net, server, store, tmp_path):
    # A large build keeps the spinner turning for several frames.
    cmd = [updater_bin, "-u", server.url, "-i", str(store), "-G", "-d", SN, "-b", "200"]
    status, screen, errors = run_on_pty(cmd, timeout=RUN_TIMEOUT_S, net=net)
    assert status == 0, errors
    frames = re.findall(rb"\r \(Downloading\) (\.{1,5})      \r", screen)
    assert frames, screen
    assert frames[0] == b"."
    assert ERASE in screen
    # The spinner is drawn and erased before the result is reported.
    assert screen.rindex(ERASE) > screen.rindex(b"(Downloading)")

    piped = run(server.url, tmp_path / "home2", "-G", "-d", SN)
    assert piped.returncode == 0
    assert "\r" not in piped.stdout and "Downloading" not in piped.stdout

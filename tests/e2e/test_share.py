"""tessaline-info shares a simulated module (USB node on a pty) with
--share, and other tessaline-info processes use it through the sharing server
at the same time. Every run is inside a private network namespace: servers
answer discovery by multicast on its loopback."""
import os
import pathlib
import re
import select
import signal
import subprocess
import time

import pytest

import netns
from sim_process import SimProcess

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERIAL = "40F5849A"
LONG_NAME = "Shared module with a name that needs several answer packets"

pytestmark = pytest.mark.skipif(not netns.available(), reason=netns.why_unavailable() or "")


class Setup:
    def __init__(self, ns, info_bin, device_dir):
        self.ns = ns
        self.info_bin = info_bin
        self.env = dict(os.environ, TESSALINE_DEVICE_DIR=str(device_dir))
        self.sim = None
        self.sharer = None

    def start(self, *sim_args):
        self.sim = SimProcess(["--serial", SERIAL, "--transport", "usbnode", "--name", LONG_NAME] + list(sim_args),
                              env=self.env, launcher=lambda argv, **kw: self.ns.popen("host", argv, **kw)).start()
        self.sharer = self.ns.popen("host", [self.info_bin, "-d", SERIAL, "--share"], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.sharer.stdout.readline()
        assert re.fullmatch(r"sharing %s on 127\.0\.0\.1:\d+\n" % SERIAL, line), \
            line + self.sharer.stderr.read()
        return self

    def client(self, *args):
        return self.ns.popen("host", [self.info_bin, "-t", "NET"] + list(args), env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def counters(self):
        return self.sim.command("status " + SERIAL)["status"]["counters"]

    def stop(self):
        if self.sharer is not None and self.sharer.poll() is None:
            self.sharer.send_signal(signal.SIGTERM)
            try:
                self.sharer.wait(10)
            except subprocess.TimeoutExpired:
                self.sharer.kill()
                self.sharer.wait(5)
        if self.sim is not None:
            self.sim.stop()


@pytest.fixture
def shared(info_bin, tmp_path):
    with netns.NetnsPair() as ns:
        setup = Setup(ns, info_bin, tmp_path)
        try:
            yield setup
        finally:
            setup.stop()


def values(output):
    """The described values, by label, without the uptime (it moves)."""
    found = dict(re.findall(r"^  (\S.*?)\s{2,}(.*)$", output, re.M))
    found.pop("uptime", None)
    return found


def test_two_clients_at_once_each_get_their_own_answers(shared):
    shared.start()
    listed = shared.client()
    out, err = listed.communicate(timeout=60)
    assert re.search(r"^%s .*127\.0\.0\.1:\d+$" % SERIAL, out, re.M), out + err
    # Slow answers keep both clients reading at once; both start at the same
    # instant, so their searches for the server run at the same time too.
    assert shared.sim.command("delay %s 0.1" % SERIAL)["ok"]
    for _ in range(2):
        clients = [shared.client("-d", SERIAL), shared.client("-d", SERIAL)]
        outputs = [c.communicate(timeout=60) for c in clients]
        for client, (out, err) in zip(clients, outputs):
            assert client.returncode == 0, err
            got = values(out)
            assert got["serial number"] == SERIAL, out
            assert got["model"] == "13 TSRouter", out
            assert got["name"] == LONG_NAME, out  # a bytes value of several packets
            assert "(" not in "".join(got.values()), out
        assert values(outputs[0][0]) == values(outputs[1][0])
    counters = shared.counters()
    assert counters.get("route_on") == 1, counters  # the sharer's own; clients' are blocked
    assert counters.get("route_off", 0) == 0, counters
    shared.sharer.send_signal(signal.SIGINT)
    assert shared.sharer.wait(20) == 0
    assert shared.sharer.stderr.read() == ""


def test_server_killed_mid_request_clients_fail_cleanly(shared):
    shared.start("--heartbeat", "0")
    assert shared.sim.command("delay %s 0.5" % SERIAL)["ok"]
    before = shared.counters().get("packets", 0)
    client = shared.client("-d", SERIAL)
    deadline = time.monotonic() + 30
    # Killed while the client's third request waits for its (slow) answer.
    while shared.counters().get("packets", 0) < before + 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    shared.sharer.kill()
    shared.sharer.wait(10)
    start = time.monotonic()
    out, err = client.communicate(timeout=60)
    assert time.monotonic() - start < 30, "the client took too long to give up"
    got = values(out)
    assert got, out + err
    assert any(v.startswith("(") for v in got.values()), out


def wait_line(stream, pattern, seconds):
    """The first line of `stream` that matches, or None when none came in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = stream.readline()
        if not line:
            break
        if re.search(pattern, line):
            return line
    return None


def test_module_leaving_is_seen_by_clients(shared):
    shared.start("--heartbeat", "0.2")
    assert shared.sim.command("away %s 30" % SERIAL)["ok"]
    # The server gives the module 2 s before it closes its socket; the sharer's
    # own client link sees that as any client does.
    assert wait_line(shared.sharer.stderr, r"module %s is gone" % SERIAL, 30), "the sharer did not notice"
    start = time.monotonic()
    client = shared.client("-d", SERIAL)
    out, err = client.communicate(timeout=60)
    assert time.monotonic() - start < 40
    got = values(out)
    assert client.returncode != 0 or all(v.startswith("(") for v in got.values()), out + err


def test_module_back_is_shared_again(shared):
    shared.start("--heartbeat", "0.2")
    assert shared.sim.command("away %s 6" % SERIAL)["ok"]
    # The sharer prints again once it serves the module again.
    ready, _, _ = select.select([shared.sharer.stdout], [], [], 60)
    line = shared.sharer.stdout.readline() if ready else ""
    if not re.fullmatch(r"sharing %s on 127\.0\.0\.1:\d+\n" % SERIAL, line):
        shared.sharer.kill()
        pytest.fail("not shared again: %r %s" % (line, shared.sharer.stderr.read()))
    client = shared.client("-d", SERIAL)
    out, err = client.communicate(timeout=60)
    assert client.returncode == 0, err
    assert values(out)["serial number"] == SERIAL, out
    shared.sharer.send_signal(signal.SIGTERM)
    assert shared.sharer.wait(20) == 0
    assert "is gone" in shared.sharer.stderr.read()

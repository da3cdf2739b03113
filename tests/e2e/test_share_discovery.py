"""tessaline-info -t NET lists the modules shared by servers: found by multicast
on loopback, or by beacons on a given interface. Every run is inside a private
pair of network namespaces."""
import pathlib
import subprocess
import sys

import pytest

import netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = [sys.executable, str(ROOT / "tests" / "sim" / "sim_share_server.py")]

pytestmark = pytest.mark.skipif(not netns.available(), reason=netns.why_unavailable() or "")


@pytest.fixture
def pair():
    with netns.NetnsPair() as ns:
        servers = []

        def serve(side, *args):
            proc = ns.popen(side, SIM + list(args), stdout=subprocess.PIPE, text=True)
            servers.append(proc)
            assert proc.stdout.readline().startswith("READY"), "simulated server did not start"
            return proc

        ns.serve = serve
        try:
            yield ns
        finally:
            for proc in servers:
                proc.terminate()
                proc.wait(5)


def info(ns, binary, *args):
    result = ns.run("host", [binary, "-t", "NET"] + list(args), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_local_servers_are_listed_and_bad_answers_ignored(pair, info_bin):
    pair.serve("host", "--local", "--serial", "40F5849A", "--model", "13", "--port", "41000")
    pair.serve("host", "--local", "--serial", "11111111", "--reply-length", "64")
    pair.serve("host", "--local", "--serial", "22222222", "--address", "10.0.0.5")
    pair.serve("host", "--local", "--serial", "40F5849A", "--model", "13", "--port", "41000")  # same again
    out = info(pair, info_bin)
    assert "40F5849A" in out and "127.0.0.1:41000" in out, out
    assert "11111111" not in out and "22222222" not in out, out
    assert out.count("40F5849A") == 1, out
    assert out.rstrip().endswith("1 module"), out


def test_beacon_server_on_the_other_side_is_listed(pair, info_bin):
    pair.serve("module", "--beacon", pair.address("module"), "--broadcast", "10.231.0.255",
               "--serial", "0BADCAFE", "--model", "5", "--port", "42000")
    assert "0 modules" in info(pair, info_bin), "loopback search must not see the other side"
    out = info(pair, info_bin, "-i", pair.address("host"))
    assert "0BADCAFE" in out and "%s:42000" % pair.address("module") in out, out
    assert out.rstrip().endswith("1 module"), out

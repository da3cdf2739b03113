"""--json: -D, -B, -L and -N print one JSON document on standard output,
parsed here with Python's json module and checked against the table that a
run without --json prints for the same peers."""
import json
import os
import subprocess

import pytest

from updater_run import checked

from faulty_update_server import RunningServer, write_build
from sim_module import Simulator
from test_discover import Bench

SERIAL = 0x0001ABCD
SN = "%08X" % SERIAL
RUN_TIMEOUT_S = 60
VERSION_PREFIX = "Updater (Version: "


def split_runs(table_proc, json_proc):
    """The table's lines after the version line, and the parsed document. With
    --json, standard output holds the document alone and every other line
    (the version line first) moves to standard error, text unchanged."""
    assert table_proc.returncode == json_proc.returncode == 0, json_proc.stderr
    table = table_proc.stdout.splitlines()
    assert table[0].startswith(VERSION_PREFIX)
    document = json.loads(json_proc.stdout)
    messages = json_proc.stderr.splitlines()
    assert messages[0] == table[0]
    return table[1:], document, messages[1:]


def device_row(d):
    major, minor, patch = (int(part) for part in d["version"].split("."))
    fields = "    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)" % (
        d["serial_number"], d["module_address"], d["router_address"], d["model_name"], major, minor, patch,
        d["build"])
    if d["transport"] == "TCPIP":
        return fields + "        %-17s  %s" % ("[%s]" % d["ip_address"], d["name"])
    if d["error"] is not None:
        return "    %s  [Error (%d): Is someone else connected to this device?]" % (d["serial_number"],
                                                                                   d["error"]["code"])
    return fields + "         " + d["name"]


def test_discovery(updater_bin, tmp_path):
    bench = Bench(updater_bin, tmp_path)
    modules = [bench.usb(0x1A2B3C4D, version=(2, 10, 3), build=99528558, model=15),
               bench.usb(0x2B3C4D5E, version=(2, 12, 0), name=b'Bench "B" \\ 2', address=4, model=16,
                         build=4242, router_address=0x20),
               bench.usb(0x4D5E6F70, mute=True)]
    with Simulator(modules):
        table_proc = bench.run("-D")
        json_proc = bench.run("-D", "--json")
    table, doc, messages = split_runs(table_proc, json_proc)
    assert messages == ["Searching for Tessaline devices"]
    assert doc["transport"] == "USB" and doc["router"] is None
    devices = doc["devices"]
    assert [d["serial_number"] for d in devices] == ["1A2B3C4D", "2B3C4D5E", "4D5E6F70"]
    assert devices[1]["name"] == 'Bench "B" \\ 2' and devices[1]["model"] == 16
    assert devices[1]["version"] == "2.12.0" and devices[1]["build"] == 4242
    assert all(d["transport"] == "USB" for d in devices)
    assert devices[2]["error"]["name"] == "aErrConnection"
    assert table[:3] == ["Searching for Tessaline devices", "Discovered Devices: (USB)",
                         "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"]
    assert table[3:] == [device_row(d) for d in devices]


def test_empty_discovery(updater_bin, tmp_path):
    bench = Bench(updater_bin, tmp_path)
    proc = bench.run("-D", "--json")
    assert proc.returncode == 0
    assert json.loads(proc.stdout) == {"transport": "USB", "router": None, "devices": []}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("server")
    for build, version in [(100, "2.9.0"), (101, "2.12.0"), (90, "beta"), (3000000000, "1.0.0")]:
        write_build(base / "firmware" / SN, build, version, SERIAL)
    with RunningServer(base / "firmware", base / "server.log") as s:
        yield s


def run(updater_bin, store, *args):
    return checked(subprocess.run([updater_bin, "-i", str(store), *args], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL))


def build_rows(doc):
    return ["%-15.15s\t%-15.15s" % (b["build"], b["version"]) for b in doc["builds"]]


@pytest.mark.parametrize("command, source", [("-B", "server"), ("-L", "local")])
def test_build_lists(updater_bin, server, tmp_path, command, source):
    store = tmp_path / "store"
    if command == "-L":
        for build in ("100", "101", "90"):
            assert run(updater_bin, store, "-u", server.url, "-G", "-d", SN, "-b", build).returncode == 0
        # A name wider than the table's column: cut there, whole in the document.
        write_build(tmp_path, 7, "3.0.0", SERIAL).rename(store / "updater" / SN / "12345678901234567.bird")
    table_proc = run(updater_bin, store, "-u", server.url, command, "-d", SN)
    json_proc = run(updater_bin, store, "-u", server.url, command, "-d", SN, "--json")
    table, doc, messages = split_runs(table_proc, json_proc)
    assert messages == []
    assert doc["serial_number"] == SN and doc["source"] == source
    assert table[:3] == ["Build List for device [%s]:" % SN, "", "%-15.15s\t%-15.15s" % ("Build", "Version")]
    assert table[3:] == build_rows(doc)
    expected = {"100", "101", "90"} | ({"3000000000"} if command == "-B" else {"12345678901234567"})
    assert {b["build"] for b in doc["builds"]} == expected


def test_failed_server_listing_is_null_not_empty(updater_bin, tmp_path):
    with RunningServer(tmp_path, tmp_path / "gone.log") as gone:
        url = gone.url
    proc = run(updater_bin, tmp_path / "store", "-u", url, "-B", "-d", SN, "--json")
    assert proc.returncode == 1
    assert json.loads(proc.stdout) == {"serial_number": SN, "source": "server", "builds": None}
    assert "Server request failed for " + url in proc.stderr.splitlines()
    assert "Connection refused" in proc.stderr


def test_fingerprint_without_answer_is_null(updater_bin, tmp_path):
    proc = run(updater_bin, tmp_path / "store", "-u", "http://127.0.0.1:9/cgi/u", "-N", "-s",
               str(tmp_path / "no-such-port"), "--json")
    assert proc.returncode == 1
    assert json.loads(proc.stdout) == {"fingerprint": None}
    assert proc.stderr.splitlines()[-1] == "Got no response from chip"


def test_commands_without_a_listing_print_no_document(updater_bin, tmp_path):
    proc = run(updater_bin, tmp_path / "store", "-u", "http://127.0.0.1:9/cgi/u", "-I", "--json")
    assert proc.returncode == 0 and proc.stdout == ""
    assert proc.stderr.startswith(VERSION_PREFIX)

"""Where the update server's URL comes from: -u, TESSALINE_UPDATE_URL, the
user's updater.conf, the system's updater.conf, the built-in default. Each
layer points at its own path on one local server, and the request that
arrives there shows which one was used."""
import os
import re
import subprocess

import pytest

from updater_run import checked

from faulty_update_server import RunningServer, write_build

SERIAL = 0x0001ABCD
SN = "%08X" % SERIAL
RUN_TIMEOUT_S = 60


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("server")
    write_build(base / "firmware" / SN, 101, "2.12.0", SERIAL)
    with RunningServer(base / "firmware", base / "server.log") as s:
        yield s


class Layers:
    """A home, a user configuration directory and a system one, all private
    to the test; the real ~/.config and /etc are never read."""

    def __init__(self, tmp_path, server):
        self.tmp = tmp_path
        self.server = server
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.user_file = self.home / ".config" / "tessaline" / "updater.conf"
        self.system_file = tmp_path / "etc" / "tessaline" / "updater.conf"
        self.env = {k: v for k, v in os.environ.items() if k not in ("TESSALINE_UPDATE_URL", "XDG_CONFIG_HOME")}
        self.env.update(HOME=str(self.home), TESSALINE_SYSCONFDIR=str(tmp_path / "etc"))

    def url(self, layer):
        return "http://%s:%d/%s" % (self.server.host, self.server.port, layer)

    def write(self, path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def run(self, *args, env=None):
        return checked(subprocess.run([self.updater, "-X", "0x10000", "-i", str(self.tmp / "store"), *args],
                              capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                              stdin=subprocess.DEVNULL, env=dict(self.env, **(env or {}))))


@pytest.fixture
def layers(tmp_path, server, updater_bin):
    result = Layers(tmp_path, server)
    result.updater = updater_bin
    return result


def requested_paths(server, since):
    text = server.log_path.read_text()[since:]
    return re.findall(r'"GET /(\w+)\?', text)


def source_line(stderr):
    found = re.findall(r"^Update server (\S+) \(from (.*)\)$", stderr, re.M)
    assert len(found) == 1, stderr
    return found[0]


# (layers present, expected layer, expected source); "none" lists the local
# store, which never asks the server, since the built-in default must not be contacted.
PRECEDENCE = [
    ({"flag", "env", "user", "system"}, "flag", "-u"),
    ({"env", "user", "system"}, "env", "TESSALINE_UPDATE_URL"),
    ({"user", "system"}, "user", "{user} line 2"),
    ({"system"}, "system", "{system} line 2"),
    (set(), None, "built-in default"),
]


@pytest.mark.parametrize("present, chosen, source", PRECEDENCE, ids=["flag", "env", "user", "system", "none"])
def test_precedence(layers, present, chosen, source):
    args, env = [], {}
    if "flag" in present:
        args += ["-u", layers.url("flag")]
    if "env" in present:
        env["TESSALINE_UPDATE_URL"] = layers.url("env")
    if "user" in present:
        layers.write(layers.user_file, "# lab mirror\nserver = %s\n" % layers.url("user"))
    if "system" in present:
        layers.write(layers.system_file, "\n  server=%s  \n" % layers.url("system"))
    mark = len(layers.server.log_path.read_text())
    command = ["-B", "-d", SN] if chosen else ["-L", "-d", SN]
    proc = layers.run(*command, *args, env=env)
    assert proc.returncode == 0, proc.stderr
    url, src = source_line(proc.stderr)
    assert src == source.format(user=layers.user_file, system=layers.system_file)
    if chosen:
        assert url == layers.url(chosen)
        assert set(requested_paths(layers.server, mark)) == {chosen}
        assert "101" in proc.stdout
    else:
        assert url == "http://updates.korvanta.example/cgi/u"
        assert requested_paths(layers.server, mark) == []


def test_xdg_config_home_replaces_dot_config(layers, tmp_path):
    xdg = tmp_path / "xdg"
    layers.write(xdg / "tessaline" / "updater.conf", "server = %s\n" % layers.url("xdg"))
    layers.write(layers.user_file, "server = %s\n" % layers.url("user"))
    mark = len(layers.server.log_path.read_text())
    proc = layers.run("-B", "-d", SN, env={"XDG_CONFIG_HOME": str(xdg)})
    assert proc.returncode == 0, proc.stderr
    assert requested_paths(layers.server, mark) and set(requested_paths(layers.server, mark)) == {"xdg"}


@pytest.mark.parametrize("which", ["user", "system"])
def test_malformed_file_is_an_error_naming_file_and_line(layers, which):
    path = layers.user_file if which == "user" else layers.system_file
    layers.write(path, "# comment\n\nserver %s\n" % layers.url(which))
    mark = len(layers.server.log_path.read_text())
    proc = layers.run("-B", "-d", SN)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == 'Malformed configuration file %s line 3: expected "server = URL"' % path
    assert requested_paths(layers.server, mark) == []
    assert not (layers.tmp / "store").exists()
    # -u overrides the broken file.
    proc = layers.run("-B", "-d", SN, "-u", layers.url("flag"))
    assert proc.returncode == 0, proc.stderr
    assert "Malformed" not in proc.stderr

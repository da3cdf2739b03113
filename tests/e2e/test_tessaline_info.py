"""tessaline-info against simulated modules on USB driver nodes: help, the
model each module reports, values with their units."""
import os
import pathlib
import re
import subprocess

import pytest

from sim_module import ModuleConfig, Simulator

RUN_TIMEOUT_S = 60


@pytest.fixture
def info(updater_bin, tmp_path):
    binary = pathlib.Path(updater_bin).parent / "tessaline-info"
    if not binary.exists():
        pytest.skip("tessaline-info not built next to Updater")
    devices = tmp_path / "dev"
    devices.mkdir()
    env = dict(os.environ, TESSALINE_DEVICE_DIR=str(devices))

    def run(*args):
        return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                              stdin=subprocess.DEVNULL, env=env)
    run.devices = devices
    return run


@pytest.mark.parametrize("args", [["--help"], ["-h"]])
def test_help_goes_to_standard_output(info, args):
    proc = info(*args)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: ") and "-d SERIAL" in proc.stdout


def test_bad_option_is_a_failure_on_standard_error(info):
    proc = info("-q")
    assert proc.returncode == 1 and proc.stdout == ""
    assert "usage: " in proc.stderr


def test_listing_shows_the_model_each_module_reports(info):
    modules = [ModuleConfig(serial=0x1A2B3C4D, transport="usbnode", device_dir=str(info.devices), model=15),
               ModuleConfig(serial=0x2B3C4D5E, transport="usbnode", device_dir=str(info.devices), model=16)]
    with Simulator(modules):
        proc = info()
    assert proc.returncode == 0, proc.stderr
    lines = sorted(proc.stdout.splitlines()[:-1])
    assert [re.split(r"\s+", line)[:4] for line in lines] == [["1A2B3C4D", "model", "15", "TSAnalog8"],
                                                             ["2B3C4D5E", "model", "16", "TSDigital16"]]
    assert proc.stdout.splitlines()[-1] == "2 modules"


def test_values_carry_their_units(info):
    module = ModuleConfig(serial=0x40F5849A, transport="usbnode", device_dir=str(info.devices), model=15)
    with Simulator([module]):
        proc = info("-d", "40F5849A")
    assert proc.returncode == 0, proc.stderr
    values = dict(re.match(r"  (\S.*?)\s{2,}(.*)$", line).groups() for line in proc.stdout.splitlines()[1:])
    assert values["model"] == "15 TSAnalog8"
    assert values["input voltage"] == "5.000 V"
    assert values["temperature"] == "31.000 \u00b0C"
    assert re.fullmatch(r"\d+ min", values["uptime"])

"""-U on many modules at once: eight Updater processes, each updating its own
simulated module on a USB driver node, sharing one store. Every flash is
compared byte for byte with the image patched for that module."""
import os
import subprocess

from sim_module import ModuleConfig, Simulator
from test_update import assert_flash_holds, attributes, dead_url, expected_flash, make_bird

RUN_TIMEOUT_S = 180
MODULES = 8
NEW_BUILD = 4300


def test_eight_updaters_at_once_each_flash_verified(updater_bin, tmp_path):
    devices = tmp_path / "dev"
    devices.mkdir()
    store = tmp_path / "home"
    bird = tmp_path / "build.bird"
    firmware = make_bird(bird, NEW_BUILD, seed=43)
    serials = [0x63000000 + i for i in range(MODULES)]
    modules = [ModuleConfig(serial=s, transport="usbnode", device_dir=str(devices),
                            flash_file=str(tmp_path / ("flash-%08X.bin" % s)),
                            new_build=NEW_BUILD, new_version=(2, 13, 77)) for s in serials]
    env = dict(os.environ, TESSALINE_DEVICE_DIR=str(devices))
    url = dead_url()
    with Simulator(modules) as sim:
        runs = [subprocess.Popen([updater_bin, "-u", url, "-i", str(store), "-U", "-d", "%08X" % s, "-f", str(bird)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 text=True, env=env) for s in serials]
        results = []
        try:
            for run in runs:
                out, err = run.communicate(timeout=RUN_TIMEOUT_S)
                results.append((run.returncode, out, err))
        finally:
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.wait()
        reboots = {s: sim.find(s).counters["reboots"] for s in serials}
    for serial, (code, out, err) in zip(serials, results):
        assert code == 0, "%08X: %s%s" % (serial, out, err)
        assert "Module %08X now runs 2.13.77 (build %d)" % (serial, NEW_BUILD) in out
        assert_flash_holds(tmp_path / ("flash-%08X.bin" % serial), expected_flash(firmware, serial))
        assert attributes(store, "%08X" % serial)["LATEST_TRANSFER"] == str(bird)
    assert reboots == {s: 1 for s in serials}

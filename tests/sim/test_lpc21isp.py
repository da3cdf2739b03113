"""lpc21isp, an independent ISP client that flashes real LPC parts, against the simulated boot ROM."""

import os
import random
import shutil
import struct
import subprocess
import sys

import pytest

from test_lpc_isp_sim import SIM, Rom

LPC21ISP = shutil.which("lpc21isp")


@pytest.mark.skipif(LPC21ISP is None, reason="lpc21isp is not installed")
def test_lpc21isp_detects_writes_and_verifies_64k(tmp_path):
    image = random.Random(15).randbytes(64 * 1024)
    path = tmp_path / "image.bin"
    path.write_bytes(image)
    rom = Rom(tmp_path, "--baud", "115200")
    try:
        port = os.ttyname(rom.fd)
        run = subprocess.run([LPC21ISP, "-bin", "-verify", "-donotstart", str(path), port, "115200", "14746"],
                             capture_output=True, text=True, timeout=120)
    finally:
        rom.close()
    out = run.stdout + run.stderr
    assert run.returncode == 0, out
    assert "LPC1768" in out
    assert "Download Finished and Verified correct" in out
    flash = (tmp_path / "flash.bin").read_bytes()
    # lpc21isp stores the vector checksum (word 7) so the boot ROM takes the image as valid user code.
    assert flash[:0x1C] == image[:0x1C]
    assert flash[0x20:len(image)] == image[0x20:]
    assert sum(struct.unpack("<8I", flash[:32])) % (1 << 32) == 0
    assert flash[len(image):] == b"\xff" * (len(flash) - len(image))

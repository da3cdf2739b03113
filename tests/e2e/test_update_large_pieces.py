"""Firmware pieces that take more than a thousand UEIBytes packets each, over the
kernel node the simulated module publishes: the host waits for room in its
outbound queue instead of overflowing it, and the module takes every piece."""

import pytest

from test_update import SN, assert_updated, bench, dead_url, make_bird  # noqa: F401 (bench: fixture)


@pytest.mark.parametrize("piece", ["32768", "65535"])
def test_update_with_large_uei_pieces(bench, tmp_path, piece):
    path = tmp_path / "b.bird"
    firmware = make_bird(path, 7, seed=3, sizes=(70000, 1100))
    bench.start("--piece-size", piece)
    result = bench.run("-U", "-d", SN, "-f", str(path), "-m", "1", url=dead_url())
    assert_updated(bench, result, firmware, str(path))
    assert int(piece) in [length for _, length in bench.status()["upgrade"]["flash_writes"]]

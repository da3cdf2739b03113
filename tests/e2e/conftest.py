"""Shared fixtures for end-to-end tests of the real Updater binary."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))


@pytest.fixture(scope="session")
def updater_bin():
    path = pathlib.Path(os.environ.get("UPDATER_BIN", ROOT / "build" / "Updater"))
    if not path.exists():
        pytest.fail(f"Updater binary not found at {path}; build first or set UPDATER_BIN")
    return str(path)


@pytest.fixture(scope="session", autouse=True)
def private_lock_directory(tmp_path_factory):
    """Module locks of this session's Updater runs stay apart from any other
    run on the machine that uses the same simulated serial numbers."""
    os.environ["TESSALINE_LOCK_DIR"] = str(tmp_path_factory.mktemp("locks"))
    yield

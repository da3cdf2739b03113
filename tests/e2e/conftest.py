"""Shared fixtures for end-to-end tests of the real Updater binary."""
import contextlib
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import netns  # noqa: E402

# A sanitizer build reports with exit statuses of its own (tools/test.sh sets
# the same); the runner also fails any run whose stderr holds a report.
os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:exitcode=86")
os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=87")
os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=1:exitcode=88:second_deadlock_stack=1")


@pytest.fixture(scope="session")
def updater_bin():
    path = pathlib.Path(os.environ.get("UPDATER_BIN", ROOT / "build" / "Updater"))
    if not path.exists():
        pytest.fail(f"Updater binary not found at {path}; build first or set UPDATER_BIN")
    return str(path)


@pytest.fixture(scope="session")
def info_bin(updater_bin):
    """tessaline-info of the build tree whose Updater is under test."""
    path = pathlib.Path(updater_bin).parent / "tessaline-info"
    if not path.exists():
        pytest.fail(f"tessaline-info not found at {path}; build it first")
    return str(path)


class _CallersNamespace:
    """Stands in for a private namespace where none can be made (not root)."""

    def command(self, argv):
        return list(argv)

    def entered(self):
        return contextlib.nullcontext()


@pytest.fixture
def net():
    """A private namespace with only lo for the test's servers and its Updater
    runs (`updater_run.run_updater(argv, net=net)`)."""
    if not netns.available():
        yield _CallersNamespace()
        return
    with netns.Loopback() as ns:
        yield ns


@pytest.fixture(scope="session", autouse=True)
def private_lock_directory(tmp_path_factory):
    """Module locks of this session's Updater runs stay apart from any other
    run on the machine that uses the same simulated serial numbers."""
    os.environ["TESSALINE_LOCK_DIR"] = str(tmp_path_factory.mktemp("locks"))
    yield

"""Shared by the end-to-end and simulator tests."""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "sim"))
import netns  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "smoke: a short end-to-end run also made with the TSan Updater")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Under CI=true (which runs as root) a test skipped for want of network
    namespaces is a failure: what it covers would otherwise go unseen."""
    outcome = yield
    report = outcome.get_result()
    reason = netns.why_unavailable()
    if os.environ.get("CI") != "true" or not report.skipped or reason is None:
        return
    text = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if reason in text:
        report.outcome = "failed"
        report.longrepr = "must run under CI=true but was skipped: %s" % text

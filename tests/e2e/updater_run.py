"""How end-to-end tests run the real Updater.

Every run goes into a network namespace: the one the test gives (`net`, with
`command(argv)`, e.g. a `netns.Loopback` that also holds the test's update
server, or `NetnsPair.side("host")`), else a fresh one with only lo, so that
no run can search or multicast onto a real network by accident. Without root
the run stays in the caller's namespace (CI runs as root).

Every run also fails the test when its standard error holds a sanitizer
report, whatever its exit status: a sanitizer halt must never pass for one of
the updater's own failures.
"""
import os
import pty
import select
import subprocess
import time

import pytest

import netns

SANITIZER_REPORTS = ("runtime error:", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer")


def sanitizer_report(stderr):
    """The first line of a sanitizer report in stderr, or None."""
    for line in stderr.splitlines():
        if any(mark in line for mark in SANITIZER_REPORTS):
            return line
    return None


def check_no_sanitizer_report(stderr):
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    line = sanitizer_report(stderr or "")
    if line is not None:
        pytest.fail("sanitizer report from the Updater: %s\n%s" % (line, stderr), pytrace=False)


def isolated(argv, net=None):
    """argv as it runs in `net`, or in a fresh namespace with only lo."""
    if net is not None:
        return net.command(argv)
    if netns.available():
        return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + list(argv)
    return list(argv)


def checked(proc):
    """proc, after failing the test if its stderr holds a sanitizer report."""
    check_no_sanitizer_report(proc.stderr)
    return proc


def run_updater(argv, *, timeout, net=None, env=None, cwd=None, preexec_fn=None):
    """subprocess.run of the Updater with text output captured and no stdin."""
    proc = subprocess.run(isolated(argv, net), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env, cwd=cwd, preexec_fn=preexec_fn)
    check_no_sanitizer_report(proc.stderr)
    return proc


def run_on_pty(argv, *, timeout, net=None, env=None):
    """Runs the Updater with its standard output on a pseudo-terminal; returns
    (exit status, bytes written to the terminal, standard error text)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(isolated(argv, net), stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=env)
    os.close(slave)
    output, errors = b"", b""
    deadline = time.monotonic() + timeout
    try:
        streams = [master, proc.stderr.fileno()]
        while streams and time.monotonic() < deadline:
            readable, _, _ = select.select(streams, [], [], 0.2)
            for fd in readable:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal closes when the program exits
                    chunk = b""
                if not chunk:
                    streams.remove(fd)
                elif fd == master:
                    output += chunk
                else:
                    errors += chunk
        status = proc.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
        proc.stderr.close()
        os.close(master)
    check_no_sanitizer_report(errors)
    return status, output, errors.decode(errors="replace")

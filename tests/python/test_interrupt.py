"""Ctrl-C in calls that wait on the network: KeyboardInterrupt comes at once,
on its own, not after the call's time-out nor chained behind its error."""

import signal
import socket
import subprocess
import sys
import time

import pytest

ADDRESS = "127.0.0.2"
# A host whose connection attempts are never answered: a listener on the
# link's port whose one-place queue is already taken drops every SYN.
SILENT = "127.0.0.8"


@pytest.fixture
def unanswering_host():
    listener = socket.socket()
    listener.bind((SILENT, 1832))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex((SILENT, 1832))
        fillers.append(filler)
    time.sleep(0.2)
    yield SILENT
    for s in fillers + [listener]:
        s.close()


def interrupt(script):
    """Runs script, which prints "waiting" just before its call, sends
    SIGINT 0.5 s later and checks that the script ended soon after with
    KeyboardInterrupt alone."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "waiting\n", child.stderr.read()
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        _, errors = child.communicate(timeout=20)
        seconds = time.monotonic() - sent
    finally:
        child.kill()
    # KeyboardInterrupt itself, not chained behind the error of a call that
    # ran to its time-out (2 s for conf.xml, 5 s for a command, 30 s here
    # for the open).
    assert errors.rstrip().endswith("KeyboardInterrupt"), errors
    assert "During handling" not in errors and "Error" not in errors, errors
    assert seconds < 4, seconds


@pytest.mark.parametrize("call", [
    "dev.query('test off')",  # 5 s without an answer
    "dev.settings",           # conf.xml: 2 s
    "dev.get_file('conf.xml')",
])
def test_ctrl_c_ends_a_request_to_a_silent_device(start_sim, call):
    sim = start_sim(ADDRESS, "--no-announce")
    script = (f"import os, signal, tarvo\ndev = tarvo.Device({ADDRESS!r})\n"
              f"os.kill({sim.process.pid}, signal.SIGSTOP)\nprint('waiting', flush=True)\n{call}\n")
    interrupt(script)


def test_ctrl_c_ends_an_open_that_is_never_answered(unanswering_host):
    script = (f"import tarvo\nprint('waiting', flush=True)\n"
              f"tarvo.Device({unanswering_host!r}, timeout=30)\n")
    interrupt(script)

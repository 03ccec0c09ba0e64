"""Fixtures of the tarvo package's tests: tarvo-sim processes on loopback
addresses of the test's own network namespace, one address per device."""

import os
import signal
import subprocess

import pytest

SIM = os.environ["TARVO_SIM"]
DEFAULT_CONF = os.environ["TARVO_DEFAULT_CONF"]


class Sim:
    """One tarvo-sim process on address, started with the given options."""

    def __init__(self, address, *options):
        self.address = address
        self.process = subprocess.Popen([SIM, "--address", address, *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if "listening" not in line:
            self.process.kill()
            raise RuntimeError(f"tarvo-sim did not start: {line}{self.process.stderr.read()}")

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture(autouse=True)
def own_config(tmp_path, monkeypatch):
    """Every test has a configuration directory of its own (no sensor table
    unless it writes one): the user's is never read."""
    config = tmp_path / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    return config


@pytest.fixture
def start_sim():
    """start_sim(address, *options) -> Sim; every one is stopped after the test."""
    started = []

    def start(address, *options):
        sim = Sim(address, *options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def conf_with(channels=None, replace=None):
    """The simulator's default conf.xml with text replaced: channels (a list
    of channel indices) sets the Channel mask; replace maps old to new text."""
    with open(DEFAULT_CONF, encoding="utf-8") as f:
        text = f.read()
    if channels is not None:
        mask = sum(1 << i for i in channels)
        text = text.replace("<Channel>0x00ffffffffffffff</Channel>", f"<Channel>0x{mask:016x}</Channel>")
    for old, new in (replace or {}).items():
        assert old in text, old
        text = text.replace(old, new)
    return text


@pytest.fixture
def conf_file(tmp_path):
    """conf_file(text) -> path of a conf.xml holding text."""
    count = iter(range(1000))

    def write(text):
        path = tmp_path / f"conf-{next(count)}.xml"
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write

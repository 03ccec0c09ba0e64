"""Several devices at once from one script: tarvo.stream_many against two
simulators with every value of each checked against the generator, a
second link to one device refused, a device lost while the other streams
on, a stream that cannot start, Ctrl-C and a script that leaves its
streams open."""

import contextlib
import errno
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarvo
import tarvo_simsignal
from conftest import conf_with

HOSTS = ["127.0.0.2", "127.0.0.3"]
# Seven channels over four modules, frames straddling sample messages.
CHANNELS = [0, 1, 2, 3, 5, 9, 13]
# Each device runs other test signals on other modules, so a block paired
# with the wrong device holds the wrong values.
SIGNALS = {"127.0.0.2": {0: "sqr", 2: "neg"}, "127.0.0.3": {1: "neg", 3: "sqr"}}
RATE = 25000


def start_devices(start_sim, conf_file, *options):
    """A simulator on each of HOSTS, serials 1234 and 1235."""
    return [start_sim(host, "--no-announce", *options, "--conf",
                      conf_file(conf_with(CHANNELS, {'serial="1234"': f'serial="{1234 + i}"'})))
            for i, host in enumerate(HOSTS)]


def open_devices(stack):
    """Every one of HOSTS opened at once, its test signals set."""
    devices = [stack.enter_context(tarvo.Device(host)) for host in HOSTS]
    for dev in devices:
        for module, mode in SIGNALS[dev.host].items():
            dev.test_signal(module, mode)
    return devices


def modes_of(host):
    modes = ["off"] * 14
    for module, mode in SIGNALS[host].items():
        modes[module] = mode
    return modes


def by_device(pairs, devices):
    """The blocks of each device, in their order."""
    blocks = {dev.host: [] for dev in devices}
    for dev, block in pairs:
        assert any(dev is d for d in devices), dev
        blocks[dev.host].append(block)
    return blocks


def check_values(host, blocks, frames):
    """blocks run from frame 0 without a gap to frames, every value the generator's."""
    assert sum(len(b) for b in blocks) == frames, host
    assert [b.first_frame for b in blocks] == list(np.cumsum([0] + [len(b) for b in blocks[:-1]])), host
    values = np.concatenate([b.values for b in blocks])
    expected = tarvo_simsignal.expected(CHANNELS, 0, frames, RATE, modes_of(host), "I4")
    wrong = np.argwhere(values != expected)
    assert wrong.size == 0, f"{host}: first wrong value at frame, column {wrong[0]}"
    assert (blocks[-1].health.gaps, blocks[-1].health.repeats, blocks[-1].health.dropped) == (0, 0, 0), host


def not_streaming(devices):
    """Each device takes file requests again: none of them streams."""
    return [dev.settings.serial for dev in devices]


@pytest.mark.parametrize("route", ["datagram", "second"])
def test_two_devices_stream_at_once_each_block_with_its_own_device(start_sim, conf_file, route):
    # As datagrams both devices' samples come to the one shared port.
    start_devices(start_sim, conf_file, "--route", route)
    threads = threading.active_count()
    with contextlib.ExitStack() as stack:
        devices = open_devices(stack)
        assert [dev.serial for dev in devices] == [1234, 1235]
        with tarvo.stream_many(devices, seconds=0.5) as many:
            assert many.devices == devices
            pairs = list(many)
        assert list(many) == []
        blocks = by_device(pairs, devices)
        for host in HOSTS:
            assert all(b.channels == CHANNELS and b.frequency == RATE for b in blocks[host])
            check_values(host, blocks[host], RATE // 2)
        # Every stream stopped, every thread gone.
        assert not_streaming(devices) == [1234, 1235]
        assert threading.active_count() == threads
        # And the same devices stream together again, by blocks.
        pairs = list(tarvo.stream_many(devices, blocks=3))
        assert sorted(dev.host for dev, _ in pairs) == sorted(HOSTS * 3)


def test_a_second_link_to_an_open_device_is_refused_as_already_open(start_sim, conf_file):
    start_devices(start_sim, conf_file)
    with tarvo.Device(HOSTS[0]) as first:
        with pytest.raises(tarvo.OpenError) as refused:
            tarvo.Device(HOSTS[0])
        assert (refused.value.code, refused.value.name) == (-errno.EALREADY, "EALREADY")
        assert "already open in this program" in refused.value.text
        message = str(refused.value)
        assert message.startswith(f"cannot connect to {HOSTS[0]}: EALREADY (") and "already open" in message
        assert "in progress" not in message
        # The first link is untouched, and another device opens beside it.
        assert first.settings.serial == 1234
        with tarvo.Device(HOSTS[1]) as other:
            assert other.serial == 1235
    with tarvo.Device(HOSTS[0]) as again:
        assert again.serial == 1234


@pytest.mark.parametrize("sent, lost, code", [
    (signal.SIGKILL, tarvo.LinkLostClosed, 1),  # the system closes its connections
    (signal.SIGSTOP, tarvo.LinkLostSilence, 3),  # connections stay, samples stop
], ids=["killed", "stopped"])
def test_a_device_lost_midway_ends_only_its_part(start_sim, conf_file, sent, lost, code):
    sims = start_devices(start_sim, conf_file)
    with contextlib.ExitStack() as stack:
        devices = open_devices(stack)
        pairs, signalled = [], False
        many = tarvo.stream_many(devices, seconds=2)
        with pytest.raises(tarvo.DevicesLost) as ended:
            for dev, block in many:
                pairs.append((dev, block))
                if not signalled and {d.host for d, _ in pairs} == set(HOSTS):
                    sims[1].signal(sent)
                    signalled = True
        assert [(dev.host, type(error)) for dev, error in ended.value.errors] == [(HOSTS[1], lost)]
        error = ended.value.errors[0][1]
        assert isinstance(error, tarvo.LinkLost) and error.code == code
        assert ended.value.__cause__ is error
        assert HOSTS[1] in str(ended.value) and HOSTS[0] not in str(ended.value)
        assert devices[1].lost == error.name and devices[0].lost is None
        # The other device streamed to its end, every value in place.
        blocks = by_device(pairs, devices)
        check_values(HOSTS[0], blocks[HOSTS[0]], 2 * RATE)
        assert 0 < sum(len(b) for b in blocks[HOSTS[1]]) < 2 * RATE
        assert list(many) == []
        assert not_streaming(devices[:1]) == [1234]


def test_a_stream_that_cannot_start_leaves_none_running(start_sim, conf_file):
    start_devices(start_sim, conf_file)
    threads = threading.active_count()
    with contextlib.ExitStack() as stack:
        devices = open_devices(stack)
        with devices[1].stream() as running:
            with pytest.raises(tarvo.LinkErrStreaming) as refused:
                tarvo.stream_many(devices, seconds=1)
            assert any(HOSTS[1] in note for note in refused.value.__notes__)
            assert threading.active_count() == threads
            assert not_streaming(devices[:1]) == [1234]
            assert next(running).values.shape[1] == len(CHANNELS)
        assert len(list(tarvo.stream_many(devices, blocks=2))) == 4


@pytest.mark.parametrize("arguments, raised, words", [
    (lambda dev: ([],), ValueError, "at least one"),
    (lambda dev: (dev,), TypeError, "a list of tarvo.Device, not one"),
    (lambda dev: (5,), TypeError, "not int"),
    (lambda dev: ([dev, HOSTS[1]],), TypeError, "tarvo.Device objects, not str"),
    (lambda dev: ([dev, dev],), ValueError, "more than once"),
    (lambda dev: ([dev], 0), ValueError, "seconds"),
    (lambda dev: ([dev], "1"), TypeError, "seconds must be a number"),
    (lambda dev: ([dev], None, 0), ValueError, "blocks"),
], ids=["empty", "one device", "no list", "a host", "twice", "no seconds", "seconds as text", "no blocks"])
def test_wrong_arguments_are_refused_with_nothing_left_running(start_sim, conf_file, arguments, raised, words):
    start_devices(start_sim, conf_file)
    threads = threading.active_count()
    with tarvo.Device(HOSTS[0]) as dev:
        with pytest.raises(raised, match=words):
            tarvo.stream_many(*arguments(dev))
        assert threading.active_count() == threads
        assert not_streaming([dev]) == [1234]


# Each device streamed on a thread of the script's own, in an interpreter
# that has not imported numpy yet: both threads make their first blocks at
# once.
THREADS = f"""
import threading, tarvo
devices = [tarvo.Device(host) for host in {HOSTS!r}]
start = threading.Barrier(len(devices))
frames = {{}}
def run(dev):
    start.wait()
    frames[dev.host] = sum(len(block) for block in dev.stream(blocks=5))
threads = [threading.Thread(target=run, args=(dev,)) for dev in devices]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(sorted(frames), min(frames.values()) > 0)
"""


def test_devices_stream_on_threads_of_the_scripts_own(start_sim, conf_file):
    start_devices(start_sim, conf_file)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", THREADS], capture_output=True, text=True, timeout=30)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{sorted(HOSTS)} True\n", "")


# Streams both until Ctrl-C, then shows that no thread is left and, with
# devices that still answer (argument "running"), that nothing streams.
CTRL_C = f"""
import sys, threading, tarvo
devices = [tarvo.Device(host) for host in {HOSTS!r}]
try:
    with tarvo.stream_many(devices) as many:
        seen = set()
        for dev, block in many:
            if len(seen) < 2:
                seen.add(dev.host)
                if len(seen) == 2:
                    print("streaming", flush=True)
except KeyboardInterrupt:
    print("threads", threading.active_count(), flush=True)
    if sys.argv[1] == "running":
        print("stopped", *(dev.settings.serial for dev in devices), flush=True)
    raise
"""


@pytest.mark.parametrize("stop_devices", [False, True], ids=["streaming", "waiting"])
def test_ctrl_c_stops_every_stream(start_sim, conf_file, stop_devices):
    sims = start_devices(start_sim, conf_file)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, "stopped" if stop_devices else "running"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "streaming\n", child.stderr.read()
        if stop_devices:  # no more samples: the script waits for them
            for sim in sims:
                sim.signal(signal.SIGSTOP)
        child.send_signal(signal.SIGINT)
        out, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert errors.rstrip().endswith("KeyboardInterrupt"), errors
    # No thread's traceback, no error chained to it.
    assert "Exception in thread" not in errors and "During handling" not in errors, errors
    assert out.startswith("threads 1\n"), out
    if not stop_devices:
        assert out == "threads 1\nstopped 1234 1235\n"


def test_a_script_that_leaves_its_streams_open_still_exits(start_sim, conf_file):
    start_devices(start_sim, conf_file)
    script = (f"import tarvo\ndevices = [tarvo.Device(host) for host in {HOSTS!r}]\n"
              "many = tarvo.stream_many(devices)\nnext(many)\nprint('left', flush=True)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (0, "left\n", "")

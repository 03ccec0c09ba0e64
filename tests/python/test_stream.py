"""The sample stream: every value checked against the simulator's generator,
its limits, its errors, and a device lost while it runs."""

import json
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tarvo
import tarvo_simsignal
from conftest import conf_with

ADDRESS = "127.0.0.2"
# Seven channels over four modules: a frame of 7 values never fills a sample
# message of 1020 (or 1024) values evenly, so frames straddle messages.
CHANNELS = [0, 1, 2, 3, 5, 9, 13]


@pytest.mark.parametrize("sample_format", ["I4", "I3", "I2"])
def test_every_value_is_the_generators(start_sim, conf_file, sample_format):
    start_sim(ADDRESS, "--no-announce", "--format", sample_format, "--conf", conf_file(conf_with(CHANNELS)))
    modes = ["off"] * 14
    modes[0], modes[2] = "sqr", "neg"
    with tarvo.Device(ADDRESS) as dev:
        dev.test_signal("A", "sqr")
        dev.test_signal(2, "neg")
        stream = dev.stream(seconds=0.5)
        assert stream.channels == CHANNELS and stream.frequency == 25000
        blocks = list(stream)
    frames = 0
    for block in blocks:
        assert block.values.dtype == np.int32 and block.values.shape[1] == len(CHANNELS)
        assert block.first_frame == frames
        frames += len(block)
    assert frames == 12500  # 0.5 s at 25 kHz, the last block cut to fit
    values = np.concatenate([b.values for b in blocks])
    expected = tarvo_simsignal.expected(CHANNELS, 0, frames, 25000, modes, sample_format)
    wrong = np.argwhere(values != expected)
    assert wrong.size == 0, f"first wrong value at frame, column {wrong[0]}"
    last = blocks[-1]
    assert (last.health.gaps, last.health.repeats, last.health.dropped) == (0, 0, 0)
    assert last.health.values >= frames * len(CHANNELS) and last.stamp > 0
    np.testing.assert_allclose(last.to_millivolts(), last.values * 0.305, rtol=1e-6)
    np.testing.assert_allclose(last.to_volts(), last.values * 0.000305, rtol=1e-6)


def test_lost_datagrams_leave_every_value_in_its_column_and_frame(start_sim, conf_file):
    # Every fifth sample message is lost on the way: the blocks after each
    # gap start at their own frame, and every value is the generator's.
    start_sim(ADDRESS, "--no-announce", "--route", "datagram", "--drop-messages", "5",
              "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        blocks = list(dev.stream(seconds=0.5))
    end, jumps = 0, 0
    for block in blocks:
        assert block.first_frame >= end
        jumps += block.first_frame > end
        expected = tarvo_simsignal.expected(CHANNELS, block.first_frame, len(block), block.frequency, ["off"] * 14, "I4")
        wrong = np.argwhere(block.values != expected)
        assert wrong.size == 0, f"block at frame {block.first_frame}: first wrong value at {wrong[0]}"
        end = block.first_frame + len(block)
    assert sum(len(b) for b in blocks) == 12500
    # A lost message of 1020 values leaves out at least 145 whole frames.
    assert jumps >= 10 and end - 12500 >= jumps * 145
    assert blocks[-1].health.gaps >= jumps


def test_a_stream_ends_at_its_limit_and_excludes_file_requests(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        stream = dev.stream(blocks=3)
        for request in (lambda: dev.get_file("conf.xml"), lambda: dev.settings, lambda: dev.stream(),
                        lambda: dev.apply(dev.settings)):
            with pytest.raises(tarvo.LinkErrStreaming) as error:
                request()
            assert error.value.code == -6
        assert dev.query("test off") == "ok"  # a command may run beside the stream
        assert len(list(stream)) == 3
        assert list(stream) == []
        # The stream was stopped: file requests work again, and so does a new stream.
        assert dev.settings.frequency == 25000
        with dev.stream() as again:
            assert next(again).values.shape[1] == 56
        assert dev.settings.serial == 1234
        with pytest.raises(ValueError):
            dev.stream(seconds=0)


@pytest.mark.parametrize("sent, lost, code", [
    (signal.SIGKILL, tarvo.LinkLostClosed, 1),  # the system closes the connections
    (signal.SIGSTOP, tarvo.LinkLostSilence, 3),  # connections stay, samples stop
], ids=["killed", "stopped"])
def test_a_lost_device_ends_the_stream(start_sim, sent, lost, code):
    sim = start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        stream = dev.stream()
        next(stream)
        sim.signal(sent)
        with pytest.raises(lost) as error:
            for _ in stream:
                pass
        assert isinstance(error.value, tarvo.LinkLost) and error.value.code == code
        assert dev.lost == error.value.name
        with pytest.raises(tarvo.LinkErrClosed) as closed:
            dev.query("test off")
        assert error.value.name in str(closed.value)


def test_blocks_in_the_sensors_units(start_sim, conf_file, own_config):
    # The table as tarvo-cli sensors writes it: A2 and C2 with sensors, B2
    # given a broken entry (left out, and said so), the rest none.
    (own_config / "tarvo").mkdir(parents=True)
    (own_config / "tarvo" / "sensors.json").write_text(json.dumps({
        "format": "tarvo-sensors", "version": 1, "sensors": [
            {"serial": 1234, "channel": "A2", "sensitivity": 10.2, "unit": "g"},
            {"serial": 1234, "channel": "B2", "sensitivity": -1, "unit": "Pa"},
            {"serial": 1234, "channel": "C2", "sensitivity": 0.5, "unit": "m/s²", "label": "on the bearing"},
            {"serial": 99, "channel": "A1", "sensitivity": 3, "unit": "V"}]}), encoding="utf-8")
    start_sim(ADDRESS, "--no-announce", "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        with pytest.warns(RuntimeWarning, match="B2"):
            block = dev.read(1000)
    assert block.units == ["mV", "g", "mV", "mV", "mV", "m/s²", "mV"]
    mv = block.to_millivolts()
    divisors = np.array([1, 10.2, 1, 1, 1, 0.5, 1])
    np.testing.assert_allclose(block.to_units(), mv / divisors, rtol=1e-12)
    # The table is read at each start: without it, every unit is mV.
    (own_config / "tarvo" / "sensors.json").unlink()
    with tarvo.Device(ADDRESS) as dev:
        again = dev.read(10)
    assert again.units == ["mV"] * 7
    np.testing.assert_array_equal(again.to_units(), again.to_millivolts())


def test_a_lost_device_ends_read_and_latest(start_sim):
    sim = start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        # Killed while a read of 10 s waits for its frames.
        killer = threading.Timer(0.3, sim.signal, [signal.SIGKILL])
        killer.start()
        try:
            with pytest.raises(tarvo.LinkLostClosed):
                dev.read(250000)
        finally:
            killer.join()
    sim = start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        assert len(dev.latest(0.05)) == 1250
        sim.signal(signal.SIGKILL)
        # The ring's frames are no longer the latest once the link is lost.
        with pytest.raises(tarvo.LinkLostClosed):
            for _ in range(100):
                dev.latest(0.05)
                time.sleep(0.05)
        assert dev.lost == "LINK_LOST_CLOSED"


def test_ctrl_c_ends_a_stream_that_waits(start_sim):
    sim = start_sim(ADDRESS, "--no-announce")
    script = (f"import tarvo\ndev = tarvo.Device({ADDRESS!r})\nstream = dev.stream()\nnext(stream)\n"
              "print('streaming', flush=True)\nfor block in stream: pass\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "streaming\n"
        sim.signal(signal.SIGSTOP)  # no more samples: the script waits for them
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode != 0 and "KeyboardInterrupt" in errors


NAMES = ["A1", "A2", "A3", "A4", "B2", "C2", "D2"]


def assert_generators(block, modes=None):
    """Every value of block is the generator's at the block's frames."""
    expected = tarvo_simsignal.expected(block.channels, block.first_frame, len(block), block.frequency,
                                        modes or ["off"] * 14, "I4")
    wrong = np.argwhere(block.values != expected)
    assert wrong.size == 0, f"block at frame {block.first_frame}: first wrong value at {wrong[0]}"


def test_blocks_carry_the_host_time_of_their_first_frame_and_channel_names(start_sim, conf_file):
    start_sim(ADDRESS, "--no-announce", "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        before = time.time()
        blocks, taken = [], []
        for block in dev.stream(seconds=0.5):
            blocks.append(block)
            taken.append(time.time())
    assert blocks[0].first_frame == 0 and blocks[0].host_time == blocks[0].start_time
    previous = before
    for block, handed in zip(blocks, taken):
        assert block.channel_names == NAMES and block.frequency == 25000
        assert block.start_time == blocks[0].start_time
        # Its first frame came after the one before's and before the script had it.
        assert previous <= block.host_time <= handed
        previous = block.host_time
        # The same time to the nanosecond; a float of seconds holds it to a quarter of a microsecond.
        assert block.host_datetime.dtype == np.dtype("datetime64[ns]")
        assert abs(int(block.host_datetime.astype(np.int64)) - block.host_time * 1e9) < 1000
        # The simulator paces its stream: a frame arrives about when its
        # place in the stream says (loosely: a loaded machine delays both).
        assert abs(block.host_time - (block.start_time + block.first_frame / 25000)) < 1.0


@pytest.mark.parametrize("frames", [1, 146, 12345])
def test_read_returns_exactly_the_frames_asked_for(start_sim, conf_file, frames):
    start_sim(ADDRESS, "--no-announce", "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        before = time.time()
        block = dev.read(frames)
        assert block.values.shape == (frames, len(CHANNELS)) and len(block) == frames
        assert block.channel_names == NAMES
        assert before <= block.host_time <= time.time()
        assert_generators(block)
        # The read stopped its stream: file requests work, and so does another read.
        assert dev.settings.frequency == 25000
        assert dev.read(10).first_frame == 0


def test_a_read_starts_again_after_missing_frames_and_gives_up_in_time(start_sim, conf_file):
    # Every fifth sample message of 1020 values is lost: at most 4 x 1020 / 7
    # = 582 frames come in a row.
    start_sim(ADDRESS, "--no-announce", "--route", "datagram", "--drop-messages", "5",
              "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        for _ in range(5):
            block = dev.read(400)
            assert len(block) == 400
            assert_generators(block)
        with pytest.raises(TimeoutError, match="no 2000 frames in a row"):
            dev.read(2000, timeout=0.5)
        assert dev.settings.frequency == 25000  # stopped on the way out too


@pytest.mark.parametrize("call, error", [
    (lambda dev: dev.read(0), ValueError),
    (lambda dev: dev.read(-1), ValueError),
    (lambda dev: dev.read("10"), TypeError),
    (lambda dev: dev.read(10, timeout=0), ValueError),
    (lambda dev: dev.read(2**40), ValueError),
    (lambda dev: dev.latest(0), ValueError),
    (lambda dev: dev.latest(float("nan")), ValueError),
    (lambda dev: dev.latest("1"), TypeError),
    (lambda dev: dev.latest(3600), ValueError),  # past the ring's most values
], ids=["read 0", "read -1", "read str", "timeout 0", "read too many", "latest 0", "latest nan", "latest str",
        "latest too long"])
def test_reads_refuse_what_they_cannot_give(start_sim, call, error):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        with pytest.raises(error):
            call(dev)
        assert dev.settings.frequency == 25000  # nothing was left streaming


def test_latest_keeps_the_latest_seconds_of_a_background_stream(start_sim, conf_file):
    start_sim(ADDRESS, "--no-announce", "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        first = dev.latest(0.2)  # waits until the ring holds 0.2 s
        assert first.values.shape == (5000, len(CHANNELS)) and first.channel_names == NAMES
        assert_generators(first)
        time.sleep(0.3)
        later = dev.latest(0.1)  # at once: the latest 0.1 s
        assert len(later) == 2500 and later.first_frame + 2500 > first.first_frame + 5000
        assert later.host_time > first.host_time
        assert_generators(later)
        # The background stream holds the link's stream until it is stopped.
        with pytest.raises(tarvo.LinkErrStreaming):
            dev.stream()
        with pytest.raises(ValueError, match="stop_latest"):
            dev.latest(0.5)
        dev.stop_latest()
        assert dev.settings.frequency == 25000
        again = dev.latest(0.05)  # a new stream, and a ring of its own
        assert len(again) == 1250 and again.first_frame < later.first_frame  # counted from its start
        assert_generators(again)
    # Closing the device stopped it: another link opens and streams.
    with tarvo.Device(ADDRESS) as dev:
        assert len(dev.read(100)) == 100


def test_latest_holds_only_frames_that_follow_one_another(start_sim, conf_file):
    start_sim(ADDRESS, "--no-announce", "--route", "datagram", "--drop-messages", "5",
              "--conf", conf_file(conf_with(CHANNELS)))
    with tarvo.Device(ADDRESS) as dev:
        # No 2500 frames come in a row: the first call waits for them only so long.
        started = time.monotonic()
        block = dev.latest(0.1)
        assert time.monotonic() - started < 5
        assert 0 < len(block) <= 582
        assert_generators(block)
        for _ in range(10):
            time.sleep(0.01)
            block = dev.latest(0.1)
            assert 0 < len(block) <= 582
            assert_generators(block)

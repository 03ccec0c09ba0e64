"""The sample stream: every value checked against the simulator's generator,
its limits, its errors, and a device lost while it runs."""

import signal
import subprocess
import sys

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

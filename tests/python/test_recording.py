"""tarvo.open_recording against what was recorded, value for value and time
for time, across a gap and an Apply: recordings written through the
recording library and through the data server from the simulator's signal
(by the recording tests' writer, which says what each must hold), by
tarvo-cli record from a running tarvo-sim, and format 1 files of before.
Expected values come from the writer's own account and the simulator's
generator, never from the reader under test."""

import os
import shutil
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

import tarvo
import tarvo_simsignal
from recorded import record_from_simulator, written

CLI = os.environ["TARVO_CLI"]
SIM = os.environ["TARVO_SIM"]
DEFAULT_CONF = os.environ["TARVO_DEFAULT_CONF"]
FORMAT1_RECORD = os.environ["TARVO_FORMAT1_RECORD"]

# A block's time comes as a double: good to a quarter of a microsecond at
# today's dates, and may be rounded once more on the way.
TIME_TOLERANCE_NS = 500


def assert_times(got, want_ns):
    assert got.dtype == np.dtype("datetime64[ns]") and got.shape == want_ns.shape
    assert np.abs(got.astype(np.int64) - want_ns).max() <= TIME_TOLERANCE_NS


@pytest.mark.parametrize("mode", ["library", "dataserver"])
def test_a_recording_reads_value_for_value_and_time_for_time(mode, tmp_path):
    want = written(mode, tmp_path)
    with tarvo.open_recording(want["file"]) as rec:
        assert rec.format_version == 2 and list(rec.devices) == [want["group"]]
        dev = rec[want["group"]]
        assert dev is rec.device() and dev.serial == 1234 and dev.sampling_frequency == 25000
        # The channels by short name, in channel order.
        assert list(dev.channels)[:len(want["channels"])] == list(want["channels"])
        assert_times(dev.times(), want["time"])
        assert dev.frames == len(want["time"])
        # The gap is where the writer made it, and its frames are missing from the times.
        assert [(int(g["first_frame"]), int(g["frames_missing"])) for g in dev.gaps] == want["gaps"]
        assert set(dev.gaps["cause"]) == {1}
        for name, values in want["channels"].items():
            channel = dev[name]
            assert channel.long_name == "Tarvo 1234 " + name and channel.units == "mV"
            mv = channel.values("mV")
            np.testing.assert_array_equal(mv, values, err_msg=name)
            np.testing.assert_array_equal(channel.values("V"), values.astype(np.float64) / 1000, err_msg=name)
            # No sensor recorded: EU gives the mV, and says so.
            assert not channel.has_sensor and channel.eu_units == "mV" == channel.units_of("EU")
            np.testing.assert_array_equal(channel.values(), values, err_msg=name)
            assert_times(channel.times(), want["time"])
            # A part of the frames is that part of the whole.
            np.testing.assert_array_equal(channel.values("mV", 100, 300), values[100:300])
            assert_times(channel.times(-50), want["time"][-50:])
        np.testing.assert_array_equal(dev.values("mV")[:, :len(want["channels"])],
                                      np.column_stack(list(want["channels"].values())))
        ds = dev.to_xarray("V")
        try:
            assert_times(ds["time"].values, want["time"])
            for name, values in want["channels"].items():
                np.testing.assert_array_equal(ds[name].values, values.astype(np.float64) / 1000, err_msg=name)
                assert ds[name].attrs["units"] == "V" and ds[name].dims == ("time",)
            assert ds.attrs["serial"] == 1234
        finally:
            ds.close()
        if mode == "library":
            # The Apply: the settings of each part, from the frame it began.
            changes = dev.conf_changes
            assert [x for _, x in changes] == ["<Config>first</Config>", "<Config>second</Config>"]
            assert changes[0][0] == 0 and dev.conf_xml == "<Config>first</Config>"
            a2 = dev["A2"].values("mV")
            assert np.isnan(a2[changes[1][0]:]).all() and not np.isnan(a2[changes[1][0] - 1])
        else:
            assert dev.conf_xml is None and dev.conf_changes == []  # the data server is not told it


def runs(frames):
    """(first frame, frames) of each run of consecutive frames."""
    starts = [0] + list(np.nonzero(np.diff(frames) != 1)[0] + 1)
    ends = starts[1:] + [len(frames)]
    return [(int(frames[s]), e - s) for s, e in zip(starts, ends)]


def generator_mv(channel, frames, rate, sensitivity):
    """The simulator's values of channel at the given stream frames, in mV
    as the recorder writes them (float32)."""
    return np.concatenate([tarvo_simsignal.expected([channel], first, count, rate, ["off"] * 14, "I4")[:, 0]
                           for first, count in runs(frames)]).astype(np.float32) * np.float32(sensitivity)


def test_a_recording_of_tarvo_cli_record_reads_back_across_a_gap(tmp_path):
    path = str(tmp_path / "r.h5")
    record_from_simulator(path, "127.0.0.7", 2, ["A1", "A2", "B3"], sim_args=("--drop-messages", "200"))
    with open(DEFAULT_CONF, encoding="utf-8") as f:
        conf = f.read()
    with tarvo.open_recording(path) as rec:
        dev = rec.device()
        assert list(dev.channels) == ["A1", "A2", "B3"] and dev.attrs["address"] == "127.0.0.7"
        assert dev.conf_xml == conf and dev.conf_changes == [(0, conf)]
        rate = dev.sampling_frequency
        ns = dev.times().astype(np.int64)
        # Each frame's place in the stream, from its time alone.
        frames = np.rint((ns - ns[0]) * rate / 1e9).astype(np.int64)
        steps = np.diff(frames)
        assert (steps >= 1).all() and (steps > 1).any(), "the dropped messages make a gap"
        jumps = np.nonzero(steps > 1)[0] + 1
        assert list(dev.gaps["first_frame"]) == list(jumps)
        assert list(dev.gaps["frames_missing"]) == list(steps[jumps - 1] - 1)
        for name, index in [("A1", 0), ("A2", 1), ("B3", 6)]:
            channel = dev[name]
            assert channel.index == index
            want = generator_mv(index, frames, int(rate), channel.attrs["sensitivity"])
            np.testing.assert_array_equal(channel.values("mV"), want, err_msg=name)


def test_a_recording_opens_while_it_is_written_and_after_its_writer_is_killed(tmp_path):
    """The file tarvo-cli record is writing, and the one it leaves when
    killed, open for reading (beside the writer) and hold whole frames of the
    generator's values."""
    sim = subprocess.Popen([SIM, "--address", "127.0.0.9", "--no-announce"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    record = None
    path = str(tmp_path / "live.h5")

    def check():
        with tarvo.open_recording(path) as rec:
            dev = rec.device()
            rate = dev.sampling_frequency
            ns = dev.times().astype(np.int64)
            if len(ns) == 0:
                return 0
            frames = np.rint((ns - ns[0]) * rate / 1e9).astype(np.int64)
            a1 = dev["A1"]
            values = a1.values("mV")
            assert len(values) == len(ns)
            np.testing.assert_array_equal(values, generator_mv(0, frames, int(rate), a1.attrs["sensitivity"]))
            return len(ns)

    try:
        assert "listening" in sim.stdout.readline()
        record = subprocess.Popen([CLI, "record", "127.0.0.9", "-o", path, "--seconds", "60", "--channels", "A1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seen = 0
        deadline = time.monotonic() + 30
        while seen == 0 and time.monotonic() < deadline:
            time.sleep(0.3)
            assert record.poll() is None, record.stderr.read()
            try:
                seen = check()
            except (tarvo.RecordingError, KeyError):
                continue  # not made yet, or its structure changing
        assert seen > 0, "the live recording never opened"
        record.send_signal(signal.SIGKILL)
        record.wait(timeout=10)
    finally:
        if record and record.poll() is None:
            record.kill()
            record.wait()
        if record:
            record.stderr.close()
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)
        sim.stdout.close()
        sim.stderr.close()
    assert check() >= seen


def test_engineering_units_come_from_the_recorded_sensor(tmp_path):
    want = written("library", tmp_path)
    path = tmp_path / "sensors.h5"
    shutil.copyfile(want["file"], path)
    # The sensor of A1 as the writer records it: mV per unit, and the unit.
    with h5py.File(path, "r+") as f:
        a1 = f[want["group"]]["A1"]
        a1.attrs["sensor_sensitivity"] = np.float64(10.2)
        a1.attrs.create("sensor_unit", "m/s²", dtype=h5py.string_dtype())
        a1.attrs.create("sensor_label", "accelerometer 4507 on the bearing", dtype=h5py.string_dtype())
        # A sensitivity of 0 is no sensor: its values stay in mV.
        a2 = f[want["group"]]["A2"]
        a2.attrs["sensor_sensitivity"] = np.float64(0)
        a2.attrs.create("sensor_unit", "g", dtype=h5py.string_dtype())
    mv = want["channels"]["A1"]
    with tarvo.open_recording(path) as rec:
        a1, a3 = rec.device()["A1"], rec.device()["A3"]
        assert a1.has_sensor and a1.eu_units == "m/s²" == a1.units_of() and a1.sensor_sensitivity == 10.2
        np.testing.assert_array_equal(a1.values("EU"), mv.astype(np.float64) / 10.2)
        np.testing.assert_array_equal(a1.values("mV"), mv)
        assert a1.sensor_label == "accelerometer 4507 on the bearing" and a3.sensor_label is None
        for unscaled in ("A2", "A3"):
            channel = rec.device()[unscaled]
            assert not channel.has_sensor and channel.eu_units == "mV"
            np.testing.assert_array_equal(channel.values("EU"), want["channels"][unscaled], err_msg=unscaled)
        ds = rec.to_xarray()
        try:
            assert ds["A1"].attrs["units"] == "m/s²" and ds["A3"].attrs["units"] == "mV"
            np.testing.assert_array_equal(ds["A1"].values, mv.astype(np.float64) / 10.2)
        finally:
            ds.close()
        with pytest.raises(ValueError, match="unit must be one of"):
            a1.values("g")


def format1_times(blocks, count, rate):
    """Each value's time in ns from a format 1 block table: a block's time
    is the stream time just after its last value."""
    times = np.empty(count, dtype=np.float64)
    for r, (first, end) in enumerate(blocks):
        stop = int(blocks[r + 1][0]) if r + 1 < len(blocks) else count
        n = stop - int(first)
        times[int(first):stop] = end - (n - np.arange(n)) / rate
    return np.rint(times * 1e9).astype(np.int64)


def test_format1_of_tarvo_cli_record_reads_as_recorded():
    keys = {"A1": "4d200000025_0", "A2": "4d200000025_100000000"}
    with h5py.File(FORMAT1_RECORD, "r") as old:
        olds = {name: old[key][:] for name, key in keys.items()}
        blocks = old["blocks/" + keys["A1"]][:]
        rate = float(old[keys["A1"]].attrs["sampling frequency"])
        sensitivity = float(old[keys["A1"]].attrs["resolution"])
    want_ns = format1_times(blocks, len(olds["A1"]), rate)
    with tarvo.open_recording(FORMAT1_RECORD) as rec:
        assert rec.format_version == 1 and list(rec.devices) == ["Tarvo_1234"]
        dev = rec["Tarvo_1234"]
        assert list(dev.channels) == ["A1", "A2"] and dev.sampling_frequency == rate
        assert dev.conf_xml is None
        assert_times(dev.times(), want_ns)
        frames = np.rint((want_ns - want_ns[0]) * rate / 1e9).astype(np.int64)
        jumps = np.nonzero(np.diff(frames) > 1)[0] + 1
        assert len(jumps) > 0 and list(dev.gaps["first_frame"]) == list(jumps)
        assert list(dev.gaps["frames_missing"]) == list(np.diff(frames)[jumps - 1] - 1)
        for index, name in enumerate(keys):
            channel = dev[name]
            np.testing.assert_array_equal(channel.values("mV"), olds[name], err_msg=name)
            assert channel.attrs["key"] == keys[name] and channel.index == index
            np.testing.assert_array_equal(channel.values("mV"), generator_mv(index, frames, int(rate), sensitivity))
        ds = dev.to_xarray("mV")
        try:
            np.testing.assert_array_equal(ds["A2"].values, olds["A2"])
        finally:
            ds.close()


def test_format1_of_the_data_server_reads_without_its_priming_value(tmp_path):
    """A data server's file of before: each channel's first value the
    registration's 0.0 at the registration's time."""
    path = tmp_path / "old.h5"
    rate = 25000.0
    with h5py.File(path, "w") as f:
        for c, key in enumerate(["4d200000025_0", "4d200000025_400000000"]):
            values = np.concatenate([[0.0], np.arange(1000) + c * 10000, np.arange(500) + c * 20000])
            d = f.create_dataset(key, data=values.astype(np.float32), maxshape=(None,), chunks=(64,))
            for attr, v in {"name": f"Tarvo 1234 {'A1' if c == 0 else 'B1'}", "unit": "mV",
                            "device": "Tarvo 1234", "key": key}.items():
                d.attrs.create(attr, v, dtype=h5py.string_dtype())
            d.attrs["sampling frequency"] = np.float32(rate)
            d.attrs["channel"] = np.int32(c * 4)
            # Registration at 1799000000.5; 1000 frames ending at ...001.04,
            # a gap of 250 frames, 500 frames.
            f.create_dataset("blocks/" + key, data=np.array(
                [[0, 1799000000.5], [1, 1799000001.04], [1001, 1799000001.07]]))
    with tarvo.open_recording(path) as rec:
        dev = rec.device()
        assert list(dev.channels) == ["A1", "B1"] and dev["B1"].index == 4
        np.testing.assert_array_equal(dev["A1"].values(), np.concatenate([np.arange(1000), np.arange(500)]))
        np.testing.assert_array_equal(dev["B1"].values("mV"),
                                      np.concatenate([np.arange(1000) + 10000, np.arange(500) + 20000]))
        start = 1799000001 * 10**9
        assert_times(dev.times(), np.concatenate([start + np.arange(1000) * 40000,
                                                  start + (1250 + np.arange(500)) * 40000]))
        assert [(int(g["first_frame"]), int(g["frames_missing"])) for g in dev.gaps] == [(1000, 250)]


def test_what_is_no_recording_is_refused(tmp_path):
    plain = tmp_path / "plain.h5"
    with h5py.File(plain, "w") as f:
        f["x"] = np.arange(3)
    later = tmp_path / "later.h5"
    with h5py.File(later, "w") as f:
        f.attrs["format"] = "tarvo-recording"
        f.attrs["format_version"] = np.int32(3)
    text = tmp_path / "text.h5"
    text.write_text("not HDF5")
    for path, says in [(plain, "not a Tarvo recording"), (later, "format version 3"), (text, "not an HDF5 file"),
                       (tmp_path / "none.h5", "not an HDF5 file")]:
        with pytest.raises(tarvo.RecordingError, match=says) as error:
            tarvo.open_recording(path)
        assert isinstance(error.value, tarvo.Error) and str(path) in str(error.value)
    with tarvo.open_recording(FORMAT1_RECORD) as rec:
        with pytest.raises(KeyError, match="has no channel 'B1'; it has A1, A2"):
            rec.device()["B1"]
        with pytest.raises(KeyError, match="no device 'Tarvo_1'"):
            rec["Tarvo_1"]

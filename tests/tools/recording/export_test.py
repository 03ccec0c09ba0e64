"""Exports of recordings (tarvo-cli export) read back by readers that are not
ours: Python's csv for CSV, soundfile (libsndfile) for WAV, scipy.io.loadmat
for MAT 5. The recording is written through the library by readback_writer,
across a gap and an Apply, and given sensors with h5py; what each export
must hold comes from what the writer sent and from h5py's reading of the
file's time coordinate."""

import csv
import datetime
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest
import scipy.io
import soundfile
from recorded import record_from_simulator, written

CLI = os.environ["TARVO_CLI"]
HERE = os.path.dirname(__file__)

# Sensors put on the recording's channels, as the writers record them:
# (unit, mV per unit, label). A2 has none.
SENSORS = {
    "A1": ("g", 10.0, "accelerometer 4534, left bearing"),
    "A3": ("m/s²", 1.02, "sensor, with a comma"),
}


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """The library's recording with sensors on A1 and A3, and what it holds:
    per channel its values per frame (NaN where none), the times in ns."""
    d = tmp_path_factory.mktemp("rec")
    want = written("library", d)
    path = d / "with-sensors.h5"
    shutil.copy(want["file"], path)
    with h5py.File(path, "r+") as f:
        g = f[want["group"]]
        for name, (unit, sensitivity, label) in SENSORS.items():
            g[name].attrs.create("sensor_unit", unit, dtype=h5py.string_dtype())
            g[name].attrs["sensor_sensitivity"] = np.float64(sensitivity)
            g[name].attrs.create("sensor_label", label, dtype=h5py.string_dtype())
        want["time"] = g["time"][:]
        want["gaps"] = [(int(r["first_frame"]), int(r["frames_missing"])) for r in g["gaps"][:]]
    want["path"] = str(path)
    assert want["gaps"], "the recording has a gap"
    return want


def export(src, out, fmt, *args):
    return subprocess.run([CLI, "export", str(src), "-o", str(out), "--format", fmt, *args],
                          capture_output=True, text=True, timeout=120)


def frame_range(times, start, end):
    """The frames --from start --to end choose: from the first frame at or
    after start to the first after it at or after end."""
    rel = times - times[0]
    first = 0 if start is None else int(np.argmax(rel >= round(start * 1e9)))
    stop = len(times)
    if end is not None:
        after = np.nonzero(rel[first:] >= round(end * 1e9))[0]
        stop = first + int(after[0]) if len(after) else len(times)
    return first, stop


def scaled(values, name, unit):
    """(values as exported, their unit) of a channel for --unit."""
    if unit == "V":
        return (values.astype(np.float64) / 1000).astype(np.float32), "V"
    if unit == "EU" and name in SENSORS:
        sensor_unit, sensitivity, _ = SENSORS[name]
        return (values.astype(np.float64) / sensitivity).astype(np.float32), sensor_unit
    return values, "mV"


def range_args(start, end, channels, unit):
    args = []
    if start is not None:
        args += ["--from", str(start)]
    if end is not None:
        args += ["--to", str(end)]
    if channels:
        args += ["--channels", ",".join(channels)]
    if unit:
        args += ["--unit", unit]
    return args


def exported(recording, out, fmt, channels, start, end, unit):
    """Exports a row's selection to out; (tarvo-cli's run, the channels
    exported, the first frame and the end)."""
    run = export(recording["path"], out, fmt, *range_args(start, end, channels, unit))
    assert run.returncode == 0, run.stderr
    first, stop = frame_range(recording["time"], start, end)
    return run, channels or list(recording["channels"]), first, stop


def iso_ns(text):
    """ns since 1970 of "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ", exactly."""
    assert text.endswith("Z")
    whole, frac = text[:-1].split(".")
    t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    assert len(frac) == 9
    return int(t.timestamp()) * 10**9 + int(frac)


def seconds_ns(text):
    whole, frac = text.split(".")
    return int(whole) * 10**9 + int(frac)


def assert_same(got, want, what):
    got = np.asarray(got, dtype=np.float32)
    assert got.shape == want.shape, what
    np.testing.assert_array_equal(got, want, err_msg=what)


# (channels, --from, --to, --unit): the selections every format is checked on.
ROWS = [
    pytest.param(None, None, None, None, id="everything"),
    pytest.param(["A3", "A1"], 0.2, 0.5, "V", id="across-the-gap-in-volts"),
    pytest.param(["A1", "A2"], 0.5, None, "EU", id="after-the-apply-in-sensor-units"),
    pytest.param(["A3"], None, 0.1, "EU", id="a-text-unit"),
    pytest.param(["A2"], 0.123456, 0.3, "mV", id="off-the-frame-grid"),
]


@pytest.mark.parametrize("channels, start, end, unit", ROWS)
def test_csv_reads_back_in_pythons_csv(recording, tmp_path, channels, start, end, unit):
    out = tmp_path / "x.csv"
    run, names, first, stop = exported(recording, out, "csv", channels, start, end, unit)
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    head, body = rows[0], rows[1:]
    want_head = ["time", "seconds"] + [f"{n} ({scaled(np.zeros(1), n, unit)[1]})" for n in names]
    assert head == want_head
    assert len(body) == stop - first
    times = recording["time"][first:stop]
    assert [iso_ns(r[0]) for r in body] == times.tolist()
    assert [seconds_ns(r[1]) for r in body] == (times - recording["time"][0]).tolist()
    for k, name in enumerate(names):
        want, _ = scaled(recording["channels"][name][first:stop], name, unit)
        assert_same([float(r[2 + k]) for r in body], want, name)
    unscaled = [n for n in names if unit == "EU" and n not in SENSORS]
    if unscaled:
        assert run.stderr.count("no sensor recorded") == 1
        assert ", ".join(unscaled) + ": no sensor recorded; exported in mV" in run.stderr
    else:
        assert run.stderr == ""


def test_wav_is_refused_across_a_gap_and_leaves_nothing(recording, tmp_path):
    gap_frame, missing = recording["gaps"][0]
    run = export(recording["path"], tmp_path / "x.wav", "wav")
    assert run.returncode == 1
    assert run.stderr.startswith("tarvo-cli: export: a WAV file holds an unbroken stream")
    assert f"gap at frame {gap_frame} ({missing} frames missing)" in run.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("channels, start, end, unit", [
    pytest.param(None, None, 0.39, None, id="before-the-gap"),
    pytest.param(["A3", "A1"], 0.45, None, "EU", id="after-the-gap-in-sensor-units"),
    pytest.param(["A2"], 0.41, 0.6, "V", id="one-channel-in-volts"),
])
def test_wav_reads_back_in_soundfile(recording, tmp_path, channels, start, end, unit):
    out = tmp_path / "x.wav"
    run, names, first, stop = exported(recording, out, "wav", channels, start, end, unit)
    info = soundfile.info(str(out))
    assert (info.samplerate, info.channels, info.subtype) == (25000, len(names), "FLOAT")
    data, rate = soundfile.read(str(out), dtype="float32", always_2d=True)
    assert data.shape == (stop - first, len(names))
    for k, name in enumerate(names):
        want, _ = scaled(recording["channels"][name][first:stop], name, unit)
        assert_same(data[:, k], want, name)


def text(field):
    """A MAT char field as scipy gives it."""
    return str(field[0]) if field.size else ""


@pytest.mark.parametrize("channels, start, end, unit", ROWS)
def test_mat_reads_back_in_scipy(recording, tmp_path, channels, start, end, unit):
    out = tmp_path / "x.mat"
    run, names, first, stop = exported(recording, out, "mat", channels, start, end, unit)
    m = scipy.io.loadmat(str(out))
    assert [k for k in m if not k.startswith("__")] == names
    t0 = recording["time"][0]
    for name in names:
        s = m[name][0, 0]
        want, want_unit = scaled(recording["channels"][name][first:stop], name, unit)
        assert s["values"].dtype == np.float32 and s["values"].shape == (stop - first, 1)
        assert_same(s["values"][:, 0], want, name)
        np.testing.assert_array_equal(
            s["times"][:, 0], (recording["time"][first:stop] - t0) / 1e9, err_msg=name)
        assert text(s["unit"]) == want_unit
        assert text(s["name"]) == "Tarvo 1234 " + name
        assert iso_ns(text(s["start_time"])) == t0
        assert float(s["sampling_frequency"][0, 0]) == 25000
        if name in SENSORS:
            sensor_unit, sensitivity, label = SENSORS[name]
            assert (text(s["sensor"]), text(s["sensor_unit"])) == (label, sensor_unit)
            assert float(s["sensor_sensitivity"][0, 0]) == sensitivity
        else:
            assert (text(s["sensor"]), text(s["sensor_unit"])) == ("", "")
            assert np.isnan(s["sensor_sensitivity"][0, 0])


def huge_recording(path, frames):
    """A recording of frames frames whose data were never written (HDF5
    keeps no chunk of them): a size without the disk it would take."""
    with h5py.File(path, "w") as f:
        f.attrs.create("format", "tarvo-recording", dtype=h5py.string_dtype())
        f.attrs["format_version"] = np.int32(2)
        g = f.create_group("Tarvo_1234")
        g.attrs["sampling_frequency"] = np.float64(400000)
        g.create_dataset("time", shape=(frames,), dtype=np.int64, chunks=(16384,))
        a1 = g.create_dataset("A1", shape=(frames,), dtype=np.float32, chunks=(32768,),
                              fillvalue=np.nan)
        a1.attrs.create("key", "4d200000025_0", dtype=h5py.string_dtype())
        a1.attrs.create("units", "mV", dtype=h5py.string_dtype())


FORMAT1_RECORD = os.path.join(HERE, "format1-record.h5")


# (what, arguments after the recording, words the message must hold).
REFUSALS = [
    ("unknown channel", ["--format", "csv", "--channels", "A1,Z9"], "no channel Z9 in device Tarvo_1234 (A1, A2, A3)"),
    ("channel twice", ["--format", "csv", "--channels", "A1,A1"], "channel A1 is asked for twice"),
    ("unknown device", ["--format", "csv", "--device", "Tarvo_9"], "no device Tarvo_9"),
    ("empty range", ["--format", "csv", "--from", "100"],
     "no frames of device Tarvo_1234 in the time asked for: its 25000 frames span 0 to 1.039960 s"),
    ("backwards range", ["--format", "mat", "--from", "0.5", "--to", "0.2"], "--to must be after --from"),
    ("unknown format", ["--format", "flac"], "--format"),
    ("unknown unit", ["--format", "csv", "--unit", "kV"], "--unit"),
]


@pytest.mark.parametrize("what, args, words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_say_why_and_leave_nothing(recording, tmp_path, what, args, words):
    run = subprocess.run([CLI, "export", recording["path"], "-o", str(tmp_path / "out"), *args],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, what
    assert words in run.stderr, run.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fmt", ["csv", "wav", "mat"])
def test_an_existing_output_is_replaced_only_with_force(recording, tmp_path, fmt):
    out = tmp_path / ("x." + fmt)
    out.write_bytes(b"not mine to overwrite")
    args = ["--to", "0.1"]
    run = export(recording["path"], out, fmt, *args)
    assert run.returncode == 1
    assert "exists (--force replaces it)" in run.stderr
    assert out.read_bytes() == b"not mine to overwrite"
    run = export(recording["path"], out, fmt, *args, "--force")
    assert run.returncode == 0, run.stderr
    assert out.read_bytes() != b"not mine to overwrite"
    assert os.listdir(tmp_path) == [out.name]


def test_the_recording_itself_is_never_the_output(recording, tmp_path):
    src = tmp_path / "r.h5"
    shutil.copy(recording["path"], src)
    before = src.read_bytes()
    for out in [src, tmp_path / "." / "r.h5"]:
        run = export(src, out, "csv", "--force")
        assert run.returncode == 1
        assert "is the recording itself" in run.stderr
    assert src.read_bytes() == before
    assert os.listdir(tmp_path) == ["r.h5"]


def test_format1_is_refused_with_the_way_to_convert_it(tmp_path):
    run = export(FORMAT1_RECORD, tmp_path / "x.csv", "csv")
    assert run.returncode == 1
    assert "format 1; tarvo-cli convert writes it in the current one" in run.stderr
    assert os.listdir(tmp_path) == []


def test_mat_refuses_a_variable_past_2_gib(tmp_path):
    src = tmp_path / "huge.h5"
    # 4 + 8 bytes a frame (values and times): 180 M frames pass 2 GiB.
    huge_recording(src, 180_000_000)
    out = tmp_path / "x.mat"
    run = export(src, out, "mat")
    assert run.returncode == 1
    assert "channel A1: 180000000 frames make a MAT 5 variable of" in run.stderr
    assert "MAT 5 holds at most 2 GiB per variable" in run.stderr
    assert sorted(os.listdir(tmp_path)) == ["huge.h5"]


def test_a_recording_of_tarvo_cli_record_exports_value_for_value(tmp_path):
    """Streamed from tarvo-sim with messages dropped (gaps), all three
    exports of the same frames hold what h5py reads of the recording."""
    path = tmp_path / "r.h5"
    record_from_simulator(path, "127.0.0.9", 1, ["A1", "A2"], sim_args=("--drop-messages", "150"))
    with h5py.File(path, "r") as f:
        g = f["Tarvo_1234"]
        times = g["time"][:]
        values = {n: g[n][:] for n in ["A1", "A2"]}
        gaps = [int(r["first_frame"]) for r in g["gaps"][:]]
        rate = int(g.attrs["sampling_frequency"])
    assert gaps, "the simulator's dropped messages make a gap"

    assert export(path, tmp_path / "r.csv", "csv").returncode == 0
    with open(tmp_path / "r.csv", newline="") as f:
        body = list(csv.reader(f))[1:]
    assert [iso_ns(r[0]) for r in body] == times.tolist()
    for k, name in enumerate(["A1", "A2"]):
        assert_same([float(r[2 + k]) for r in body], values[name], name)

    assert export(path, tmp_path / "r.mat", "mat").returncode == 0
    m = scipy.io.loadmat(str(tmp_path / "r.mat"))
    for name in ["A1", "A2"]:
        assert_same(m[name][0, 0]["values"][:, 0], values[name], name)

    # WAV: the part before the first gap.
    end = (times[gaps[0]] - times[0]) / 1e9
    run = export(path, tmp_path / "r.wav", "wav", "--to", repr(float(end)))
    assert run.returncode == 0, run.stderr
    data, got_rate = soundfile.read(str(tmp_path / "r.wav"), dtype="float32", always_2d=True)
    assert got_rate == rate and data.shape == (gaps[0], 2)
    for k, name in enumerate(["A1", "A2"]):
        assert_same(data[:, k], values[name][: gaps[0]], name)


def test_a_file_of_two_devices_needs_device(recording, tmp_path):
    src = tmp_path / "two.h5"
    shutil.copy(recording["path"], src)
    with h5py.File(src, "r+") as f:
        g = f.create_group("Tarvo_5678")
        g["time"] = f["Tarvo_1234/time"][:]
        g["A1"] = -f["Tarvo_1234/A1"][:]
        g["A1"].attrs.create("key", "4d20000162e_0", dtype=h5py.string_dtype())
    run = export(src, tmp_path / "x.csv", "csv")
    assert run.returncode == 1
    assert "holds several devices (Tarvo_1234, Tarvo_5678): choose one with --device" in run.stderr
    assert sorted(os.listdir(tmp_path)) == ["two.h5"]
    run = export(src, tmp_path / "x.csv", "csv", "--device", "Tarvo_5678", "--channels", "A1")
    assert run.returncode == 0, run.stderr
    with open(tmp_path / "x.csv", newline="") as f:
        body = list(csv.reader(f))[1:]
    assert_same([float(r[2]) for r in body], -recording["channels"]["A1"], "A1")

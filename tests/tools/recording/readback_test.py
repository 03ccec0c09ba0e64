"""Recordings read back as a scientist reads them, with h5py and with xarray
(engine "h5netcdf"), value for value and time for time, across a gap and an
Apply: written through the library, through the data server fed the
simulator's signal by the window's feed, and by tarvo-cli record from a
running tarvo-sim. Nothing of ours reads the files here."""

import os
import signal
import subprocess
import time

import h5netcdf
import h5py
import numpy as np
import pytest
import xarray as xr
from recorded import record_from_simulator, written

CLI = os.environ["TARVO_CLI"]
SIM = os.environ["TARVO_SIM"]
DEFAULT_CONF = os.environ["TARVO_DEFAULT_CONF"]

# The client's stream times are doubles: at today's dates good to a quarter
# of a microsecond, and the client's own conversion from its nanosecond
# clock may round once more: what a block's time in the file can be off.
TIME_TOLERANCE_NS = 500


def assert_times(got_ns, want_ns):
    assert got_ns.shape == want_ns.shape
    assert np.abs(got_ns - want_ns).max() <= TIME_TOLERANCE_NS
    # Between gaps the axis is regular to the nanosecond.
    steps = np.diff(got_ns)
    want_steps = np.diff(want_ns)
    regular = want_steps == np.median(want_steps)
    assert (steps[regular] == want_steps[regular]).all()


@pytest.mark.parametrize("mode", ["library", "dataserver"])
def test_written_recording_reads_back_in_h5py_and_xarray(mode, tmp_path):
    want = written(mode, tmp_path)
    path, group = want["file"], want["group"]

    with h5py.File(path, "r") as f:
        assert f.attrs["format"] == "tarvo-recording"
        assert f.attrs["format_version"] == 2
        assert f.attrs["Conventions"].startswith("CF-")
        assert "start_time" in f.attrs and "written_by" in f.attrs
        g = f[group]
        assert g.attrs["serial"] == 1234 and g.attrs["type_code"] == 37
        # The channels in channel order, as made.
        names = [n for n in g if "key" in g[n].attrs]
        assert names[: len(want["channels"])] == list(want["channels"])
        times = g["time"][:]
        assert g["time"].attrs["units"] == "nanoseconds since 1970-01-01 00:00:00 UTC"
        assert_times(times, want["time"])
        for name, values in want["channels"].items():
            got = g[name][:]
            np.testing.assert_array_equal(got, values, err_msg=name)
            assert g[name].attrs["units"] == "mV"
            assert g[name].attrs["long_name"] == "Tarvo 1234 " + name
        gaps = g["gaps"][:]
        assert [(int(r["first_frame"]), int(r["frames_missing"])) for r in gaps] == want["gaps"]
        assert set(gaps["cause"]) <= {1}
        blocks = g["blocks"][:]
        assert blocks["first_frame"][0] == 0
        assert (blocks["first_frame"][1:] == np.cumsum(blocks["frames"])[:-1]).all()
        assert int(blocks["frames"].sum()) == len(times)

    ds = xr.open_dataset(path, engine="h5netcdf", group=group)
    try:
        assert ds["time"].dtype == np.dtype("datetime64[ns]")
        assert_times(ds["time"].values.astype(np.int64), want["time"])
        for name, values in want["channels"].items():
            np.testing.assert_array_equal(ds[name].values, values, err_msg=name)
            assert ds[name].attrs["units"] == "mV"
            assert ds[name].dims == ("time",)
        # Selecting by time works as on any CF file.
        first = ds["time"].values[0]
        assert float(ds["A1"].sel(time=first)) == want["channels"]["A1"][0]
    finally:
        ds.close()

    if mode == "library":
        with h5py.File(path, "r") as f:
            g = f[group]
            xml = [x.decode() if isinstance(x, bytes) else x for x in g["conf_xml"][:]]
            assert xml == ["<Config>first</Config>", "<Config>second</Config>"]
            # The second settings begin with the first frame after the Apply.
            frames = [int(x) for x in g["conf_first_frame"][:]]
            assert frames[0] == 0
            a2 = g["A2"][:]
            assert np.isnan(a2[frames[1]:]).all() and not np.isnan(a2[frames[1] - 1])


def test_a_folder_of_recordings_opens_as_one_on_dask(tmp_path):
    pytest.importorskip("dask")
    folder = tmp_path / "all"
    folder.mkdir()
    wants = []
    for n, start in enumerate([1799000000, 1799000010]):
        out = tmp_path / str(n)
        wants.append(written("library", out, start))
        os.rename(wants[-1]["file"], folder / f"r{n}.h5")
    ds = xr.open_mfdataset(str(folder / "*.h5"), engine="h5netcdf", group="Tarvo_1234",
                           chunks={"time": 4096}, combine="by_coords", data_vars="minimal",
                           coords="minimal", compat="override")
    try:
        assert ds["A1"].chunks is not None
        assert_times(ds["time"].values.astype(np.int64),
                     np.concatenate([w["time"] for w in wants]))
        for name in ["A1", "A2", "A3"]:
            np.testing.assert_array_equal(
                ds[name].values, np.concatenate([w["channels"][name] for w in wants]), err_msg=name)
        assert float(ds["A1"].mean().compute()) == pytest.approx(
            float(np.mean(np.concatenate([w["channels"]["A1"] for w in wants]))))
    finally:
        ds.close()


def test_tarvo_cli_record_reads_back_across_a_gap(tmp_path):
    tarvo_simsignal = pytest.importorskip("tarvo_simsignal")
    path = str(tmp_path / "r.h5")
    record_from_simulator(path, "127.0.0.7", 2, ["A1", "A2", "A3", "A4"], sim_args=("--drop-messages", "200"))

    with open(DEFAULT_CONF, "rb") as f:
        conf = f.read()
    ds = xr.open_dataset(path, engine="h5netcdf", group="Tarvo_1234")
    try:
        rate = float(ds.attrs["sampling_frequency"])
        ns = ds["time"].values.astype(np.int64)
        # The stream's frame of every value, from its time alone.
        frames = np.rint((ns - ns[0]) * rate / 1e9).astype(np.int64)
        assert (np.diff(frames) >= 1).all()
        assert (np.diff(frames) > 1).any(), "the simulator's dropped messages make a gap"
        with h5py.File(path, "r") as f:
            g = f["Tarvo_1234"]
            gaps = g["gaps"][:]
            assert len(gaps) >= 1
            jumps = np.nonzero(np.diff(frames) > 1)[0] + 1
            assert list(gaps["first_frame"]) == list(jumps)
            assert list(gaps["frames_missing"]) == list(np.diff(frames)[jumps - 1] - 1)
            assert g["conf_xml"][0] == conf.decode() or g["conf_xml"][0] == conf
            assert f.attrs["written_by"] == "tarvo-cli record"
            assert g.attrs["address"] == "127.0.0.7"
        for index, name in enumerate(["A1", "A2", "A3", "A4"]):
            sensitivity = float(ds[name].attrs["sensitivity"])
            want = np.concatenate([
                tarvo_simsignal.expected([index], int(first), int(count), int(rate), ["off"] * 14, "I4")[:, 0]
                for first, count in runs(frames)])
            np.testing.assert_array_equal(ds[name].values, want.astype(np.float32) * np.float32(sensitivity),
                                          err_msg=name)
            assert ds[name].attrs["gain"] == 1.0 and ds[name].attrs["icp"] in (0, 1)
    finally:
        ds.close()


def runs(frames):
    """(first frame, frames) of each run of consecutive frames."""
    starts = [0] + list(np.nonzero(np.diff(frames) != 1)[0] + 1)
    ends = starts[1:] + [len(frames)]
    return [(frames[s], e - s) for s, e in zip(starts, ends)]


def check_whole_blocks(f, rate, tarvo_simsignal, names, compressed):
    """What a reader finds in a recording, written to or not: a time axis,
    block rows wholly on it, and on each of its frames every channel's value
    as the simulator made it. Returns the frames on the axis."""
    g = f["Tarvo_1234"]
    # Read in the reverse of the writer's order (times, then the block rows
    # on them, then the channels to the axis's length), so that nothing the
    # writer adds between two reads can pass what was read before it.
    blocks = g["blocks"][:]
    ns = g["time"][:]
    n = len(ns)
    assert (blocks["first_frame"] + blocks["frames"] <= n).all()
    if len(blocks):
        # The rows cover the axis from its start, block after block.
        assert blocks["first_frame"][0] == 0
        assert (blocks["first_frame"][1:] == (blocks["first_frame"] + blocks["frames"])[:-1]).all()
    frames = np.rint((ns - ns[0]) * rate / 1e9).astype(np.int64) if n else ns
    for index, name in enumerate(names):
        d = g[name]
        assert (d.compression == "gzip") == compressed
        assert d.shape[0] >= n
        got = d[:n]
        want = np.concatenate([np.zeros(0, np.float32)] + [
            tarvo_simsignal.expected([index], int(first), int(count), int(rate), ["off"] * 14, "I4")[:, 0]
            for first, count in runs(frames)])
        np.testing.assert_array_equal(got, want.astype(np.float32) * np.float32(d.attrs["sensitivity"]),
                                      err_msg=name)
    return n


@pytest.mark.parametrize("compress", [False, True])
def test_a_recording_reads_while_it_is_written_and_after_a_kill(compress, tmp_path):
    """h5py and xarray open the file tarvo-cli record writes, again and
    again, in SWMR read mode, and find whole blocks each time; killed, it
    leaves a file they open the same way."""
    tarvo_simsignal = pytest.importorskip("tarvo_simsignal")
    names = ["A1", "A2", "A3", "A4"]
    sim = subprocess.Popen([SIM, "--address", "127.0.0.8", "--no-announce"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    record = None
    try:
        assert "listening" in sim.stdout.readline()
        path = str(tmp_path / "live.h5")
        record = subprocess.Popen([CLI, "record", "127.0.0.8", "-o", path, "--seconds", "60",
                                   "--channels", ",".join(names)] + (["--compress"] if compress else []),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seen = []
        deadline = time.monotonic() + 30
        while len(seen) < 6 and time.monotonic() < deadline:
            time.sleep(0.3)
            assert record.poll() is None, record.stderr.read()
            try:
                f = h5py.File(path, "r", swmr=True)
            except (OSError, FileNotFoundError):
                continue  # not made yet, or its structure changing
            with f:
                if "Tarvo_1234" not in f or "blocks" not in f["Tarvo_1234"]:
                    continue
                rate = float(f["Tarvo_1234"].attrs["sampling_frequency"])
                seen.append(check_whole_blocks(f, rate, tarvo_simsignal, names, compress))
            store = xr.backends.H5NetCDFStore(h5netcdf.File(path, "r", swmr=True), group="Tarvo_1234")
            with xr.open_dataset(store) as ds:
                assert ds["A1"].dims == ("time",) and ds["time"].dtype.kind == "M"
        assert len(seen) == 6 and seen[-1] > seen[0] > 0, seen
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

    with h5py.File(path, "r", swmr=True) as f:
        rate = float(f["Tarvo_1234"].attrs["sampling_frequency"])
        assert check_whole_blocks(f, rate, tarvo_simsignal, names, compress) >= seen[-1]
    store = xr.backends.H5NetCDFStore(h5netcdf.File(path, "r", swmr=True), group="Tarvo_1234")
    with xr.open_dataset(store) as ds:
        assert ds.sizes["time"] >= seen[-1]


# A recording of the layout before, as tarvo-cli record wrote it (streamed
# from tarvo-sim --drop-messages 12, channels A1 and A2, 0.1 s; repacked
# with gzip to keep it small: the layout and attributes are the writer's).
FORMAT1_RECORD = os.path.join(os.path.dirname(__file__), "format1-record.h5")


def format1_frame_times(blocks, values, rate):
    """Each value's time from a format 1 block table: a block's time is the
    stream time just after its last value."""
    times = np.empty(values, dtype=np.float64)
    for r, (first, end) in enumerate(blocks):
        stop = int(blocks[r + 1][0]) if r + 1 < len(blocks) else values
        n = stop - int(first)
        times[int(first):stop] = end - (n - np.arange(n)) / rate
    return times


def convert(old, new):
    return subprocess.run([CLI, "convert", str(old), str(new)], capture_output=True, text=True,
                          timeout=60)


def test_format1_from_tarvo_cli_record_converts_value_for_value(tmp_path):
    tarvo_simsignal = pytest.importorskip("tarvo_simsignal")
    new = tmp_path / "new.h5"
    run = convert(FORMAT1_RECORD, new)
    assert run.returncode == 0, run.stderr
    with h5py.File(FORMAT1_RECORD, "r") as old:
        keys = ["4d200000025_0", "4d200000025_100000000"]
        olds = {k: old[k][:] for k in keys}
        blocks = old["blocks/" + keys[0]][:]
        rate = float(old[keys[0]].attrs["sampling frequency"])
    want_times = format1_frame_times(blocks, len(olds[keys[0]]), rate)
    ds = xr.open_dataset(new, engine="h5netcdf", group="Tarvo_1234")
    try:
        got = ds["time"].values.astype(np.int64)
        assert np.abs(got - np.rint(want_times * 1e9).astype(np.int64)).max() <= TIME_TOLERANCE_NS
        for key, name in zip(keys, ["A1", "A2"]):
            np.testing.assert_array_equal(ds[name].values, olds[key], err_msg=name)
            assert ds[name].attrs["key"] == key
        frames = np.rint((got - got[0]) * rate / 1e9).astype(np.int64)
        for index, name in enumerate(["A1", "A2"]):
            sensitivity = np.float32(ds[name].attrs["sensitivity"])
            want = np.concatenate([
                tarvo_simsignal.expected([index], int(first), int(count), int(rate), ["off"] * 14, "I4")[:, 0]
                for first, count in runs(frames)])
            np.testing.assert_array_equal(ds[name].values, want.astype(np.float32) * sensitivity)
    finally:
        ds.close()
    with h5py.File(new, "r") as f:
        assert f.attrs["written_by"] == "tarvo-cli convert"
        gaps = f["Tarvo_1234/gaps"][:]
        assert len(gaps) == int((np.diff(frames) > 1).sum()) > 0


def test_format1_of_the_data_server_converts_without_its_priming_value(tmp_path):
    """A data server's file of the layout before, made as it made them: each
    channel's first value the registration's 0.0 at the registration's time."""
    old = tmp_path / "old.h5"
    rate = 25000.0
    with h5py.File(old, "w") as f:
        for c, key in enumerate(["4d200000025_0", "4d200000025_400000000"]):
            values = np.concatenate([[0.0], np.arange(1000) + c * 10000, np.arange(500) + c * 20000])
            d = f.create_dataset(key, data=values.astype(np.float32), maxshape=(None,), chunks=(64,))
            for attr, v in {"name": f"Tarvo 1234 {'A1' if c == 0 else 'B1'}", "unit": "mV",
                            "device": "Tarvo 1234", "key": key}.items():
                d.attrs.create(attr, v, dtype=h5py.string_dtype())
            d.attrs["sampling frequency"] = np.float32(rate)
            d.attrs["level"] = np.float32(1000)
            d.attrs["resolution"] = np.float32(1000 / 2**31)
            d.attrs["channel"] = np.int32(c * 4)
            d.attrs["state"] = np.int32(2)
            # Registration at 1799000000.5; 1000 frames ending at ...001.04,
            # a gap of 250 frames, 500 frames.
            f.create_dataset("blocks/" + key, data=np.array(
                [[0, 1799000000.5], [1, 1799000001.04], [1001, 1799000001.07]]))
    new = tmp_path / "new.h5"
    run = convert(old, new)
    assert run.returncode == 0, run.stderr
    ds = xr.open_dataset(new, engine="h5netcdf", group="Tarvo_1234")
    try:
        assert list(ds.data_vars)[:2] == ["A1", "B1"]
        np.testing.assert_array_equal(ds["A1"].values, np.concatenate([np.arange(1000), np.arange(500)]))
        np.testing.assert_array_equal(ds["B1"].values,
                                      np.concatenate([np.arange(1000) + 10000, np.arange(500) + 20000]))
        ns = ds["time"].values.astype(np.int64)
        start = 1799000001 * 10**9
        want = np.concatenate([start + np.arange(1000) * 40000, start + (1250 + np.arange(500)) * 40000])
        assert np.abs(ns - want).max() <= TIME_TOLERANCE_NS
    finally:
        ds.close()
    with h5py.File(new, "r") as f:
        gaps = f["Tarvo_1234/gaps"][:]
        assert [(int(g["first_frame"]), int(g["frames_missing"])) for g in gaps] == [(1000, 250)]


@pytest.mark.parametrize("case", ["existing", "current", "not a recording"])
def test_convert_refuses_what_it_must_not_touch(case, tmp_path):
    new = tmp_path / "new.h5"
    old = FORMAT1_RECORD
    if case == "existing":
        new.write_bytes(b"not mine to overwrite")
    elif case == "current":
        assert convert(FORMAT1_RECORD, tmp_path / "current.h5").returncode == 0
        old = tmp_path / "current.h5"
    else:
        old = tmp_path / "plain.h5"
        with h5py.File(old, "w") as f:
            f["x"] = np.arange(3)
    before = new.read_bytes() if new.exists() else None
    run = convert(old, new)
    assert run.returncode == 1
    assert run.stderr.startswith("tarvo-cli: convert: ")
    assert (new.read_bytes() if new.exists() else None) == before

"""Reading Tarvo recordings (docs/recording-format.md) with h5py: the
devices of a file, their channels by short name, values in mV, V or the
sensor's unit, the times of the frames, the gaps, the conf.xml and an
xarray Dataset. Format 2 is read as written; format 1 (one dataset per
channel key in the root, /blocks/<key> rows of the first value's index and
the block's end time) is read into the same shape: a device per `device`
attribute, the channel's short name from its `name`, the times of its
values from its rows, and a data server's priming value left out.

h5py is imported when a recording is opened, xarray only by to_xarray(), so
that the rest of the package needs neither."""

import math
import re

import numpy as np

from ._tarvo import Error

__all__ = ["Recording", "RecordedDevice", "RecordedChannel", "RecordingError", "open_recording"]

# The units values() gives: the channel's sensor unit (mV when it has no
# sensor), millivolts as recorded, volts.
UNITS = ("EU", "mV", "V")
# The names a format 2 device group holds besides its channels.
_TABLES = {"time", "block", "blocks", "gap", "gaps", "conf_change", "conf_xml", "conf_first_frame"}
# The gaps table's columns (format 2's compound type).
GAP_TYPE = np.dtype([("first_frame", "<u8"), ("frames_missing", "<u8"), ("cause", "<i4")])
# cause of a gap: the block began later than the one before ended; earlier.
GAP_LATE, GAP_EARLY = 1, 2
# Longest name of an object in a recording, bytes.
_MAX_NAME = 64


class RecordingError(Error, ValueError):
    """The file is no Tarvo recording, or one of a format this package does
    not know."""


def _text(value):
    """An attribute's text, whether h5py gives str or bytes."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.shape == ():
        return _text(value[()])
    return str(value)


def _identifier(text, otherwise):
    """A client's name made into an object's name, as the writer makes it:
    letters, digits and _ only, beginning with a letter, at most 64 bytes."""
    name = re.sub(r"[^A-Za-z0-9]", "_", text.encode("ascii", "replace").decode()).strip("_")
    if not name:
        return otherwise
    if not name[0].isalpha():
        name = f"{otherwise}_{name}"
    return name[:_MAX_NAME]


def _member(members, name, missing):
    """members[name], or a KeyError that says what there is instead."""
    try:
        return members[name]
    except KeyError:
        raise KeyError(f"{missing} {name!r}; it has {', '.join(members)}") from None


def _unit(unit):
    if unit not in UNITS:
        raise ValueError(f"unit must be one of {', '.join(repr(u) for u in UNITS)}, not {unit!r}")
    return unit


def _frames(start, stop, length):
    """The frame range [start, stop) of a series of length frames."""
    return range(length)[slice(start, stop)]


class RecordedChannel:
    """One channel of a recorded device: its values on the device's frames
    (format 2: NaN where the channel had no value), attributes as recorded."""

    def __init__(self, device, name, dataset, attrs, times=None, skip=0):
        self.device = device
        self.name = name
        self._dataset = dataset
        self._times = times  # format 1: this channel's own times, ns (None: the device's)
        self._skip = skip  # format 1: a priming value at the front, left out
        self.attrs = {key: (_text(v) if isinstance(v, (bytes, str)) else v) for key, v in attrs.items()}
        self.units = self.attrs.get("units", self.attrs.get("unit", "mV"))
        self.long_name = self.attrs.get("long_name", self.attrs.get("name", name))
        self.index = int(self.attrs["channel"]) if "channel" in self.attrs else None
        sensitivity = self.attrs.get("sensor_sensitivity")
        self.sensor_sensitivity = float(sensitivity) if sensitivity is not None else None
        sensor_unit = self.attrs.get("sensor_unit")
        self.sensor_unit = sensor_unit if sensor_unit else None
        # The sensor's free label (model, serial, place), when one was recorded.
        self.sensor_label = self.attrs.get("sensor_label") or None

    def __repr__(self):
        return f"RecordedChannel({self.device.name}/{self.name}, {len(self)} frames, {self.eu_units})"

    def __len__(self):
        if self._times is None:
            # Format 2: every channel of a device has the device's frames. A
            # file being written may hold values whose times are not written
            # yet (left out here, so that values and times stay whole frames);
            # a channel that ended early reads NaN, its fill value, after its end.
            return self.device.frames
        return self._dataset.shape[0] - self._skip

    def _read(self, span):
        stored = self._dataset.shape[0] - self._skip
        mv = self._dataset[self._skip + min(span.start, stored):self._skip + min(span.stop, stored)]
        if len(mv) < span.stop - span.start:
            mv = np.concatenate([mv, np.full(span.stop - span.start - len(mv), np.nan, np.float32)])
        return mv

    @property
    def has_sensor(self):
        """Whether a sensor (its sensitivity and unit) was recorded with the channel."""
        return bool(self.sensor_sensitivity) and self.sensor_unit is not None and \
            math.isfinite(self.sensor_sensitivity)

    @property
    def eu_units(self):
        """The unit of values("EU"): the sensor's, or mV when the channel had no sensor."""
        return self.sensor_unit if self.has_sensor else "mV"

    def units_of(self, unit="EU"):
        """The unit text of values(unit)."""
        return {"EU": self.eu_units, "mV": "mV", "V": "V"}[_unit(unit)]

    def values(self, unit="EU", start=None, stop=None):
        """The channel's values of frames start to stop (all by default), as
        numpy: "mV" float32 as recorded, "V" float64, "EU" float64 in the
        sensor's unit (mV / sensor_sensitivity), or the mV as recorded when
        the channel has no sensor (eu_units then says mV)."""
        _unit(unit)
        mv = self._read(_frames(start, stop, len(self)))
        if unit == "mV" or (unit == "EU" and not self.has_sensor):
            return mv
        if unit == "V":
            return mv.astype(np.float64) / 1000.0
        return mv.astype(np.float64) / self.sensor_sensitivity

    def times(self, start=None, stop=None):
        """The times of the channel's frames start to stop as numpy
        datetime64[ns] (UTC), from the recorded times: after a gap they jump."""
        if self._times is None:
            return self.device.times(start, stop)
        span = _frames(start, stop, len(self))
        return self._times[span.start:span.stop].view("datetime64[ns]")


class RecordedDevice:
    """One device of a recording: its channels by short name (in channel
    order), the time of every frame, the gaps, the conf.xml it was recorded
    with. device["A1"] is a channel."""

    def __init__(self, recording, name, attrs):
        self.recording = recording
        self.name = name
        self.attrs = {key: (_text(v) if isinstance(v, (bytes, str)) else v) for key, v in attrs.items()}
        self.channels = {}
        self._times = None  # ns, int64
        self._gaps = np.zeros(0, GAP_TYPE)
        self._conf = []  # (first frame, conf.xml text)

    def __repr__(self):
        return f"RecordedDevice({self.name}, channels {', '.join(self.channels)})"

    def __getitem__(self, name):
        return _member(self.channels, name, f"{self.name} has no channel")

    def __iter__(self):
        return iter(self.channels.values())

    def __len__(self):
        return len(self.channels)

    @property
    def serial(self):
        return int(self.attrs["serial"]) if "serial" in self.attrs else None

    @property
    def sampling_frequency(self):
        """Frames per second, Hz."""
        if "sampling_frequency" in self.attrs:
            return float(self.attrs["sampling_frequency"])
        return next((float(c.attrs["sampling frequency"]) for c in self if "sampling frequency" in c.attrs), None)

    @property
    def frames(self):
        """Frames on the device's time axis."""
        return len(self._times_ns())

    def _times_ns(self):
        if self._times is None:
            # Format 1 keeps times per channel: the device has one axis only
            # when all its channels share it.
            own = [c._times for c in self]
            if own and all(len(t) == len(own[0]) and np.array_equal(t, own[0]) for t in own):
                self._times = own[0]
            else:
                raise RecordingError(f"{self.name}: the channels of this format 1 recording have times of "
                                     "their own; take each channel's times()")
        return self._times

    def times(self, start=None, stop=None):
        """The time of every frame start to stop as numpy datetime64[ns] (UTC)."""
        ns = self._times_ns()
        span = _frames(start, stop, len(ns))
        return ns[span.start:span.stop].view("datetime64[ns]")

    @property
    def gaps(self):
        """Where the stream's time jumps: a structured numpy array with
        first_frame (the first frame after the gap), frames_missing, cause
        (1: the block began later than the one before ended; 2: earlier)."""
        return self._gaps.copy()

    @property
    def conf_xml(self):
        """The device's conf.xml as the recording began (None when the writer was not told it)."""
        return self._conf[0][1] if self._conf else None

    @property
    def conf_changes(self):
        """Every conf.xml the recording was made with: (first frame, text), the first at frame 0."""
        return list(self._conf)

    def values(self, unit="EU", start=None, stop=None):
        """Every channel's values of frames start to stop as one array (frames, channels)."""
        return np.column_stack([c.values(unit, start, stop) for c in self]) if self.channels else \
            np.zeros((0, 0))

    def to_xarray(self, unit="EU"):
        """An xarray Dataset: a variable per channel in unit (see
        RecordedChannel.values) on the coordinate time (datetime64[ns]), with
        units and long names; the device's attributes."""
        import xarray as xr

        variables = {}
        for c in self:
            attrs = {"units": c.units_of(unit), "long_name": c.long_name}
            if c.index is not None:
                attrs["channel"] = c.index
            if c._times is not None and len(c) != self.frames:
                raise RecordingError(f"{self.name}: channel {c.name} has times of its own")
            variables[c.name] = xr.Variable(("time",), c.values(unit), attrs)
        attrs = {k: v for k, v in self.attrs.items() if isinstance(v, (str, int, float, np.number))}
        return xr.Dataset(variables, coords={"time": ("time", self.times(), {"long_name": "time of the frame"})},
                          attrs=attrs)


class Recording:
    """A recording opened for reading (tarvo.open_recording): its devices by
    name, in the order the file made them; recording["Tarvo_1234"] is one.
    Use it in a with statement, or call close()."""

    def __init__(self, path):
        import h5py

        self.path = str(path)
        try:
            self._file = h5py.File(self.path, "r")
        except OSError as error:
            # A recording being written, or whose writer was killed, opens
            # only for reading beside its single writer (HDF5's SWMR mode).
            try:
                self._file = h5py.File(self.path, "r", swmr=True)
            except OSError:
                raise RecordingError(f"{self.path}: not an HDF5 file, or it cannot be read ({error})") from None
        try:
            self.attrs = {k: (_text(v) if isinstance(v, (bytes, str)) else v) for k, v in self._file.attrs.items()}
            self.devices = {}
            if self.attrs.get("format") == "tarvo-recording":
                self.format_version = int(self.attrs.get("format_version", 0))
                if self.format_version != 2:
                    raise RecordingError(f"{self.path}: a recording of format version {self.format_version}, "
                                         "which this package does not know")
                self._read_format2()
            elif "blocks" in self._file:
                self.format_version = 1
                self._read_format1()
            else:
                raise RecordingError(f"{self.path}: not a Tarvo recording (no format attribute, no /blocks)")
        except BaseException:
            self._file.close()
            raise

    def __repr__(self):
        return f"Recording({self.path}, format {self.format_version}, devices {', '.join(self.devices)})"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the file; values and times already read stay."""
        self._file.close()

    def __getitem__(self, name):
        return _member(self.devices, name, f"{self.path} has no device")

    def __iter__(self):
        return iter(self.devices.values())

    def __len__(self):
        return len(self.devices)

    def device(self):
        """The recording's one device (RecordingError when it has another number)."""
        if len(self.devices) != 1:
            raise RecordingError(f"{self.path} has {len(self.devices)} devices: {', '.join(self.devices)}")
        return next(iter(self.devices.values()))

    def to_xarray(self, unit="EU"):
        """The one device's Dataset (RecordedDevice.to_xarray)."""
        return self.device().to_xarray(unit)

    def _read_format2(self):
        import h5py

        for name, group in self._file.items():
            if not isinstance(group, h5py.Group):
                continue
            device = RecordedDevice(self, name, group.attrs)
            device._times = group["time"][:].astype(np.int64) if "time" in group else np.zeros(0, np.int64)
            for member, dataset in group.items():
                if member in _TABLES or not isinstance(dataset, h5py.Dataset) or "key" not in dataset.attrs:
                    continue
                device.channels[member] = RecordedChannel(device, member, dataset, dataset.attrs)
            if "gaps" in group and len(group["gaps"]):
                rows = group["gaps"][:]
                device._gaps = np.array([tuple(int(r[c]) for c in GAP_TYPE.names) for r in rows], GAP_TYPE)
            if "conf_xml" in group and "conf_first_frame" in group:
                device._conf = [(int(f), _text(x)) for f, x in zip(group["conf_first_frame"][:], group["conf_xml"][:])]
            self.devices[name] = device

    def _read_format1(self):
        import h5py

        channels = []
        for name, dataset in self._file.items():
            if name == "blocks" or not isinstance(dataset, h5py.Dataset) or dataset.ndim != 1:
                continue
            attrs = dataset.attrs
            rows_name = "blocks/" + name
            rows = self._file[rows_name][:] if rows_name in self._file else np.zeros((0, 2))
            rate = float(attrs.get("sampling frequency", 0)) or math.nan
            times, skip = _format1_times(dataset, rows, rate)
            channels.append((int(attrs.get("channel", len(channels))), name, dataset, times, skip))
        channels.sort(key=lambda c: c[0])
        for index, key, dataset, times, skip in channels:
            label = _text(dataset.attrs.get("device", ""))
            group = _identifier(label, "device")
            device = self.devices.get(group)
            if device is None:
                device = self.devices[group] = RecordedDevice(self, group, {"name": label} if label else {})
            full = _text(dataset.attrs.get("name", ""))
            short = full[len(label):] if label and full.startswith(label) else full
            base = short = _identifier(short, f"channel_{index}")
            for n in range(2, len(device.channels) + 2):
                if short not in device.channels:
                    break
                short = f"{base}_{n}"
            channel = RecordedChannel(device, short, dataset, dataset.attrs, times, skip)
            device.channels[short] = channel
        for device in self.devices.values():
            first = next(iter(device.channels.values()), None)
            if first is not None:
                device._gaps = _format1_gaps(first._times, device.sampling_frequency)


def _format1_times(dataset, rows, rate):
    """(the time of each value in ns, values to leave out at the front) of
    a format 1 channel: a row's time is the stream time just after its
    block's last value, so value k of a block of n ending at T is at
    T - (n - k) / rate. A data server's registration primed the channel with
    one 0.0 at the registration's time, a block of its own: it is left out.
    Values before the first row have no time (NaT)."""
    count = dataset.shape[0]
    firsts = [int(r[0]) for r in rows]
    ends = [float(r[1]) for r in rows]
    kept = []
    for first, end in zip(firsts, ends):
        # Rows past the values, or out of order, describe nothing of them.
        if 0 <= first < count and (not kept or first > kept[-1][0]):
            kept.append((first, end))
    times = np.full(count, np.iinfo(np.int64).min, dtype=np.int64)  # NaT
    for r, (first, end) in enumerate(kept):
        stop = kept[r + 1][0] if r + 1 < len(kept) else count
        n = stop - first
        if math.isfinite(end) and math.isfinite(rate):
            times[first:stop] = np.rint((end - (n - np.arange(n)) / rate) * 1e9).astype(np.int64)
    skip = 0
    if kept and kept[0][0] == 0 and math.isfinite(kept[0][1]):
        second = kept[1][0] if len(kept) > 1 else count
        if second == 1 and float(dataset[0]) == 0.0:
            skip = 1
    return times[skip:], skip


def _format1_gaps(ns, rate):
    """The gaps of a format 1 channel's times: where a frame is not one
    frame after the one before, within half a frame."""
    if ns is None or len(ns) < 2 or not rate:
        return np.zeros(0, GAP_TYPE)
    known = ns != np.iinfo(np.int64).min
    frames = np.diff(ns) / (1e9 / rate)
    both = known[1:] & known[:-1]
    late = np.nonzero(both & (frames > 1.5))[0]
    early = np.nonzero(both & (frames < 0.5))[0]
    rows = [(int(i) + 1, int(round(frames[i])) - 1, GAP_LATE) for i in late]
    rows += [(int(i) + 1, 0, GAP_EARLY) for i in early]
    return np.array(sorted(rows), GAP_TYPE)


def open_recording(path):
    """Opens a Tarvo recording (format 2, or format 1 of before) for reading:

        with tarvo.open_recording("r.h5") as rec:
            dev = rec["Tarvo_1234"]               # or rec.device(), the only one
            a1 = dev["A1"].values("V")            # numpy; "EU" (the sensor's unit), "mV", "V"
            t = dev.times()                       # datetime64[ns], one per frame
            dev.gaps, dev.conf_xml                # where the time jumps; the settings
            ds = dev.to_xarray()                  # an xarray Dataset

    RecordingError when the file is none. Needs h5py (Debian's python3-h5py);
    to_xarray needs xarray."""
    return Recording(path)

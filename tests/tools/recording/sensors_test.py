"""The sensor on each channel, recorded by both writers as the channel's
dataset attributes sensor_unit, sensor_sensitivity (float64, mV per unit) and
sensor_label, read back with h5py: only where the table sets a sensor, with
the values and their unit left in mV. The table is written by tarvo-cli
sensors, as a user writes it."""

import os
import subprocess

import h5py
import numpy as np
from recorded import record_from_simulator, written

CLI = os.environ["TARVO_CLI"]

SENSOR_ATTRIBUTES = ("sensor_unit", "sensor_sensitivity", "sensor_label")

# (serial, channel, mV per unit, unit, label) as set; serial 99 is another
# device's, which no channel recorded here may take.
SENSORS = [
    (1234, "A1", 10.2, "g", "352C33 SN 4711, bearing"),
    (1234, "A3", 0.1 + 0.2, "m/s\u00b2", ""),
    (99, "A2", 50.0, "Pa", "another device's"),
]


def set_sensors(env, table=None):
    for serial, channel, sensitivity, unit, label in SENSORS:
        args = [CLI, "sensors"] + (["--file", table] if table else []) + [
            "set", str(serial), channel, "--sensitivity", repr(sensitivity), "--unit", unit]
        if label:
            args += ["--label", label]
        subprocess.run(args, check=True, env=env, timeout=30)


def assert_sensors(group, channels):
    for name in channels:
        attrs = group[name].attrs
        assert attrs["units"] == "mV", name
        want = [s for s in SENSORS if s[0] == 1234 and s[1] == name]
        if not want:
            assert not set(SENSOR_ATTRIBUTES) & set(attrs), name
            continue
        _, _, sensitivity, unit, label = want[0]
        assert attrs["sensor_unit"] == unit, name
        assert attrs["sensor_sensitivity"].dtype == np.float64, name
        assert attrs["sensor_sensitivity"] == sensitivity, name
        assert attrs["sensor_label"] == label, name


def test_the_data_server_records_the_sensors_of_its_table(tmp_path):
    table = str(tmp_path / "sensors.json")
    set_sensors(dict(os.environ), table)
    env = dict(os.environ, TARVO_READBACK_SENSORS=table)
    want = written("dataserver", tmp_path, env=env)
    path, group = want["file"], want["group"]
    with h5py.File(path, "r") as f:
        assert_sensors(f[group], ["A1", "A2", "A3", "A4"])


def test_a_recording_without_a_table_has_no_sensor(tmp_path):
    want = written("library", tmp_path)
    path, group = want["file"], want["group"]
    with h5py.File(path, "r") as f:
        for name, item in f[group].items():
            assert not set(SENSOR_ATTRIBUTES) & set(item.attrs), name


def test_tarvo_cli_record_records_the_users_sensors(tmp_path):
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    set_sensors(env)
    path = str(tmp_path / "r.h5")
    record_from_simulator(path, "127.0.0.9", 0.5, ["A1", "A2", "A3", "A4"], env=env)
    with h5py.File(path, "r") as f:
        assert_sensors(f["Tarvo_1234"], ["A1", "A2", "A3", "A4"])

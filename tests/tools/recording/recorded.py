"""What the recording tests share, here and in the Python package's tests:
the readback writer's recordings with what the writer says each holds (its
expect.txt), and a recording that tarvo-cli record makes from a tarvo-sim of
its own. The programs come from the tests' environment (TARVO_READBACK_WRITER,
TARVO_CLI, TARVO_SIM)."""

import os
import signal
import subprocess

import numpy as np


def expectations(directory):
    """What the readback writer's expect.txt in directory says the file
    holds: file and group (names), each channel's values (float32), the
    times (int64 ns) and the gaps as (first frame, frames missing)."""
    out = {"channels": {}, "gaps": []}
    with open(os.path.join(directory, "expect.txt")) as f:
        for line in f:
            word, *rest = line.split()
            if word == "channel":
                out["channels"][rest[0]] = np.fromfile(rest[1], dtype=np.float32)
            elif word == "time":
                out["time"] = np.fromfile(rest[0], dtype=np.int64)
            elif word == "gap":
                out["gaps"].append((int(rest[0]), int(rest[1])))
            else:
                out[word] = rest[0]
    return out


def written(mode, directory, *args, env=None):
    """Runs the readback writer as mode ("library" or "dataserver") into
    directory, with args after it; its expectations."""
    subprocess.run([os.environ["TARVO_READBACK_WRITER"], mode, str(directory), *map(str, args)],
                   check=True, timeout=120, env=env)
    return expectations(directory)


def record_from_simulator(path, address, seconds, channels, sim_args=(), env=None):
    """tarvo-cli record of channels (a list of names) for seconds into path,
    from a tarvo-sim started on address with sim_args and ended after it."""
    sim = subprocess.Popen([os.environ["TARVO_SIM"], "--address", address, "--no-announce", *sim_args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listening" in sim.stdout.readline()
        run = subprocess.run([os.environ["TARVO_CLI"], "record", address, "-o", str(path),
                              "--seconds", str(seconds), "--channels", ",".join(channels)],
                             capture_output=True, text=True, timeout=60, env=env)
        assert run.returncode == 0, run.stderr
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)
        sim.stdout.close()
        sim.stderr.close()

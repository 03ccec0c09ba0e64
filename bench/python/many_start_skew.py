"""How far apart the streams of tarvo.stream_many start: two tarvo-sim on
127.0.0.2 and 127.0.0.3 (the built-in conf.xml: 56 channels at 25 kHz,
samples as datagrams on the computer's shared port 1832), and round after
round one stream_many over both devices, taking each device's first block
and stopping. A block's start_time is the computer's clock when its
stream's first frame arrived, so the difference of the two devices' first
blocks is how far apart the two streams began, as the script sees them.
Prints a line per round and the skew's min / median / max.

Run inside a network namespace of its own, from the checkout:

    scripts/netns-exec /usr/bin/python3 bench/python/many_start_skew.py [--build build/release] [--rounds 20]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
ADDRESSES = ("127.0.0.2", "127.0.0.3")


def start_simulator(build, address):
    sim = subprocess.Popen([str(build / "tools" / "sim" / "tarvo-sim"), "--address", address, "--no-announce",
                            "--route", "datagram"], stdout=subprocess.PIPE, text=True)
    if "listening" not in sim.stdout.readline():
        sim.kill()
        sys.exit(f"tarvo-sim on {address} did not start")
    return sim


def round_skew(tarvo, devices):
    """Milliseconds from the first device's stream start to the second's
    (negative when the second began first)."""
    first = {}
    with tarvo.stream_many(devices, blocks=1) as stream:
        for device, block in stream:
            first.setdefault(device.host, block.start_time)
    return (first[ADDRESSES[1]] - first[ADDRESSES[0]]) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import tarvo

    sims = [start_simulator(build, address) for address in ADDRESSES]
    skews = []
    try:
        devices = [tarvo.Device(address) for address in ADDRESSES]
        try:
            for n in range(args.rounds):
                skews.append(round_skew(tarvo, devices))
                print(f"round {n + 1}: {ADDRESSES[1]} began {skews[-1]:+.3f} ms after {ADDRESSES[0]}", flush=True)
                time.sleep(0.2)
        finally:
            for device in devices:
                device.close()
    finally:
        for sim in sims:
            sim.terminate()
        for sim in sims:
            sim.communicate(timeout=10)
    apart = [abs(skew) for skew in skews]
    print(f"stream_many start skew over {len(apart)} rounds, 2 devices: min {min(apart):.3f} ms, "
          f"median {statistics.median(apart):.3f} ms, max {max(apart):.3f} ms")


if __name__ == "__main__":
    main()

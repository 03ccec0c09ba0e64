"""Throughput of the tarvo module's stream at the top rate: tarvo-sim sends
56 channels at 400 kHz as I4 over the second connection on 127.0.0.1; a
script takes every block as it comes and only counts its frames. Prints the
values per second, what was lost (messages missing on the link, values the
queue dropped, messages the simulator left out) and the CPU the script's
process used, link I/O thread included, in % of one core.

Run inside a network namespace of its own, from the checkout:

    scripts/netns-exec /usr/bin/python3 bench/python/stream_rate.py [--build build/release] [--seconds 10]
"""

import argparse
import os
import pathlib
import resource
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of samples to take")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import tarvo

    sim = subprocess.Popen([str(build / "tools" / "sim" / "tarvo-sim"), "--address", "127.0.0.1", "--no-announce",
                            "--conf", str(ROOT / "tools" / "sim" / "conf-56-400k.xml"), "--format", "I4",
                            "--route", "second"], stdout=subprocess.PIPE, text=True)
    try:
        if "listening" not in sim.stdout.readline():
            sys.exit("tarvo-sim did not start")
        with tarvo.Device("127.0.0.1") as dev:
            frames = blocks = 0
            before = resource.getrusage(resource.RUSAGE_SELF)
            start = time.monotonic()
            stream = dev.stream(seconds=args.seconds)
            for block in stream:
                frames += len(block)
                blocks += 1
            wall = time.monotonic() - start
            after = resource.getrusage(resource.RUSAGE_SELF)
            health = block.health
    finally:
        sim.terminate()
        summary = sim.communicate(timeout=10)[0]
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) / wall * 100
    left_out = summary.split("values, ")[-1].split(" left out")[0] if "left out" in summary else "?"
    print(f"stream 56 x 400 kHz I4: {frames * 56 / wall / 1e6:.2f} M values/s over {wall:.2f} s in {blocks} blocks; "
          f"gaps {health.gaps} dropped {health.dropped} sim-left-out {left_out}; CPU {cpu:.0f} % of one core")


if __name__ == "__main__":
    main()

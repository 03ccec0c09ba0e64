"""Throughput and CPU of the tarvo module's stream at the top rate, against
the link's bare receive: tarvo-sim sends 56 channels at 400 kHz as I4 over
the second connection on 127.0.0.1; in turn, round after round, a script
takes every block as it comes and only counts its frames, and
receive_baseline (bench/python) receives the same stream with the link
alone, counting values in its callback. Prints a line per round (values per
second, what was lost: messages missing on the link, values the queue
dropped; the CPU each process used, link I/O thread included, in % of one
core; their ratio) and the ratio's min / median / max.

Run inside a network namespace of its own, from the checkout:

    scripts/netns-exec /usr/bin/python3 bench/python/stream_rate.py [--build build/release] [--seconds 5] [--rounds 5]
"""

import argparse
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
ADDRESS = "127.0.0.1"


def module_round(tarvo, seconds):
    """(values per second, CPU % of one core, health) of the module's stream."""
    with tarvo.Device(ADDRESS) as dev:
        frames = 0
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.monotonic()
        for block in dev.stream(seconds=seconds):
            frames += len(block)
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) / wall * 100
    return frames * 56 / wall, cpu, block.health


def baseline_round(build, seconds):
    """CPU % of one core of the bare receive."""
    run = subprocess.run([str(build / "bench" / "python" / "receive_baseline"), ADDRESS, str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 30)
    found = re.search(r"CPU ([0-9.]+) %", run.stdout)
    if run.returncode != 0 or not found:
        sys.exit(f"receive_baseline failed: {run.stdout}{run.stderr}")
    return float(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds of samples a round takes")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import tarvo

    sim = subprocess.Popen([str(build / "tools" / "sim" / "tarvo-sim"), "--address", ADDRESS, "--no-announce",
                            "--conf", str(ROOT / "tools" / "sim" / "conf-56-400k.xml"), "--format", "I4",
                            "--route", "second"], stdout=subprocess.PIPE, text=True)
    ratios = []
    try:
        if "listening" not in sim.stdout.readline():
            sys.exit("tarvo-sim did not start")
        for n in range(args.rounds):
            bare = baseline_round(build, args.seconds)
            rate, cpu, health = module_round(tarvo, args.seconds)
            ratios.append(cpu / bare)
            print(f"round {n + 1}: stream 56 x 400 kHz I4: {rate / 1e6:.2f} M values/s; gaps {health.gaps} "
                  f"dropped {health.dropped}; CPU {cpu:.2f} % of one core against the bare receive's "
                  f"{bare:.2f} %: {ratios[-1]:.2f} x", flush=True)
    finally:
        sim.terminate()
        summary = sim.communicate(timeout=10)[0]
    left_out = summary.split("values, ")[-1].split(" left out")[0] if "left out" in summary else "?"
    print(f"python stream CPU against the bare receive: {min(ratios):.2f} / {statistics.median(ratios):.2f} / "
          f"{max(ratios):.2f} x (min / median / max of {len(ratios)} rounds); sim-left-out {left_out}")


if __name__ == "__main__":
    main()

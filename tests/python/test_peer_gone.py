"""A simulator whose clients went while it was stopped writes into their
closed connections once it runs again: it must get EPIPE, not die of
SIGPIPE."""

import signal
import subprocess
import sys
import time

ADDRESS = "127.0.0.2"

STREAMING = (f"import tarvo\ndev = tarvo.Device({ADDRESS!r})\nstream = dev.stream()\nnext(stream)\n"
             "print('streaming', flush=True)\nfor block in stream: pass\n")
OPENING = f"import tarvo\ntarvo.Device({ADDRESS!r}, timeout=0.3)\n"


def test_the_simulator_outlives_clients_that_went_while_it_was_stopped(start_sim):
    sim = start_sim(ADDRESS, "--no-announce")
    for _ in range(3):
        client = subprocess.Popen([sys.executable, "-c", STREAMING], stdout=subprocess.PIPE, text=True)
        try:
            assert client.stdout.readline() == "streaming\n"
            sim.signal(signal.SIGSTOP)
            time.sleep(0.2)
        finally:
            client.kill()
            client.wait()
            client.stdout.close()
        # Another one comes and goes while the device is stopped.
        subprocess.run([sys.executable, "-c", OPENING], stderr=subprocess.DEVNULL, check=False)
        sim.signal(signal.SIGCONT)
        time.sleep(0.5)
        assert sim.process.poll() is None, f"tarvo-sim ended with {sim.process.returncode}"

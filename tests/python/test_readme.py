"""The README's scripting example runs as written against the simulator."""

import os
import pathlib
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    """The first indented block of the README's Scripting section."""
    section = README.read_text(encoding="utf-8").split("\n## Scripting\n", 1)[1]
    lines, started = [], False
    for line in section.splitlines():
        if line.startswith("    ") or (started and not line):
            started = True
            lines.append(line[4:])
        elif started:
            break
    return "\n".join(lines).strip() + "\n"


def test_the_readme_example_records_and_plots(start_sim, tmp_path):
    start_sim("127.0.0.1")  # announcing, as the example finds it
    (tmp_path / "build").mkdir()  # as in a checkout, where the plot goes by default
    (tmp_path / "example.py").write_text(example(), encoding="utf-8")
    env = dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=str(tmp_path / "mpl"))
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "build" / "scripting.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not (tmp_path / "docs").exists()

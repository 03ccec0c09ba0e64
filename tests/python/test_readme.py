"""The README's scripting example runs as written against the simulator."""

import os
import pathlib
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    """The README's Scripting section's example: its first indented block
    that is Python (the ones before it are the shell's install commands)."""
    section = README.read_text(encoding="utf-8").split("\n## Scripting\n", 1)[1]
    blocks, lines = [], []
    for line in section.splitlines() + ["(end)"]:
        if line.startswith("    ") or (lines and not line):
            lines.append(line[4:])
        elif lines:
            blocks.append("\n".join(lines).strip() + "\n")
            lines = []
    return next(block for block in blocks if block.startswith("import "))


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

"""The README's commands and code, run as written."""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT

ROOT = Path(__file__).resolve().parents[1]


def readme_python_blocks():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)


@pytest.fixture(scope="module")
def sample_copy(tmp_path_factory):
    """A copy of the sample agent, its models written, in a folder nobody put on sys.path."""
    folder = tmp_path_factory.mktemp("readme") / "rover"
    shutil.copytree(SAMPLE_AGENT, folder,
                    ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    subprocess.run([sys.executable, "-m", "korva_inference.sample_agent.models", str(folder)],
                   check=True, capture_output=True)
    return folder


OBSERVATIONS = [
    {"position": [5, 8], "velocity": [0, 0], "heading": [0.5], "battery": [0.9]},
    {"position": [0, 0], "velocity": [3, 3], "heading": [-0.5], "battery": [0.9]},
]


@pytest.mark.parametrize("folder_form", ["str", "pathlib"])
def test_application_example_runs_as_written(sample_copy, tmp_path, folder_form):
    """The example in a fresh interpreter, from the README's own synchronous
    call, on an agent whose teachers live in its folder."""
    block, = [b for b in readme_python_blocks() if "AgentRunner" in b]
    call = re.search(r"^# from synchronous code: (actions = .*)$", block, re.M).group(1)
    call = call.replace('"path/to/agent_folder"', "folder")
    folder = "sys.argv[1]" if folder_form == "str" else "pathlib.Path(sys.argv[1])"
    script = tmp_path / "app.py"
    script.write_text(block + textwrap.dedent(f"""
        import json, pathlib, sys
        observations = json.loads(sys.argv[2])
        folder = {folder}
        {call}
        print(json.dumps([getattr(a, "tolist", lambda: a)() for a in actions]))
    """))
    done = subprocess.run([sys.executable, str(script), str(sample_copy), json.dumps(OBSERVATIONS)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    steer, gear = json.loads(done.stdout.splitlines()[-1])
    assert steer == pytest.approx([-0.4, -2.0]) and gear == 3

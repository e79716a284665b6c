"""The sample rover agent (examples/sample_agent) and the run_agent command.

The rover's policies are linear with hand-set weights, so each observation
has a predictable decision: which child each selector picks and the action
of the skill that acts (the rules are in sample_agent_skills.py).
"""
from __future__ import annotations

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from korva_inference.agent_runner import AgentRunner

from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference import run as run_agent
from korva_inference.sample_agent.models import missing_sample_models, model_paths, write_sample_models

NAVIGATE, CRUISE, RECHARGE = 0, 1, 2  # children of the top selector "mission"


def copy_sample_agent(root: Path) -> Path:
    folder = root / "sample_agent"
    shutil.copytree(SAMPLE_AGENT, folder,
                    ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    return folder


@pytest.fixture(scope="module")
def rover(tmp_path_factory):
    """A copy of the sample agent with its models written, importable as an agent."""
    folder = copy_sample_agent(tmp_path_factory.mktemp("rover"))
    write_sample_models(str(folder))
    sys.path.insert(0, str(folder))
    yield folder
    sys.path.remove(str(folder))
    sys.modules.pop("sample_agent_skills", None)


def observation(position=(0.0, 0.0), velocity=(0.0, 0.0), heading=0.5, battery=0.9):
    return {"position": list(position), "velocity": list(velocity),
            "heading": [heading], "battery": [battery]}


async def decide(folder, obs, skill=None):
    runner = AgentRunner()
    await runner.load_agent(str(folder))
    await runner.package(skill=skill)
    result = await runner.skill_processor._execute(obs, return_as_teacher_dict=True)
    await runner.close()
    return result


def box(*values):
    return np.array(values, dtype=np.float32)


def choices(*values):
    return np.array(values, dtype=np.int64)


DECISIONS = [
    # (case, skill to package (None: the top), observation, top choice, action)
    ("steer toward the waypoint, y clipped at the bound",
     None, observation(position=(5, 8)), NAVIGATE, box(-0.4, -2.0)),
    ("heading and x of 0 pick the first child both times",
     None, observation(position=(0, 0), heading=0.0), NAVIGATE, box(0.6, -0.8)),
    ("signal: turn left, horn on",
     None, observation(position=(-5, 8), velocity=(-3, 0.5)), NAVIGATE, choices(0, 1)),
    ("signal: horn masked while slow",
     None, observation(position=(-5, 8), velocity=(0.5, 0.5)), NAVIGATE, choices(1, 0)),
    ("signal: turn right, horn off",
     None, observation(position=(-1, 0), velocity=(3, -2)), NAVIGATE, choices(2, 0)),
    ("cruise in top gear", None, observation(velocity=(3, 3), heading=-0.5), CRUISE, 3),
    ("cruise: top gear masked on half a battery",
     None, observation(velocity=(3, 3), heading=-0.5, battery=0.3), CRUISE, 2),
    ("cruise in gear 1", None, observation(velocity=(1.2, 0.9), heading=-0.5), CRUISE, 1),
    ("recharge allowed only on a low battery",
     None, observation(heading=0.8, battery=0.1), RECHARGE, box(0.9)),
    ("cruise packaged alone ignores heading",
     "cruise", observation(velocity=(2.4, 0.0), heading=0.9), None, 2),
    ("steer packaged alone ignores x",
     "steer", observation(position=(-7, -4), heading=-0.9), None, box(2.0, 0.0)),
]


@pytest.mark.parametrize("skill, obs, top_choice, expected",
                         [case[1:] for case in DECISIONS], ids=[case[0] for case in DECISIONS])
def test_sample_agent_decisions(rover, skill, obs, top_choice, expected):
    result = asyncio.run(decide(rover, obs, skill))
    assert result.get("top_selector_action") == top_choice
    action = result["action"]
    if isinstance(expected, int):
        assert type(action) is int and action == expected
    else:
        assert isinstance(action, np.ndarray) and action.dtype == expected.dtype
        np.testing.assert_allclose(action, expected, atol=1e-5)


def test_shipped_models_are_what_models_py_writes(tmp_path):
    """The package ships the sample's models; they must not go stale when
    the policies in models.py change."""
    fresh = copy_sample_agent(tmp_path)
    write_sample_models(str(fresh))
    shipped, written = model_paths(SAMPLE_AGENT), model_paths(str(fresh))
    assert sorted(shipped) == ["cruise", "mission", "navigate", "signal", "steer"]
    for name in shipped:
        assert Path(shipped[name]).read_bytes() == Path(written[name]).read_bytes(), (
            f"{shipped[name]} is stale: python -m korva_inference.sample_agent.models "
            f"korva_inference/sample_agent (in a checkout)")


def test_generated_observations_are_seeded_and_fit_the_sensors(rover):
    async def load():
        runner = AgentRunner()
        await runner.load_agent(str(rover))
        return runner.agent

    agent = asyncio.run(load())
    first = list(run_agent.generated_observations(agent, 50, seed=3))
    again = list(run_agent.generated_observations(agent, 50, seed=3))
    other = list(run_agent.generated_observations(agent, 50, seed=4))
    assert len(first) == 50
    assert all(np.array_equal(a[k], b[k]) for a, b in zip(first, again) for k in a)
    assert not np.array_equal(first[0]["position"], other[0]["position"])
    bounds = {"position": (2, 10), "velocity": (2, 5), "heading": (1, 1), "battery": (1, 1)}
    for obs in first:
        assert list(obs) == list(bounds)
        for name, (size, high) in bounds.items():
            low = 0 if name == "battery" else -high
            assert obs[name].shape == (size,) and obs[name].dtype == np.float32
            assert np.all((obs[name] >= low) & (obs[name] <= high))


def test_long_run_prints_the_first_actions_then_the_summary(rover, capsys):
    assert run_agent.main([str(rover), "--steps", "40", "--seed", "1"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in out if line.startswith("step ")] == \
        [f"step {i}" for i in range(run_agent.SHOWN_STEPS)]
    assert re.fullmatch(r"40 steps of mission: first [\d.]+ us; median [\d.]+ us, "
                        r"p99 [\d.]+ us, [\d,]+ steps/s", out[-1])


# -- the command as a subprocess -------------------------------------------------

def run_command(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "korva_inference.run", *map(str, args)],
                          capture_output=True, text=True, timeout=120, input=stdin)


def test_default_run_succeeds_and_prints_a_summary():
    done = run_command()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("agent sample-rover, skill mission (RouteNode)")
    assert [line.split(":")[0] for line in lines[1:11]] == [f"step {i}" for i in range(10)]
    assert len(lines) == 13  # the other actions are not printed
    assert lines[-1].startswith("1000 steps of mission: first ")
    assert "Traceback" not in done.stderr


def test_observation_file_drives_the_run(rover, tmp_path):
    file = tmp_path / "obs.jsonl"
    lines = [observation(position=(5, 8)), observation(position=(-5, 8), velocity=(0.5, 0.5)),
             observation(heading=-1.0, battery=0.3, velocity=(3, 3))]
    file.write_text("".join(json.dumps(line) + "\n\n" for line in lines))
    done = run_command(rover, "--observations", file)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:4] == ["step 0: [-0.4 -2]", "step 1: [1 0]", "step 2: 2"]
    assert done.stdout.splitlines()[-1].startswith("3 steps of mission")


GOOD = json.dumps(observation())
CRUISING = json.dumps(observation(velocity=(3, 3), heading=-0.5))
# Appended to the teachers' module: the cruise teacher's mask fails, over two lines.
BROKEN_CRUISE = """
async def _jammed(self, obs, previous_action):
    raise ValueError("gearbox\\njammed")
CruiseTeacher.compute_action_mask = _jammed
"""
BAD_INPUT = [
    # (case, what to set up, folder ("EMPTY": an empty one), text in the error line)
    ("not an agent folder", {}, "EMPTY", "cannot load an agent from"),
    ("missing sample model", {"remove": "mission"}, "",
     "the sample agent's ONNX model "),
    ("missing model of another agent", {"remove": "mission", "id": "rover-2"}, "",
     "skill mission: checkpoints/mission/mission.onnx: no model file"),
    ("corrupt model", {"corrupt": "cruise"}, "",
     "skill cruise: checkpoints/cruise/cruise.onnx: ONNX Runtime cannot load it: "),
    ("step error names the skill", {"patch": BROKEN_CRUISE, "obs": CRUISING}, "",
     "step 0 (skill cruise): gearbox jammed"),
    ("traced step error names the skill", {"patch": BROKEN_CRUISE, "obs": CRUISING,
                                           "args": ["--trace"]}, "",
     "step 0 (skill cruise): gearbox jammed"),
    ("unknown skill lists the skills", {"args": ["--skill", "fly"]}, "",
     "has no skill named 'fly'; its skills: mission, navigate, cruise, recharge, steer, signal"),
    ("bad JSON", {"obs": GOOD + "\n{'position': [1, 2]}\n"}, "", "line 2: not valid JSON"),
    ("missing sensor", {"obs": json.dumps({"position": [1, 2], "velocity": [0, 0], "heading": 0})},
     "", "line 1: missing sensor 'battery'"),
    ("wrong shape", {"obs": GOOD.replace("[0.0, 0.0]", "[0.0, 0.0, 1.0]", 1)},
     "", "line 1: sensor 'position' has shape (3,), expected (2,)"),
    ("null", {"obs": GOOD + "\n" + GOOD.replace("[0.5]", "[null]")}, "",
     "obs.jsonl line 2: sensor 'heading' has null, not a number"),
    ("bare null", {"obs": GOOD.replace("[0.5]", "null")}, "",
     "obs.jsonl line 1: sensor 'heading' has null, not a number"),
    ("NaN", {"obs": GOOD.replace("[0.9]", "[NaN]")}, "",
     "obs.jsonl line 1: sensor 'battery' has NaN, not a finite number"),
    ("infinity", {"obs": GOOD.replace("[0.0, 0.0]", "[-Infinity, 0]", 1)}, "",
     "obs.jsonl line 1: sensor 'position' has -Infinity, not a finite number"),
    ("beyond float32", {"obs": GOOD.replace("[0.9]", "[1e39]")}, "",
     "obs.jsonl line 1: sensor 'battery' has a value beyond the float32 range"),
    ("text number", {"obs": GOOD.replace("[0.9]", '["0.9"]')}, "",
     "obs.jsonl line 1: sensor 'battery' is not numeric"),
    ("binary file", {"obs": b"\x89PNG\r\n\x1a\n\x00\x00"}, "",
     "obs.jsonl line 1: not UTF-8 text (byte 0x89 at column 1)"),
    ("NUL bytes", {"obs": GOOD.encode() + b"\n\x00\x00\x00\n"}, "",
     "obs.jsonl line 2: binary data (a NUL byte)"),
    ("Latin-1 text", {"obs": (GOOD + "\n" + GOOD.replace("position", "posici\u00f3n")).encode("latin-1")},
     "", "obs.jsonl line 2: not UTF-8 text (byte 0xf3 at column 9)"),
]


@pytest.mark.parametrize("setup, target, message",
                         [case[1:] for case in BAD_INPUT], ids=[case[0] for case in BAD_INPUT])
def test_bad_input_stops_with_one_line(rover, tmp_path, setup, target, message):
    folder = tmp_path if target == "EMPTY" else rover
    if {"remove", "corrupt", "patch", "id"} & set(setup):
        folder = copy_sample_agent(tmp_path)
        write_sample_models(str(folder))
    if "remove" in setup:
        os.remove(model_paths(str(folder))[setup["remove"]])
    if "corrupt" in setup:
        Path(model_paths(str(folder))[setup["corrupt"]]).write_bytes(b"not a model")
    if "patch" in setup:
        with open(folder / "sample_agent_skills.py", "a") as f:
            f.write(setup["patch"])
    if "id" in setup:
        description = json.loads((folder / "agent.json").read_text())
        (folder / "agent.json").write_text(json.dumps({**description, "id": setup["id"]}))
    args = [folder, *setup.get("args", [])]
    if "obs" in setup:
        obs = setup["obs"]
        (tmp_path / "obs.jsonl").write_bytes(obs if isinstance(obs, bytes) else obs.encode())
        args += ["--observations", tmp_path / "obs.jsonl"]
    done = run_command(*args)
    assert done.returncode == 1
    # ONNX Runtime's own start-up warnings (some environments have them) are not the runner's.
    errors = [line for line in done.stderr.splitlines() if ":onnxruntime:" not in line]
    assert "Traceback" not in done.stderr
    assert errors[-1].startswith("korva-run: error: ") and message in errors[-1], done.stderr
    # The models are checked before packaging loads them, so a missing or
    # corrupt model is that one line too: the loader never gets to log about it.
    assert len(errors) == 1, done.stderr


def test_missing_sample_model_says_how_to_write_it(rover, tmp_path):
    folder = copy_sample_agent(tmp_path)
    done = run_command(folder)
    assert done.returncode == 1
    assert done.stderr.strip() == (
        f"korva-run: error: the sample agent's ONNX model {missing_sample_models(str(folder))[0]} "
        f"is missing; write them with: python -m korva_inference.sample_agent.models {folder}")


def test_shipped_sample_with_a_model_missing_is_refused_not_written(tmp_path, monkeypatch,
                                                                     capsys):
    folder = copy_sample_agent(tmp_path)  # stands for a package that lost its models
    before = sorted(p for p in folder.rglob("*"))
    monkeypatch.setattr(run_agent, "SAMPLE_AGENT", str(folder))
    assert run_agent.main(["--quiet"]) == 1
    assert capsys.readouterr().err.strip() == (
        f"korva-run: error: the sample agent's ONNX model {missing_sample_models(str(folder))[0]} "
        f"is missing from the package (it ships with it); reinstall korva_inference")
    assert sorted(p for p in folder.rglob("*")) == before


def test_copy_command_makes_a_runnable_writable_copy(tmp_path):
    copy = tmp_path / "my_rover"
    done = subprocess.run([sys.executable, "-m", "korva_inference.sample_agent", str(copy)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert sorted(str(p.relative_to(copy)) for p in copy.rglob("*") if p.is_file()) == [
        "agent.json", *sorted(f"checkpoints/{n}/{n}.onnx" for n in model_paths(SAMPLE_AGENT)),
        "sample_agent_skills.py"]
    assert all(os.access(p, os.W_OK) for p in copy.rglob("*"))
    ran = run_command(copy, "--steps", "3", "--quiet")
    assert ran.returncode == 0, ran.stderr
    again = subprocess.run([sys.executable, "-m", "korva_inference.sample_agent", str(copy)],
                           capture_output=True, text=True, timeout=60)
    assert again.returncode == 2 and again.stderr == (
        f"korva_inference.sample_agent: NEW_FOLDER {copy} must be a new or empty folder\n")


def tree(root):
    """Every path below ``root`` with its size and modification time."""
    return {str(p.relative_to(root)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in root.rglob("*")}


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package (built modules, compiled bytecode and
    all), importable from the folder it returns."""
    import korva_inference.agent_runner as built

    site = tmp_path / "site"
    shutil.copytree(Path(built.__file__).parent, site / "korva_inference", symlinks=True)
    yield site
    for path in [site, *site.rglob("*")]:  # let tmp_path be cleaned up
        path.chmod(path.stat().st_mode | 0o200)


def test_tools_write_nothing_into_the_installed_package(package_copy, tmp_path):
    """The default run and the check of the shipped sample leave the package
    as installed, and work where it cannot be written to."""
    env = {**os.environ, "PYTHONPATH": str(package_copy)}
    commands = [["korva_inference.run", "--steps", "20", "--quiet"],
                ["korva_inference.check", os.path.join(package_copy, "korva_inference",
                                                       "sample_agent")]]

    def run_all():
        for command in commands:
            done = subprocess.run([sys.executable, "-m", *command], capture_output=True,
                                  text=True, timeout=120, env=env, cwd=tmp_path)
            assert done.returncode == 0, done.stdout + done.stderr
            # ONNX Runtime's own start-up warnings (some environments have them) aside
            assert [line for line in done.stderr.splitlines()
                    if ":onnxruntime:" not in line] == [], done.stderr

    installed = tree(package_copy)
    run_all()
    assert tree(package_copy) == installed
    for path in [package_copy, *package_copy.rglob("*")]:
        path.chmod(path.stat().st_mode & ~0o222)
    run_all()


def test_trace_shows_each_selectors_choice(rover, tmp_path):
    file = tmp_path / "obs.jsonl"
    lines = [observation(position=(5, 8)), observation(position=(-5, 8), velocity=(0.5, 0.5)),
             observation(heading=-1.0, battery=0.3, velocity=(3, 3)),
             observation(heading=0.8, battery=0.1)]
    file.write_text("".join(json.dumps(line) + "\n" for line in lines))
    done = run_command(rover, "--observations", file, "--trace")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:5] == [
        "step 0: mission -> navigate (0) -> steer (0): [-0.4 -2]",
        "step 1: mission -> navigate (0) -> signal (1): [1 0]",
        "step 2: mission -> cruise (1): 2",
        "step 3: mission -> recharge (2): [0.9]",
    ]
    assert done.stdout.splitlines()[-1].startswith("4 steps of mission (traced): first ")

    alone = run_command(rover, "--observations", "-", "--trace", "--skill", "cruise",
                        "--steps", "1", stdin=file.read_text())
    assert alone.returncode == 0, alone.stderr
    assert alone.stdout.splitlines()[1] == "step 0: cruise: 0"

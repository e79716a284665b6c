"""korva-run as a tool: outputs that never overwrite an input, one Ctrl-C
that stops a run within a step and keeps its record, and a first contact
that says what is missing in one line."""
from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from recording import sample_copy

from korva_inference import run
from korva_inference.record import open_record

GOOD = {"position": [1, 2], "velocity": [0, 0], "heading": [0.5], "battery": [0.9]}


def _snapshot(*roots):
    """Every file below ``roots`` (links not followed) with its bytes."""
    found = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in files:
                full = os.path.join(folder, name)
                found[full] = ("link", os.readlink(full)) if os.path.islink(full) else Path(full).read_bytes()
    return found


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """An agent whose cruise model sits outside its folder, observations, and
    links of every kind to them."""
    root = tmp_path_factory.mktemp("hostile")
    agent = sample_copy(root / "agent")
    models = root / "models"
    models.mkdir()
    shutil.move(agent / "checkpoints" / "cruise", models / "cruise")
    spec = json.loads((agent / "agent.json").read_text())
    next(s for s in spec["skills"] if s["name"] == "cruise")["checkpoint"] = "../models/cruise"
    (agent / "agent.json").write_text(json.dumps(spec))
    (root / "obs.jsonl").write_text((json.dumps(GOOD) + "\n") * 3)
    targets = {
        "observations": root / "obs.jsonl",
        "agent folder": agent,
        "agent.json": agent / "agent.json",
        "teachers' module": agent / "sample_agent_skills.py",
        "model in the agent": agent / "checkpoints" / "steer" / "steer.onnx",
        "model outside the agent": models / "cruise" / "cruise.onnx",
        "new file in the agent": agent / "checkpoints" / "new.jsonl",
    }
    (root / "links").mkdir()
    for kind, target in targets.items():
        os.symlink(target, root / "links" / kind.replace(" ", "-"))
    os.link(root / "obs.jsonl", root / "links" / "obs-hard-link")
    return root, targets


def _cases():
    kinds = ["observations", "agent folder", "agent.json", "teachers' module",
             "model in the agent", "model outside the agent", "new file in the agent"]
    for option in ("--record", "--report"):
        for kind in kinds:
            for how in ("directly", "via a link"):
                yield option, kind, how
        yield option, "observations", "via a hard link"


@pytest.mark.parametrize("option, kind, how", list(_cases()))
def test_an_output_naming_an_input_is_refused_and_every_input_is_kept(world, capsys, option, kind, how):
    root, targets = world
    output = {"directly": targets[kind], "via a link": root / "links" / kind.replace(" ", "-"),
              "via a hard link": root / "links" / "obs-hard-link"}[how]
    before = _snapshot(root / "agent", root / "models", root / "obs.jsonl", root / "links")
    capsys.readouterr()
    status = run.main([str(root / "agent"), "--quiet", "--steps", "3", "--force",
                       "--observations", str(root / "obs.jsonl"), option, str(output)])
    out, err = capsys.readouterr()
    assert status == 2
    assert err.startswith(f"korva-run: {option} {output} would overwrite an input of the run"), err
    assert len(err.splitlines()) == 1 and out == ""
    assert _snapshot(root / "agent", root / "models", root / "obs.jsonl", root / "links") == before
    assert not (root / "agent" / "checkpoints" / "new.jsonl").exists()


def test_outputs_are_refused_on_each_other_and_on_existing_files_without_force(world, tmp_path, capsys):
    root, _ = world
    base = [str(root / "agent"), "--quiet", "--steps", "3"]
    same = tmp_path / "run.out"
    os.symlink(same, tmp_path / "run-link")
    for record, report in ((same, same), (same, tmp_path / "run-link")):
        assert run.main(base + ["--record", str(record), "--report", str(report)]) == 2
        assert "name the same file" in capsys.readouterr().err
    assert not same.exists()

    existing = tmp_path / "old.jsonl"
    existing.write_text("mine")
    assert run.main(base + ["--record", str(existing)]) == 2
    assert capsys.readouterr().err == (f"korva-run: --record {existing} exists; "
                                       f"add --force to replace it\n")
    assert existing.read_text() == "mine"
    assert run.main(base + ["--record", str(existing), "--force"]) == 0
    assert open_record(existing).count == 3
    assert sorted(os.listdir(tmp_path)) == ["old.jsonl", "run-link"]  # no temporary file left


def test_usage_errors_and_version(capsys):
    with pytest.raises(SystemExit) as done:
        run.main(["--steps", "0"])
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: korva-run ") and err.endswith("korva-run: error: --steps must be at least 1\n")
    with pytest.raises(SystemExit) as done:
        run.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out.startswith("korva-run (korva_inference ")


# -- Ctrl-C ----------------------------------------------------------------------

def _start(*args, cwd=None):
    """korva-run in a subprocess that Ctrl-C reaches (even where the tests' own
    parent ignores SIGINT, as a shell does for background jobs)."""
    return subprocess.Popen([sys.executable, "-m", "korva_inference.run", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def _interrupt_after(process, line_start):
    """Send one SIGINT once stdout shows a line starting with ``line_start``;
    (seconds until the process ended, stdout after that line, stderr)."""
    for line in process.stdout:
        if line.startswith(line_start):
            break
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("one Ctrl-C did not stop korva-run")
    return time.monotonic() - sent, out, err


def test_one_ctrl_c_stops_a_long_run_within_a_step_and_keeps_its_record(tmp_path):
    record = tmp_path / "run.jsonl"
    process = _start("--steps", 10_000_000, "--record", record)
    elapsed, out, err = _interrupt_after(process, "step 3:")
    assert process.returncode == 130, err
    assert elapsed < 1.0
    partial = open_record(record)
    assert partial.interrupted and partial.count > 3
    assert len(list(partial.steps())) == partial.count
    summary = next(line for line in out.splitlines() if " steps of mission, interrupted: " in line)
    assert summary.startswith(f"{partial.count} steps of mission, interrupted: first ")
    assert f"recorded {partial.count} steps in {record}" in out
    assert err.splitlines()[-1] == "korva-run: interrupted"
    assert os.listdir(tmp_path) == ["run.jsonl"]


def test_ctrl_c_cancels_a_step_that_waits_and_records_the_steps_before(tmp_path):
    """A part of the agent that never answers (a remote teacher, say): the
    step waiting for it is cancelled and left out of the record."""
    agent = sample_copy(tmp_path / "agent")
    with open(agent / "sample_agent_skills.py", "a", encoding="utf-8") as module:
        module.write(WAITS_ON_SEVEN)
    waits = dict(GOOD, velocity=[7, 0])
    observations = tmp_path / "obs.jsonl"
    observations.write_text("".join(json.dumps(o) + "\n" for o in (GOOD, GOOD, waits, GOOD)))
    record = tmp_path / "run.jsonl"
    process = _start(agent, "--observations", observations, "--record", record)
    elapsed, out, err = _interrupt_after(process, "step 1:")
    assert process.returncode == 130 and elapsed < 5, err
    partial = open_record(record)
    assert (partial.count, partial.interrupted) == (2, True)
    assert [step["line"] for step in partial.steps()] == [1, 2]
    import hashlib

    two_lines = b"".join(observations.read_bytes().splitlines(keepends=True)[:2])
    assert partial.trailer["observations"]["sha256"] == hashlib.sha256(two_lines).hexdigest()
    assert "2 steps of mission, interrupted: " in out


def test_stdin_observations_are_answered_as_they_come_and_ctrl_c_stops_the_wait(tmp_path):
    record = tmp_path / "run.jsonl"
    process = subprocess.Popen(
        [sys.executable, "-m", "korva_inference.run", "--observations", "-", "--record", str(record)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    for step in range(run.SHOWN_STEPS + 3):  # beyond the steps a long run shows
        process.stdin.write(json.dumps(GOOD) + "\n")
        process.stdin.flush()
        answer = process.stdout.readline()
        if step == 0:
            answer = process.stdout.readline()  # after the line naming the agent
        assert answer == f"step {step}: [0.4 -1.2]\n"
    process.send_signal(signal.SIGINT)  # while the run waits for the next line
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert open_record(record).count == run.SHOWN_STEPS + 3 and open_record(record).interrupted
    assert out.startswith(f"{run.SHOWN_STEPS + 3} steps of mission, interrupted: ")


def test_a_closed_stdout_ends_the_run_quietly(tmp_path):
    shell = (f"{sys.executable} -m korva_inference.run --steps 3000 --trace | head -1; "
             f"echo \"${{PIPESTATUS[0]}}\"")
    done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines()[-1] == "141" and done.stderr == ""


WAITS_ON_SEVEN = '''

import asyncio as _asyncio
_perceive = SpeedPerceptor.perceive


async def _waits_on_seven(self, sensors):
    if float(np.asarray(sensors["velocity"]).reshape(-1)[0]) == 7.0:
        await _asyncio.sleep(3600)  # a remote part that never answers
    return await _perceive(self, sensors)


SpeedPerceptor.perceive = _waits_on_seven
'''


# -- first contact ------------------------------------------------------------------

HIDING = '''# Hides {name} from every import, as on a machine where it is not installed.
import importlib.machinery

_find_spec = importlib.machinery.PathFinder.find_spec


def _hidden(name, path=None, target=None):
    if name == "{name}" or name.startswith("{name}."):
        return None
    return _find_spec(name, path, target)


importlib.machinery.PathFinder.find_spec = staticmethod(_hidden)
'''


def _without(module, tmp_path, *command):
    """Run ``command`` where ``module`` cannot be imported (a sitecustomize hides it)."""
    site = tmp_path / f"without-{module}"
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(HIDING.replace("{name}", module))
    env = dict(os.environ, PYTHONPATH=str(site))
    return subprocess.run(list(map(str, command)), capture_output=True, text=True, timeout=120,
                          env=env, cwd=tmp_path)


def _installed(command):
    return Path(sys.executable).with_name(command)


@pytest.mark.parametrize("command, name", [
    ((_installed("korva-run"),), "korva-run"),
    ((sys.executable, "-m", "korva_inference.run"), "korva_inference"),
    ((sys.executable, "-c", "import korva_inference.agent_runner"), "korva_inference"),
])
def test_without_the_core_library_one_line_says_what_to_install(tmp_path, command, name):
    if not Path(command[0]).exists():
        pytest.skip("korva-run is not installed beside this interpreter")
    done = _without("korva_core", tmp_path, *command)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        f"{name}: error: korva_inference needs the core library korva_core, which is not "
        f"installed: install the platform's korva_core package, or the stand-ins from the "
        f"source tree with: pip install ./standins"]
    caught = _without("korva_core", tmp_path, sys.executable, "-c",
                      "try:\n import korva_inference\nexcept ModuleNotFoundError as e:\n print(e.name)")
    assert caught.stdout == "korva_core\n"  # an application can tell what is missing


def test_without_onnx_the_run_says_so_once(tmp_path):
    done = _without("onnx", tmp_path, sys.executable, "-m", "korva_inference.run",
                    "--steps", "3", "--quiet")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("korva-run: warning: ")
    assert "No module named 'onnx'" in lines[0] and "not repeated" in lines[0]


def test_sample_agent_copier_help_version_and_refusals(tmp_path):
    def copier(*args):  # from outside the checkout, whose source folder -m would import
        return subprocess.run([sys.executable, "-m", "korva_inference.sample_agent", *map(str, args)],
                              capture_output=True, text=True, timeout=60, cwd=tmp_path)

    helped = copier("--help")
    assert (helped.returncode, helped.stderr) == (0, "")
    assert helped.stdout.startswith("usage: python -m korva_inference.sample_agent ")
    assert copier("--version").stdout.startswith("korva_inference.sample_agent (korva_inference ")
    wrong = copier()
    assert wrong.returncode == 2
    assert wrong.stderr.splitlines()[-1].startswith("korva_inference.sample_agent: error: ")
    from korva_inference.sample_agent import FOLDER

    inside = copier(Path(FOLDER) / "checkpoints" / "copy")
    assert inside.returncode == 2 and "would overwrite an input" in inside.stderr
    assert not (Path(FOLDER) / "checkpoints" / "copy").exists()
    (tmp_path / "empty").mkdir()
    assert copier(tmp_path / "empty").returncode == 0
    assert os.listdir(tmp_path) == ["empty"]  # no temporary folder left beside it
    assert (tmp_path / "empty" / "agent.json").is_file()

"""The README's PyTorch recipe ("Bring your own model"), followed as written.

The recipe's commands and its Python blocks (the export, then the reference
file) are taken from README.md itself and run in a temporary folder; the
exported policy then runs through the installed korva-run and acts as the
PyTorch module computes, and korva-check finds it decides as the reference
written from torch says. Skipped where torch (or
onnxscript, its ONNX exporter) is not installed.
"""
from __future__ import annotations

import os
import re
import runpy
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("onnxscript")

ROOT = Path(__file__).resolve().parents[1]
COMMANDS = ("korva-run", "korva-check")  # installed beside this interpreter
WAYPOINT = np.array([3.0, -4.0], dtype=np.float32)  # the sample's SteerTeacher shows position - WAYPOINT


def recipe():
    """(shell commands, Python block) of the README's "Bring your own model" section."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Bring your own model"):]
    section = section[:section.index("\n## ", 1)]
    commands = [line.strip() for line in section.splitlines()
                if line.startswith("    ")
                and line.strip().startswith(("python -m korva_inference", *COMMANDS))
                and "AGENT_FOLDER" not in line]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    exporting = [b for b in blocks if "torch.onnx.export" in b]
    referencing = [b for b in blocks if "reference.jsonl" in b]
    assert len(exporting) == 1 and len(referencing) == 1
    return commands, exporting[0], referencing[0]


def shell(command, cwd, *extra):
    command = re.sub(r"(^|&& )python ", lambda m: f"{m.group(1)}{sys.executable} ", command)
    command = re.sub(rf"(^|&& )({'|'.join(COMMANDS)}) ",
                     lambda m: f"{m.group(1)}{os.path.join(sysconfig.get_path('scripts'), m.group(2))} ",
                     command)
    return subprocess.run(command + "".join(f" {e}" for e in extra), shell=True, cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def steps(stdout):
    """step index -> the action numbers printed by korva-run."""
    found = re.findall(r"^step (\d+): \[([^\]]*)\]$", stdout, re.M)
    return {int(i): [float(v) for v in values.split()] for i, values in found}


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """A folder where the recipe ran: my_rover with the exported steer policy; and the policy."""
    work = tmp_path_factory.mktemp("recipe")
    commands, block, reference = recipe()
    assert [c.split()[0] for c in commands] == ["python", "korva-check", "korva-run", "korva-check"], commands
    done = shell(commands[0], work)
    assert done.returncode == 0, done.stderr
    (work / "export.py").write_text(block)
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(work)
        namespace = runpy.run_path(str(work / "export.py"))
        (work / "reference.py").write_text(reference)
        runpy.run_path(str(work / "reference.py"), init_globals=namespace)
    return work, commands, namespace["policy"]


def test_recipe_model_checks_clean_and_runs(exported):
    work, commands, _ = exported
    check = shell(commands[1], work)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout.splitlines()[-1] == "my_rover: 1 model(s), no problem found"
    ran = shell(commands[2], work)
    assert ran.returncode == 0, ran.stderr
    assert sorted(steps(ran.stdout)) == list(range(10))
    whole = shell("korva-run my_rover --steps 200", work)  # the top skill over it
    assert whole.returncode == 0, whole.stderr


def test_reference_recipe_matches_the_agent(exported):
    """The README's reference file, written from torch, agrees with the exported policy run by the agent."""
    work, commands, _ = exported
    compared = shell(commands[3], work)
    assert compared.returncode == 0, compared.stdout + compared.stderr
    assert compared.stdout.splitlines()[-1].endswith("compared (atol 1e-05, rtol 0.0001): same as the reference")


def expected_steer(policy, position):
    """The action of the steer skill: scaled relative position in, means mapped to [-2, 2] out."""
    scaled = (np.asarray(position, dtype=np.float32) - WAYPOINT + 10.0) / 20.0
    with torch.no_grad():
        logits, _ = policy(torch.tensor(scaled).reshape(1, 2), torch.ones(1, 2, dtype=torch.float64))
    means = np.clip(logits[0, :2].numpy(), -1.0, 1.0)
    return -2.0 + (means + 1.0) * 2.0


POSITIONS = [(0.0, 0.0), (9.0, -9.0), (-10.0, 10.0), (3.0, -4.0)]


def observations_file(folder):
    lines = [f'{{"position": [{x}, {y}], "velocity": [1, 0], "heading": [0.5], "battery": [0.9]}}'
             for x, y in POSITIONS]
    path = folder / "positions.jsonl"
    path.write_text("\n".join(lines) + "\n")
    return path


def test_exported_policy_acts_as_the_module_computes(exported):
    work, _, policy = exported
    ran = shell("korva-run my_rover --skill steer", work,
                "--observations", observations_file(work))
    assert ran.returncode == 0, ran.stderr
    actions = steps(ran.stdout)
    for i, position in enumerate(POSITIONS):
        np.testing.assert_allclose(actions[i], expected_steer(policy, position), rtol=2e-3, atol=2e-4)


def test_a_careless_export_is_caught_and_fixed(exported, tmp_path):
    """Dynamic batch, float32 mask and unnamed outputs: the check names each, --fix mends them."""
    work, _, policy = exported
    shell(f"cp -r {work / 'my_rover'} careless", tmp_path)
    batch = torch.export.Dim("batch")
    torch.onnx.export(policy, (torch.zeros(2, 2), torch.ones(2, 2)),
                      str(tmp_path / "careless" / "checkpoints" / "steer" / "steer.onnx"),
                      input_names=["observation", "action_mask"], external_data=False,
                      dynamic_shapes=({0: batch}, {0: batch}))
    check = shell("korva-check careless --skill steer", tmp_path)
    assert check.returncode == 1
    problems = [line for line in check.stdout.splitlines() if line.startswith(("error", "warning"))]
    assert [line.split(": ")[0] for line in problems] == ["error", "error", "error", "warning", "error"]
    assert "dynamic batch axis" in problems[0] and "is tensor(float)" in problems[1]
    assert "is decoded as the logits" in problems[3]
    outputs = re.search(r"of \['(\w+)', '(\w+)'\]", problems[3]).groups()
    fixed = shell(f"korva-check careless --fix fixed --rename-output "
                  f"{outputs[0]}=action_dist_inputs --rename-output {outputs[1]}=vf_preds", tmp_path)
    assert fixed.returncode == 0, fixed.stdout + fixed.stderr
    ran = shell("korva-run fixed --skill steer", tmp_path,
                "--observations", observations_file(tmp_path))
    assert ran.returncode == 0, ran.stderr
    actions = steps(ran.stdout)
    for i, position in enumerate(POSITIONS):
        np.testing.assert_allclose(actions[i], expected_steer(policy, position), rtol=2e-3, atol=2e-4)

"""Helpers for the record, compare and report tests: copies of the sample
agent with one policy changed, and the two commands run in-process."""
from __future__ import annotations

import shutil
from pathlib import Path

import numpy as np

from korva_inference import compare, run
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference.sample_agent.models import POLICIES, linear_policy, model_paths


def sample_copy(folder: Path) -> Path:
    """A copy of the sample agent (its models included) in ``folder``."""
    shutil.copytree(SAMPLE_AGENT, folder, ignore=shutil.ignore_patterns("__pycache__"))
    return folder


def reexport(folder: Path, skill: str, seed: int = 1, scale: float = 0.5, bias_shift: float = 0.0):
    """Write ``skill``'s policy again with its weights moved by seeded noise of
    ``scale`` and every bias moved by ``bias_shift``, as a retrained export would be."""
    weight, bias, mask_length = POLICIES[skill]
    rng = np.random.default_rng(seed)
    w = np.asarray(weight, np.float32)
    w = w + rng.normal(0.0, scale, w.shape).astype(np.float32) if scale else w
    b = np.asarray(bias, np.float32) + np.float32(bias_shift)
    linear_policy(model_paths(str(folder))[skill], w, b, mask_length)


def record(agent: Path, out: Path, *args: str) -> Path:
    """Run ``agent`` with korva-run --record ``out`` (quiet); fails the test if the run fails."""
    status = run.main([str(agent), "--quiet", "--record", str(out), *args])
    assert status == 0, f"korva-run failed with status {status}"
    return out


def compare_records(capsys, *args: str):
    """(exit status, stdout, stderr) of korva-compare with ``args``."""
    capsys.readouterr()
    status = compare.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err

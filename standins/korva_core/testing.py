"""Helpers for tests: write agent folders that ``Agent.load`` reads."""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Callable, Mapping, Optional, Sequence, Union

from korva_core.spaces import Space, space_to_description


def _jsonable(entry: Mapping) -> dict:
    out = {}
    for key, value in entry.items():
        if isinstance(value, Space):
            value = space_to_description(value)
        elif isinstance(value, type):
            value = f"{value.__module__}:{value.__qualname__}"
        out[key] = value
    return out


def write_agent_folder(
    root: Union[str, os.PathLike],
    *,
    skills: Sequence[Mapping],
    top_skill: str,
    sensors: Sequence[Mapping] = ({"name": "obs", "shape": [4], "low": -1.0, "high": 1.0},),
    perceptors: Optional[Sequence[Mapping]] = None,
    agent_id: str = "agent",
    name: str = "agent",
    checkpoint_writer: Optional[Callable[[Mapping, Path], None]] = None,
) -> Path:
    """Write ``<root>/<name>/agent.json`` and make every skill's checkpoint folder.

    ``skills`` entries follow the agent.json format; ``action_space`` may be a
    space object and ``teacher``/``controller``/perceptor ``impl`` a class (both
    are converted). ``checkpoint_writer(skill_entry, checkpoint_dir)`` is called
    for each skill with a checkpoint, e.g. to put an ONNX model there.
    Returns the agent folder.
    """
    folder = Path(root) / name
    folder.mkdir(parents=True, exist_ok=True)
    skill_entries = [_jsonable(s) for s in skills]
    desc = {
        "id": agent_id,
        "sensors": [dict(s) for s in sensors],
        "skills": skill_entries,
        "top_skill": top_skill,
    }
    if perceptors is not None:
        desc["perceptors"] = [_jsonable(p) for p in perceptors]
    for entry in skill_entries:
        checkpoint = entry.get("checkpoint")
        if checkpoint is None:
            continue
        ckpt_dir = folder / checkpoint
        ckpt_dir.mkdir(parents=True, exist_ok=True)
        if checkpoint_writer is not None:
            checkpoint_writer(entry, ckpt_dir)
    with open(folder / "agent.json", "w", encoding="utf-8") as f:
        json.dump(desc, f, indent=2)
    return folder

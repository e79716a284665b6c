"""Agents: sensors, perceptors and a graph of skills under one top skill.

An agent folder holds ``agent.json``::

    {
      "id": "walker",
      "sensors": [{"name": "pos", "shape": [2], "low": -10, "high": 10}],
      "perceptors": [{"name": "speed", "impl": "my.module:SpeedPerceptor", "remote": false}],
      "skills": [
        {"name": "left", "kind": "skill", "action_space": {"type": "Discrete", "n": 3},
         "checkpoint": "checkpoints/left", "teacher": "my.module:LeftTeacher"},
        {"name": "hold", "kind": "controller", "action_space": {"type": "Discrete", "n": 3},
         "controller": "my.module:Hold"},
        {"name": "top", "kind": "selector", "children": ["left", "hold"],
         "checkpoint": "checkpoints/top"}
      ],
      "top_skill": "top"
    }

See the stand-ins' README for every key.
"""
from __future__ import annotations

import importlib
import json
import os
import sys
from collections import OrderedDict
from collections.abc import Mapping
from pathlib import Path
from typing import Iterable, Optional, Union

from korva_core.agent.perceptor import Perceptor
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill import (
    Skill,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
)
from korva_core.spaces import Dict, Tuple, space_from_description

AGENT_FILE = "agent.json"

SKILL_KINDS = {
    "skill": (Skill, False),
    "selector": (SkillSelector, False),
    "controller": (Skill, True),
    "selector_controller": (SkillSelector, True),
    "coordinated_set": (SkillCoordinatedSet, False),
    "coordinated_population": (SkillCoordinatedPopulation, False),
}


def import_object(ref: Optional[str]):
    """Import ``"module.path:Name"`` (a dotted path after the colon is followed)."""
    if ref is None:
        return None
    if not isinstance(ref, str) or ":" not in ref:
        raise ValueError(f"expected 'module.path:Name', got {ref!r}")
    module_name, _, attr_path = ref.partition(":")
    obj = importlib.import_module(module_name)
    for part in attr_path.split("."):
        obj = getattr(obj, part)
    return obj


def make_importable(folder: Path) -> None:
    """Put ``folder`` (absolute) at the front of ``sys.path`` unless it is there."""
    entry = str(folder.resolve())
    if entry not in sys.path:
        sys.path.insert(0, entry)
        importlib.invalidate_caches()


def sensors_space(sensors: Iterable[Sensor]) -> Dict:
    """Dict space with one Box per sensor, in the sensors' order."""
    return Dict([(s.name, s.get_space()) for s in sensors])


class Agent:
    def __init__(self, id, sensors, skills, top_skill, perceptors=None):
        self.id = id
        self.sensors = list(sensors or [])
        self.perceptors = None if perceptors is None else list(perceptors)
        if isinstance(skills, Mapping):
            skills = list(skills.values())
        self.skills = OrderedDict()
        for skill in skills:
            if skill.get_name() in self.skills:
                raise ValueError(f"duplicate skill name {skill.get_name()!r}")
            self.skills[skill.get_name()] = skill
        top_name = top_skill.get_name() if isinstance(top_skill, Skill) else top_skill
        if top_name not in self.skills:
            raise ValueError(f"top skill {top_name!r} is not one of the agent's skills")
        self._top_skill = self.skills[top_name]
        for skill in self.skills.values():
            for child in skill.get_children():
                if child not in self.skills:
                    raise ValueError(f"skill {skill.get_name()!r} names unknown child {child!r}")
        self.is_initialized = False

    async def init(self) -> None:
        """Give skills without a sim sensor space the one built from the sensors."""
        space = sensors_space(self.sensors)
        for skill in self.skills.values():
            if skill.get_sim_sensor_space() is None:
                skill.set_sim_sensor_space(space)
        self.is_initialized = True

    def get_top_skill(self) -> Skill:
        return self._top_skill

    def get_node_by_name(self, name):
        """The skill, perceptor or sensor called ``name`` (skills first), or None."""
        if name in self.skills:
            return self.skills[name]
        for node in list(self.perceptors or []) + self.sensors:
            if node.name == name:
                return node
        return None

    def __repr__(self):
        return f"Agent({self.id!r}, skills={list(self.skills)}, top={self._top_skill.get_name()!r})"

    # -- loading ----------------------------------------------------------
    @classmethod
    def load(cls, path: Union[str, os.PathLike]) -> "Agent":
        """Load the agent described by ``<path>/agent.json``.

        As a platform's loader makes an agent's own code importable, the
        folder is put at the front of ``sys.path`` (once) before the modules
        that agent.json names are imported, so teachers, controllers and
        perceptors may live in the agent folder itself.
        """
        folder = Path(path)
        if not folder.is_dir():
            raise FileNotFoundError(f"agent folder not found: {folder}")
        agent_file = folder / AGENT_FILE
        if not agent_file.is_file():
            raise FileNotFoundError(f"no {AGENT_FILE} in {folder}")
        with open(agent_file, encoding="utf-8") as f:
            desc = json.load(f)
        make_importable(folder)
        return cls.from_description(desc, folder)

    @classmethod
    def from_description(cls, desc: Mapping, folder: Union[str, os.PathLike, None] = None) -> "Agent":
        folder = Path(folder) if folder is not None else Path.cwd()
        for key in ("skills", "top_skill"):
            if key not in desc:
                raise ValueError(f"agent description lacks {key!r}")

        sensors = [
            Sensor(s["name"], s.get("low"), s.get("high"), s.get("shape"))
            for s in desc.get("sensors", [])
        ]
        sim_space = sensors_space(sensors)

        perceptors = None
        if desc.get("perceptors") is not None:
            perceptors = [
                Perceptor(p["name"], import_object(p.get("impl")), bool(p.get("remote", False)))
                for p in desc["perceptors"]
            ]

        skills = []
        pending_group_spaces = []
        for s in desc["skills"]:
            kind = s.get("kind", "skill")
            if kind not in SKILL_KINDS:
                raise ValueError(f"skill {s.get('name')!r} has unknown kind {kind!r}")
            skill_cls, is_controller = SKILL_KINDS[kind]
            impl_ref = s.get("controller" if is_controller else "teacher")
            if impl_ref is None:
                impl_ref = s.get("teacher") if is_controller else None
            action_desc = s.get("action_space")
            if action_desc is None and skill_cls is Skill:
                raise ValueError(f"skill {s.get('name')!r} needs an action_space")
            checkpoint = s.get("checkpoint")
            if checkpoint is not None:
                checkpoint = str((folder / checkpoint).resolve())
            skill = skill_cls(
                s["name"],
                None if action_desc is None else space_from_description(action_desc),
                sim_sensor_space=sim_space,
                checkpoint_uri=checkpoint,
                teacher_cls=import_object(impl_ref),
                controller=is_controller,
                remote=bool(s.get("remote", False)),
                children=s.get("children"),
                custom_action_space=bool(s.get("custom_action_space", False)),
                selector_mask=s.get("selector_mask"),
            )
            if skill.get_action_space() is None:
                pending_group_spaces.append(skill)
            skills.append(skill)

        agent = cls(desc.get("id", folder.name), sensors, skills, desc["top_skill"], perceptors)
        # Coordinated groups without an action space act with all children at once.
        def resolve(skill):
            if skill.get_action_space() is None:
                skill.set_action_space(Tuple([resolve(agent.skills[c]) for c in skill.get_children()]))
            return skill.get_action_space()

        for skill in pending_group_spaces:
            resolve(skill)
        return agent

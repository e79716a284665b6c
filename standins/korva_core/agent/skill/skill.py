"""Skills: the nodes of an agent's skill graph.

A plain ``Skill`` is learned (its policy lives in a checkpoint) and may carry a
teacher class that shapes its sensors, masks and actions. A skill created with
``controller=True`` is a programmed controller: its impl class computes the
action. ``SkillSelector`` picks one of its children each step;
``SkillCoordinatedSet`` and ``SkillCoordinatedPopulation`` run their children
together.
"""
from __future__ import annotations

from typing import Optional, Sequence


class Skill:
    def __init__(
        self,
        name: str,
        action_space=None,
        sim_sensor_space=None,
        checkpoint_uri: Optional[str] = None,
        teacher_cls=None,
        controller: bool = False,
        remote: bool = False,
        children: Optional[Sequence] = None,
        custom_action_space: bool = False,
        selector_mask: Optional[Sequence[int]] = None,
    ):
        if not name:
            raise ValueError("a skill needs a name")
        self.name = str(name)
        self._action_space = action_space
        self._sim_sensor_space = sim_sensor_space
        self._checkpoint_uri = checkpoint_uri
        self._impl_cls = teacher_cls
        self._controller = bool(controller)
        self._remote = bool(remote)
        self._children = [c.get_name() if isinstance(c, Skill) else str(c) for c in (children or [])]
        self._custom_action_space = bool(custom_action_space)
        self.selector_mask = None if selector_mask is None else list(selector_mask)

    def get_name(self) -> str:
        return self.name

    def is_controller(self) -> bool:
        return self._controller

    def is_remote(self) -> bool:
        return self._remote

    def get_impl_cls(self):
        """Teacher class (learned skills) or controller class (controllers), or None."""
        return self._impl_cls

    def get_impl_cls_instance(self):
        """A new instance of the impl class on every call, or None when there is none."""
        return None if self._impl_cls is None else self._impl_cls()

    def get_sim_sensor_space(self):
        return self._sim_sensor_space

    def set_sim_sensor_space(self, space) -> None:
        self._sim_sensor_space = space

    def get_action_space(self):
        return self._action_space

    def set_action_space(self, space) -> None:
        self._action_space = space

    def has_custom_action_space(self) -> bool:
        return self._custom_action_space

    def get_checkpoint_uri(self) -> Optional[str]:
        return self._checkpoint_uri

    def get_children(self) -> list:
        """Names of the child skills, in order ([] for leaves)."""
        return list(self._children)

    def __repr__(self):
        extra = ", controller" if self._controller else ""
        extra += ", remote" if self._remote else ""
        kids = f", children={self._children}" if self._children else ""
        return f"{type(self).__name__}({self.name!r}{kids}{extra})"


class SkillSelector(Skill):
    """Chooses one child per step; its action is the child's index.

    Without an explicit action space it gets ``Discrete(len(children))``.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if not self._children:
            raise ValueError(f"selector {self.name!r} needs children")
        if self._action_space is None:
            from korva_core.spaces import Discrete

            self._action_space = Discrete(len(self._children))


class SkillCoordinatedSet(Skill):
    """Runs all of its (distinct) children together."""


class SkillCoordinatedPopulation(Skill):
    """Runs a population of its children together."""

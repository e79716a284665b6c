"""Teachers and controllers of the sample agent."""
import numpy as np

from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher


class TurnTeacher(SkillTeacher):
    """Never lets the turn skill pick its third action."""

    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 1, 0], dtype=np.int8)


class BrakeController(SkillController):
    """Brakes hard (action 1) when the agent moves fast, else gently (action 0)."""

    async def filtered_sensor_space(self):
        return ["velocity"]

    async def compute_action(self, obs, previous_action):
        return int(np.abs(np.asarray(obs["velocity"])).sum() > 2.0)

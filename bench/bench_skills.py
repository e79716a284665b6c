"""Teachers of the benchmark's learned skills (imported by agent.json)."""
import numpy as np

from korva_core.agent.skill.skill_teacher import SkillTeacher


class MaskingTeacher(SkillTeacher):
    """Forbids the last of four choices; everything else as the base teacher."""

    MASK = np.array([1, 1, 1, 0], dtype=np.int8)

    async def compute_action_mask(self, obs, previous_action):
        return self.MASK


class PassTeacher(SkillTeacher):
    """Every hook of the base teacher: no mask, sensors and actions unchanged."""


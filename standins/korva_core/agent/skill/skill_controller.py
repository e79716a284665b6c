"""Base of skill controllers: programmed skills that compute their action."""
from __future__ import annotations


class SkillController:
    async def filtered_sensor_space(self):
        """Names of the sensors the controller uses, or None for all of them."""
        return None

    async def compute_action(self, obs, previous_action):
        raise NotImplementedError(f"{type(self).__name__} must implement compute_action")

    async def reset(self):
        return None

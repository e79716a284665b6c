"""Base of skill teachers: hooks that shape what a learned skill sees and does."""
from __future__ import annotations


class SkillTeacher:
    async def filtered_sensor_space(self):
        """Names of the sensors the skill uses, or None for all of them."""
        return None

    async def transform_sensors(self, obs, previous_action):
        return obs

    async def compute_action_mask(self, obs, previous_action):
        """Action mask for this step, or None for no mask."""
        return None

    async def transform_action(self, obs, action):
        return action

    async def compute_reward(self, obs, action, sim_reward):
        return float(sim_reward or 0.0)

    async def compute_success_criteria(self, obs, action):
        return False

    async def compute_termination(self, obs, action):
        return False

    async def reset(self):
        return None

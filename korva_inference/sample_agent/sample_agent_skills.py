"""Teachers, controller and perceptor of the sample rover agent.

The rover's skill graph (see agent.json)::

    mission (selector, MissionTeacher)
    ├── navigate (selector)
    │   ├── steer   (learned, Box(-2, 2, (2,)), SteerTeacher)
    │   └── signal  (learned, MultiDiscrete([3, 2]), SignalTeacher)
    ├── cruise  (learned, Discrete(4), CruiseTeacher)
    └── recharge (controller, Box(0, 1, (1,)), RechargeController)

Sensors: position (2), velocity (2), heading (1), battery (1). The perceptor
SpeedPerceptor adds "speed", the length of the velocity.

What each part decides (the policies are written by
models.py beside this module so that these rules hold):

- mission: recharge while battery < 0.2 (the teacher allows it only then);
  otherwise navigate when heading >= 0, cruise when heading < 0.
- navigate: steer when position x >= 0, signal when x < 0.
- steer: heads for WAYPOINT: action = (WAYPOINT - position) / 5, clipped to
  [-2, 2] (the teacher shows the model the position relative to WAYPOINT).
- signal: [turn, horn]; turn 0 (left) when velocity x <= -1, 2 (right) when
  x > 1, else 1 (straight); horn 1 when velocity y > 0, but the teacher
  forbids the horn while speed < 1.
- cruise: gear = number of whole units of speed, at most 3 (an exact integer
  speed takes the lower gear); the teacher forbids gear 3 while battery < 0.5.
- recharge: charge rate 1 - battery.
"""
import numpy as np

from korva_core.agent.perceptor import PerceptorImpl
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Box, Dict

WAYPOINT = np.array([3.0, -4.0], dtype=np.float32)
RECHARGE_BELOW = 0.2
ECO_BELOW = 0.5
HORN_FROM_SPEED = 1.0


def _scalar(value) -> float:
    return float(np.asarray(value, dtype=np.float64).reshape(-1)[0])


class SpeedPerceptor(PerceptorImpl):
    """Adds "speed": the length of the velocity vector."""

    def get_output_space(self):
        return Dict({"speed": Box(0.0, np.inf, (1,), np.float32)})

    async def perceive(self, sensors):
        velocity = np.asarray(sensors["velocity"], dtype=np.float32)
        return {"speed": np.array([np.linalg.norm(velocity)], dtype=np.float32)}


class MissionTeacher(SkillTeacher):
    """Decides from heading and battery; allows "recharge" only on a low battery."""

    async def filtered_sensor_space(self):
        return ["heading", "battery"]

    async def compute_action_mask(self, obs, previous_action):
        low_battery = _scalar(obs["battery"]) < RECHARGE_BELOW
        return np.array([1, 1, int(low_battery)], dtype=np.int8)


class SteerTeacher(SkillTeacher):
    """Shows the steering policy where the waypoint lies, not where the rover is."""

    async def filtered_sensor_space(self):
        return ["position"]

    async def transform_sensors(self, obs, previous_action):
        relative = np.asarray(obs["position"], dtype=np.float32) - WAYPOINT
        return {**obs, "position": relative}


class SignalTeacher(SkillTeacher):
    """No honking while the rover is (nearly) standing."""

    async def filtered_sensor_space(self):
        return ["velocity"]

    async def compute_action_mask(self, obs, previous_action):
        horn_allowed = _scalar(obs["speed"]) >= HORN_FROM_SPEED
        # One entry per choice: turn left/straight/right, horn off/on.
        return np.array([1, 1, 1, 1, int(horn_allowed)], dtype=np.int8)


class CruiseTeacher(SkillTeacher):
    """Picks the gear from the perceived speed; no top gear on half a battery."""

    async def filtered_sensor_space(self):
        return ["speed"]

    async def compute_action_mask(self, obs, previous_action):
        top_gear_allowed = _scalar(obs["battery"]) >= ECO_BELOW
        return np.array([1, 1, 1, int(top_gear_allowed)], dtype=np.int8)


class RechargeController(SkillController):
    """Charges faster the emptier the battery."""

    async def filtered_sensor_space(self):
        return ["battery"]

    async def compute_action(self, obs, previous_action):
        return np.array([1.0 - _scalar(obs["battery"])], dtype=np.float32)

"""Platform core (local stand-in): spaces, skills, agents and networking helpers."""
from korva_core.agent.skill.skill import (
    Skill,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
)

__all__ = ["Skill", "SkillSelector", "SkillCoordinatedSet", "SkillCoordinatedPopulation"]

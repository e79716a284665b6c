"""Context handed to a skill processor when it is built."""


class SkillProcessorContext:
    """Plain record of what a skill processor works with."""

    def __init__(
        self,
        agent=None,
        skill=None,
        network_mgr=None,
        is_training=False,
        is_validating=False,
        for_skill_group=False,
        name=None,
    ):
        self.agent = agent
        self.skill = skill
        self.network_mgr = network_mgr
        self.is_training = is_training
        self.is_validating = is_validating
        self.for_skill_group = for_skill_group
        self.name = name

    def __repr__(self):
        skill = self.skill.get_name() if hasattr(self.skill, "get_name") else self.skill
        return (
            f"SkillProcessorContext(name={self.name!r}, skill={skill!r}, "
            f"is_training={self.is_training}, is_validating={self.is_validating}, "
            f"for_skill_group={self.for_skill_group})"
        )

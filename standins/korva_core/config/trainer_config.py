"""Trainer configuration."""


class TrainerConfig:
    """Keeps every keyword as an attribute; ``raw`` holds the keywords as given."""

    def __init__(self, **kwargs):
        self.raw = dict(kwargs)
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self.raw.items())
        return f"TrainerConfig({args})"

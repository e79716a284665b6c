"""Agent sensors."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from korva_core.spaces import Box


class Sensor:
    """A named sensor with optional bounds.

    ``shape`` defaults to the shape of ``low``/``high`` when they are arrays,
    else ``(1,)``.
    """

    def __init__(self, name: str, low=None, high=None, shape: Optional[Sequence[int]] = None):
        self.name = str(name)
        self.low = None if low is None else np.asarray(low, dtype=np.float32)
        self.high = None if high is None else np.asarray(high, dtype=np.float32)
        if shape is None:
            bounds = [b for b in (self.low, self.high) if b is not None and b.ndim > 0]
            shape = np.broadcast_shapes(*(b.shape for b in bounds)) if bounds else (1,)
        self.shape = tuple(int(d) for d in shape)

    def get_space(self) -> Box:
        """Box of this sensor's values (unbounded where no bound is given)."""
        low = -np.inf if self.low is None else self.low
        high = np.inf if self.high is None else self.high
        return Box(low, high, self.shape, np.float32)

    def normalize_sample(self, value) -> np.ndarray:
        """Scale ``value`` into [0, 1] when both bounds are known; else float32 as is."""
        value = np.asarray(value, dtype=np.float32)
        if self.low is None or self.high is None:
            return value
        return (value - self.low) / (self.high - self.low)

    def __repr__(self):
        return f"Sensor({self.name!r}, shape={self.shape})"

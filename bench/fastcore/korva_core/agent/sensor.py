"""Agent sensors: the stand-in's, normalising with one subtraction and one division."""
import numpy as np

from korva_core import standin_source

standin_source(globals(), "agent/sensor.py")

_standin_init = Sensor.__init__  # noqa: F821 - defined by the stand-in's source


def _init(self, *args, **kwargs):
    _standin_init(self, *args, **kwargs)
    bounded = self.low is not None and self.high is not None
    self._span = (self.high - self.low) if bounded else None


def _normalize_sample(self, value):
    """Scale ``value`` into [0, 1] when both bounds are known; else float32 as is."""
    span = self._span
    if span is None:
        return np.asarray(value, dtype=np.float32)
    out = np.subtract(value, self.low, dtype=np.float32)
    out /= span
    return out


Sensor.__init__ = _init  # noqa: F821
Sensor.normalize_sample = _normalize_sample  # noqa: F821

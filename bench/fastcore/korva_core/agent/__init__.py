"""Agent description (the stand-in's, with Sensor's normalisation made fast)."""
import os

from korva_core import STANDIN

__path__.append(os.path.join(STANDIN, "agent"))  # noqa: F821

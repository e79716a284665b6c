"""Small utilities (the stand-in's, with space_utils made fast)."""
import os

from korva_core import STANDIN

__path__.append(os.path.join(STANDIN, "utils"))  # noqa: F821

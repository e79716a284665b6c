import os
import sys

# `python -m pytest` puts the checkout on sys.path, where the source folder
# korva_inference/ would hide the installed package and its built modules.
_CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _CHECKOUT]
sys.modules.pop("korva_inference", None)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # tests/models.py

"""The sample rover agent: selectors over learned skills and a controller.

``FOLDER`` is the agent folder (``agent.json``, the teachers' module and the
ONNX policies under ``checkpoints/``); ``korva-run`` with no folder runs it.
"""
import os

FOLDER = os.path.dirname(os.path.abspath(__file__))

"""The sample rover agent: selectors over learned skills and a controller.

``FOLDER`` is the agent folder (``agent.json``, the teachers' module and the
ONNX policies under ``checkpoints/``); ``korva-run`` with no folder runs it.
``python -m korva_inference.sample_agent NEW_FOLDER`` copies it, to change or
retrain it there.
"""
import os
import shutil

FOLDER = os.path.dirname(os.path.abspath(__file__))

# What makes up the agent; the rest of this package only describes it.
AGENT_FILES = ("agent.json", "sample_agent_skills.py")
MODELS_FOLDER = "checkpoints"


def copy_to(target):
    """Copy the agent with its models into the new or empty folder ``target``.

    Only the contents are copied, not the permissions, so that a copy of a
    read-only installation can be written to.
    """
    os.makedirs(target, exist_ok=True)
    if os.listdir(target):
        raise FileExistsError(f"not an empty folder: {target}")
    for name in AGENT_FILES:
        shutil.copyfile(os.path.join(FOLDER, name), os.path.join(target, name))
    for folder, _, files in os.walk(os.path.join(FOLDER, MODELS_FOLDER)):
        copied = os.path.join(target, os.path.relpath(folder, FOLDER))
        os.makedirs(copied, exist_ok=True)
        for name in files:
            if name.endswith(".onnx"):
                shutil.copyfile(os.path.join(folder, name), os.path.join(copied, name))

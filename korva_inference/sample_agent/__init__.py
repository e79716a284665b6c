"""The sample rover agent: selectors over learned skills and a controller.

``FOLDER`` is the agent folder (``agent.json``, the teachers' module and the
ONNX policies under ``checkpoints/``); ``korva-run`` with no folder runs it.
``python -m korva_inference.sample_agent NEW_FOLDER`` copies it, to change or
retrain it there.
"""
import errno
import os
import shutil
import tempfile

FOLDER = os.path.dirname(os.path.abspath(__file__))

# What makes up the agent; the rest of this package only describes it.
AGENT_FILES = ("agent.json", "sample_agent_skills.py")
MODELS_FOLDER = "checkpoints"


def copy_to(target):
    """Copy the agent with its models into the new or empty folder ``target``.

    The copy is made in a temporary folder beside ``target`` and renamed to
    it when complete, so a failed copy leaves nothing. Only the contents are
    copied, not the permissions, so that a copy of a read-only installation
    can be written to.
    """
    target = os.path.abspath(target)
    if os.path.isdir(target) and os.listdir(target):
        raise FileExistsError(errno.EEXIST, "not an empty folder", target)
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(dir=parent, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
    try:
        _copy_agent(staging)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(staging, 0o777 & ~umask)  # as a plain mkdir would have made it
        os.rename(staging, target)  # replaces an empty folder too
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def _copy_agent(target):
    for name in AGENT_FILES:
        shutil.copyfile(os.path.join(FOLDER, name), os.path.join(target, name))
    for folder, _, files in os.walk(os.path.join(FOLDER, MODELS_FOLDER)):
        copied = os.path.join(target, os.path.relpath(folder, FOLDER))
        os.makedirs(copied, exist_ok=True)
        for name in files:
            if name.endswith(".onnx"):
                shutil.copyfile(os.path.join(folder, name), os.path.join(copied, name))

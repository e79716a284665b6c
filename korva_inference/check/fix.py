"""--fix: a corrected copy of the agent folder, each changed model proven before it is kept.

The folder is copied without following links out of it; each model with a
fixable finding (or named by a request) is rewritten by the transforms,
then run beside the original on random observations and masks and held to
what the transforms claim (`verify`). A model that fails that proof, or
whose logits two readings fit without --layout or a reference choosing,
is reported as an error and never as fixed.
"""
from __future__ import annotations

import os
import shutil
from dataclasses import dataclass, field

import numpy as np

from korva_inference import _cli

from . import graph as g
from . import head, transforms, verify
from .transforms import ABSENT, Claim, Requests


class Ambiguous(Exception):
    """Several readings fit the logits' shape and nothing chose one."""

    def __init__(self, name, shape, found):
        self.name, self.shape, self.readings = name, list(shape), found
        fits = "; ".join(f"{r.name} ({r.meaning})" for r in found)
        super().__init__(f"output '{name}' of shape {list(shape)} fits {len(found)} readings: {fits}")


class NoSuchReading(Exception):
    """--layout names a reading that does not fit the logits' shape."""


def _reshape_if_needed(model, claim, target, e, layout, changes):
    """Reshape the decoded logits of the model as corrected so far (saved at ``target``) to [1, L]."""
    session = g.open_session(target)
    decoded = g.logits_name([o.name for o in session.get_outputs()])
    shapes = g.probe_shapes(session, e)
    if not shapes or e.logits is None:
        return
    shape = shapes[decoded]
    if len(shape) == 1 or (len(shape) == 2 and shape[0] == 1):
        return
    found = transforms.readings(shape, e)
    if not found:
        return
    if layout is not None:
        chosen = [r for r in found if r.name == layout]
        if not chosen:
            raise NoSuchReading(f"--layout {e.skill}={layout} does not fit output '{decoded}' of shape "
                                f"{list(shape)}; what fits: {', '.join(r.name for r in found)}")
    elif len(found) > 1:
        raise Ambiguous(decoded, shape, found)
    else:
        chosen = found
    changes.append(transforms.reshape_logits(model, claim, decoded, shape, chosen[0]))


def _sigmoid(values):
    return 1.0 / (1.0 + np.exp(-np.asarray(values, dtype=np.float64)))


def _bypass_probabilities(model, claim, e, changes):
    """A MultiBinary policy's Sigmoid, where it alone gives the output, is left out of the copy."""
    if e.space_kind != "MultiBinary":
        return
    decoded = g.logits_name([o.name for o in model.graph.output])
    found = head.probabilities(model, decoded)
    if found is not None and found.node.op_type == "Sigmoid" and found.direct:
        changes.append(transforms.bypass_head(model, claim, decoded, found.node, _sigmoid))


def fix_model(source, target, e, requests: Requests, layout=None):
    """Write a corrected copy of the model at ``source`` to ``target`` and prove it.

    Returns (the changes made, as text; one outcome per request, as
    ``plan_renames``). Raises Ambiguous when two readings fit the logits and
    ``layout`` names none, NoSuchReading when it names one that does not fit,
    and verify.NotVerified when the copy does not compute what the changes
    claim. Weights kept in data files stay there: the copy refers to the same
    files, which the folder's copy holds beside it.
    """
    import onnx

    model = g.load(source)
    claim = Claim.identity(model)
    changes = []
    outcomes = transforms.rename(model, claim, "input", requests.rename_inputs, changes)
    outcomes += transforms.rename(model, claim, "output", requests.rename_outputs, changes)
    if requests.concat:
        outcomes.append(transforms.concat_outputs(model, claim, requests.concat, changes))
    transforms.fix_inputs(model, claim, e, changes)
    _bypass_probabilities(model, claim, e, changes)
    if changes:
        onnx.save(model, target)  # ``target`` holds the folder's copy of ``source`` until then
    before = len(changes)
    _reshape_if_needed(model, claim, target, e, layout, changes)
    if len(changes) > before:
        onnx.save(model, target)
    if changes:
        onnx.checker.check_model(target)
        verify.verify_copy(source, target, claim, e)
    return changes, outcomes


# -- the folder ----------------------------------------------------------------------

@dataclass
class FixOutcome:
    written: int = 0
    refused: int = 0  # requests refused
    errors: list = field(default_factory=list)  # lines: models that could not be fixed
    unproven: bool = False  # a copy failed its proof: the whole output was removed


def _inside(path, folder):
    return _cli.is_within(path, folder)


def _choose_with_reference(r, target, requests, found, compare, say):
    """The reading of an ambiguous model whose copy decides like the reference:
    (changes, outcomes), or None when none does, or more than one."""
    matching = []
    for reading in found:
        shutil.copy2(r.path, target)
        fix_model(r.path, target, r.expected, requests, reading.name)
        tally = compare().skills.get(r.expected.skill)
        if tally is None or tally.steps == 0:
            say(f"korva-check: --fix: skill {r.expected.skill}: the reference has no step through it, "
                f"so it cannot choose a reading")
            matching = []
            break
        if tally.clean:
            matching.append(reading)
    shutil.copy2(r.path, target)
    if len(matching) != 1:
        return None
    changes, outcomes = fix_model(r.path, target, r.expected, requests, matching[0].name)
    return changes + [f"reading {matching[0].name} chosen: its decisions match the reference"], outcomes


class _Unproven(Exception):
    """A corrected copy failed its proof: everything --fix wrote is taken back."""


def fix_agent(folder, out, reports, requests: Requests, layouts=None, compare=None, say=print):
    """Copy ``folder`` to ``out`` and write proven corrected models into the copy.

    ``layouts``: skill (or "*") -> the reading to apply where several fit.
    ``compare``: a function giving the reference.Comparison of the copy in
    ``out`` with the reference, or None without a reference. Returns a
    FixOutcome; raises _cli.UnsafeTree when the folder cannot be copied
    safely, ValueError when a model to fix lies outside it.
    """
    layouts = layouts or {}
    to_fix = [r for r in reports if r.path and (any(p.fixable for p in r.problems) or requests)]
    outside = [r for r in to_fix if not _inside(r.path, folder)]
    if outside:
        raise ValueError(f"model {outside[0].path} of skill {outside[0].expected.skill} lies outside "
                         f"the agent folder, so its copy would not be used; move it into the folder")
    existed = os.path.isdir(out)
    for line in _cli.copy_folder(folder, out):
        say(f"korva-check: --fix: {line}")
    shutil.rmtree(os.path.join(out, "__pycache__"), ignore_errors=True)
    labels = requests.labels()
    applied, refused = {label: [] for label in labels}, {label: [] for label in labels}
    result, ambiguous = FixOutcome(), []

    def attempt(r, target, how):
        """``how()``'s (changes, outcomes), or None with the reason kept; the model's
        copy is left as the source's unless the correction is proven."""
        try:
            return how()
        except verify.NotVerified as exc:
            raise _Unproven(f"skill {r.expected.skill}: {r.shown}: the corrected copy does not decide like "
                            f"the model ({exc}); nothing was written") from None
        except Ambiguous as exc:
            shutil.copy2(r.path, target)
            ambiguous.append((r, target, exc))
        except Exception as exc:  # a model the transforms cannot handle: said, and left as it was
            shutil.copy2(r.path, target)
            result.errors.append(f"skill {r.expected.skill}: {r.shown}: not corrected: "
                                 f"{' '.join(str(exc).split()) or type(exc).__name__}")
        return None

    try:
        for r in to_fix:
            target = os.path.join(out, os.path.relpath(os.path.realpath(r.path), os.path.realpath(folder)))
            layout = layouts.get(r.expected.skill, layouts.get("*"))
            fixed = attempt(r, target, lambda: fix_model(r.path, target, r.expected, requests, layout))
            if fixed is not None:
                _tally(r, *fixed, labels, applied, refused, result, out, target, say)
        for r, target, exc in list(ambiguous):
            chosen = None
            if compare is not None:
                chosen = attempt(r, target, lambda: _choose_with_reference(r, target, requests, exc.readings,
                                                                           compare, say))
            if chosen is None:
                choices = "|".join(x.name for x in exc.readings)
                how = ("no reading, or more than one, decides like the reference" if compare is not None
                       else f"say which: --layout {r.expected.skill}={choices}, or give --reference REF.jsonl")
                result.errors.append(f"skill {r.expected.skill}: {r.shown}: {exc}; --fix does not guess: {how}")
                continue
            _tally(r, *chosen, labels, applied, refused, result, out, target, say)
    except _Unproven as exc:
        _remove_output(out, existed)
        result.unproven = True
        result.errors.append(str(exc))
        return result
    _say_requests(labels, applied, refused, result, say)
    return result


def _tally(r, changes, outcomes, labels, applied, refused, result, out, target, say):
    for label, outcome in zip(labels, outcomes):
        if outcome == "applied":
            applied[label].append(r.expected.skill)
        elif outcome is not ABSENT:
            refused[label].append(f"refused for skill {r.expected.skill}: {outcome}")
    if changes:
        result.written += 1
        say(f"fixed skill {r.expected.skill}: {os.path.relpath(target, out)}: " + "; ".join(changes)
            + " (checked to decide like the model)")


def _say_requests(labels, applied, refused, result, say):
    for label in labels:
        if applied[label]:
            say(f"{label}: applied to skill {', '.join(applied[label])}")
        for line in refused[label]:
            say(f"korva-check: error: {label}: {line}")
        if not applied[label] and not refused[label]:
            what = "input" if label.startswith("--rename-input") else "output"
            name = label.split(" ", 1)[1].split("=")[0]
            if label.startswith("--concat-outputs"):
                say(f"korva-check: warning: {label}: no checked model has these outputs")
            else:
                say(f"korva-check: warning: {label.split('=')[0]}=...: no checked model has an {what} {name!r}")
    result.refused = sum(len(lines) for lines in refused.values())


def _remove_output(out, existed):
    """Take back everything --fix wrote (the folder itself too, unless it was there before)."""
    shutil.rmtree(out, ignore_errors=True)
    if existed:
        os.makedirs(out, exist_ok=True)

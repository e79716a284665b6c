"""Parity with the trained policy: the agent's decisions against a reference file.

A reference file is written at training time, JSON lines, one per step::

    {"sensors": {"position": [1.5, -2.0], ...},      # the sim sensors, as korva-run reads them
     "action": [0.25, -1.0],                         # the action the trained agent took
     "path": ["mission", "navigate", "steer"],       # optional: the skills the step went through
     "logits": {"mission": [..], "steer": [..]}}     # optional: each skill's logits

The agent runs on each line's sensors; per skill the comparison counts the
decisions that differ, the selector choices that flip (with their margin,
the gap between the two highest logits the agent's selector gave) and the
largest float difference. Integer parts of an action must be equal, float
parts within `atol + rtol * |reference|`.
"""
from __future__ import annotations

import contextlib
import json
import math
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

SHOWN_FLIPS = 3  # per selector, the flips listed with their margins


class ReferenceError(Exception):
    """The reference file cannot be used (unreadable, malformed, or not this agent's)."""


@dataclass
class Step:
    line: int
    sensors: dict
    action: object
    path: Optional[list] = None
    logits: Optional[dict] = None


def _finite_numbers(value, where):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        raise ReferenceError(f"{where}: {json.dumps(value)[:40]} is not a number")
    if isinstance(value, (int, float)):
        if not math.isfinite(value):
            raise ReferenceError(f"{where}: not a finite number")
        return
    if isinstance(value, list):
        for item in value:
            _finite_numbers(item, where)
        return
    if isinstance(value, dict):
        for key, item in value.items():
            _finite_numbers(item, f"{where}.{key}")
        return
    raise ReferenceError(f"{where}: not a number or a list of numbers")


def read_reference(path):
    """The steps of the reference file at ``path``; ReferenceError names the first bad line."""
    steps = []
    try:
        with open(path, "rb") as f:
            for number, raw in enumerate(f, start=1):
                if not raw.strip():
                    continue
                steps.append(_parse_line(raw, number))
    except OSError as exc:
        raise ReferenceError(f"cannot read {path}: {exc.strerror or exc}") from None
    if not steps:
        raise ReferenceError(f"{path} holds no steps")
    return steps


def _parse_line(raw, number):
    where = f"line {number}"
    try:
        entry = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as exc:
        raise ReferenceError(f"{where}: not a JSON line ({type(exc).__name__})") from None
    if not isinstance(entry, dict) or not isinstance(entry.get("sensors"), dict) or "action" not in entry:
        raise ReferenceError(f"{where}: expected an object with \"sensors\" (an object) and \"action\"")
    _finite_numbers(entry["action"], f"{where}: action")
    path = entry.get("path")
    if path is not None and not (isinstance(path, list) and path and all(isinstance(p, str) for p in path)):
        raise ReferenceError(f"{where}: \"path\" must be a list of skill names")
    logits = entry.get("logits")
    if logits is not None:
        if not isinstance(logits, dict) or not all(isinstance(k, str) for k in logits):
            raise ReferenceError(f"{where}: \"logits\" must be an object of skill name -> numbers")
        for skill, values in logits.items():
            _finite_numbers(values, f"{where}: logits of {skill}")
    return Step(number, entry["sensors"], entry["action"], path, logits)


# -- comparing one action ----------------------------------------------------------

def _leaves(action, key=""):
    """(key, numpy array) per part of an action; dict parts by key, tuple parts by position."""
    if isinstance(action, dict):
        for name in action:
            yield from _leaves(action[name], f"{key}.{name}" if key else str(name))
    elif isinstance(action, tuple) or (isinstance(action, list) and not _is_numeric_nest(action)):
        for index, part in enumerate(action):
            yield from _leaves(part, f"{key}[{index}]")
    else:
        yield key, np.asarray(action)


def _is_numeric_nest(value):
    """A (nested) list of numbers of one rectangular shape: one array, not a tuple of parts."""
    try:
        return np.asarray(value).dtype.kind in "biuf"
    except (ValueError, TypeError):
        return False


def compare_action(got, wanted, atol, rtol):
    """(whether the decisions differ, the largest float difference) of two actions."""
    got_parts, wanted_parts = dict(_leaves(got)), dict(_leaves(_as_tuples(wanted, got)))
    if set(got_parts) != set(wanted_parts):
        return True, 0.0
    differs, largest = False, 0.0
    for key, value in got_parts.items():
        ref = wanted_parts[key]
        if value.size != ref.size:
            return True, largest
        value, ref = value.reshape(-1), ref.reshape(-1)
        if value.dtype.kind == "f" or ref.dtype.kind == "f":
            value, ref = value.astype(np.float64), ref.astype(np.float64)
            gap = np.abs(value - ref)
            largest = max(largest, float(gap.max(initial=0.0)))
            differs |= bool(np.any(gap > atol + rtol * np.abs(ref)))
        else:
            differs |= not np.array_equal(value.astype(np.int64), ref.astype(np.int64))
    return differs, largest


def _as_tuples(wanted, like):
    """JSON has no tuples: give the reference's lists the structure of the agent's action."""
    if isinstance(like, tuple) and isinstance(wanted, list) and len(wanted) == len(like):
        return tuple(_as_tuples(w, l) for w, l in zip(wanted, like))
    if isinstance(like, dict) and isinstance(wanted, dict):
        return {k: _as_tuples(wanted[k], like[k]) if k in like else wanted[k] for k in wanted}
    return wanted


def margin(logits):
    """The gap between the two highest logits (None for fewer than two)."""
    values = np.sort(np.asarray(logits, dtype=np.float64).reshape(-1))
    return float(values[-1] - values[-2]) if values.size > 1 else None


# -- the tally ----------------------------------------------------------------------

@dataclass
class SkillTally:
    steps: int = 0
    differ: int = 0  # decisions (actions of a learned skill) that differ
    flips: list = field(default_factory=list)  # (line, the agent's child, the reference's child, margin)
    largest: float = 0.0  # the largest float difference, actions and logits
    logits_differ: int = 0
    failed: int = 0  # steps that raised in this skill

    @property
    def clean(self):
        return not (self.differ or self.flips or self.logits_differ or self.failed)


@dataclass
class Comparison:
    steps: int = 0
    skills: dict = field(default_factory=dict)  # skill name -> SkillTally, in the order first met
    unknown_paths: int = 0  # steps whose reference path names other skills than the agent took

    def tally(self, skill):
        return self.skills.setdefault(skill, SkillTally())

    @property
    def clean(self):
        return not self.unknown_paths and all(t.clean for t in self.skills.values())

    def lines(self, atol, rtol):
        out = []
        for skill, t in self.skills.items():
            parts = [f"{t.steps} step(s)"]
            if t.differ:
                parts.append(f"{t.differ} decision(s) differ")
            if t.flips:
                parts.append(f"{len(t.flips)} choice(s) flip")
            if t.logits_differ:
                parts.append(f"logits differ on {t.logits_differ} step(s)")
            if t.failed:
                parts.append(f"{t.failed} step(s) failed")
            parts.append(f"largest float difference {t.largest:.3g}")
            verdict = "same" if t.clean else "DIFFERENT"
            out.append(f"skill {skill}: {verdict}: " + ", ".join(parts))
            for line, ours, theirs, gap in t.flips[:SHOWN_FLIPS]:
                shown = "unknown" if gap is None else f"{gap:.3g}"
                out.append(f"  line {line}: the agent chose {ours}, the trained policy {theirs} "
                           f"(margin {shown})")
            if len(t.flips) > SHOWN_FLIPS:
                out.append(f"  ... and {len(t.flips) - SHOWN_FLIPS} more")
        if self.unknown_paths:
            out.append(f"{self.unknown_paths} step(s) whose reference path is not a path of the agent's skills")
        summary = "same as the reference" if self.clean else "DIFFERENT from the reference"
        out.append(f"reference: {self.steps} step(s) compared (atol {atol:g}, rtol {rtol:g}): {summary}")
        return out


# -- running the agent on the reference ------------------------------------------------

class _LogitsTap:
    """Stands in for a processor's model runtime and keeps the logits of the step's run."""

    def __init__(self, engine):
        self._engine = engine
        self.last = None

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def get_action_dist_inputs(self, *args, **kwargs):
        self.last = self._engine.get_action_dist_inputs(*args, **kwargs)
        return self.last


def _processors(root):
    pending, found = [root], []
    while pending:
        processor = pending.pop(0)
        found.append(processor)
        pending += list(getattr(processor, "child_skill_processors", None) or ())
    return found


def _tap(root):
    taps = {}
    for processor in _processors(root):
        engine = getattr(processor, "onnx_engine", None)
        if engine is not None:
            tap = _LogitsTap(engine)
            processor.onnx_engine = tap
            taps[processor.get_skill_name()] = tap
    return taps


async def _compare(folder, skill, steps, atol, rtol):
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.run import PathRecorder, read_observations, sensor_space

    runner = AgentRunner()
    try:
        await runner.load_agent(folder)
        space = sensor_space(runner.agent, skill)
        await runner.package(skill=skill)
        recorder = PathRecorder(runner.skill_processor)
        taps = _tap(runner.skill_processor)
        result = Comparison()
        for step in steps:
            try:
                (obs,) = list(read_observations([json.dumps(step.sensors)], space, f"line {step.line}"))
            except Exception as exc:
                raise ReferenceError(f"line {step.line}: sensors: {' '.join(str(exc).split())}") from None
            for tap in taps.values():
                tap.last = None
            recorder.start()
            try:
                action = await runner.execute(obs)
            except Exception:
                failed = recorder.failed_skill() or runner.skill_processor.get_skill_name()
                result.tally(failed).failed += 1
                result.steps += 1
                continue
            path = [processor.get_skill_name() for processor, _ in recorder.entered]
            _compare_step(result, step, path, action, {n: t.last for n, t in taps.items()}, atol, rtol)
            result.steps += 1
        return result
    finally:
        await runner.close()


def _compare_step(result, step, path, action, logits, atol, rtol):
    """Tally one step: the logits the reference gives, each selector's choice down
    the path (the first flip ends the comparison: below it the paths differ), then
    the learned skill's decision."""
    for name, values in (step.logits or {}).items():
        if name in path and logits.get(name) is not None:
            _compare_logits(result.tally(name), logits[name], values, atol, rtol)
    for index, name in enumerate(path[:-1]):
        result.tally(name).steps += 1
        if step.path is None or index + 1 >= len(step.path) or step.path[index] != name:
            continue
        theirs, ours = step.path[index + 1], path[index + 1]
        if theirs != ours:
            gap = margin(logits[name]) if logits.get(name) is not None else None
            result.tally(name).flips.append((step.line, ours, theirs, gap))
            return
    if step.path is not None and step.path != path:
        result.unknown_paths += 1
    leaf = result.tally(path[-1])
    leaf.steps += 1
    differs, largest = compare_action(action, step.action, atol, rtol)
    leaf.differ += differs
    leaf.largest = max(leaf.largest, largest)


def _compare_logits(tally, ours, theirs, atol, rtol):
    ours, theirs = np.asarray(ours, np.float64).reshape(-1), np.asarray(theirs, np.float64).reshape(-1)
    if ours.size != theirs.size:
        tally.logits_differ += 1
        return
    gap = np.abs(ours - theirs)
    tally.largest = max(tally.largest, float(gap.max(initial=0.0)))
    tally.logits_differ += bool(np.any(gap > atol + rtol * np.abs(theirs)))


@contextlib.contextmanager
def agent_modules_from(folder):
    """The agent's own modules (teachers, controllers, perceptors) importable
    from ``folder``, first on sys.path, while the block runs."""
    with contextlib.suppress(ValueError):
        sys.path.remove(folder)
    sys.path.insert(0, folder)
    try:
        yield
    finally:
        with contextlib.suppress(ValueError):
            sys.path.remove(folder)


def compare_folder(folder, steps, skill=None, atol=1e-5, rtol=1e-4):
    """The Comparison of the agent in ``folder`` with the reference ``steps``.

    The agent runs from a private copy of its folder: packaging may let the
    loader rewrite a model file, which must not happen to the user's files."""
    import asyncio

    from korva_inference import _cli

    with tempfile.TemporaryDirectory(prefix="korva-check-") as work:
        copy = os.path.join(work, "agent")
        _cli.copy_folder(folder, copy)
        shutil.rmtree(os.path.join(copy, "__pycache__"), ignore_errors=True)
        with agent_modules_from(copy):
            return asyncio.run(_compare(copy, skill, steps, atol, rtol))

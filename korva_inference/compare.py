"""Compare two records of runs on the same observations: is the candidate safe to ship?

    korva-compare BASE.jsonl CAND.jsonl [--atol X] [--rtol X] [--max-share [SKILL=]X ...]
                  [--top N] [--report DIFF.html] [--json SUMMARY.json] [--force]
    python -m korva_inference.compare BASE.jsonl CAND.jsonl ...

Both records (written by ``korva-run --record``) are checked whole first: a
truncated or edited record is refused with the number of its first wrong
line, a line whose content is not what korva-run writes (not JSON, a path
that is not a list of names, an action of an unknown dtype, nesting too deep,
a header without its observations) likewise, and two runs that did not see
the same observations (count and content) are refused too. A run stopped by
Ctrl-C (``"interrupted": true`` in its last line) is compared up to the
shorter of the two runs, and the comparison says so.

Then, step by step:

- per skill: the steps that reached it in each run, the steps where a
  selector chose another child and where a skill that decided in both runs
  returned another action: floats (Box) beyond the tolerance, anything else
  (discrete kinds) at all; the share of the skill's steps that differ;
- per action dimension of each skill: the distribution of |base - candidate|
  (p50, p99 within about 1 %, and the exact max) and the share of steps
  beyond tolerance;
- per selector: which child the base chose against which the candidate chose;
- the top divergent steps (selector choices first, then the largest action
  differences), with both paths, both actions and the observation;
- the latency of each run, labelled as not comparable for speed: two runs
  made at different times saw different loads of the machine (compare speed
  with the interleaved benchmark, ``bench/bench_step.py`` in the source tree);
- a one-line verdict.

Floats a and b (base, candidate) agree when |a - b| <= atol + rtol * |a|
(NaN agrees with NaN); both tolerances default to 0, so by default any
change counts. ``--max-share X`` lets a share X (0 to 1) of all steps differ,
and each skill a share X of its own steps; ``--max-share SKILL=X`` sets one
skill's share (repeat it for several). Without it no step may differ.

Verdicts and exit status: ``SAME`` (0) nothing differs; ``WITHIN`` (0) some
steps differ, within every --max-share; ``DIFFERENT`` (1) beyond; 2 when a
record cannot be read, the runs cannot be compared or the command line is
wrong (an output is refused when it would overwrite a compared record, a
file or folder a record names, or exists without --force).

``--json SUMMARY.json`` writes the summary as one JSON object (version 1)::

    {"format": "korva-compare", "version": 1,
     "verdict": "same" | "within" | "different", "exit_status": 0 | 1,
     "tolerance": {"atol": X, "rtol": X},
     "max_share": {"overall": X or null, "skills": {SKILL: X}},
     "base": RUN, "candidate": RUN,   # RUN: {"path", "agent", "skill", "steps",
                                      #   "interrupted", "versions", "models": {SKILL: sha256}}
     "steps_compared": N, "steps_differ": K, "share_differ": K / N,
     "notes": [TEXT],                 # e.g. an interrupted run compared up to its last step
     "models_changed": [SKILL],
     "skills": {SKILL: {
         "selector": true | false,
         "reached": [BASE, CANDIDATE],  # steps whose path went through it
         "compared": N,                 # steps it chose (selector) or decided (leaf) in both runs
         "differ": K, "share": K / N, "max_share": X, "over": true | false,
         "choices": [{"base": CHILD, "candidate": CHILD, "steps": N}],  # selectors
         "structure_differs": N,        # actions of another kind, dtype or shape
         "dimensions": {LABEL: {"compared": N, "beyond": K, "share": K / N,
                                "p50": D, "p99": D, "max": D, "non_finite": N}}}},
     "top_steps": [{"step": S, "line": L, "skill": SKILL,
                    "kind": "choice" | "path" | "action", "largest": D,
                    "observation": TEXT or null,
                    "base": {"path": [SKILL], "chose": [I], "action": ACTION},
                    "candidate": {...}}],
     "latency_us": {"base": {"p50", "p99"}, "candidate": {"p50", "p99"},
                    "comparable": false, "note": TEXT}}

Differences D are numbers, or "inf" where a value became NaN or infinite;
p50/p99/max are null for a dimension whose values are not numbers (strings,
opaque objects). ACTION is the record's own JSON form of the action (see
``korva_inference.record``). Every name is the record's text, unchanged.
"""
from __future__ import annotations

import argparse
import hashlib
import heapq
import json
import math
import os
import re
import sys
from collections import Counter
from dataclasses import dataclass, field

import numpy as np

from korva_inference import _cli
from korva_inference.record import Opaque, RecordError, decode, open_record
from korva_inference.run import format_action

PROG = "korva-compare"
SAME, DIFFERENT, UNUSABLE = 0, 1, 2
TOP_STEPS = 10
MAX_DIMENSIONS = 32  # action dimensions measured one by one per skill; the rest together
REST = "(other dimensions)"
MAX_DEPTH = 32  # nesting of an action's tuples, dicts and lists
DIFF_BINS_PER_DECADE = 200  # quantiles of differences within about 1.2 %
OBSERVATION_SHOWN = 300  # characters of an observation's line shown
NUMBER_KINDS = "biufc"  # numpy dtype kinds an action may hold
NOT_COMPARABLE_FOR_SPEED = (
    "measured at different times, so not comparable for speed; to compare speed, run "
    "both agents interleaved on the same machine with bench/bench_step.py (source tree)")


class CompareError(Exception):
    """Two records that cannot be compared."""


# -- records whole, their content included -------------------------------------------

def _text_or_none(value):
    return value is None or isinstance(value, str)


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_header(record):
    """Refuse a header or last line whose fields are not what korva-run writes."""
    h, t = record.header, record.trailer

    def wrong(line, what):
        raise RecordError(record.path, line, what)

    obs = h.get("observations")
    if not isinstance(obs, dict):
        wrong(1, "the header names no observations (\"observations\" is not an object)")
    if not all(_text_or_none(obs.get(k)) for k in ("source", "file")):
        wrong(1, "the header's observations source is not a text")
    for key in ("agent", "skill", "folder"):
        if not _text_or_none(h.get(key)):
            wrong(1, f"the header's {key!r} is not a text")
    versions = h.get("versions", {})
    if not isinstance(versions, dict) or not all(_text_or_none(v) for v in versions.values()):
        wrong(1, "the header's versions are not texts")
    models = h.get("models", {})
    if not isinstance(models, dict) or not all(
            isinstance(m, dict) and _text_or_none(m.get("file")) and _text_or_none(m.get("sha256"))
            for m in models.values()):
        wrong(1, "the header's models are not {skill: {file, sha256}}")
    last = record.count + 2
    seen = t.get("observations")
    if not isinstance(seen, dict) or not isinstance(seen.get("sha256"), str):
        wrong(last, "the last line has no SHA-256 of the observations")
    if not _text_or_none(t.get("error")) or not isinstance(t.get("interrupted", False), bool):
        wrong(last, "the last line's error or interrupted field is malformed")


def _check_action(value, depth=0):
    """Refuse a decoded action holding what korva-run never writes."""
    if depth > MAX_DEPTH:
        raise ValueError(f"an action nested deeper than {MAX_DEPTH}")
    if isinstance(value, (np.ndarray, np.generic)):
        if value.dtype.kind not in NUMBER_KINDS:
            raise ValueError(f"an action of dtype {value.dtype} (not a number type)")
    elif isinstance(value, (tuple, list)):
        for item in value:
            _check_action(item, depth + 1)
    elif isinstance(value, dict):
        for key, item in value.items():
            _check_action(key, depth + 1)
            _check_action(item, depth + 1)
    elif not (value is None or isinstance(value, (bool, int, float, str, Opaque))):
        raise ValueError(f"an action of type {type(value).__name__}")


def _checked_entry(entry):
    """The step's entry with its action decoded; ValueError naming what is wrong."""
    if not isinstance(entry, dict):
        raise ValueError("not a step")
    path, chose = entry.get("path"), entry.get("chose")
    if not isinstance(path, list) or not path or not all(isinstance(p, str) for p in path):
        raise ValueError('"path" is not a list of skill names')
    if (not isinstance(chose, list) or len(chose) != len(path) - 1
            or not all(_is_int(i) and i >= 0 for i in chose)):
        raise ValueError('"chose" is not one child index per selector of the path')
    if not (entry.get("line") is None or _is_int(entry.get("line"))):
        raise ValueError('"line" is not a line number')
    us = entry.get("us")
    if not _is_number(us) or not math.isfinite(us) or us < 0:
        raise ValueError('"us" is not a latency in µs')
    if "action" not in entry:
        raise ValueError("no action")
    try:
        action = decode(entry["action"])
    except RecursionError:
        raise ValueError("an action nested too deeply") from None
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError) as exc:
        raise ValueError(f"an action that does not decode ({type(exc).__name__}: "
                         f"{str(exc)[:120]})") from None
    _check_action(action)
    return {**entry, "encoded": entry["action"], "action": action}


def checked_steps(record):
    """Yield each step's entry (action decoded, its JSON form as "encoded"),
    refusing the first line whose content is malformed with its number."""
    steps = record.steps(decoded=False)
    line = 1
    while True:
        line += 1
        try:
            entry = next(steps)
        except StopIteration:
            return
        except RecursionError:
            raise RecordError(record.path, line, "nested too deeply to be a step") from None
        except ValueError:
            raise RecordError(record.path, line, "not valid JSON") from None
        try:
            yield _checked_entry(entry)
        except ValueError as exc:
            raise RecordError(record.path, line, f"not a step of a run record: {exc}") from None


def read_record(path):
    """Open and verify a record (checksums, header, last line)."""
    try:
        record = open_record(path)
    except RecursionError:
        raise RecordError(path, None, "a line is nested too deeply to be a record's") from None
    check_header(record)
    return record


def is_interrupted(record):
    return record.trailer.get("interrupted") is True


# -- differences of actions ---------------------------------------------------------

def action_difference(a, b, atol=0.0, rtol=0.0):
    """(whether ``b`` differs from ``a``, the largest float difference seen or 0)."""
    if isinstance(a, np.ndarray) or isinstance(a, np.generic):
        if type(a) is not type(b) or a.dtype != b.dtype or np.shape(a) != np.shape(b):
            return True, 0.0
        if a.dtype.kind in "fc":
            return _floats_differ(np.asarray(a), np.asarray(b), atol, rtol)
        return not np.array_equal(a, b), 0.0
    if isinstance(a, float) and type(b) is float:
        return _floats_differ(np.float64(a), np.float64(b), atol, rtol)
    if type(a) is not type(b):
        return True, 0.0
    if isinstance(a, (tuple, list)):
        if len(a) != len(b):
            return True, 0.0
        return _any_differ(zip(a, b), atol, rtol)
    if isinstance(a, dict):
        if list(a) != list(b):
            return True, 0.0
        return _any_differ(((a[k], b[k]) for k in a), atol, rtol)
    return a != b, 0.0


def _any_differ(pairs, atol, rtol):
    differs, largest = False, 0.0
    for x, y in pairs:
        d, m = action_difference(x, y, atol, rtol)
        differs, largest = differs or d, max(largest, m)
    return differs, largest


def _floats_differ(a, b, atol, rtol):
    with np.errstate(invalid="ignore", over="ignore"):
        a64 = np.asarray(a).astype(np.complex128 if a.dtype.kind == "c" else np.float64)
        delta = np.abs(a64 - np.asarray(b).astype(a64.dtype))
        both_nan = np.isnan(a) & np.isnan(b)
        same = both_nan | (a64 == b) | (delta <= atol + rtol * np.abs(a64))
        finite = delta[np.isfinite(delta)]
    largest = float(finite.max()) if finite.size else 0.0
    return not bool(np.all(same)), largest


def component_difference(a, b, atol, rtol):
    """(|a - b| as a float, or None for values that are not numbers; whether
    it is beyond tolerance) of one action component of the same kind in both runs."""
    if isinstance(a, (float, complex, np.floating, np.complexfloating)):
        if a == b or (a != a and b != b):  # equal, or NaN in both
            return 0.0, False
        delta = abs(complex(a) - complex(b))
        if math.isnan(delta):
            delta = math.inf
        return float(delta), not delta <= atol + rtol * abs(a)
    if isinstance(a, (bool, int, np.integer, np.bool_)):
        delta = abs(int(a) - int(b))
        return (float(delta) if delta < 1e308 else math.inf), delta != 0
    return None, a != b


def _component_kinds(action):
    from korva_inference.report import components

    return [(label, value, value.dtype.str if isinstance(value, np.generic) else type(value).__name__)
            for label, value in components(action)]


class Differences:
    """|base - candidate| of one action dimension: its distribution (a
    histogram of relative resolution about 1 %, zeros and the max exact) and
    how many steps were beyond tolerance."""

    def __init__(self):
        self.compared = 0
        self.beyond = 0
        self.zeros = 0
        self.non_finite = 0
        self.unmeasured = 0  # values that are not numbers
        self.bins = Counter()
        self.largest = 0.0

    def add(self, magnitude, beyond):
        self.compared += 1
        self.beyond += bool(beyond)
        if magnitude is None:
            self.unmeasured += 1
        elif magnitude == 0:
            self.zeros += 1
        elif math.isinf(magnitude):
            self.non_finite += 1
        else:
            self.bins[math.floor(math.log10(magnitude) * DIFF_BINS_PER_DECADE)] += 1
            self.largest = max(self.largest, magnitude)

    @property
    def measured(self):
        return self.compared - self.unmeasured

    def quantile(self, q):
        """The difference below which a share ``q`` of the measured steps lie
        (None when none was measured)."""
        if not self.measured:
            return None
        rank = max(1, math.ceil(q * self.measured))
        seen = self.zeros
        if seen >= rank:
            return 0.0
        for index in sorted(self.bins):
            seen += self.bins[index]
            if seen >= rank:
                return min(10 ** ((index + 0.5) / DIFF_BINS_PER_DECADE), self.largest)
        return math.inf

    @property
    def maximum(self):
        if not self.measured:
            return None
        return math.inf if self.non_finite else self.largest

    @property
    def share(self):
        return self.beyond / self.compared if self.compared else 0.0


# -- the comparison -------------------------------------------------------------------

@dataclass
class SkillCounts:
    reached: list = field(default_factory=lambda: [0, 0])  # base, candidate
    selector: bool = False
    compared: int = 0  # steps it chose (selector) or decided (leaf) in both runs
    choices: Counter = field(default_factory=Counter)  # (base child, candidate child) -> steps
    choices_differ: int = 0
    actions_differ: int = 0
    paths_differ: int = 0  # steps charged to it whose paths differ without a selector choosing otherwise
    structure_differs: int = 0
    largest: float = 0.0  # largest float difference of its actions
    dimensions: dict = field(default_factory=dict)  # label -> Differences

    def differ(self):
        return self.choices_differ + self.actions_differ + self.paths_differ

    def share(self):
        return self.differ() / max(self.compared, self.differ(), 1)

    def dimension(self, label):
        if label not in self.dimensions and len(self.dimensions) >= MAX_DIMENSIONS:
            label = REST
        found = self.dimensions.get(label)
        if found is None:
            found = self.dimensions[label] = Differences()
        return found


def path_text(entry):
    """'mission -> navigate (0) -> steer (0)', as korva-run --trace prints it."""
    parts = [entry["path"][0]] if entry["path"] else []
    parts += [f"{name} ({index})" for name, index in zip(entry["path"][1:], entry["chose"])]
    return " -> ".join(parts)


def _leaf(entry):
    return entry["path"][-1] if entry["path"] else "?"


def _shown(entry):
    return {"path": entry["path"], "chose": entry["chose"], "action": entry["action"],
            "encoded": entry["encoded"]}


class Comparison:
    """The streamed comparison of two verified records."""

    KIND_RANK = {"choice": 2, "path": 2, "action": 1}

    def __init__(self, base, cand, atol=0.0, rtol=0.0, keep_stats=False, top=TOP_STEPS):
        from korva_inference.report import LatencyStats

        self.base, self.cand = base, cand
        self.atol, self.rtol = atol, rtol
        self.skills = {}
        self.steps = 0
        self.different_steps = 0
        self.first = None  # the first divergent step: step, line, skill, base, cand
        self.top = top
        self._top = []  # a heap of the most divergent steps
        self.notes = []
        self.latency = (LatencyStats(), LatencyStats())
        self.divergence = self.base_stats = self.cand_stats = self.actions = None
        if keep_stats:
            from korva_inference.report import ActionStats, Divergence, RunStats

            self._action_stats = ActionStats
            self.divergence = Divergence()
            self.base_stats, self.cand_stats = RunStats(actions=False), RunStats(actions=False)
            self.actions = {}  # leaf skill -> ActionStats of both runs on shared axes
        self._label_cache = {}
        self.max_share = None  # set by gate()
        self.skill_limits = {}

    def _skill(self, name):
        counts = self.skills.get(name)
        if counts is None:
            counts = self.skills[name] = SkillCounts()
        return counts

    def run(self):
        for a, b in zip(checked_steps(self.base), checked_steps(self.cand)):
            if a["line"] != b["line"]:
                raise CompareError(
                    f"the runs did not see the same observations: step {a['step']} is line "
                    f"{a['line']} in {self.base.path} and line {b['line']} in {self.cand.path}")
            self.add(a, b)
        return self

    def add(self, a, b):
        """Compare one step of each run (checked entries: actions decoded)."""
        kind, diverged_in = self._compare_paths(a, b)
        largest = 0.0
        if kind is None:
            diverged_in, largest = self._compare_actions(a, b)
            kind = "action" if diverged_in is not None else None
        self.steps += 1
        if diverged_in is not None:
            self.different_steps += 1
            if self.first is None:
                self.first = {"step": a["step"], "line": a["line"], "skill": diverged_in,
                              "base": a, "cand": b}
            self._keep_top(a, b, diverged_in, kind, largest)
        for run, entry in enumerate((a, b)):
            self.latency[run].add(entry["step"], entry["us"])
        if self.divergence is not None:
            self.divergence.add(a["step"], kind)
            self.base_stats.add(a)
            self.cand_stats.add(b)
            for run, entry in enumerate((a, b)):
                stats = self.actions.get(_leaf(entry))
                if stats is None:
                    stats = self.actions[_leaf(entry)] = self._action_stats(runs=2)
                stats.add(entry["action"], run)

    def _keep_top(self, a, b, skill, kind, largest):
        key = (self.KIND_RANK[kind], largest, -a["step"])
        item = (key, {"step": a["step"], "line": a["line"], "skill": skill, "kind": kind,
                      "largest": largest, "base": _shown(a), "cand": _shown(b)})
        if len(self._top) < self.top:
            heapq.heappush(self._top, item)
        elif self.top and key > self._top[0][0]:
            heapq.heapreplace(self._top, item)

    def top_steps(self):
        """The most divergent steps, most divergent first."""
        return [item for _, item in sorted(self._top, key=lambda pair: pair[0], reverse=True)]

    def _compare_paths(self, a, b):
        """Count who reached what; (kind, skill) of the divergence in the paths, or (None, None)."""
        for run, entry in enumerate((a, b)):
            for name in entry["path"]:
                self._skill(name).reached[run] += 1
            for name in entry["path"][:-1]:
                self._skill(name).selector = True
        for depth, (name_a, name_b) in enumerate(zip(a["path"], b["path"])):
            if name_a != name_b:
                break  # another top skill: no selector to charge beyond this point
            if depth < len(a["chose"]) and depth < len(b["chose"]):
                selector = self._skill(name_a)
                selector.compared += 1
                selector.choices[(a["path"][depth + 1], b["path"][depth + 1])] += 1
                if a["chose"][depth] != b["chose"][depth]:
                    selector.choices_differ += 1
                    return "choice", name_a
        if a["path"] != b["path"]:
            counts = self._skill(_leaf(a))
            counts.paths_differ += 1
            counts.compared += 1
            return "path", _leaf(a)
        return None, None

    def _compare_actions(self, a, b):
        """(the leaf, if the actions differ, else None; the largest difference)."""
        leaf = _leaf(a)
        counts = self._skill(leaf)
        counts.compared += 1
        if type(a["encoded"]) is type(b["encoded"]) and a["encoded"] == b["encoded"]:
            for label in self._labels(a):  # written alike: the same value, no difference
                counts.dimension(label).add(0.0, False)
            return None, 0.0
        kinds_a, kinds_b = _component_kinds(a["action"]), _component_kinds(b["action"])
        differs, largest = action_difference(a["action"], b["action"], self.atol, self.rtol)
        if [(la, ka) for la, _, ka in kinds_a] != [(lb, kb) for lb, _, kb in kinds_b]:
            counts.structure_differs += 1
            differs = True
        else:
            for (label, x, _), (_, y, _) in zip(kinds_a, kinds_b):
                magnitude, beyond = component_difference(x, y, self.atol, self.rtol)
                counts.dimension(label).add(magnitude, beyond)
                if magnitude is not None and math.isfinite(magnitude):
                    largest = max(largest, magnitude)
        counts.largest = max(counts.largest, largest)
        if differs:
            counts.actions_differ += 1
            return leaf, largest
        return None, largest

    def _labels(self, entry):
        """The labels of an action's components, kept per kind of action."""
        encoded = entry["encoded"]
        if isinstance(encoded, dict) and "ndarray" in encoded:
            key = ("ndarray", encoded["ndarray"], tuple(encoded["shape"]))
        elif isinstance(encoded, (bool, int, float)):
            key = type(encoded)
        else:
            return [label for label, _, _ in _component_kinds(entry["action"])]
        labels = self._label_cache.get(key)
        if labels is None:
            labels = self._label_cache[key] = [label for label, _, _ in
                                               _component_kinds(entry["action"])]
        return labels

    # -- verdict -----------------------------------------------------------------

    @property
    def differs(self):
        return self.different_steps > 0

    @property
    def share(self):
        return self.different_steps / self.steps if self.steps else 0.0

    def gate(self, overall=None, skills=None):
        """Set the shares of steps allowed to differ: ``overall`` for all steps
        and by default for each skill, ``skills`` per skill."""
        self.max_share, self.skill_limits = overall, dict(skills or {})
        unknown = sorted(set(self.skill_limits) - set(self.skills))
        if unknown:
            raise _cli.UsageError(
                f"--max-share names {', '.join(unknown)}, which no step of either run reached; "
                f"the skills are: {', '.join(self.skills)}")

    def skill_limit(self, name):
        if name in self.skill_limits:
            return self.skill_limits[name]
        return self.max_share if self.max_share is not None else 0.0

    def over_limit(self):
        """The skills whose share of differing steps is beyond their limit, with
        "all steps" first when the overall share is."""
        over = [name for name, c in self.skills.items()
                if c.differ() and c.share() > self.skill_limit(name)]
        if self.max_share is not None and self.share > self.max_share:
            over.insert(0, "all steps")
        return over

    @property
    def verdict_word(self):
        if not self.differs:
            return "SAME"
        return "DIFFERENT" if self.over_limit() else "WITHIN"

    @property
    def exit_status(self):
        return DIFFERENT if self.verdict_word == "DIFFERENT" else SAME

    def verdict(self):
        tolerance = f"atol {self.atol:g}, rtol {self.rtol:g}"
        if self.max_share is not None or self.skill_limits:
            limits = ([f"{self.max_share:g}"] if self.max_share is not None else []) + [
                f"{name}={limit:g}" for name, limit in self.skill_limits.items()]
            tolerance += f", max share {' '.join(limits)}"
        word = self.verdict_word
        if word == "SAME":
            return f"SAME: all {self.steps} steps decided alike ({tolerance})"
        skills = [name for name, c in self.skills.items() if c.differ()]
        text = (f"{word}: {self.different_steps} of {self.steps} steps differ "
                f"({self.share:.3%}), first at step {self.first['step']} in skill "
                f"{self.first['skill']}; skills that differ: {', '.join(skills)}")
        over = self.over_limit()
        if word == "WITHIN":
            text += "; within every allowed share"
        elif self.max_share is not None or self.skill_limits:
            text += f"; beyond the allowed share: {', '.join(over)}"
        return f"{text} ({tolerance})"

    # -- tables ---------------------------------------------------------------------

    def skill_table(self):
        head = ["skill", "reached (base)", "reached (candidate)", "choices differ",
                "actions differ", "largest float difference", "share differ", "allowed"]
        rows = []
        for name, c in self.skills.items():
            rows.append([name, c.reached[0], c.reached[1],
                         c.choices_differ if c.selector else "-",
                         "-" if c.selector and not c.compared - sum(c.choices.values())
                         else c.actions_differ,
                         f"{c.largest:.3g}" if c.largest else "-",
                         f"{c.share():.3%}", f"{self.skill_limit(name):g}"])
        return head, rows

    def dimension_table(self):
        head = ["skill: dimension", "steps", "beyond tolerance", "share beyond",
                "p50 |diff|", "p99 |diff|", "max |diff|"]
        rows = []
        for name, c in self.skills.items():
            for label, d in c.dimensions.items():
                rows.append([f"{name}: {label}", d.compared, d.beyond, f"{d.share:.3%}",
                             _number(d.quantile(0.5)), _number(d.quantile(0.99)),
                             _number(d.maximum)])
            if c.structure_differs:
                rows.append([f"{name}: (kind, dtype or shape)", c.compared, c.structure_differs,
                             f"{c.structure_differs / max(1, c.compared):.3%}", "-", "-", "-"])
        return head, rows

    def choice_tables(self):
        """Per selector: (name, children, {(base child, candidate child): steps})."""
        tables = []
        for name, c in self.skills.items():
            if c.choices:
                children = sorted({x for pair in c.choices for x in pair})
                tables.append((name, children, c.choices))
        return tables

    def first_text(self):
        f = self.first
        if f is None:
            return "no divergent step"
        where = f" (observation line {f['line']})" if f["line"] is not None else ""
        return (f"first divergent step: {f['step']}{where}, in skill {f['skill']}\n"
                f"  base:      {path_text(f['base'])}: {format_action(f['base']['action'])}\n"
                f"  candidate: {path_text(f['cand'])}: {format_action(f['cand']['action'])}")

    def latency_text(self):
        quantiles = [f"{name} p50 {lat.quantile(0.5):.1f} µs, p99 {lat.quantile(0.99):.1f} µs"
                     for name, lat in zip(("base", "candidate"), self.latency) if lat.count]
        return f"latency: {'; '.join(quantiles)}: {NOT_COMPARABLE_FOR_SPEED}"


def _number(value):
    if value is None:
        return "-"
    return "inf" if math.isinf(value) else f"{value:.3g}"


def _json_number(value):
    if value is None:
        return None
    return "inf" if math.isinf(value) else value


# -- comparable runs --------------------------------------------------------------------

def check_comparable(base, cand):
    """Refuse two verified records that cannot be compared step by step; the
    notes to print about what is compared."""
    for name, record in (("base", base), ("candidate", cand)):
        error = record.trailer.get("error")
        if error:
            raise CompareError(f"{record.path}: the {name} run stopped at step {record.count} "
                               f"with an error ({error}); only complete runs are compared")
    src_a, src_b = base.header["observations"], cand.header["observations"]
    seen_a, seen_b = base.trailer["observations"]["sha256"], cand.trailer["observations"]["sha256"]
    interrupted = [(name, r) for name, r in (("base", base), ("candidate", cand))
                   if is_interrupted(r)]
    if not interrupted:
        if not base.count and not cand.count:
            raise CompareError("no step to compare: both runs are empty")
        if base.count != cand.count or seen_a != seen_b:
            raise CompareError(
                f"the runs did not see the same observations: {base.path}: {base.count} steps of "
                f"{src_a.get('source')}; {cand.path}: {cand.count} steps of {src_b.get('source')}"
                + ("" if seen_a == seen_b else " (their contents differ)")
                + "; record both runs on the same observations")
        return []
    notes = [f"the {name} run was interrupted (Ctrl-C) after {r.count} steps"
             for name, r in interrupted]
    shorter = min(base.count, cand.count)
    if not shorter:
        raise CompareError(f"no step to compare: {'; '.join(notes)}")
    notes.append(f"compared up to the shorter run: steps 0 to {shorter - 1} ({shorter} steps)")
    if seen_a != seen_b:
        notes.append("the observations are checked by their line numbers only: an interrupted "
                     "run's checksum covers only the lines it read")
    return notes


def compare_files(base_path, cand_path, atol=0.0, rtol=0.0, keep_stats=False, top=TOP_STEPS):
    """Verify both records, check that they are comparable, then compare them."""
    base, cand = read_record(base_path), read_record(cand_path)
    notes = check_comparable(base, cand)
    comparison = Comparison(base, cand, atol, rtol, keep_stats, top)
    comparison.notes = notes
    return comparison.run()


def models_changed(base, cand):
    ma, mb = base.header.get("models", {}), cand.header.get("models", {})
    return [s for s in sorted(set(ma) | set(mb))
            if ma.get(s, {}).get("sha256") != mb.get(s, {}).get("sha256")]


# -- the observations of the top steps -----------------------------------------------------

def observation_texts(record, lines):
    """{line number: its text} of the observations file a record names, when
    the file still holds what the run read (its SHA-256 matches); else {}."""
    source = record.header["observations"]
    path, expected = source.get("file"), record.trailer["observations"]["sha256"]
    if not lines or not path or not os.path.isfile(path):
        return {}
    wanted, found, digest, verified = set(lines), {}, hashlib.sha256(), False
    last = max(wanted)
    try:
        with open(path, "rb") as f:
            for number, line in enumerate(f, start=1):
                digest.update(line)
                if number in wanted:
                    found[number] = line.decode("utf-8", "replace").rstrip("\r\n")
                if number >= last and digest.copy().hexdigest() == expected:
                    verified = True
    except OSError:
        return {}
    return found if verified else {}


def attach_observations(comparison):
    """Give each top step its observation's text (None when it cannot be shown)."""
    top = comparison.top_steps()
    texts = observation_texts(comparison.base, [s["line"] for s in top if s["line"] is not None])
    for step in top:
        text = texts.get(step["line"])
        if text is not None and len(text) > OBSERVATION_SHOWN:
            text = text[:OBSERVATION_SHOWN] + " ..."
        step["observation"] = text
    return top


def observation_place(comparison, step):
    """Where a step's observation came from, in words."""
    source = comparison.base.header["observations"]
    if step["line"] is None:
        seed = source.get("seed")
        return f"generated (seed {seed}), step {step['step']}"
    return f"line {step['line']} of {source.get('source')}"


# -- output -------------------------------------------------------------------------------

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def printable(text):
    """``text`` with control characters shown as escapes, so that a name
    cannot move the terminal's cursor or change its colours."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def print_comparison(c, top, out=None):
    def say(text=""):
        for line in str(text).split("\n"):
            print(printable(line), file=out or sys.stdout)

    for name, r in (("base", c.base), ("candidate", c.cand)):
        h = r.header
        v = ", ".join(f"{k} {x}" for k, x in h.get("versions", {}).items())
        stopped = " (interrupted)" if is_interrupted(r) else ""
        say(f"{name}: {r.path}: agent {h.get('agent')}, skill {h.get('skill')}, {r.count} steps"
            f"{stopped} of {h['observations'].get('source')}; {v}")
    for note in c.notes:
        say(f"note: {note}")
    changed = models_changed(c.base, c.cand)
    say(f"models that differ: {', '.join(changed) if changed else 'none'}")
    say(c.latency_text())
    head, rows = c.dimension_table()
    if rows:
        say()
        say("differences per action dimension (|base - candidate|):")
        _print_table(say, head, rows)
    for name, children, choices in c.choice_tables():
        if any(a != b for a, b in choices):
            say()
            say(f"selector {name}: steps by the child each run chose "
                "(rows: the base's, columns: the candidate's)")
            _print_table(say, ["base \\ candidate"] + children,
                         [[a] + [choices.get((a, b), 0) for b in children] for a in children])
    if top:
        say()
        say(f"top {len(top)} divergent steps:")
        for s in top:
            say(f"step {s['step']} ({s['kind']} in {s['skill']}"
                + (f", largest difference {s['largest']:.3g}" if s["kind"] == "action" else "")
                + f"), observation {observation_place(c, s)}"
                + (f": {s['observation']}" if s.get("observation") else ""))
            say(f"  base:      {path_text(s['base'])}: {format_action(s['base']['action'])}")
            say(f"  candidate: {path_text(s['cand'])}: {format_action(s['cand']['action'])}")
    say()
    _print_table(say, *c.skill_table())  # last: the summary beside the verdict
    if c.first is not None:
        say(c.first_text())
    say(c.verdict())


def _print_table(say, head, rows):
    widths = [max(len(str(x)) for x in column) for column in zip(head, *rows)]
    for row in [head] + rows:
        say("  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w)
                      for i, (x, w) in enumerate(zip(row, widths))))


def summary(c, top):
    """The comparison as the JSON object that --json writes (see the module's docstring)."""
    def run(r):
        h = r.header
        return {"path": os.fspath(r.path), "agent": h.get("agent"), "skill": h.get("skill"),
                "steps": r.count, "interrupted": is_interrupted(r),
                "versions": h.get("versions", {}),
                "models": {s: m.get("sha256") for s, m in h.get("models", {}).items()}}

    def skill(name, s):
        return {"selector": s.selector, "reached": list(s.reached), "compared": s.compared,
                "differ": s.differ(), "share": s.share(), "max_share": c.skill_limit(name),
                "over": bool(s.differ()) and s.share() > c.skill_limit(name),
                "choices": [{"base": a, "candidate": b, "steps": n}
                            for (a, b), n in sorted(s.choices.items())],
                "structure_differs": s.structure_differs,
                "dimensions": {label: {"compared": d.compared, "beyond": d.beyond,
                                       "share": d.share,
                                       "p50": _json_number(d.quantile(0.5)),
                                       "p99": _json_number(d.quantile(0.99)),
                                       "max": _json_number(d.maximum),
                                       "non_finite": d.non_finite}
                               for label, d in s.dimensions.items()}}

    def side(entry):
        return {"path": entry["path"], "chose": entry["chose"], "action": entry["encoded"]}

    return {
        "format": "korva-compare", "version": 1,
        "verdict": c.verdict_word.lower(), "exit_status": c.exit_status,
        "tolerance": {"atol": c.atol, "rtol": c.rtol},
        "max_share": {"overall": c.max_share, "skills": c.skill_limits},
        "base": run(c.base), "candidate": run(c.cand),
        "steps_compared": c.steps, "steps_differ": c.different_steps, "share_differ": c.share,
        "notes": c.notes,
        "models_changed": models_changed(c.base, c.cand),
        "skills": {name: skill(name, s) for name, s in c.skills.items()},
        "top_steps": [{"step": s["step"], "line": s["line"], "skill": s["skill"],
                       "kind": s["kind"], "largest": s["largest"],
                       "observation": s.get("observation"),
                       "base": side(s["base"]), "candidate": side(s["cand"])} for s in top],
        "latency_us": {**{name: {"p50": lat.quantile(0.5) if lat.count else None,
                                 "p99": lat.quantile(0.99) if lat.count else None}
                          for name, lat in zip(("base", "candidate"), c.latency)},
                       "comparable": False, "note": NOT_COMPARABLE_FOR_SPEED},
    }


def _strict(value):
    """``value`` with non-finite floats as the texts "nan", "inf" and "-inf",
    as a record writes them (a record read back may hold NaN where it should not)."""
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else "inf" if value > 0 else "-inf"
    if isinstance(value, dict):
        return {k: _strict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_strict(v) for v in value]
    return value


def write_json(path, data):
    with _cli.atomic_output(path) as out:
        json.dump(_strict(data), out, indent=1, allow_nan=False)
        out.write("\n")


# -- the command line -----------------------------------------------------------------------

def _tolerance(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, not {text}")
    return value


def _share(text):
    """'X' or 'SKILL=X', X a share from 0 to 1: (SKILL or None, X)."""
    skill, _, value = text.rpartition("=")
    try:
        share = float(value)
    except ValueError:
        share = math.nan
    if not 0 <= share <= 1:
        raise argparse.ArgumentTypeError(f"must be a share from 0 to 1, or SKILL=share; not {text}")
    return (skill or None) if "=" in text else None, share


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 nothing differs (SAME) or only within --max-share (WITHIN), "
               "1 something does beyond it (DIFFERENT), 2 unreadable or mismatched records, "
               "a refused output or a wrong command line.")
    _cli.add_version(parser)
    parser.add_argument("base", metavar="BASE.jsonl", help="record of the run to compare against")
    parser.add_argument("cand", metavar="CAND.jsonl", help="record of the candidate run")
    parser.add_argument("--atol", type=_tolerance, default=0.0, metavar="X",
                        help="absolute tolerance for float actions (default 0)")
    parser.add_argument("--rtol", type=_tolerance, default=0.0, metavar="X",
                        help="relative tolerance for float actions (default 0)")
    parser.add_argument("--max-share", type=_share, action="append", default=[],
                        metavar="[SKILL=]X",
                        help="share of steps (0 to 1) allowed to differ: X for all steps and "
                             "each skill, SKILL=X for one skill's steps (repeatable; default 0)")
    parser.add_argument("--top", type=int, default=TOP_STEPS, metavar="N",
                        help=f"divergent steps shown in full (default {TOP_STEPS})")
    parser.add_argument("--report", metavar="DIFF.html",
                        help="also write a self-contained HTML report (needs matplotlib)")
    parser.add_argument("--json", metavar="SUMMARY.json",
                        help="also write the summary as JSON (its format: README, or "
                             "pydoc korva_inference.compare)")
    parser.add_argument("--force", action="store_true",
                        help="replace an existing --report or --json file")
    args = parser.parse_args(argv)
    if args.top < 0:
        parser.error("--top must be 0 or more")
    if args.report is not None and args.json is not None and _same_path(args.report, args.json):
        parser.error("--report and --json name the same file")
    return args


def _same_path(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def inputs_of(record_paths, records):
    """What the outputs may not overwrite: the compared records, and the
    files and folders their headers name (agent folder, models, observations)."""
    inputs = list(record_paths)
    for record in records:
        h = record.header
        models = [m.get("file") for m in h.get("models", {}).values()]
        named = [h.get("folder"), h["observations"].get("file"), *models]
        named += [os.path.dirname(m) for m in models if m]  # the folders the models sit in
        inputs += [path for path in named if path and os.path.exists(path)]
    return inputs


def _check_outputs(args, records):
    inputs = inputs_of([args.base, args.cand], records)
    for option in ("report", "json"):
        path = getattr(args, option)
        if path is not None:
            _cli.check_output(path, inputs, option=f"--{option}", force=args.force)
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise _cli.UsageError(f"--{option} {path}: no folder {folder} to write it in")


def _body(argv):
    try:
        args = parse_args(argv)
    except SystemExit as exc:  # argparse: 2 for a wrong command line, 0 for --help/--version
        return exc.code
    try:
        if args.report is not None:
            from korva_inference.report import require_matplotlib

            require_matplotlib(CompareError)
        base, cand = read_record(args.base), read_record(args.cand)
        _check_outputs(args, (base, cand))
        notes = check_comparable(base, cand)
        comparison = Comparison(base, cand, args.atol, args.rtol,
                                keep_stats=args.report is not None, top=args.top)
        comparison.notes = notes
        comparison.run()
        overall = [share for skill, share in args.max_share if skill is None]
        comparison.gate(overall[-1] if overall else None,
                        {skill: share for skill, share in args.max_share if skill is not None})
        top = attach_observations(comparison)
        if args.report is not None:
            from korva_inference.report import write_compare_report

            write_compare_report(args.report, comparison, top)
        if args.json is not None:
            write_json(args.json, summary(comparison, top))
    except (RecordError, CompareError) as exc:
        _cli.say(PROG, f"error: {printable(exc)}")
        return UNUSABLE
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        _cli.say(PROG, f"error: {printable(exc)}")
        return UNUSABLE
    print_comparison(comparison, top)
    for option, path in (("report", args.report), ("json", args.json)):
        if path is not None:
            print(f"{option}: {printable(path)}")
    return comparison.exit_status


def main(argv=None):
    return _cli.run_main(PROG, lambda: _body(argv))


if __name__ == "__main__":
    sys.exit(main())

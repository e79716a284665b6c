"""Compare two records of runs on the same observations: where do the decisions differ?

    korva-compare BASE.jsonl CAND.jsonl [--atol X] [--rtol X] [--report DIFF.html]
    python -m korva_inference.compare BASE.jsonl CAND.jsonl ...

Both records (written by ``korva-run --record``) are checked whole first:
a truncated or edited record is refused with the number of its first wrong
line, and two runs that did not see the same observations (count and
content) are refused too. Then, step by step:

- per skill: the steps that reached it in each run, the steps where a
  selector chose another child, and the steps where a skill that decided in
  both runs returned another action: float values (Box) beyond the
  tolerance, anything else (discrete kinds) at all;
- the first divergent step, with both paths and both actions;
- a one-line verdict.

Floats a and b (base, candidate) agree when |a - b| <= atol + rtol * |a|
(NaN agrees with NaN); both tolerances default to 0, so by default any
change counts. Exit status: 0 when nothing differs, 1 when something does,
2 when a record cannot be read or the runs cannot be compared.
"""
from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass, field

import numpy as np

from korva_inference.record import RecordError, decode, open_record
from korva_inference.run import format_action

SAME, DIFFERENT, UNUSABLE = 0, 1, 2


class CompareError(Exception):
    """Two records that cannot be compared."""


# -- actions --------------------------------------------------------------------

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
        delta = np.abs(a.astype(np.float64) - b.astype(np.float64))
        both_nan = np.isnan(a) & np.isnan(b)
        same = both_nan | (delta <= atol + rtol * np.abs(a.astype(np.float64)))
        finite = delta[np.isfinite(delta)]
    largest = float(finite.max()) if finite.size else 0.0
    return not bool(np.all(same)), largest


# -- the comparison ---------------------------------------------------------------

@dataclass
class SkillCounts:
    reached: list = field(default_factory=lambda: [0, 0])  # base, candidate
    selector: bool = False
    both_decided: int = 0  # steps where this leaf decided in both runs
    choices_differ: int = 0
    actions_differ: int = 0
    largest: float = 0.0  # largest float difference of its actions

    def differs(self):
        return self.choices_differ or self.actions_differ


def _decoded(entry):
    return {**entry, "action": decode(entry["action"])}


def path_text(entry):
    """'mission -> navigate (0) -> steer (0)', as korva-run --trace prints it."""
    parts = [entry["path"][0]] if entry["path"] else []
    parts += [f"{name} ({index})" for name, index in zip(entry["path"][1:], entry["chose"])]
    return " -> ".join(parts)


class Comparison:
    """The streamed comparison of two verified records."""

    def __init__(self, base, cand, atol=0.0, rtol=0.0, keep_stats=False):
        self.base, self.cand = base, cand
        self.atol, self.rtol = atol, rtol
        self.skills = {}
        self.steps = 0
        self.different_steps = 0
        self.first = None  # the first divergent step: step, line, skill, base, cand
        self.divergence = self.base_stats = self.cand_stats = None
        if keep_stats:
            from korva_inference.report import RunStats, StepBins

            self.divergence = StepBins(lambda: [0, 0], lambda a, b: [a[0] + b[0], a[1] + b[1]])
            self.base_stats, self.cand_stats = RunStats(), RunStats()

    def _skill(self, name):
        counts = self.skills.get(name)
        if counts is None:
            counts = self.skills[name] = SkillCounts()
        return counts

    def run(self):
        for a, b in zip(self.base.steps(decoded=False), self.cand.steps(decoded=False)):
            self.add(a, b)
        return self

    def add(self, a, b):
        """Compare one step of each run (actions in their JSON form, decoded where needed)."""
        diverged_in = self._compare_paths(a, b)
        if diverged_in is None:
            diverged_in = self._compare_actions(a, b)
        self.steps += 1
        if diverged_in is not None:
            self.different_steps += 1
            if self.first is None:
                self.first = {"step": a["step"], "line": a["line"], "skill": diverged_in,
                              "base": _decoded(a), "cand": _decoded(b)}
        if self.divergence is not None:
            acc = self.divergence.at(a["step"])
            acc[0] += 1
            acc[1] += diverged_in is not None
            self.base_stats.add(_decoded(a))
            self.cand_stats.add(_decoded(b))

    def _compare_paths(self, a, b):
        """Count who reached what; the selector that chose differently first, or None."""
        for run, entry in enumerate((a, b)):
            for name in entry["path"]:
                self._skill(name).reached[run] += 1
            for name in entry["path"][:-1]:
                self._skill(name).selector = True
        first = None
        for depth, (name_a, name_b) in enumerate(zip(a["path"], b["path"])):
            if name_a != name_b:
                break  # another top skill: no selector to charge beyond this point
            if depth < len(a["chose"]) and depth < len(b["chose"]):
                if a["chose"][depth] != b["chose"][depth]:
                    self._skill(name_a).choices_differ += 1
                    first = first or name_a
                    break
        if first is None and a["path"] != b["path"]:
            first = a["path"][-1] if a["path"] else "?"
        return first

    def _compare_actions(self, a, b):
        leaf = a["path"][-1] if a["path"] else "?"
        counts = self._skill(leaf)
        counts.both_decided += 1
        if type(a["action"]) is type(b["action"]) and a["action"] == b["action"]:
            return None  # written alike: the same value (the JSON form keeps types)
        differs, largest = action_difference(decode(a["action"]), decode(b["action"]),
                                             self.atol, self.rtol)
        counts.largest = max(counts.largest, largest)
        if differs:
            counts.actions_differ += 1
            return leaf
        return None

    @property
    def differs(self):
        return self.different_steps > 0

    def skill_table(self):
        head = ["skill", "reached (base)", "reached (candidate)", "choices differ",
                "actions differ", "largest float difference"]
        rows = []
        for name, c in self.skills.items():
            rows.append([name, c.reached[0], c.reached[1],
                         c.choices_differ if c.selector else "-",
                         "-" if c.selector and not c.both_decided else c.actions_differ,
                         f"{c.largest:.3g}" if c.largest else "-"])
        return head, rows

    def first_text(self):
        f = self.first
        if f is None:
            return "no divergent step"
        where = f" (observation line {f['line']})" if f["line"] is not None else ""
        return (f"first divergent step: {f['step']}{where}, in skill {f['skill']}\n"
                f"  base:      {path_text(f['base'])}: {format_action(f['base']['action'])}\n"
                f"  candidate: {path_text(f['cand'])}: {format_action(f['cand']['action'])}")

    def verdict(self):
        tolerance = f"atol {self.atol:g}, rtol {self.rtol:g}"
        if not self.differs:
            return f"SAME: all {self.steps} steps decided alike ({tolerance})"
        skills = [name for name, c in self.skills.items() if c.differs()]
        return (f"DIFFERENT: {self.different_steps} of {self.steps} steps differ, first at step "
                f"{self.first['step']} in skill {self.first['skill']}; skills that differ: "
                f"{', '.join(skills)} ({tolerance})")


def check_comparable(base, cand):
    """Refuse two verified records that cannot be compared step by step."""
    for name, record in (("base", base), ("candidate", cand)):
        error = record.trailer.get("error")
        if error:
            raise CompareError(f"{record.path}: the {name} run stopped at step {record.count} "
                               f"with an error ({error}); only complete runs are compared")
    src_a, src_b = base.header["observations"], cand.header["observations"]
    seen_a, seen_b = base.trailer["observations"]["sha256"], cand.trailer["observations"]["sha256"]
    if base.count != cand.count or seen_a != seen_b:
        raise CompareError(
            f"the runs did not see the same observations: {base.path}: {base.count} steps of "
            f"{src_a.get('source')}; {cand.path}: {cand.count} steps of {src_b.get('source')}"
            + ("" if seen_a == seen_b else " (their contents differ)")
            + "; record both runs on the same observations")


def compare_files(base_path, cand_path, atol=0.0, rtol=0.0, keep_stats=False):
    """Verify both records, check that they are comparable, then compare them."""
    base, cand = open_record(base_path), open_record(cand_path)
    check_comparable(base, cand)
    return Comparison(base, cand, atol, rtol, keep_stats).run()


def _models_changed(base, cand):
    ma, mb = base.header.get("models", {}), cand.header.get("models", {})
    return [s for s in sorted(set(ma) | set(mb))
            if ma.get(s, {}).get("sha256") != mb.get(s, {}).get("sha256")]


def print_comparison(c, out=None):
    def say(text=""):
        print(text, file=out or sys.stdout)

    for name, r in (("base", c.base), ("candidate", c.cand)):
        h = r.header
        v = ", ".join(f"{k} {x}" for k, x in h.get("versions", {}).items())
        say(f"{name}: {r.path}: agent {h.get('agent')}, skill {h.get('skill')}, {r.count} steps "
            f"of {h['observations'].get('source')}; {v}")
    changed = _models_changed(c.base, c.cand)
    say(f"models that differ: {', '.join(changed) if changed else 'none'}")
    head, rows = c.skill_table()
    widths = [max(len(str(x)) for x in column) for column in zip(head, *rows)]
    for row in [head] + rows:
        say("  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w)
                      for i, (x, w) in enumerate(zip(row, widths))))
    if c.first is not None:
        say(c.first_text())
    say(c.verdict())


def _tolerance(text):
    value = float(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, not {text}")
    return value


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog="korva-compare", description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 nothing differs, 1 something does, 2 unreadable or "
               "mismatched records.")
    parser.add_argument("base", metavar="BASE.jsonl", help="record of the run to compare against")
    parser.add_argument("cand", metavar="CAND.jsonl", help="record of the candidate run")
    parser.add_argument("--atol", type=_tolerance, default=0.0, metavar="X",
                        help="absolute tolerance for float actions (default 0)")
    parser.add_argument("--rtol", type=_tolerance, default=0.0, metavar="X",
                        help="relative tolerance for float actions (default 0)")
    parser.add_argument("--report", metavar="DIFF.html",
                        help="also write a self-contained HTML report (needs matplotlib)")
    return parser.parse_args(argv)


def main(argv=None):
    try:
        args = parse_args(argv)
    except SystemExit as exc:  # argparse: 2 for a wrong command line, 0 for --help
        return exc.code
    try:
        if args.report is not None:
            from korva_inference.report import require_matplotlib

            require_matplotlib(CompareError)
        comparison = compare_files(args.base, args.cand, args.atol, args.rtol,
                                   keep_stats=args.report is not None)
        if args.report is not None:
            from korva_inference.report import write_compare_report

            write_compare_report(args.report, comparison)
    except (RecordError, CompareError) as exc:
        print(f"korva-compare: error: {exc}", file=sys.stderr)
        return UNUSABLE
    except OSError as exc:
        print(f"korva-compare: error: {exc}", file=sys.stderr)
        return UNUSABLE
    print_comparison(comparison)
    if args.report is not None:
        print(f"report: {args.report}")
    return DIFFERENT if comparison.differs else SAME


if __name__ == "__main__":
    sys.exit(main())

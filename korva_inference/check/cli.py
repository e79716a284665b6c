"""Check an agent's policy models before the agent runs.

    korva-check AGENT_FOLDER [--skill NAME] [--strict]
                [--reference REF.jsonl [--atol A] [--rtol R]]
                [--fix OUT_FOLDER [--layout [SKILL=]READING ...]
                                  [--rename-input OLD=NEW ...] [--rename-output OLD=NEW ...]
                                  [--concat-outputs A,B,...]]

Walks the agent's skill graph from the top skill (or from --skill NAME) and,
for every learned skill and every selector, finds its ONNX model where the
runtime looks for it and compares the model with what the runtime will feed
it and decode from it:

- the model file exists (every place searched is named when it does not,
  with the .onnx files found there), and so do the data files holding its
  weights, inside the model's own folder;
- the observation input, found as the runtime finds it (the first input
  whose name contains "observation", else the first input), comes first, is
  float32 (an integer input is refused: no conversion keeps scaled values)
  and declared [1, n], n being the width of the skill's filtered, flattened
  sensors; the runtime feeds one observation and action masks, nothing else,
  so a recurrent state or a second observation input is an error;
- an action-mask input is present, float64 and declared [1, m], m being the
  mask length of the skill's action space (of its children for a selector);
- an output is named "action_dist_inputs" (otherwise the last output is
  decoded as the logits);
- the logits are [1, L] or [L], L being the length the action space decodes
  (a Box policy may give its means alone), and the graph's last operations
  are not a head the runtime decodes otherwise (probabilities for a
  MultiBinary, a tanh scaled beyond [-1, 1] for a Box).

One line per model (what it must take and give), then one line per finding
naming the skill, the model file and the fix: errors break the run or its
decisions, warnings do not, notes only inform.

--reference REF.jsonl runs the agent on the sim sensors of a file written at
training time and compares its decisions with the trained policy's, per
skill: decisions that differ, selector choices that flip (with the margin
between the two highest logits), the largest float difference (beyond
--atol + --rtol * |reference| is a difference).

Exit status: 0 without errors (with --strict: without errors or warnings)
and, with --reference, without differences; 1 otherwise; 2 on a wrong
command line, an unusable reference file, or an OUT_FOLDER that --fix
refuses.

--fix OUT_FOLDER copies the whole agent folder to OUT_FOLDER (new or empty,
outside the agent folder; links inside the folder stay links, a link out of
it is refused) and corrects the copies of the models there: inputs and
outputs renamed as --rename-input and --rename-output say (all at once, so
two names can be swapped; a rename that would feed the observation to
another input, or make it a mask, is refused), the outputs named by
--concat-outputs joined, in that order, into one "action_dist_inputs", the
observation input moved first, symbolic batch and width dimensions pinned to
[1, n] and [1, m], observation and mask inputs of another float type turned
into float32 and float64 inputs followed by a Cast to the type the graph
used, an unused float64 "action_mask" input added where there is none,
inputs that nothing reads and the runtime never feeds removed, a
MultiBinary policy's final Sigmoid left out, and logits of another layout
reshaped to [1, L] inside the graph. Where two readings of the logits fit
their shape (parts-first: one row per part, or means then log-stds;
parts-last: one column per part), --fix does not guess: --layout SKILL=READING
(or --layout READING for every skill) names it, or with --reference the
reading whose decisions match the trained policy's is taken. Every corrected
model is then run beside its original on random observations and masks and
must give what the correction claims; if one does not, OUT_FOLDER is removed
and the status is 1. Weights kept in data files stay there. The source
folder is never written. The copy is then checked again (and compared with
the reference), and the exit status is that check's (1 as well when a
request was refused or a model could not be fixed).

The check is importable: ``check_agent(agent, skill=None)`` returns the list
of errors and warnings of an initialised agent; ``check_agent_async`` is its
coroutine form, and ``preflight`` is what korva-run calls before it packages
the agent.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import os

from korva_inference import _cli
from korva_inference import model_contract as contract

from .diagnose import check_reports
from .expected import ERROR, WARNING, Problem, UnknownSkill
from .fix import fix_agent
from .reference import ReferenceError, agent_modules_from, compare_folder, read_reference
from .transforms import READING_NAMES, Requests

PROG = "korva-check"


async def _load_and_check(folder, skill):
    from korva_inference.agent_runner import AgentRunner

    runner = AgentRunner()
    try:
        await runner.load_agent(folder)
        return await check_reports(runner.agent, skill, runner.network_mgr, folder)
    finally:
        await runner.close()


def _print_reports(reports, title, strict=False):
    """Print the summaries and findings; the exit status they give."""
    findings = [p for r in reports for p in r.problems]
    for r in reports:
        print(r.summary())
    for p in findings:
        print(p)
    errors = sum(p.severity == ERROR for p in findings)
    warnings = sum(p.severity == WARNING for p in findings)
    if errors or warnings:
        print(f"{title}: {errors} error(s), {warnings} warning(s) in {len(reports)} model(s)")
    else:
        print(f"{title}: {len(reports)} model(s), no problem found")
    return 1 if errors or (strict and warnings) else 0


def _rename_pair(text):
    old, sep, new = text.partition("=")
    if not sep or not old or not new:
        raise argparse.ArgumentTypeError(f"expected OLD=NEW, got {text!r}")
    return old, new


def _name_list(text):
    names = text.split(",")
    if len(names) < 2 or not all(names):
        raise argparse.ArgumentTypeError(f"expected two or more output names separated by commas, got {text!r}")
    return names


def _layout(text):
    skill, sep, reading = text.rpartition("=")
    if reading not in READING_NAMES or (sep and not skill):
        raise argparse.ArgumentTypeError(f"expected [SKILL=]READING with READING one of "
                                         f"{', '.join(READING_NAMES)}, got {text!r}")
    return (skill if sep else "*"), reading


def _tolerance(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0, got {text!r}")
    return value


def parse_args(argv=None):
    doc = __doc__.split("\n\n")
    parser = argparse.ArgumentParser(prog=PROG, description=doc[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(doc[2:]))
    _cli.add_version(parser)
    parser.add_argument("agent_folder", metavar="AGENT_FOLDER", help="folder with the agent description")
    parser.add_argument("--skill", metavar="NAME", help="check this skill and the skills under it "
                                                        "(default: the top skill)")
    parser.add_argument("--strict", action="store_true", help="exit with status 1 on warnings too")
    parser.add_argument("--reference", metavar="REF.jsonl",
                        help="compare the agent's decisions with the trained policy's, written in this file")
    parser.add_argument("--atol", type=_tolerance, default=1e-5, metavar="A",
                        help="with --reference: absolute tolerance of float parts (default 1e-5)")
    parser.add_argument("--rtol", type=_tolerance, default=1e-4, metavar="R",
                        help="with --reference: relative tolerance of float parts (default 1e-4)")
    parser.add_argument("--fix", metavar="OUT_FOLDER", help="write a corrected copy of the agent folder here")
    parser.add_argument("--layout", type=_layout, action="append", default=[], metavar="[SKILL=]READING",
                        help=f"with --fix: how to read logits that two layouts fit ({', '.join(READING_NAMES)})"
                             f", for SKILL or for every skill")
    parser.add_argument("--rename-input", type=_rename_pair, action="append", default=[], metavar="OLD=NEW",
                        help="with --fix: rename the model input OLD to NEW (repeatable), "
                             f"e.g. obs={contract.OBSERVATION_INPUT} or mask={contract.MASK_INPUT}")
    parser.add_argument("--rename-output", type=_rename_pair, action="append", default=[], metavar="OLD=NEW",
                        help="with --fix: rename the model output OLD to NEW (repeatable; all at once, "
                             f"so two outputs can swap names), e.g. output={contract.LOGITS_OUTPUT}")
    parser.add_argument("--concat-outputs", type=_name_list, metavar="A,B,...",
                        help=f"with --fix: join these outputs (one per part of the action space, in its "
                             f"order, named as after the renames) into one '{contract.LOGITS_OUTPUT}'")
    args = parser.parse_args(argv)
    for option in ("rename_input", "rename_output", "concat_outputs", "layout"):
        if getattr(args, option) and not args.fix:
            parser.error(f"--{option.replace('_', '-')} needs --fix OUT_FOLDER")
    return args


def _one_line(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


def _check_folder(folder, skill, title, strict, copy=False):
    """(reports, status) of the agent in ``folder``; UsageError for an unknown skill.
    ``copy``: the folder is --fix's copy, whose models must all be inside it."""
    with agent_modules_from(folder):
        try:
            reports = asyncio.run(_load_and_check(folder, skill))
        except UnknownSkill as exc:
            raise _cli.UsageError(f"--skill: {exc}") from None
        except Exception as exc:
            _cli.say(PROG, f"error: cannot check {folder}: {_one_line(exc)}")
            return None, 1
    if copy:
        for r in reports:
            if r.path and not _cli.is_within(r.path, folder):
                r.problems.append(Problem(ERROR, r.expected.skill, r.shown, "the copy still loads this model "
                                          "from outside OUT_FOLDER, uncorrected",
                                          "give the skill a checkpoint relative to the agent folder"))
    return reports, _print_reports(reports, title, strict)


def _compare(folder, steps, args, reports):
    """Print the comparison with the reference; its exit status."""
    if any(p.severity == ERROR for r in reports for p in r.problems):
        print("reference: not compared: the check found errors, so the agent would not decide like its "
              "networks")
        return 1
    try:
        comparison = compare_folder(folder, steps, args.skill, args.atol, args.rtol)
    except (ReferenceError, _cli.UnsafeTree) as exc:
        raise _cli.UsageError(f"--reference: {exc}") from None
    except Exception as exc:
        _cli.say(PROG, f"error: cannot run the agent on the reference: {_one_line(exc)}")
        return 1
    for line in comparison.lines(args.atol, args.rtol):
        print(line)
    return 0 if comparison.clean else 1


class _OneLineLogs(logging.Handler):
    """Logged warnings of the package and the core library as one line each on
    stderr. Errors are left out: each is raised too, and the check reports it
    (a step that fails while comparing with a reference is counted)."""

    def emit(self, record):
        if record.levelno >= logging.ERROR:
            return
        try:
            _cli.say(PROG, f"{record.levelname.lower()}: {_one_line(record.getMessage())}")
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def _logs_in_one_line():
    root = logging.getLogger()
    handler = _OneLineLogs(logging.WARNING)
    root.addHandler(handler)
    try:
        yield
    finally:
        root.removeHandler(handler)


def _onnx_installed():
    import importlib.util

    try:
        return importlib.util.find_spec("onnx") is not None
    except ValueError:  # sys.modules["onnx"] is None: taken away on purpose
        return False


def _body(argv):
    args = parse_args(argv)
    folder = os.path.abspath(args.agent_folder)
    if not os.path.isdir(folder):
        raise _cli.UsageError(f"{args.agent_folder} is not a folder")
    if args.fix:
        _cli.check_output(args.fix, [folder, args.reference], option="--fix", folder=True)
    if not _onnx_installed():
        if args.fix:
            raise _cli.UsageError("--fix needs the onnx package to edit models: pip install onnx")
        _cli.say(PROG, "note: the onnx package is not installed, so the graphs themselves (their last "
                       "operations, unread and recurrent inputs) are not read: pip install onnx")
    steps = None
    if args.reference:
        try:
            steps = read_reference(args.reference)
        except ReferenceError as exc:
            raise _cli.UsageError(f"--reference {args.reference}: {exc}") from None
    reports, status = _check_folder(folder, args.skill, args.agent_folder, args.strict)
    if reports is None:
        return status
    if not args.fix:
        if steps is not None:
            status = max(status, _compare(folder, steps, args, reports))
        return status
    return _fix(args, folder, reports, steps)


def _fix(args, folder, reports, steps):
    out = os.path.abspath(args.fix)
    requests = Requests(args.rename_input, args.rename_output, args.concat_outputs or [])
    compare = None if steps is None else lambda: compare_folder(out, steps, args.skill, args.atol, args.rtol)
    try:
        outcome = fix_agent(folder, out, reports, requests, dict(args.layout), compare)
    except (_cli.UnsafeTree, ValueError) as exc:
        raise _cli.UsageError(f"--fix: {exc}") from None
    for line in outcome.errors:
        print(f"{PROG}: error: --fix: {line}")
    if outcome.unproven:
        return 1
    print(f"copied {args.agent_folder} to {args.fix}, {outcome.written} model(s) corrected; checking the copy:")
    reports, status = _check_folder(out, args.skill, args.fix, args.strict, copy=True)
    if reports is None:
        return status
    if steps is not None:
        status = max(status, _compare(out, steps, args, reports))
    return 1 if outcome.refused or outcome.errors else status


def main(argv=None):
    def body():
        with _logs_in_one_line():
            return _body(argv)

    return _cli.run_main(PROG, body)

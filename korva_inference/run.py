"""Run an agent for inference and time each step.

Loads the agent in AGENT_FOLDER with the core library (`Agent.load`),
packages it with `korva_inference.agent_runner.AgentRunner`, feeds it
observations and prints one line per action (for the first 10 steps; longer
runs then show progress on stderr), then the latency of
`await runner.execute(obs)`: the first step on its own, then the median,
99th percentile and steps per second of the others.

The agent folder is put at the front of sys.path before the agent is loaded,
so the Python modules of its teachers, controllers and perceptors can sit in
the folder itself. Without AGENT_FOLDER the sample agent that ships with the
package (`korva_inference.sample_agent`, its ONNX models included) runs.

Observations are drawn from the skill's sensor spaces with a seeded random
generator (uniform within finite bounds, normal elsewhere), or read from a
JSON-lines file (UTF-8): one object per line, sensor name -> number or
(nested) list of numbers; null, NaN and infinities are refused.

With --trace every step is printed with the path of skills it took: each
selector followed by the child it chose (and that child's index among its
children), down to the skill that acted. The path is recorded through each
processor's `_execute`, which the package calls through the instance; the
timings then include the recording.

With --record RUN.jsonl every step is also written to a record, one JSON line
per step (path, chosen children, action, latency; see
korva_inference.record), that korva-compare compares with another run on the
same observations. --report RUN.html writes the run's latency, the skills
that decided and their actions as one self-contained HTML page
(korva_inference.report; needs matplotlib).

Any problem (not an agent folder, a missing model, a malformed observation,
a failing step) ends the run with one line on stderr and exit status 1; a
failing step names the skill it failed in. Warnings that the package or the
core library log are printed as one line each; the errors they log are the
ones the run reports, so they are not printed twice.

A wrong command line, or an output (--record, --report) that names an input
of the run or an existing file without --force, exits with status 2 before
anything runs. Ctrl-C ends the run after the step under way: the summary of
the steps done is printed, a record is closed as interrupted, and the exit
status is 130 (a second Ctrl-C stops at once, without a record).
"""
import argparse
import asyncio
import contextlib
import errno
import itertools
import json
import logging
import math
import os
import re
import signal
import statistics
import sys
import threading
import time

import numpy as np

from korva_inference import _cli
from korva_inference.check import preflight
from korva_inference.record import ObservationLines
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT

PROG = "korva-run"
DEFAULT_STEPS = 1000
SHOWN_STEPS = 10  # longer runs print the first actions, then progress on stderr
PROGRESS_LINES = 10  # per run of known length
PROGRESS_EVERY_UNKNOWN = 1000  # steps between progress lines when the length is unknown


class RunError(Exception):
    """A problem the user can fix; reported as one line, without a traceback."""


# -- observations -------------------------------------------------------------

def skill_names(agent):
    """The names of the skills reachable from the top skill, top first, each once."""
    names, pending = [], [agent.get_top_skill()]
    while pending:
        node = pending.pop(0)
        if node is None or node.get_name() in names:
            continue
        names.append(node.get_name())
        pending += [agent.get_node_by_name(child) for child in node.get_children() or ()]
    return names


def sensor_space(agent, skill=None):
    """The Dict space of raw sensors that ``skill`` (default: the top skill) takes."""
    node = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if node is None or not hasattr(node, "get_sim_sensor_space"):
        raise RunError(f"agent {agent.id} has no skill named {skill!r}; "
                       f"its skills: {', '.join(skill_names(agent))}")
    space = node.get_sim_sensor_space()
    if space is None:
        raise RunError(f"skill {node.get_name()!r} has no sensor space (is the agent initialised?)")
    return space


def _sample_box(rng, box):
    low = np.broadcast_to(np.asarray(box.low, dtype=np.float64), box.shape)
    high = np.broadcast_to(np.asarray(box.high, dtype=np.float64), box.shape)
    bounded = np.isfinite(low) & np.isfinite(high)
    uniform = rng.uniform(np.where(bounded, low, 0.0), np.where(bounded, high, 1.0))
    return np.where(bounded, uniform, rng.standard_normal(box.shape)).astype(np.float32)


def generated_observations(agent, count, seed=0, skill=None):
    """Yield ``count`` observations (sensor name -> float32 array) for an initialised agent.

    Values are uniform within each sensor's finite bounds and standard normal
    where a bound is missing; the same seed gives the same observations.
    ``count`` None yields without end.
    """
    boxes = list(sensor_space(agent, skill).spaces.items())
    rng = np.random.default_rng(seed)
    produced = 0
    while count is None or produced < count:
        yield {name: _sample_box(rng, box) for name, box in boxes}
        produced += 1


def _leaves(value):
    if isinstance(value, list):
        for item in value:
            yield from _leaves(item)
    else:
        yield value


def _sensor_value(name, raw, box):
    """The float32 array of one sensor's JSON value, refused unless every number is finite."""
    for leaf in _leaves(raw):
        if leaf is None:
            raise RunError(f"sensor {name!r} has null, not a number")
        if isinstance(leaf, str) or not isinstance(leaf, (int, float)):
            raise RunError(f"sensor {name!r} is not numeric: {raw!r}")
        if isinstance(leaf, float) and not math.isfinite(leaf):
            text = "NaN" if math.isnan(leaf) else "Infinity" if leaf > 0 else "-Infinity"
            raise RunError(f"sensor {name!r} has {text}, not a finite number")
    try:
        with np.errstate(over="ignore"):  # refused below
            value = np.asarray(raw, dtype=np.float32)
    except (TypeError, ValueError):  # ragged lists
        raise RunError(f"sensor {name!r} is not numeric: {raw!r}") from None
    if not np.all(np.isfinite(value)):
        raise RunError(f"sensor {name!r} has a value beyond the float32 range: {raw!r}")
    if value.size != math.prod(box.shape):
        raise RunError(f"sensor {name!r} has shape {value.shape}, expected {tuple(box.shape)}")
    return value.reshape(box.shape)


def _parse_observation(line, boxes):
    try:
        raw = json.loads(line.strip())
    except json.JSONDecodeError as exc:
        raise RunError(f"not valid JSON ({exc.msg}, column {exc.colno})") from None
    if not isinstance(raw, dict):
        raise RunError(f"expected an object of sensor values, got {type(raw).__name__}")
    obs = {}
    for name, box in boxes:
        if name not in raw:
            raise RunError(f"missing sensor {name!r}")
        obs[name] = _sensor_value(name, raw[name], box)
    return obs


def _text_line(line):
    """A line of the file as text; bytes must be UTF-8 and not binary data."""
    if isinstance(line, str):
        return line
    if b"\0" in line:
        raise RunError("binary data (a NUL byte), not JSON lines")
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise RunError(f"not UTF-8 text (byte 0x{line[exc.start]:02x} at column "
                       f"{exc.start + 1}), not JSON lines") from None


def read_observations(lines, space, source="observations"):
    """Yield the observations of JSON lines (blank lines skipped), checked against ``space``.

    ``lines`` may be text or bytes (decoded as UTF-8 line by line, so that an
    undecodable line is named by its number).
    """
    boxes = list(space.spaces.items())
    for number, line in enumerate(lines, start=1):
        try:
            line = _text_line(line)
            if not line.strip():
                continue
            obs = _parse_observation(line, boxes)
        except RunError as exc:
            raise RunError(f"{source} line {number}: {exc}") from None
        yield obs


# -- the path of skills a step takes ------------------------------------------

class PathRecorder:
    """Records which processors of a packaged tree run in a step, in order.

    Each processor's `_execute` is replaced on the instance by a wrapper that
    notes the processor and awaits the original: the package calls a child's
    `_execute` (and the runner the root's) through the instance, so the
    package's own decision is what is recorded.
    """

    def __init__(self, root):
        self.entered = []  # processors whose _execute started, outermost first
        self.active = []  # those whose _execute has not returned
        self._install(root, None)

    def _install(self, processor, parent):
        original = processor._execute

        async def _execute(*args, **kwargs):
            self.entered.append((processor, parent))
            self.active.append(processor)
            result = await original(*args, **kwargs)
            self.active.pop()
            return result

        processor._execute = _execute
        for child in getattr(processor, "child_skill_processors", None) or ():
            self._install(child, processor)

    def start(self):
        self.entered.clear()
        self.active.clear()

    def failed_skill(self):
        """The name of the innermost skill whose step did not return, or None."""
        return self.active[-1].get_skill_name() if self.active else None

    def path(self):
        """'mission -> navigate (0) -> steer (0)': each chosen child with its index."""
        parts = []
        for processor, parent in self.entered:
            name = processor.get_skill_name()
            if parent is not None:
                index = next(i for i, c in enumerate(parent.child_skill_processors) if c is processor)
                name += f" ({index})"
            parts.append(name)
        return " -> ".join(parts)


# -- output -------------------------------------------------------------------

def format_action(action):
    """Short text of an action: numbers to 4 significant digits, containers kept."""
    if isinstance(action, dict):
        return "{" + ", ".join(f"{k}: {format_action(v)}" for k, v in action.items()) + "}"
    if isinstance(action, (tuple, list)):
        return "(" + ", ".join(format_action(v) for v in action) + ")"
    array = np.asarray(action)
    if array.ndim == 0:
        value = array.item()
        return f"{value:.4g}" if isinstance(value, float) else str(value)
    return "[" + " ".join(format_action(v) for v in array) + "]"


def latency_summary(latencies_ns):
    """Median, p99 and steps per second of per-step times in nanoseconds.

    The first step (first model runs, lazy set-up) is shown on its own and
    left out of the figures when there are later steps.
    """
    first, rest = latencies_ns[0], sorted(latencies_ns[1:] or latencies_ns)
    p99 = rest[max(0, math.ceil(0.99 * len(rest)) - 1)]
    per_second = len(rest) / (sum(rest) / 1e9)
    return (f"first {first / 1e3:.1f} us; median {statistics.median(rest) / 1e3:.1f} us, "
            f"p99 {p99 / 1e3:.1f} us, {per_second:,.0f} steps/s")


class Progress:
    """Action lines for the first steps (every step when tracing, or when each
    observation is answered as it arrives), then a progress line on stderr
    now and then."""

    def __init__(self, total, quiet, recorder=None, answer_each=False):
        self.total = total
        self.quiet = quiet
        self.recorder = recorder
        self.answer_each = answer_each
        self.every = max(1, total // PROGRESS_LINES) if total else PROGRESS_EVERY_UNKNOWN
        self.tty = sys.stderr.isatty()

    def step(self, index, action):
        if self.quiet:
            return
        if self.recorder is not None:
            print(f"step {index}: {self.recorder.path()}: {format_action(action)}", flush=True)
            return
        if index < SHOWN_STEPS or self.answer_each:
            print(f"step {index}: {format_action(action)}", flush=True)
            return
        if index == SHOWN_STEPS:
            print("... (further actions not shown; progress on stderr)", flush=True)
        if index >= SHOWN_STEPS and (index + 1) % self.every == 0:
            of_total = f"/{self.total}" if self.total else ""
            end = "\r" if self.tty else "\n"
            print(f"step {index + 1}{of_total}", end=end, file=sys.stderr, flush=True)

    def done(self, count):
        if (not self.quiet and self.recorder is None and not self.answer_each and self.tty
                and count > SHOWN_STEPS):
            print(file=sys.stderr)


# -- the run ------------------------------------------------------------------

def _one_line(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


async def load_and_package(runner, folder, skill, refuse_outputs=None):
    """Load the agent in ``folder``, check its models, and package ``skill`` (None: the top skill).

    The check comes first: packaging loads the models, and the loader's helper
    may rewrite a model file as it does, which must not happen to a model the
    check refuses. ``refuse_outputs(models)`` is called once the agent is
    loaded, with the folders its models are read from.
    """
    try:
        await runner.load_agent(folder)
    except Exception as exc:
        raise RunError(f"cannot load an agent from {folder}: {_one_line(exc)}") from None
    if refuse_outputs is not None:
        refuse_outputs(model_inputs(runner.agent))
    space = sensor_space(runner.agent, skill)  # also rejects an unknown skill before packaging
    await preflight(runner.agent, skill, runner.network_mgr, folder, error=RunError, prefix=PROG)
    try:
        await runner.package(skill=skill)
    except Exception as exc:
        name = skill or runner.agent.get_top_skill().get_name()
        raise RunError(f"cannot package skill {name!r}: {_one_line(exc)}") from None
    return space


# -- outputs that never overwrite an input ------------------------------------

def check_outputs(args, folder, models=()):
    """Refuse --record and --report where they would overwrite an input of the
    run (the observations file, the agent folder or anything in it, a model
    file or its checkpoint folder) or each other, or an existing file
    without --force."""
    observations = args.observations if args.observations not in (None, "-") else None
    inputs = [observations, folder, *models]
    if args.record is not None and args.report is not None:
        try:
            _cli.check_output(args.report, [args.record], option="--report", force=True)
        except _cli.UsageError:
            raise _cli.UsageError(f"--record {args.record} and --report {args.report} name the "
                                  f"same file; give each its own") from None
    for option, path in (("--record", args.record), ("--report", args.report)):
        if path is not None:
            _cli.check_output(path, inputs, option=option, force=args.force)


def model_inputs(agent):
    """What the agent's models are read from: each skill's checkpoint folder."""
    folders = []
    for name in skill_names(agent):
        checkpoint = agent.get_node_by_name(name).get_checkpoint_uri()
        if checkpoint is not None:
            folders.append(os.fspath(checkpoint))
    return folders


def open_observations(path):
    """The file's lines as bytes (decoded line by line later)."""
    if path == "-":
        return contextlib.nullcontext(sys.stdin.buffer)
    try:
        return open(path, "rb")
    except OSError as exc:
        raise RunError(f"cannot read observations: {exc.strerror}: {path}") from None


async def failing_skill(runner, recorder, obs):
    """The skill a failed step failed in: known when tracing, else found by
    running the step once more with the path recorded (None if it passes)."""
    if recorder is None:
        recorder = PathRecorder(runner.skill_processor)
        recorder.start()
        try:
            await runner.execute(obs)
        except Exception:
            pass
    return recorder.failed_skill()


class CtrlC:
    """One Ctrl-C ends the run after the step under way; a second one, or one
    outside the steps, stops at once (KeyboardInterrupt).

    The package's steps run without handing control to the event loop, so
    asyncio's own handling of Ctrl-C (cancel the main task) would only take
    effect once a step waits for something. This handler notes the request,
    which the loop of steps reads after each step; a step that does wait
    (for a remote teacher, say) is cancelled, as the loop then runs.
    """

    def __init__(self):
        self.requested = False
        self.waiting_for_input = False  # reading the next observation (from stdin, say)
        self._task = self._loop = None  # the run's task while it runs steps
        self._previous = None

    def __enter__(self):
        # only where Ctrl-C would raise KeyboardInterrupt: not when the parent ignores it
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._on_sigint)
        return self

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False

    def steps_begin(self):
        self._task = asyncio.current_task()
        self._loop = asyncio.get_running_loop()

    def steps_end(self):
        self._task = None

    def _on_sigint(self, signum, frame):
        if self._task is None or self.requested:
            raise KeyboardInterrupt
        self.requested = True
        if self.waiting_for_input:  # no step under way: stop waiting
            raise KeyboardInterrupt
        self._loop.call_soon_threadsafe(self._cancel_waiting_step)

    def _cancel_waiting_step(self):
        # runs only while the run's task is suspended: inside a step that waits
        if self._task is not None:
            self._task.cancel()

    def cancelled(self):
        """Whether a CancelledError came from this handler (and is now handled)."""
        if not self.requested:
            return False
        uncancel = getattr(asyncio.current_task(), "uncancel", None)  # Python 3.11+
        if uncancel is not None:
            uncancel()
        return True


def _observed(observations, ctrl_c):
    """The observations, until Ctrl-C comes while the next one is awaited."""
    observations = iter(observations)
    while True:
        try:
            if ctrl_c is not None:
                ctrl_c.waiting_for_input = True
            obs = next(observations)
        except StopIteration:
            return
        except KeyboardInterrupt:
            if ctrl_c is None or not ctrl_c.requested:
                raise
            return
        finally:
            if ctrl_c is not None:
                ctrl_c.waiting_for_input = False
        yield obs


async def timed_steps(runner, observations, progress, recorder=None, steps_out=None, ctrl_c=None):
    """Execute every observation; the nanoseconds each `execute` took.

    ``steps_out`` (--record, --report) receives each step after it is timed.
    ``ctrl_c.requested`` ends the steps after the step under way.
    """
    latencies = []
    for index, obs in enumerate(_observed(observations, ctrl_c)):
        if recorder is not None:
            recorder.start()
        start = time.perf_counter_ns()
        try:
            action = await runner.execute(obs)
        except asyncio.CancelledError:
            if ctrl_c is not None and ctrl_c.cancelled():
                break  # the step was cut short: it is not counted
            raise
        except Exception as exc:
            skill = await failing_skill(runner, recorder, obs)
            where = f" (skill {skill})" if skill else ""
            raise RunError(f"step {index}{where}: {_one_line(exc)}") from None
        latency = time.perf_counter_ns() - start
        latencies.append(latency)
        if steps_out is not None:
            steps_out.step(index, action, latency)
        progress.step(index, action)
        if ctrl_c is not None and ctrl_c.requested:
            break
    progress.done(len(latencies))
    return latencies


async def run(folder, steps, observations_file, seed, skill, quiet, trace=False,
              record=None, report=None, ctrl_c=None, refuse_outputs=None):
    """Run the agent; True when Ctrl-C ended the run (``ctrl_c``: a CtrlC)."""
    from korva_inference.agent_runner import AgentRunner

    ctrl_c = ctrl_c or CtrlC()
    runner = AgentRunner()
    async with contextlib.AsyncExitStack() as cleanup:
        cleanup.push_async_callback(runner.close)
        space = await load_and_package(runner, folder, skill, refuse_outputs)
        cleanup.enter_context(frozen_heap())
        label = skill or runner.agent.get_top_skill().get_name()
        keep_steps = record is not None or report is not None
        recorder = PathRecorder(runner.skill_processor) if trace or keep_steps else None
        lines = None
        if observations_file:
            lines = cleanup.enter_context(open_observations(observations_file))
            if keep_steps:
                lines = ObservationLines(lines)
            observations = itertools.islice(read_observations(lines, space, observations_file), steps)
            total = steps
            source = "stdin" if observations_file == "-" else observations_file
        else:
            total = DEFAULT_STEPS if steps is None else steps
            observations = generated_observations(runner.agent, total, seed, skill)
            source = f"generated, seed {seed}"
        if not quiet:
            print(f"agent {runner.agent.id}, skill {label} "
                  f"({type(runner.skill_processor).__name__}), observations: {source}")
        steps_out = None
        if keep_steps:
            steps_out = _start_keeping(runner, folder, label, recorder, record, report, source,
                                       lines, seed, space)
            cleanup.callback(steps_out.abandon)  # no record unless it was closed
        progress = Progress(total, quiet, recorder if trace else None,
                            answer_each=observations_file == "-")
        ctrl_c.steps_begin()
        try:
            latencies = await timed_steps(runner, observations, progress, recorder, steps_out,
                                          ctrl_c)
        except Exception as exc:  # a failing step or observation: recorded up to it
            if steps_out is not None:
                steps_out.close(error=_one_line(exc))
            raise
        finally:
            ctrl_c.steps_end()
        if steps_out is not None:
            steps_out.close(interrupted=ctrl_c.requested)

    interrupted = ctrl_c.requested
    if not latencies:
        if interrupted:
            return True
        raise RunError("no observations to run")
    steps_text = "1 step" if len(latencies) == 1 else f"{len(latencies)} steps"
    traced = " (traced)" if trace else ""
    stopped = ", interrupted" if interrupted else ""
    print(f"{steps_text} of {label}{traced}{stopped}: {latency_summary(latencies)}")
    if record is not None and not quiet:
        print(f"recorded {steps_text} in {record}")
    if report is not None and interrupted:
        _cli.say(PROG, f"no report written: the run was interrupted ({report})")
    elif report is not None:
        steps_out.report.write(report)
        if not quiet:
            print(f"report: {report}")
    return interrupted


class _KeptSteps:
    """Each step kept for --record (written as it comes) and --report (aggregated)."""

    def __init__(self, recorder, report, writing):
        self.recorder = recorder
        self.report = report
        self.writing = writing

    def step(self, index, action, latency_ns):
        if self.writing:
            self.recorder.step(index, action, latency_ns)
        if self.report is not None:
            self.report.add(self.recorder.entry(index, action, latency_ns))

    def close(self, error=None, interrupted=False):
        self.recorder.close(error, interrupted)

    def abandon(self):
        self.recorder.abandon()


def _start_keeping(runner, folder, label, path_recorder, record, report, source, lines, seed, space):
    """Open the record (its header written) and the report's aggregation."""
    from korva_inference.record import (RunRecorder, generated_source_digest, loaded_models,
                                        versions)

    observations = ({"source": source, "file": os.path.abspath(source)}
                    if lines is not None and source != "stdin" else {"source": source})
    if lines is None:
        observations["seed"] = seed
    header = {"agent": runner.agent.id, "folder": folder, "skill": label, "versions": versions(),
              "models": loaded_models(runner.skill_processor), "observations": observations}
    digest = generated_source_digest(seed, space) if lines is None else None
    try:
        recorder = RunRecorder(record, path_recorder, header, lines, digest)
    except OSError as exc:
        raise RunError(f"cannot write the record: {exc.strerror}: {record}") from None
    run_report = None
    if report is not None:
        from korva_inference.report import RunReport

        run_report = RunReport(header)
    return _KeptSteps(recorder, run_report, writing=record is not None)


@contextlib.contextmanager
def frozen_heap():
    """Leave every object made so far (the libraries, the agent, its packaged
    processors) out of the collector's walks while the block runs: a full
    collection then walks only what the run keeps, not the tens of thousands
    of objects of loading (about 10 ms of CPU in the step it lands in, for
    the sample agent)."""
    import gc

    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def _put_first_on_path(folder):
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)


SAMPLE_ID = "sample-rover"
WRITE_MODELS = "python -m korva_inference.sample_agent.models"


def _is_sample_copy(folder):
    """Whether ``folder`` holds (a copy of) the sample agent."""
    try:
        with open(os.path.join(folder, "agent.json"), encoding="utf-8") as f:
            return json.load(f).get("id") == SAMPLE_ID
    except (OSError, ValueError, AttributeError):
        return False


def _check_sample_models(folder, installed):
    """Refuse to run the sample agent, or a copy of it, with a model missing.

    The package ships the sample's models and nothing here writes into the
    package, so a model missing from ``installed`` (the package's own sample)
    means an incomplete installation.
    """
    from korva_inference.sample_agent.models import missing_sample_models

    missing = missing_sample_models(folder)
    if not missing:
        return
    if installed:
        raise RunError(f"the sample agent's ONNX model {missing[0]} is missing from the package "
                       f"(it ships with it); reinstall korva_inference")
    raise RunError(f"the sample agent's ONNX model {missing[0]} is missing; "
                   f"write them with: {WRITE_MODELS} {folder}")


MISSING_MODULE = re.compile(r"No module named '([^'.]+)")


class OneLineLogs(logging.Handler):
    """Logged warnings as one line each on stderr. Errors that the package and
    the core library log are re-raised, and the run reports the exception, so
    they are left out rather than printed twice. A warning caused by a
    missing module (the loader's helper without onnx warns once per skill)
    is printed for the first skill only, saying how to install the module."""

    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.missing_modules = set()

    def emit(self, record):
        if record.levelno >= logging.ERROR:
            return
        try:
            message = _one_line(record.getMessage())
            missing = MISSING_MODULE.search(message)
            if missing:
                module = missing.group(1)
                if module in self.missing_modules:
                    return
                self.missing_modules.add(module)
                message += (f" (the module {module} is not installed: pip install {module}; "
                            f"this warning is not repeated for other skills)")
            _cli.say(PROG, f"{record.levelname.lower()}: {message}")
        except Exception:
            self.handleError(record)


def _route_logs():
    root = logging.getLogger()
    if not any(isinstance(h, OneLineLogs) for h in root.handlers):
        root.addHandler(OneLineLogs(logging.WARNING))


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="The agent folder is put at the front of sys.path before the agent is loaded,\n"
               "so the modules that agent.json names (teachers, controllers, perceptors) may\n"
               "live in it. A line of an observations file for the sample agent:\n"
               '  {"position": [1, -2], "velocity": [0.5, 0], "heading": [0.3], "battery": [0.8]}\n'
               "Exit status: 0 done, 1 a problem ended the run (one line on stderr), 2 a wrong\n"
               "command line or a refused output, 130 interrupted by Ctrl-C (the steps done are\n"
               "summed up and a record is closed as interrupted).")
    _cli.add_version(parser)
    parser.add_argument("agent_folder", nargs="?", default=SAMPLE_AGENT, metavar="AGENT_FOLDER",
                        help="folder with agent.json (default: the sample agent shipped with "
                             "the package)")
    parser.add_argument("--steps", type=int, metavar="N",
                        help=f"steps to run (default: {DEFAULT_STEPS}, or every line of --observations)")
    parser.add_argument("--observations", metavar="FILE.jsonl",
                        help="read observations from a JSON-lines file ('-' for stdin), one object "
                             "sensor name -> value per line, instead of generating them")
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="seed of generated observations (default: 0)")
    parser.add_argument("--skill", metavar="NAME", help="package this skill instead of the top skill")
    parser.add_argument("--trace", action="store_true",
                        help="print every step with the path of skills it took: each selector, "
                             "the child it chose and its index, down to the skill that acted")
    parser.add_argument("--quiet", action="store_true", help="print only the latency summary")
    parser.add_argument("--record", metavar="RUN.jsonl",
                        help="write every step (path, chosen children, action, latency) to a "
                             "JSON-lines record that korva-compare reads")
    parser.add_argument("--report", metavar="RUN.html",
                        help="write a self-contained HTML page of the run: latency, the skills "
                             "that decided, their actions (needs matplotlib)")
    parser.add_argument("--force", action="store_true",
                        help="replace an existing --record or --report file (never an input "
                             "of the run)")
    _cli.add_threads_option(parser)
    args = parser.parse_args(argv)
    _cli.check_threads_option(parser, args)
    if args.steps is not None and args.steps < 1:
        parser.error("--steps must be at least 1")
    if args.trace and args.quiet:
        parser.error("--trace and --quiet exclude each other")
    return args


def main(argv=None):
    return _cli.run_main(PROG, lambda: _main(argv))


def _main(argv):
    args = parse_args(argv)
    folder = os.path.abspath(args.agent_folder)
    check_outputs(args, folder)  # before anything runs; the models once the agent is loaded
    _route_logs()
    try:
        installed_sample = folder == os.path.abspath(SAMPLE_AGENT)
        if installed_sample or _is_sample_copy(folder):
            _check_sample_models(folder, installed_sample)
        _put_first_on_path(folder)
        _cli.quiet_sessions(args.threads)
        if args.report is not None:
            from korva_inference.report import require_matplotlib

            require_matplotlib(RunError)
        with CtrlC() as ctrl_c:
            interrupted = asyncio.run(run(
                folder, args.steps, args.observations, args.seed, args.skill, args.quiet,
                args.trace, args.record, args.report, ctrl_c,
                refuse_outputs=lambda models: check_outputs(args, folder, models)))
    except RunError as exc:
        _cli.say(PROG, f"error: {exc}")
        return 1
    except asyncio.CancelledError:  # Ctrl-C while the agent was loading
        raise KeyboardInterrupt from None
    except (_cli.UsageError, KeyboardInterrupt, BrokenPipeError):
        raise
    except Exception as exc:  # anything unforeseen still ends in one line
        if getattr(exc, "errno", None) == errno.EPIPE:
            raise
        _cli.say(PROG, f"error: {type(exc).__name__}: {_one_line(exc)}")
        return 1
    if interrupted:
        _cli.say(PROG, "interrupted")
        return _cli.EXIT_INTERRUPTED
    return 0


if __name__ == "__main__":
    sys.exit(main())

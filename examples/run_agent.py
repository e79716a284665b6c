"""Run an agent for inference and time each step.

Loads the agent in AGENT_FOLDER with the core library (`Agent.load`),
packages it with `korva_inference.agent_runner.AgentRunner`, feeds it
observations and prints one line per action (for the first 10 steps; longer
runs then show progress on stderr), then the latency of
`await runner.execute(obs)`: the first step on its own, then the median,
99th percentile and steps per second of the others.

The agent folder is put at the front of sys.path before the agent is loaded,
so the Python modules of its teachers, controllers and perceptors can sit in
the folder itself. Without AGENT_FOLDER the sample agent in
examples/sample_agent runs; its ONNX models are written first if missing.

Observations are drawn from the skill's sensor spaces with a seeded random
generator (uniform within finite bounds, normal elsewhere), or read from a
JSON-lines file: one object per line, sensor name -> number or (nested) list.

Any problem (not an agent folder, a missing model, a malformed observation)
ends the run with one line on stderr and exit status 1.
"""
import argparse
import asyncio
import contextlib
import itertools
import json
import math
import os
import statistics
import sys
import time

import numpy as np

from check_agent import preflight

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_AGENT = os.path.join(HERE, "sample_agent")
DEFAULT_STEPS = 1000
SHOWN_STEPS = 10  # longer runs print the first actions, then progress on stderr
PROGRESS_LINES = 10  # per run of known length
PROGRESS_EVERY_UNKNOWN = 1000  # steps between progress lines when the length is unknown


class RunError(Exception):
    """A problem the user can fix; reported as one line, without a traceback."""


# -- observations -------------------------------------------------------------

def sensor_space(agent, skill=None):
    """The Dict space of raw sensors that ``skill`` (default: the top skill) takes."""
    node = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if node is None or not hasattr(node, "get_sim_sensor_space"):
        raise RunError(f"agent {agent.id} has no skill named {skill!r}")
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
        try:
            value = np.asarray(raw[name], dtype=np.float32)
        except (TypeError, ValueError):
            raise RunError(f"sensor {name!r} is not numeric: {raw[name]!r}") from None
        if value.size != math.prod(box.shape):
            raise RunError(f"sensor {name!r} has shape {value.shape}, expected {tuple(box.shape)}")
        obs[name] = value.reshape(box.shape)
    return obs


def read_observations(lines, space, source="observations"):
    """Yield the observations of JSON lines (blank lines skipped), checked against ``space``."""
    boxes = list(space.spaces.items())
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        try:
            yield _parse_observation(line, boxes)
        except RunError as exc:
            raise RunError(f"{source} line {number}: {exc}") from None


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
    """Action lines for the first steps, then a progress line on stderr now and then."""

    def __init__(self, total, quiet):
        self.total = total
        self.quiet = quiet
        self.every = max(1, total // PROGRESS_LINES) if total else PROGRESS_EVERY_UNKNOWN
        self.tty = sys.stderr.isatty()

    def step(self, index, action):
        if self.quiet:
            return
        if index < SHOWN_STEPS:
            print(f"step {index}: {format_action(action)}", flush=True)
        elif index == SHOWN_STEPS:
            print("... (further actions not shown; progress on stderr)", flush=True)
        if index >= SHOWN_STEPS and (index + 1) % self.every == 0:
            of_total = f"/{self.total}" if self.total else ""
            end = "\r" if self.tty else "\n"
            print(f"step {index + 1}{of_total}", end=end, file=sys.stderr, flush=True)

    def done(self, count):
        if not self.quiet and self.tty and count > SHOWN_STEPS:
            print(file=sys.stderr)


# -- the run ------------------------------------------------------------------

def _one_line(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


async def load_and_package(runner, folder, skill):
    """Load the agent in ``folder`` and package ``skill`` (None: the top skill)."""
    try:
        await runner.load_agent(folder)
    except Exception as exc:
        raise RunError(f"cannot load an agent from {folder}: {_one_line(exc)}") from None
    space = sensor_space(runner.agent, skill)  # also rejects an unknown skill before packaging
    try:
        await runner.package(skill=skill)
    except Exception as exc:
        raise RunError(f"cannot package skill {skill or 'top'!r}: {_one_line(exc)}") from None
    return space


def open_observations(path):
    if path == "-":
        return contextlib.nullcontext(sys.stdin)
    try:
        return open(path, encoding="utf-8")
    except OSError as exc:
        raise RunError(f"cannot read observations: {exc.strerror}: {path}") from None


async def timed_steps(runner, observations, progress):
    """Execute every observation; the nanoseconds each `execute` took."""
    latencies = []
    for index, obs in enumerate(observations):
        start = time.perf_counter_ns()
        try:
            action = await runner.execute(obs)
        except Exception as exc:
            raise RunError(f"step {index}: {_one_line(exc)}") from None
        latencies.append(time.perf_counter_ns() - start)
        progress.step(index, action)
    progress.done(len(latencies))
    return latencies


async def run(folder, steps, observations_file, seed, skill, quiet):
    from korva_inference.agent_runner import AgentRunner

    runner = AgentRunner()
    async with contextlib.AsyncExitStack() as cleanup:
        cleanup.push_async_callback(runner.close)
        space = await load_and_package(runner, folder, skill)
        await preflight(runner.agent, skill, runner.network_mgr, folder, error=RunError)
        label = skill or runner.agent.get_top_skill().get_name()
        if observations_file:
            lines = cleanup.enter_context(open_observations(observations_file))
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
        latencies = await timed_steps(runner, observations, Progress(total, quiet))

    if not latencies:
        raise RunError("no observations to run")
    steps_text = "1 step" if len(latencies) == 1 else f"{len(latencies)} steps"
    print(f"{steps_text} of {label}: {latency_summary(latencies)}")


def _put_first_on_path(folder):
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)


def _prepare_sample(folder, quiet):
    """Write the sample agent's models when they are missing."""
    _put_first_on_path(HERE)
    from make_sample_models import missing_sample_models, write_sample_models

    if missing_sample_models(folder):
        if not quiet:
            print("writing the sample agent's ONNX models ...", file=sys.stderr)
        write_sample_models(folder)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="The agent folder is put at the front of sys.path before the agent is loaded,\n"
               "so the modules that agent.json names (teachers, controllers, perceptors) may\n"
               "live in it. A line of an observations file for the sample agent:\n"
               '  {"position": [1, -2], "velocity": [0.5, 0], "heading": [0.3], "battery": [0.8]}\n'
               "Problems end the run with one line on stderr and exit status 1.")
    parser.add_argument("agent_folder", nargs="?", default=SAMPLE_AGENT, metavar="AGENT_FOLDER",
                        help="folder with agent.json (default: the sample agent, whose models "
                             "are written first if missing)")
    parser.add_argument("--steps", type=int, metavar="N",
                        help=f"steps to run (default: {DEFAULT_STEPS}, or every line of --observations)")
    parser.add_argument("--observations", metavar="FILE.jsonl",
                        help="read observations from a JSON-lines file ('-' for stdin), one object "
                             "sensor name -> value per line, instead of generating them")
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="seed of generated observations (default: 0)")
    parser.add_argument("--skill", metavar="NAME", help="package this skill instead of the top skill")
    parser.add_argument("--quiet", action="store_true", help="print only the latency summary")
    args = parser.parse_args(argv)
    if args.steps is not None and args.steps < 1:
        parser.error("--steps must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    folder = os.path.abspath(args.agent_folder)
    try:
        if folder == os.path.abspath(SAMPLE_AGENT):
            _prepare_sample(folder, args.quiet)
        _put_first_on_path(folder)
        asyncio.run(run(folder, args.steps, args.observations, args.seed, args.skill, args.quiet))
    except RunError as exc:
        print(f"run_agent: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("run_agent: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # anything unforeseen still ends in one line
        print(f"run_agent: error: {type(exc).__name__}: {_one_line(exc)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

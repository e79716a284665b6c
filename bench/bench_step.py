"""Per-step time of AgentRunner.execute against its floor.

    python bench/bench_step.py [--steps N] [--block B] [--runs R] [--scenario NAME ...]
                               [--core fast|standin] [--stub-model]
    python bench/bench_step.py --runtime      # GraphRuntime around a bare session.run
    python bench/bench_step.py --breakdown    # the overhead split by part of the step
    python bench/bench_step.py --scenario discrete --only execute --steps 50000   # for a profiler

Scenarios (default: discrete, box, path3):
  discrete  one learned skill with a Discrete(4) action and a masking teacher
  box       one learned skill with a Box(2) action (unsquashed into [-2, 2])
  path3     two selectors and a leaf on every step: a selector over two
            selectors, each over two Discrete(4) skills like `discrete`
  selector  the sample agent (korva_inference.sample_agent): a selector over a selector
            and learned skills and a controller, three levels, with a perceptor

Core library: by default the benchmark's own (bench/fastcore, put in front of
the installed stand-in): the stand-in with its per-step calls written as a
well-written core writes them (conversion and filtering by slicing dicts,
normalisation, flattening and mask combination as single numpy expressions),
so that the floor is not inflated by slow Python loops and the package's own
cost shows. `--core standin` runs on the stand-in itself, as a second view.

For every scenario the script packages the agent with AgentRunner and builds
its FLOOR: a plain Python `async` loop that makes, per observation, the calls
the processors cannot avoid and nothing else:
  * the same core-library calls in the same order (convert_sim_sensors_to_korva_sensors,
    filter_sample, each sensor's normalize_sample, has_custom_action_space,
    is_controller, compute_selector_action_mask (twice per selector, as the
    selector computes its mask twice), combine_masks, flatten_sample,
    make_np_array, unsquash_action);
  * the same teacher, controller and perceptor coroutines (transform_sensors,
    compute_action_mask (twice per selector too), transform_action,
    compute_action; perceptors are reached through the conversion);
  * the same ONNX Runtime run: session.run of an onnxruntime.InferenceSession
    of the same model file, same options, the same output names, with the
    same feed the package builds (korva_inference/model_contract.py: the
    observation float32 [1, n], the mask float64);
  * the least glue that links them: reshaping views, the mask cast to
    float64, and a masked arg-max (or a clip) to read the action off the logits.
Before timing, the floor's action is checked against execute's for every
observation, so the floor walks the same path.

Timing alternates blocks of B steps of execute and of the floor (the order
swapped every round) so that machine noise hits both alike; every step is
timed on its own with perf_counter_ns.

Reading the output, per scenario (microseconds per step):
  execute  median / p99 of `await runner.execute(obs)`
  floor    median / p99 of a floor step
  own      execute minus floor (median, and p99 minus p99): what the package
           itself costs on top of the work it must do
  path     processors on the step's path (the floor's steps per observation)
  own/proc own median / path
  ratio    own median / floor median
With --runs R every figure is the median over R interleaved runs (each run is
printed too). --stub-model answers every model run, the package's and the
floor's, with one fixed output: the own cost that remains is the package's
work with warm caches; the difference to a normal run is what running
between two model runs (whose work evicts the caches) costs it. The machine may be shared: repeat runs and trust medians over p99.

--breakdown times, for the root processor, each part of its step against the
floor's share of that part (dispatch by AgentRunner.execute, the sensor
pipeline and one mask computation in it, the model run, action processing or
the selection) and prints each part's extra microseconds; parts are timed
separately, so they need not add up to the whole.
"""
import argparse
import asyncio
import gc
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import onnxruntime as ort

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
FASTCORE = os.path.join(HERE, "fastcore")
CORES = ("fast", "standin")


def chosen_core(argv):
    """The core library named by --core (read before korva_core is imported)."""
    for i, a in enumerate(argv):
        if a == "--core" and i + 1 < len(argv):
            return argv[i + 1]
        if a.startswith("--core="):
            return a.split("=", 1)[1]
    return "fast"


CORE = chosen_core(sys.argv)
if CORE == "fast":
    sys.path.insert(0, FASTCORE)  # the benchmark core library, in front of the stand-in
sys.path.insert(0, HERE)  # bench_skills: the teachers named in agent.json
sys.path.insert(0, os.path.join(REPO, "tests"))  # ONNX model builders

from models import linear_policy  # noqa: E402
from korva_core.spaces import Box, Discrete, MultiDiscrete  # noqa: E402
from korva_core.testing import write_agent_folder  # noqa: E402
from korva_core.utils import space_utils as su  # noqa: E402

from korva_inference import model_contract as contract  # noqa: E402
from korva_inference.agent_runner import AgentRunner  # noqa: E402
from korva_inference.route_node import RouteNode  # noqa: E402

import bench_skills  # noqa: E402

FLOAT_MIN = -3.4e38
OBSERVATIONS = 64

SENSORS = (
    {"name": "position", "shape": [2], "low": -10.0, "high": 10.0},
    {"name": "velocity", "shape": [2], "low": -5.0, "high": 5.0},
    {"name": "heading", "low": -3.2, "high": 3.2},
)
OBS_DIM = 5


# --- agents -------------------------------------------------------------------------

def linear_models(outputs, masked=True):
    """A checkpoint writer: a random linear policy per skill, `outputs[name]` wide."""
    def write(entry, checkpoint_dir):
        name = entry["name"]
        rng = np.random.default_rng(sum(map(ord, name)))
        n = outputs[name]
        linear_policy(os.path.join(checkpoint_dir, name + ".onnx"),
                      rng.normal(size=(OBS_DIM, n)), rng.normal(scale=0.1, size=n),
                      with_mask=masked)
    return write


DISCRETE = {"name": "turn", "kind": "skill", "action_space": Discrete(4),
            "checkpoint": "ck/turn", "teacher": bench_skills.MaskingTeacher}
# Box(2): the model answers two means and two further entries; its mask input
# (two entries) is added by the onnx helper when the model is loaded.
BOX = {"name": "move", "kind": "skill", "action_space": Box(-2.0, 2.0, (2,)),
       "checkpoint": "ck/move", "teacher": bench_skills.PassTeacher}
# Two selectors and a leaf on every path: top chooses left or right, each of
# them one of two Discrete(4) skills like DISCRETE.
PATH3 = ([{"name": "top", "kind": "selector", "children": ["left", "right"], "checkpoint": "ck/top"},
          {"name": "left", "kind": "selector", "children": ["turn_a", "turn_b"],
           "checkpoint": "ck/left"},
          {"name": "right", "kind": "selector", "children": ["turn_c", "turn_d"],
           "checkpoint": "ck/right"}]
         + [dict(DISCRETE, name=n, checkpoint="ck/" + n)
            for n in ("turn_a", "turn_b", "turn_c", "turn_d")])


def random_observations(count, seed=0):
    rng = np.random.default_rng(seed)
    return [{"position": rng.uniform(-10, 10, 2), "velocity": rng.uniform(-5, 5, 2),
             "heading": rng.uniform(-3.2, 3.2, 1)} for _ in range(count)]


def discrete_agent(root):
    folder = write_agent_folder(root, name="discrete", sensors=SENSORS, skills=[DISCRETE],
                                top_skill="turn", checkpoint_writer=linear_models({"turn": 4}))
    return folder, None


def box_agent(root):
    folder = write_agent_folder(root, name="box", sensors=SENSORS, skills=[BOX], top_skill="move",
                                checkpoint_writer=linear_models({"move": 4}, masked=False))
    return folder, None


def path3_agent(root):
    widths = {e["name"]: (2 if e["kind"] == "selector" else 4) for e in PATH3}
    folder = write_agent_folder(root, name="path3", sensors=SENSORS, skills=PATH3,
                                top_skill="top", checkpoint_writer=linear_models(widths))
    return folder, None


def selector_agent(root):
    """A copy of the sample agent's folder, with its models."""
    from korva_inference.run import generated_observations
    from korva_inference.sample_agent import copy_to

    folder = os.path.join(root, "sample_agent")
    copy_to(folder)
    sys.path.insert(0, folder)  # its teachers, controller and perceptor
    return folder, generated_observations


SCENARIOS = {"discrete": discrete_agent, "box": box_agent, "path3": path3_agent,
             "selector": selector_agent}
DEFAULT_SCENARIOS = ("discrete", "box", "path3")


# --- the floor ---------------------------------------------------------------------

class Floor:
    """The unavoidable per-step calls of one processor (and its children), made directly."""

    def __init__(self, processor):
        context = processor.context
        self.skill = context.skill
        self.agent_sensors = context.agent.sensors
        self.sim_sensor_space = processor.sim_sensor_space
        self.perceptors = processor.perceptors
        self.groups = processor.skill_group_skill_processors
        self.teacher = processor.teacher
        self.controller = processor.controller
        self.filter_keys = processor.filter_keys
        self.flat_space = processor.filtered_brindavel_sensor_space
        self.no_action_mask = processor.no_action_mask
        self.action_space = processor.action_space
        self.is_selector = isinstance(processor, RouteNode)
        self.children = [Floor(child) for child in getattr(processor, "child_skill_processors", [])]
        self.session = None
        engine = processor.onnx_engine
        if engine is not None:
            options = ort.SessionOptions()
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            self.session = ort.InferenceSession(engine.model_path, options,
                                                providers=["CPUExecutionProvider"])
            # The package's own contract picks the inputs and the logits.
            names = [i.name for i in self.session.get_inputs()]
            self.obs_name = names[contract.observation_input(names)]
            mask_at = contract.mask_input(names)
            self.mask_name = None if mask_at is None else names[mask_at]
            self.output_names = [o.name for o in self.session.get_outputs()]
            self.logits_at = contract.logits_output(self.output_names)

    async def sensors(self, obs):
        converted = await su.convert_sim_sensors_to_korva_sensors(
            obs, self.sim_sensor_space, self.agent_sensors, self.perceptors, self.groups)
        korva_obs = converted
        if self.controller is None and self.teacher is not None:
            korva_obs = await self.teacher.transform_sensors(converted, None)
        sample = su.filter_sample(korva_obs, self.filter_keys)
        for sensor in self.agent_sensors:
            name = sensor.name
            if name in self.filter_keys:
                sample[name] = sensor.normalize_sample(sample[name])
        return korva_obs, sample

    async def skill_mask(self, korva_obs, sim_action_mask, previous_action):
        teacher_mask = None
        if self.teacher is not None:
            teacher_mask = await self.teacher.compute_action_mask(korva_obs, previous_action)
        if self.skill.has_custom_action_space():
            sim_action_mask = self.no_action_mask
        if teacher_mask is None:
            teacher_mask = self.no_action_mask
        if sim_action_mask is None:
            sim_action_mask = self.no_action_mask
        return su.combine_masks(teacher_mask, sim_action_mask)

    async def selector_mask(self, korva_obs, previous_action):
        selector_mask = su.compute_selector_action_mask(self.skill, previous_action)
        teacher_mask = None
        if self.teacher is not None:
            teacher_mask = await self.teacher.compute_action_mask(korva_obs, previous_action)
        if teacher_mask is None:
            teacher_mask = self.no_action_mask
        return su.combine_masks(selector_mask, teacher_mask)

    def run(self, flat_obs, mask):
        feed = {self.obs_name: flat_obs.reshape(contract.OBSERVATION_BATCH, -1)}
        if self.mask_name is not None:
            feed[self.mask_name] = mask.astype(contract.MASK_DTYPE).reshape(1, -1)
        return self.session.run(self.output_names, feed)[self.logits_at][0]

    async def step(self, obs, sim_action_mask=None, previous_action=None):
        korva_obs, sample = await self.sensors(obs)
        if self.is_selector:
            mask = await self.selector_mask(korva_obs, previous_action)
            flat_obs = self.flat_space.flatten_sample(sample)
            mask = await self.selector_mask(korva_obs, previous_action)
            choice = int(np.argmax(np.where(mask > 0, self.run(flat_obs, mask), FLOAT_MIN)))
            if self.teacher is not None:
                chosen = await self.teacher.transform_action(korva_obs, choice)
                choice = int(chosen[1] if isinstance(chosen, tuple) else chosen)
            return await self.children[choice].step(obs, sim_action_mask)

        mask = await self.skill_mask(korva_obs, sim_action_mask, previous_action)
        flat_obs = self.flat_space.flatten_sample(sample)
        if self.skill.is_controller() and self.controller is not None:
            action = await self.controller.compute_action(korva_obs, previous_action)
        else:
            logits = su.make_np_array(self.run(flat_obs, mask))
            action = su.unsquash_action(self.read_action(logits, mask), self.action_space)
        if self.teacher is not None:
            action = await self.teacher.transform_action(korva_obs, action)
        return action

    def read_action(self, logits, mask):
        space = self.action_space
        if isinstance(space, Box):
            size = int(np.prod(space.shape))
            return np.clip(logits[:size], -1.0, 1.0).reshape(space.shape)
        if mask.shape[0] == logits.shape[0]:
            logits = np.where(mask > 0, logits, FLOAT_MIN)
        if isinstance(space, Discrete):
            return int(np.argmax(logits))
        if isinstance(space, MultiDiscrete):
            ends = np.cumsum(space.nvec)
            return np.array([int(np.argmax(part)) for part in np.split(logits, ends[:-1])])
        raise SystemExit(f"the floor reads no action of {space!r}")


# --- timing ------------------------------------------------------------------------

def same_action(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_action(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same_action, a, b))
    return np.array_equal(np.asarray(a), np.asarray(b))


async def timed(step, inputs, count, offset, times):
    n = len(inputs)
    clock = time.perf_counter_ns
    for i in range(offset, offset + count):
        item = inputs[i % n]
        start = clock()
        await step(item)
        times.append(clock() - start)


async def interleaved(steps_of, inputs, steps, block):
    """Per-step times of each step function, run in alternating blocks."""
    times = {label: [] for label in steps_of}
    for label, step in steps_of.items():  # warm-up
        await timed(step, inputs, 500, 0, [])
    gc.collect()
    order = list(steps_of)
    done = 0
    while done < steps:
        count = min(block, steps - done)
        for label in order:
            await timed(steps_of[label], inputs, count, done, times[label])
        order.reverse()
        done += count
    return times


def sync(fn):
    async def step(item):
        return fn(item)
    return step


async def breakdown_pairs(runner, floor, observations):
    """(package operation, its floor) per part of one step of the root processor,
    and the prepared inputs, one tuple per observation."""
    proc = runner.skill_processor
    inputs = []
    for obs in observations:
        sensors_filtered, korva_obs = await proc.process_sim_sensors(obs, None, None)
        floor_obs, sample = await floor.sensors(obs)
        if floor.is_selector:
            floor_mask = await floor.selector_mask(floor_obs, None)
        else:
            floor_mask = await floor.skill_mask(floor_obs, None, None)
        flat = floor.flat_space.flatten_sample(sample)
        raw = None
        if floor.session is not None and not floor.is_selector:
            raw = floor.read_action(su.make_np_array(floor.run(flat, floor_mask)), floor_mask)
        inputs.append((obs, sensors_filtered, korva_obs, flat, floor_mask, raw))

    async def floor_sensors(item):
        korva_obs, sample = await floor.sensors(item[0])
        if floor.is_selector:
            await floor.selector_mask(korva_obs, None)
            floor.flat_space.flatten_sample(sample)
            await floor.selector_mask(korva_obs, None)
        else:
            await floor.skill_mask(korva_obs, None, None)
            floor.flat_space.flatten_sample(sample)

    async def floor_mask(item):
        if floor.is_selector:
            return await floor.selector_mask(item[2], None)
        return await floor.skill_mask(item[2], None, None)

    def package_model(item):
        return proc.onnx_engine.get_action_dist_inputs(
            np.array(item[1]["observation"], dtype=np.float32), item[1]["action_mask"])

    pairs = {
        "AgentRunner.execute around _execute": (lambda item: runner.execute(item[0]),
                                                lambda item: proc._execute(item[0])),
        "sensor pipeline (process_sim_sensors)": (
            lambda item: proc.process_sim_sensors(item[0], None, None), floor_sensors),
        "  of which one compute_action_mask": (
            lambda item: proc.compute_action_mask(item[2], None, None), floor_mask),
        "model run (get_action_dist_inputs)": (sync(package_model),
                                               sync(lambda item: floor.run(item[3], item[4]))),
    }
    if floor.is_selector:
        def floor_choice(item):
            logits = floor.run(item[3], item[4])
            return int(np.argmax(np.where(item[4] > 0, logits, FLOAT_MIN)))
        pairs["selection (_get_selector_action, model run included)"] = (
            lambda item: proc._get_selector_action(item[1], None), sync(floor_choice))
    elif floor.session is not None:
        async def floor_action(item):
            action = su.unsquash_action(item[5], floor.action_space)
            if floor.teacher is not None:
                action = await floor.teacher.transform_action(item[2], action)
            return action
        pairs["action processing (process_action)"] = (
            lambda item: proc.process_action(item[0], item[2], item[5], None, unsquash_action=True),
            floor_action)
    return pairs, inputs


async def run_runtime(root, steps, block, runs):
    """GraphRuntime.get_action_dist_inputs against a bare session.run on the feed a
    plain caller builds, on the Discrete skill's model: (case, runs of times)."""
    runner, floor, observations = await packaged("discrete", root)
    engine = runner.skill_processor.onnx_engine
    session, names = floor.session, floor.output_names
    rng = np.random.default_rng(1)
    obs32 = [rng.normal(size=OBS_DIM).astype(np.float32) for _ in range(OBSERVATIONS)]
    mask = np.array([1.0, 1.0, 1.0, 0.0])
    cases = {
        "float32 observation, float64 mask": (
            lambda o: engine.get_action_dist_inputs(o, mask),
            lambda o: session.run(names, {floor.obs_name: o.reshape(1, -1),
                                          floor.mask_name: mask.reshape(1, -1)})[floor.logits_at]),
        "float64 observation, float64 mask": (
            lambda o: engine.get_action_dist_inputs(o, mask),
            lambda o: session.run(names, {floor.obs_name: o.reshape(1, -1).astype(np.float32),
                                          floor.mask_name: mask.reshape(1, -1)})[floor.logits_at]),
        "float32 observation, no mask (default mask)": (
            lambda o: engine.get_action_dist_inputs(o),
            lambda o: session.run(names, {floor.obs_name: o.reshape(1, -1),
                                          floor.mask_name: np.ones((1, 4))})[floor.logits_at]),
    }
    obs64 = [o.astype(np.float64) for o in obs32]
    result = {}
    for case, (package, plain) in cases.items():
        inputs = obs64 if case.startswith("float64") else obs32
        result[case] = [await interleaved({"execute": sync(package), "floor": sync(plain)},
                                          inputs, steps, block) for _ in range(runs)]
    await runner.close()
    return result


async def run_breakdown(name, root, steps, block):
    runner, floor, observations = await packaged(name, root)
    pairs, inputs = await breakdown_pairs(runner, floor, observations)
    whole = await interleaved({"execute": lambda item: runner.execute(item[0]),
                               "floor": lambda item: floor.step(item[0])}, inputs, steps, block)
    parts = {}
    for label, (package, floor_part) in pairs.items():
        times = await interleaved({"package": package, "floor": floor_part}, inputs, steps, block)
        parts[label] = (statistics.median(times["package"]) - statistics.median(times["floor"])) / 1000
    await runner.close()
    return whole, parts


async def packaged(name, root):
    folder, observation_maker = SCENARIOS[name](root)
    runner = AgentRunner()
    await runner.load_agent(str(folder))
    await runner.package()
    observations = (list(observation_maker(runner.agent, OBSERVATIONS, 0)) if observation_maker
                    else random_observations(OBSERVATIONS))
    floor = Floor(runner.skill_processor)
    counted = []
    for obs in observations:  # the floor walks execute's path
        expected, got = await runner.execute(obs), await counting(floor)(obs, counted)
        if not same_action(expected, got):
            raise SystemExit(f"{name}: the floor answered {got!r} where execute answered {expected!r}")
    floor.path_length = statistics.mean(counted)  # processors per step, on average
    return runner, floor, observations


def counting(floor):
    """floor.step, also appending how many processors (Floor.step calls) the step ran."""
    async def step(obs, counted):
        calls = []
        plain = Floor.step

        async def counted_step(self, *args, **kwargs):
            calls.append(self)
            return await plain(self, *args, **kwargs)

        Floor.step = counted_step  # only while checking the path, never while timing
        try:
            result = await floor.step(obs)
        finally:
            Floor.step = plain
        counted.append(len(calls))
        return result
    return step


def stub_model_runs(processor, floor):
    """Replace every session's run, the package's and the floor's alike, by one
    that answers a fixed output at once: what is left of the own cost is the
    package's work with warm caches, without the model run in between."""
    def stub(session):
        feed = {i.name: np.zeros([d if isinstance(d, int) else 1 for d in i.shape],
                                 np.float32 if "observation" in i.name.lower() else np.float64)
                for i in session.get_inputs()}
        answer = session.run(None, feed)
        session.run = lambda output_names, input_feed, run_options=None: answer

    if processor.onnx_engine is not None:
        stub(processor.onnx_engine.session)
        stub(floor.session)
    for child, child_floor in zip(getattr(processor, "child_skill_processors", []), floor.children):
        stub_model_runs(child, child_floor)


async def run_scenario(name, root, steps, block, only, runs=1, stub_model=False):
    """Per-step times of each loop, one dict per run, and the floor's path length."""
    runner, floor, observations = await packaged(name, root)
    if stub_model:
        stub_model_runs(runner.skill_processor, floor)
    steps_of = {"execute": runner.execute, "floor": floor.step}
    if only:
        times = []
        await timed(steps_of[only], observations, steps, 0, times)
        result = [{only: times}]
    else:
        result = [await interleaved(steps_of, observations, steps, block) for _ in range(runs)]
    await runner.close()
    return result, floor.path_length


def summary(times):
    us = sorted(t / 1000.0 for t in times)
    return statistics.median(us), us[min(len(us) - 1, int(0.99 * len(us)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000, help="timed steps of each loop")
    parser.add_argument("--block", type=int, default=500, help="steps per alternating block")
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), action="append",
                        help="run only this scenario (may repeat; default: "
                             + ", ".join(DEFAULT_SCENARIOS) + ")")
    parser.add_argument("--core", choices=CORES, default="fast",
                        help="core library: the benchmark's fast one (default) or the stand-in")
    parser.add_argument("--runs", type=int, default=1,
                        help="interleaved runs per scenario; the median of each figure is shown")
    parser.add_argument("--only", choices=("execute", "floor"),
                        help="run one loop alone, without warm-up or comparison (for profilers)")
    parser.add_argument("--stub-model", action="store_true",
                        help="answer every model run with a fixed output, in both loops")
    parser.add_argument("--runtime", action="store_true",
                        help="time GraphRuntime.get_action_dist_inputs against a bare session.run")
    parser.add_argument("--breakdown", action="store_true",
                        help="also time each part of the root processor's step against its floor")
    args = parser.parse_args()
    if args.runtime:
        with tempfile.TemporaryDirectory() as root:
            cases = asyncio.run(run_runtime(root, args.steps, args.block, args.runs))
        print("GraphRuntime.get_action_dist_inputs against session.run (us per call)")
        print(f"{'case':44s} {'runtime med/p99':>16s} {'run med/p99':>16s} {'own med/p99':>14s}")
        for case, runs in cases.items():
            rows = [(*summary(t["execute"]), *summary(t["floor"])) for t in runs]
            r_med, r_p99, f_med, f_p99 = (statistics.median(r[i] for r in rows) for i in range(4))
            print(f"{case:44s} {r_med:7.1f} /{r_p99:7.1f} {f_med:7.1f} /{f_p99:7.1f} "
                  f"{r_med - f_med:6.1f} /{r_p99 - f_p99:6.1f}", flush=True)
        return
    if args.breakdown:
        with tempfile.TemporaryDirectory() as root:
            for name in args.scenario or DEFAULT_SCENARIOS:
                whole, parts = asyncio.run(run_breakdown(name, root, args.steps, args.block))
                e_med, f_med = (statistics.median(whole[k]) / 1000 for k in ("execute", "floor"))
                total = e_med - f_med
                print(f"{name}: execute {e_med:.1f} us, floor {f_med:.1f} us, "
                      f"overhead {total:.1f} us ({total / f_med:+.1%})")
                for label, extra in parts.items():
                    print(f"  {label:55s} {extra:+6.1f} us  {extra / total:6.0%} of the overhead")
        return

    print(f"core library: {CORE} ({os.path.dirname(su.__file__)})")
    print(f"{'scenario':10s} {'execute med/p99':>16s} {'floor med/p99':>16s} {'own med/p99':>14s}"
          f" {'path':>5s} {'own/proc':>9s} {'ratio':>7s}   (us per step)")
    with tempfile.TemporaryDirectory() as root:
        for name in args.scenario or DEFAULT_SCENARIOS:
            runs, path = asyncio.run(run_scenario(name, root, args.steps, args.block, args.only,
                                                  args.runs, args.stub_model))
            if args.only:
                med, p99 = summary(runs[0][args.only])
                print(f"{name:10s} {args.only} alone: median {med:.1f} us, p99 {p99:.1f} us")
                continue
            rows = []
            for times in runs:
                (e_med, e_p99), (f_med, f_p99) = summary(times["execute"]), summary(times["floor"])
                rows.append((e_med, e_p99, f_med, f_p99, e_med - f_med, e_p99 - f_p99))
                if len(runs) > 1:
                    print_row(f"  run {len(rows)}", rows[-1], path)
            row = tuple(statistics.median(r[i] for r in rows) for i in range(6))
            print_row(name if len(runs) == 1 else f"{name} (median of {len(runs)} runs)", row, path)


def print_row(label, row, path):
    e_med, e_p99, f_med, f_p99, own_med, own_p99 = row
    print(f"{label:10s} {e_med:7.1f} /{e_p99:7.1f} {f_med:7.1f} /{f_p99:7.1f} {own_med:6.1f} /{own_p99:6.1f}"
          f" {path:5.2f} {own_med / path:9.1f} {own_med / f_med:+7.1%}", flush=True)


if __name__ == "__main__":
    main()

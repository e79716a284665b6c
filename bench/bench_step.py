"""Per-step speed and memory of AgentRunner.execute.

Builds two agents in a temporary folder (a learned Discrete skill; a selector
over two learned skills), then times `await runner.execute(obs)` and checks
that a long run keeps memory flat.

    python bench/bench_step.py [--steps N]

Prints microseconds per step (median of repeats) and the growth of traced
memory, live objects and RSS over the soak.
"""
import argparse
import asyncio
import gc
import os
import resource
import statistics
import sys
import tempfile
import time
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from models import linear_policy  # noqa: E402
from korva_core.spaces import Discrete  # noqa: E402
from korva_core.testing import write_agent_folder  # noqa: E402

from korva_inference.agent_runner import AgentRunner  # noqa: E402

SENSORS = ({"name": "obs", "shape": [8], "low": -1.0, "high": 1.0},)


def write_models(entry, checkpoint_dir):
    outputs = 2 if entry["name"] == "root" else 4
    rng = np.random.default_rng(len(entry["name"]))
    linear_policy(os.path.join(checkpoint_dir, entry["name"] + ".onnx"),
                  rng.normal(size=(8, outputs)), np.zeros(outputs))


def write_agents(root):
    leaf = {"name": "leaf", "kind": "skill", "action_space": Discrete(4), "checkpoint": "ck/leaf"}
    other = {"name": "other", "kind": "skill", "action_space": Discrete(4), "checkpoint": "ck/other"}
    single = write_agent_folder(root, name="single", skills=[leaf], top_skill="leaf",
                                sensors=SENSORS, checkpoint_writer=write_models)
    selector = write_agent_folder(
        root, name="selector", sensors=SENSORS, checkpoint_writer=write_models,
        skills=[leaf, other, {"name": "root", "kind": "selector", "children": ["leaf", "other"],
                              "checkpoint": "ck/root"}],
        top_skill="root")
    return {"learned skill": single, "selector over two skills": selector}


def rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def measure(folder, steps):
    runner = AgentRunner()
    await runner.load_agent(str(folder))
    await runner.package()
    obs = {"obs": np.linspace(-1, 1, 8)}
    for _ in range(200):  # warm-up
        await runner.execute(obs)

    timings = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(1000):
            await runner.execute(obs)
        timings.append((time.perf_counter() - start) / 1000 * 1e6)

    gc.collect()
    tracemalloc.start()
    objects_before, traced_before, rss_before = len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss_kib()
    for _ in range(steps):
        await runner.execute(obs)
    gc.collect()
    objects_after, traced_after, rss_after = len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss_kib()
    tracemalloc.stop()
    await runner.close()
    return statistics.median(timings), objects_after - objects_before, traced_after - traced_before, rss_after - rss_before


def main():
    parser = argparse.ArgumentParser(description="per-step speed and memory")
    parser.add_argument("--steps", type=int, default=20000, help="soak length")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for label, folder in write_agents(tmp).items():
            us, objects, traced, rss = asyncio.run(measure(folder, args.steps))
            print(f"{label:26s} {us:8.1f} us/step   over {args.steps} steps: "
                  f"live objects {objects:+d}, traced memory {traced:+d} B, max RSS {rss:+d} KiB")


if __name__ == "__main__":
    main()

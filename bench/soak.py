"""Memory soak: long runs of the sample agent must keep memory flat.

    python bench/soak.py [--steps N] [--cycles N]

The sample agent (korva_inference.sample_agent, copied with its models to a
temporary folder) runs, in one process:
  1. N steps (default 100 000) of its top skill, a selector over a selector,
     a learned skill and a controller, with teachers and a perceptor;
  2. N steps of one of its learned skills packaged alone;
  3. runner cycles (default 1 000 each): construct an AgentRunner, load the
     agent, package, execute, close; once loading the agent from its folder
     every time, once handing the runner an agent object loaded before.

After a warm-up, each run is measured from a collected heap: live objects
(`len(gc.get_objects())` after `gc.collect()`) must not grow, and over the
step runs resident memory (current RSS from /proc/self/statm, read after
malloc_trim) must grow by less than 1 MiB. For the runner cycles RSS is
shown but is no goal: ONNX Runtime's own session creation grows it.
Prints the figures; exits 1 if a goal is missed.
"""
import argparse
import asyncio
import ctypes
import gc
import os
import sys
import tempfile
import time

from korva_core.agent.agent import Agent

from korva_inference.agent_runner import AgentRunner
from korva_inference.run import generated_observations
from korva_inference.sample_agent import copy_to as copy_sample_agent

LEARNED_SKILL = "steer"
RSS_LIMIT = 1 << 20          # bytes of resident growth allowed after warm-up
OBJECT_SLACK = 16            # live objects that may come and go (caches, free lists)
PAGE = os.sysconf("SC_PAGE_SIZE")


def _malloc_trim():
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except AttributeError:  # not glibc
        return lambda: None
    return lambda: trim(0)


release_free_heap = _malloc_trim()


def rss_bytes():
    """Current resident memory, once the C heap has handed back its free pages.

    Without the trim the figure would also count memory that was freed but
    kept by the allocator (loading ONNX Runtime sessions over and over
    fragments the heap), which is not memory anyone holds.
    """
    release_free_heap()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def live_objects():
    gc.collect()
    return len(gc.get_objects())


def sample_agent(root):
    """A copy of the sample agent with its models, importable as an agent."""
    folder = os.path.join(root, "sample_agent")
    copy_sample_agent(folder)
    sys.path.insert(0, folder)  # its teachers, controller and perceptor
    return folder


class Probe:
    """Objects and RSS at the start and the end of a measured stretch."""

    def __init__(self, label, units, rss_goal=True):
        self.label, self.units, self.rss_goal = label, units, rss_goal

    def __enter__(self):
        self.objects, self.rss = live_objects(), rss_bytes()
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        self.object_growth = live_objects() - self.objects
        self.rss_growth = rss_bytes() - self.rss
        return False

    def verdict(self):
        misses = []
        if self.object_growth > OBJECT_SLACK:
            misses.append(f"live objects grew by {self.object_growth}")
        if self.rss_goal and self.rss_growth >= RSS_LIMIT:
            misses.append(f"RSS grew by {self.rss_growth / 1024:.0f} KiB")
        print(f"{self.label:44s} {self.units:>16s} {self.seconds:7.1f} s   "
              f"live objects {self.object_growth:+5d} (of {self.objects})   "
              f"RSS {self.rss_growth / 1024:+7.0f} KiB{'' if self.rss_goal else ' (info)'}   "
              f"{'ok' if not misses else 'MISSED'}")
        return misses


async def soak_steps(label, folder, skill, steps, obs):
    runner = AgentRunner()
    await runner.load_agent(folder)
    await runner.package(skill=skill)
    warm = min(steps, 10_000)
    for i in range(warm):
        await runner.execute(obs[i % len(obs)])
    with Probe(label, f"{steps} steps") as probe:
        for i in range(steps):
            await runner.execute(obs[i % len(obs)])
    await runner.close()
    return probe.verdict()


async def one_cycle(agent, obs):
    runner = AgentRunner()
    await runner.load_agent(agent)
    await runner.package()
    for o in obs:
        await runner.execute(o)
    await runner.close()


async def soak_cycles(label, agent_of_cycle, cycles, obs):
    warm = min(cycles, 50)
    for _ in range(warm):
        await one_cycle(agent_of_cycle(), obs)
    # Each cycle creates an ONNX Runtime session per model, and creating
    # sessions alone, without any of our code, grows RSS by about 1 KiB per
    # five sessions that no trim gives back: RSS is shown, objects must hold.
    with Probe(label, f"{cycles} cycles", rss_goal=False) as probe:
        for _ in range(cycles):
            await one_cycle(agent_of_cycle(), obs)
    return probe.verdict()


async def soak(folder, steps, cycles):
    agent = Agent.load(folder)
    await agent.init()
    # Drawn once: the soak measures the runner, not the making of observations.
    obs = list(generated_observations(agent, 256, seed=0))
    misses = []
    misses += await soak_steps("selector tree (top skill)", folder, None, steps, obs)
    misses += await soak_steps(f"learned skill {LEARNED_SKILL!r} alone", folder, LEARNED_SKILL,
                               steps, obs)
    misses += await soak_cycles("runner cycles, agent loaded from its folder",
                                lambda: folder, cycles, obs[:4])
    misses += await soak_cycles("runner cycles, one agent object reused",
                                lambda: agent, cycles, obs[:4])
    return misses


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100_000, help="steps per soak")
    parser.add_argument("--cycles", type=int, default=1_000, help="runner cycles per soak")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = sample_agent(tmp)
        misses = asyncio.run(soak(folder, args.steps, args.cycles))
    if misses:
        print("soak: goals missed: " + "; ".join(misses), file=sys.stderr)
        return 1
    print("soak: memory flat")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The sample agent in a control loop: per-step time, CPU and threads at 50 Hz and 1 kHz.

    python bench/control_loop.py [--seconds S] [--rates 50,1000] [--sessions single,default]
                                 [--gc default,freeze] [--clock asyncio|sleep] [--agent FOLDER]
    python bench/control_loop.py --seconds 3      # a quick run

For each rate, session kind and collector mode, one fresh process loads and
packages the agent (korva_inference.sample_agent by default) with AgentRunner,
draws 1000 observations from its sensor spaces (seed 0, made before timing),
runs 100 warm-up steps back to back and then a fixed-rate loop for S seconds
(default 20): wait for the tick, `await runner.execute(obs)`, repeat. A step
that overruns its tick is followed at once by the next step; ticks that have
passed meanwhile are skipped (counted as `missed`).

Session kinds (korva_inference.graph_runtime.session_settings, set before
loading):
  single   intra_op_num_threads=1, allow_spinning=False (what korva-run uses)
  default  nothing set: ONNX Runtime's defaults, a thread pool per session
Collector modes:
  default  the interpreter's collector as it comes
  freeze   gc.freeze() after packaging: everything made while loading is kept
           out of later collections
Tick clocks:
  asyncio  `await asyncio.sleep(...)` until the tick (as an application on an
           event loop would; the loop's selector wakes on whole milliseconds)
  sleep    `time.sleep(...)` until the tick, then run the step on the loop

Columns (times in microseconds):
  p50 p99 p99.9 max   the time of `await runner.execute(obs)`, per step
  cpu p50/p99.9/max   the loop thread's CPU time in each step (time.thread_time_ns):
                      the step without the time it waited for a CPU
  late p99            how late the loop woke for a tick (p99)
  cpu%                process CPU time over wall time during the loop: share of one core
  thr                 OS threads (/proc/self/task): after imports / with one session
                      of the top skill's model loaded / with the agent packaged
  vcs/s ics/s         context switches per second of the whole process: voluntary (a
                      thread went to sleep: the loop between ticks, pool threads) and
                      involuntary (a thread was preempted: other work on the machine)
  flt/s               minor page faults per second (memory first touched)
  gc                  collections during the loop per generation (0/1/2), and the
                      longest one (longest, microseconds)
  full gc             one full collection (gc.collect()) just before the loop, in
                      microseconds: what a generation-2 collection costs the step it
                      lands in, with the objects the collector then walks
  tail p/w/f/gc of n  of the n slowest steps (0.1 %), how many had the loop's thread
                      preempted (p), sleeping to wait (w: a voluntary switch, as when
                      waiting for a pool thread), touching new memory (f: a minor fault),
                      or overlapped a collection (gc). Counted with getrusage around
                      each step, outside its timing.

The machine's load (`uptime`) is printed first: on a machine shared with other
work the tail reflects it. Run the side-by-side comparisons in one invocation.
"""
from __future__ import annotations

import argparse
import array
import asyncio
import gc
import json
import math
import os
import resource
import subprocess
import sys
import time

OBSERVATIONS = 1000
WARM_UP_STEPS = 100
PREEMPTED, WAITED, FAULTED = 1, 2, 4  # what happened to the loop's thread during a step


def os_threads():
    return len(os.listdir("/proc/self/task"))


def percentile(sorted_values, fraction):
    """The nearest-rank percentile of sorted values."""
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


# -- one configuration, in its own process ------------------------------------------

class CollectorWatch:
    """Start and end (perf_counter_ns) and generation of every collection while active."""

    def __init__(self):
        self.collections = []
        self._start = None
        self.active = False

    def __call__(self, phase, info):
        if not self.active:
            return
        if phase == "start":
            self._start = time.perf_counter_ns()
        elif self._start is not None:
            self.collections.append((self._start, time.perf_counter_ns(), info["generation"]))
            self._start = None


def first_model_file(folder):
    for root, _dirs, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if name.endswith(".onnx"):
                return os.path.join(root, name)
    raise SystemExit(f"no ONNX model in {folder}")


async def wait_until(deadline_ns, clock):
    delay = (deadline_ns - time.perf_counter_ns()) / 1e9
    if delay <= 0:
        return
    if clock == "asyncio":
        await asyncio.sleep(delay)
    else:
        time.sleep(delay)


async def control_loop(runner, observations, rate, seconds, clock, watch):
    period = round(1e9 / rate)
    # Flat arrays of numbers: the loop keeps no object per step that the collector tracks,
    # so the collections counted are the package's (and the interpreter's) own.
    steps, step_cpu, lateness, begins, events = (array.array("q") for _ in range(5))
    missed = 0
    watch.active = True
    usage0, cpu0 = resource.getrusage(resource.RUSAGE_SELF), time.process_time_ns()
    start = time.perf_counter_ns()
    end = start + round(seconds * 1e9)
    tick = start + period
    index = 0
    while tick < end:
        await wait_until(tick, clock)
        before = thread_usage()
        cpu_begin = time.thread_time_ns()
        begin = time.perf_counter_ns()
        await runner.execute(observations[index % len(observations)])
        done = time.perf_counter_ns()
        step_cpu.append(time.thread_time_ns() - cpu_begin)
        after = thread_usage()
        steps.append(done - begin)
        lateness.append(begin - tick)
        begins.append(begin)
        events.append((after.ru_nivcsw > before.ru_nivcsw) * PREEMPTED
                      + (after.ru_nvcsw > before.ru_nvcsw) * WAITED
                      + (after.ru_minflt > before.ru_minflt) * FAULTED)
        index += 1
        tick += period
        if done > tick:  # overran: the next step at once, passed ticks skipped
            skipped = (done - tick) // period
            missed += skipped
            tick += skipped * period
    wall = time.perf_counter_ns() - start
    cpu = time.process_time_ns() - cpu0
    usage = resource.getrusage(resource.RUSAGE_SELF)
    watch.active = False
    return steps, step_cpu, lateness, begins, events, missed, wall, cpu, usage0, usage


def thread_usage():
    """The calling thread's own counts (the loop's thread: the one that runs the steps)."""
    return resource.getrusage(resource.RUSAGE_THREAD)


def tail_causes(steps, begins, events, collections):
    """Of the slowest 0.1 % of steps (at least one): how many were preempted
    (an involuntary switch of the loop's thread), waited (a voluntary switch:
    the thread slept, e.g. for a pool thread), touched new memory (a minor
    fault) or overlapped a collection; and their count."""
    count = max(1, len(steps) // 1000)
    slowest = sorted(range(len(steps)), key=steps.__getitem__)[-count:]
    causes = [sum(1 for i in slowest if events[i] & flag) for flag in (PREEMPTED, WAITED, FAULTED)]
    collected = sum(
        any(start < begins[i] + steps[i] and end > begins[i] for start, end, _ in collections)
        for i in slowest)
    return causes + [collected, count]


async def measure(args):
    from korva_inference import graph_runtime
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.run import generated_observations

    threads_imported = os_threads()
    if args.sessions == "single":
        graph_runtime.session_settings(intra_op_num_threads=1, allow_spinning=False)
    one = graph_runtime.GraphRuntime(first_model_file(args.agent))
    threads_one_session = os_threads()
    del one

    runner = AgentRunner()
    await runner.load_agent(args.agent)
    await runner.package()
    threads_packaged = os_threads()
    observations = list(generated_observations(runner.agent, OBSERVATIONS, 0))
    for i in range(WARM_UP_STEPS):
        await runner.execute(observations[i % len(observations)])
    gc.collect()
    if args.gc == "freeze":
        gc.freeze()
    scanned = len(gc.get_objects())  # what a full collection walks (frozen objects are not)
    full_gc = time.perf_counter_ns()
    gc.collect()
    full_gc = time.perf_counter_ns() - full_gc
    watch = CollectorWatch()
    gc.callbacks.append(watch)
    steps, step_cpu, lateness, begins, events, missed, wall, cpu, u0, u1 = await control_loop(
        runner, observations, args.rate, args.seconds, args.clock, watch)
    gc.callbacks.remove(watch)
    await runner.close()

    ordered, late, on_cpu = sorted(steps), sorted(lateness), sorted(step_cpu)
    per_generation = [sum(1 for *_, g in watch.collections if g == n) for n in range(3)]
    longest = max((e - s for s, e, _ in watch.collections), default=0)
    seconds = wall / 1e9
    return {
        "rate": args.rate, "sessions": args.sessions, "gc": args.gc, "clock": args.clock,
        "steps": len(steps), "missed": missed,
        "p50": percentile(ordered, 0.5), "p99": percentile(ordered, 0.99),
        "p99.9": percentile(ordered, 0.999), "max": ordered[-1],
        "late_p99": percentile(late, 0.99),
        "cpu_p50": percentile(on_cpu, 0.5), "cpu_p99.9": percentile(on_cpu, 0.999),
        "cpu_max": on_cpu[-1],
        "cpu": cpu / wall,
        "threads": [threads_imported, threads_one_session, threads_packaged],
        "switches_per_s": [(u1.ru_nvcsw - u0.ru_nvcsw) / seconds,
                           (u1.ru_nivcsw - u0.ru_nivcsw) / seconds],
        "steps_preempted": sum(1 for e in events if e & PREEMPTED),
        "steps_waited": sum(1 for e in events if e & WAITED),
        "faults_per_s": (u1.ru_minflt - u0.ru_minflt) / seconds,
        "scanned": scanned, "full_gc": full_gc,
        "collections": per_generation, "gc_longest": longest,
        "tail": tail_causes(steps, begins, events, watch.collections),
    }


def child_main(args):
    sys.path.insert(0, args.agent)  # the agent's own modules, as korva-run does
    result = asyncio.run(measure(args))
    print(json.dumps(result))
    return 0


# -- the side-by-side run ---------------------------------------------------------

HEADER = (f"{'rate':>6} {'sessions':<8} {'gc':<7} {'steps':>6} {'missed':>6} {'p50':>7} "
          f"{'p99':>7} {'p99.9':>7} {'max':>7} {'cpu p50/p99.9/max':>17} {'late p99':>9} {'cpu%':>6} {'thr':>9} "
          f"{'vcs/s':>6} {'ics/s':>6} {'flt/s':>6} {'gc':>9} {'longest':>7} {'full gc':>7} {'tail p/w/f/gc of n':>18}")


def row(r):
    us = lambda ns: f"{ns / 1e3:7.0f}"  # noqa: E731
    threads = "/".join(str(t) for t in r["threads"])
    on_cpu = "/".join(f"{r[k] / 1e3:.0f}" for k in ("cpu_p50", "cpu_p99.9", "cpu_max"))
    collections = "/".join(str(n) for n in r["collections"])
    *causes, count = r["tail"]
    tail = "/".join(str(c) for c in causes) + f" of {count}"
    return (f"{r['rate']:>6} {r['sessions']:<8} {r['gc']:<7} {r['steps']:>6} {r['missed']:>6} "
            f"{us(r['p50'])} {us(r['p99'])} {us(r['p99.9'])} {us(r['max'])} {on_cpu:>17} "
            f"{us(r['late_p99']):>9} {100 * r['cpu']:6.1f} {threads:>9} "
            f"{r['switches_per_s'][0]:6.0f} {r['switches_per_s'][1]:6.0f} "
            f"{r['faults_per_s']:6.1f} {collections:>9} {r['gc_longest'] / 1e3:7.0f} {r['full_gc'] / 1e3:7.0f} {tail:>18}")


def run_child(args, rate, sessions, collector):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--rate", str(rate),
               "--sessions", sessions, "--gc", collector, "--seconds", str(args.seconds),
               "--clock", args.clock, "--agent", args.agent]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"the {sessions} sessions at {rate} Hz failed (status {done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def names(text, allowed):
    chosen = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [part for part in chosen if part not in allowed]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"choose from {', '.join(allowed)}")
    return chosen


def rates(text):
    try:
        chosen = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("comma-separated whole numbers of Hz") from None
    if not chosen or min(chosen) < 1:
        raise argparse.ArgumentTypeError("comma-separated whole numbers of Hz")
    return chosen


def main(argv=None):
    from korva_inference.sample_agent import FOLDER

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 2)[2])
    parser.add_argument("--seconds", type=float, default=20.0, help="loop time per row (default 20)")
    parser.add_argument("--rates", type=rates, default=[50, 1000], help="Hz (default 50,1000)")
    parser.add_argument("--sessions", type=lambda t: names(t, ("single", "default")),
                        default=["single", "default"], help="single,default (default both)")
    parser.add_argument("--gc", type=lambda t: names(t, ("default", "freeze")),
                        default=["default"], help="default,freeze (default: default)")
    parser.add_argument("--clock", choices=("asyncio", "sleep"), default="asyncio")
    parser.add_argument("--agent", default=FOLDER, help="agent folder (default: the sample agent)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rate", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.agent = os.path.abspath(args.agent)
    slowest = args.rate if args.child else min(args.rates)
    if not args.seconds * slowest >= 2:
        parser.error("--seconds must leave at least two ticks at the slowest rate")
    if args.child:
        args.sessions, args.gc = args.sessions[0], args.gc[0]
        return child_main(args)

    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} "
          f"(1/5/15 min), {os.cpu_count()} CPUs; python {sys.version.split()[0]}; "
          f"clock {args.clock}; {args.seconds:g} s per row")
    print(HEADER, flush=True)
    for rate in args.rates:
        for collector in args.gc:
            for sessions in args.sessions:
                print(row(run_child(args, rate, sessions, collector)), flush=True)
    print(f"load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

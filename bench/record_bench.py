"""What recording, comparing and reporting cost on long runs of the sample agent.

    python bench/record_bench.py [--steps N] [--runs R] [--keep DIR]

1. Recording: two runners of the sample agent, one as korva-run runs it
   and one as korva-run --record does (its processors' ``_execute`` wrapped
   by PathRecorder, each step written to a record), execute the same N
   generated observations (default 100 000) through korva-run's own step
   loop, ``timed_steps``, in alternating blocks of 500 steps, so that both
   see the same load of the machine. Printed: the total time of each, R times
   (default 3), and the slowdown, in wall-clock time and in CPU time of the
   thread that runs the steps (which other work on a busy machine disturbs
   least).
2. Comparing and reporting: korva-compare on two N-step records, without and
   with --report, and on two records of N/10 steps, each in its own process:
   wall time and peak resident memory (flat memory: the N-step figures stay
   close to the N/10-step ones).
"""
import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time

from korva_inference import run
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT


BLOCK = 500


async def interleaved(steps, record):
    """((wall, thread CPU) seconds without, the same with recording) of ``steps``
    steps run in alternate blocks."""
    from korva_inference.agent_runner import AgentRunner

    plain, recorded = AgentRunner(), AgentRunner()
    for runner in (plain, recorded):
        await run.load_and_package(runner, SAMPLE_AGENT, None)
    space = run.sensor_space(recorded.agent)
    path_recorder = run.PathRecorder(recorded.skill_processor)
    kept = run._start_keeping(recorded, "mission", path_recorder, record, None,
                              "generated, seed 0", None, 0, space)
    progress = run.Progress(None, quiet=True)
    observations = list(run.generated_observations(plain.agent, BLOCK, seed=0))
    wall, cpu = [0.0, 0.0], [0.0, 0.0]
    for block in range(steps // BLOCK):
        order = [(0, plain, None, None), (1, recorded, path_recorder, kept)]
        for which, runner, recorder, steps_out in order if block % 2 == 0 else order[::-1]:
            start, start_cpu = time.perf_counter(), time.thread_time()
            await run.timed_steps(runner, observations, progress, recorder, steps_out)
            wall[which] += time.perf_counter() - start
            cpu[which] += time.thread_time() - start_cpu
    kept.close()
    for runner in (plain, recorded):
        await runner.close()
    return (wall[0], cpu[0]), (wall[1], cpu[1])


def timed_loop(steps, record=None):
    """Seconds the step loop of one korva-run took (the agent loaded beforehand)."""
    taken = []
    original = run.timed_steps

    async def timing(*args, **kwargs):
        start = time.perf_counter()
        try:
            return await original(*args, **kwargs)
        finally:
            taken.append(time.perf_counter() - start)

    run.timed_steps = timing
    try:
        args = [SAMPLE_AGENT, "--quiet", "--steps", str(steps)]
        if record:
            args += ["--record", record, "--force"]  # the interleaved run wrote it first
        with open(os.devnull, "w") as quiet:
            stdout, sys.stdout = sys.stdout, quiet
            try:
                status = run.main(args)
            finally:
                sys.stdout = stdout
    finally:
        run.timed_steps = original
    if status != 0:
        sys.exit(f"korva-run failed ({status})")
    return taken[0]


MEASURE = """
import resource, sys, time
from korva_inference import compare
start = time.perf_counter()
status = compare.main(sys.argv[1:])
seconds = time.perf_counter() - start
print("BENCH", status, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
"""


def measured(*args):
    """(exit status, seconds, peak RSS in MiB) of korva-compare in a process of its own."""
    done = subprocess.run([sys.executable, "-c", MEASURE, *map(str, args)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = next(line for line in done.stderr.splitlines() if line.startswith("BENCH"))
    _, status, seconds, rss_kib = line.split()
    return int(status), float(seconds), int(rss_kib) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="write the records here and keep them")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="record-bench-")
    os.makedirs(folder, exist_ok=True)
    record_a, record_b = os.path.join(folder, "a.jsonl"), os.path.join(folder, "b.jsonl")

    wall_ratios, cpu_ratios = [], []
    for r in range(args.runs):
        (a, a_cpu), (b, b_cpu) = asyncio.run(interleaved(args.steps, record_a))
        wall_ratios.append(b / a)
        cpu_ratios.append(b_cpu / a_cpu)
        print(f"{args.steps} steps: without --record {a:.2f} s ({args.steps / a:,.0f} steps/s), "
              f"with {b:.2f} s ({args.steps / b:,.0f} steps/s): {(b / a - 1) * 100:+.1f} %; "
              f"thread CPU {a_cpu:.2f} s, with {b_cpu:.2f} s: {(b_cpu / a_cpu - 1) * 100:+.1f} %",
              flush=True)
    print(f"recording costs {(statistics.median(wall_ratios) - 1) * 100:+.1f} % wall-clock, "
          f"{(statistics.median(cpu_ratios) - 1) * 100:+.1f} % thread CPU "
          f"(median of {args.runs})")

    timed_loop(args.steps, record_a)
    timed_loop(args.steps, record_b)
    print(f"record of {args.steps} steps: {os.path.getsize(record_a) / 2**20:.1f} MiB")
    small = max(1, args.steps // 10)
    small_a, small_b = os.path.join(folder, "small_a.jsonl"), os.path.join(folder, "small_b.jsonl")
    timed_loop(small, small_a)
    timed_loop(small, small_b)
    for label, cmd in ((f"compare {small} steps", (small_a, small_b)),
                       (f"compare {args.steps} steps", (record_a, record_b)),
                       (f"compare --report {small} steps",
                        (small_a, small_b, "--report", os.path.join(folder, "small.html"))),
                       (f"compare --report {args.steps} steps",
                        (record_a, record_b, "--report", os.path.join(folder, "diff.html")))):
        status, seconds, rss = measured(*cmd)
        print(f"{label}: exit {status}, {seconds:.2f} s, peak RSS {rss:.0f} MiB")
    if not args.keep:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()

"""What recording, comparing and reporting cost on long runs of the sample agent.

    python bench/record_bench.py [--steps N] [--runs R] [--keep DIR]

1. Recording: the sample agent runs N steps (default 100 000) on generated
   observations with and without --record, R times each (default 3),
   alternating which goes first. Timed is the loop over the steps (what
   korva-run's ``timed_steps`` takes, the record's lines written within it),
   not loading the agent. Printed: the median of each and the slowdown.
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
            args += ["--record", record]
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

    plain, recorded = [], []
    for r in range(args.runs):
        order = [(plain, None), (recorded, record_a)]
        for times, record in order if r % 2 == 0 else order[::-1]:
            times.append(timed_loop(args.steps, record))
        print(f"run {r + 1}: without --record {plain[-1]:.2f} s, with {recorded[-1]:.2f} s",
              flush=True)
    a, b = statistics.median(plain), statistics.median(recorded)
    size = os.path.getsize(record_a) / 2**20
    print(f"{args.steps} steps, median of {args.runs}: without --record {a:.2f} s "
          f"({args.steps / a:,.0f} steps/s), with {b:.2f} s ({args.steps / b:,.0f} steps/s): "
          f"{(b / a - 1) * 100:+.1f} %; record {size:.1f} MiB")

    timed_loop(args.steps, record_b)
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
    asyncio.set_event_loop_policy(None)
    main()

"""The package's own instructions per step, over several process layouts.

    python bench/own_table.py [--python PY] [--scenario S ...] [--seeds 0 1 2 3 4] [--jobs 2]
                              [--same-state]

Runs step_account.py under callgrind (main thread, L1 cache simulation) once
per scenario and hash seed, with the given interpreter (a build that keeps
its symbols names the package's own functions; any build counts the same),
and prints, per scenario, the median over the seeds of execute, floor,
own (= execute - floor) and L1 instruction-cache misses, with the spread of
own across the seeds.

Why several seeds: execute and floor run in one process, and how many of a
step's attribute look-ups hit the interpreter's type cache depends on where
names and types happen to sit in memory. One layout can move the floor, which
is the same Python code in every build, by a few thousand instructions; the
hash seed and step_account's --layout (set to the seed) change the layout,
and the median over a few is steadier.

--same-state: on 3.11+ the floor's Python code (and the core library's)
also costs more when something has asked for the instance dicts of the
objects it reads, since the interpreter's specialised attribute reads then
take the dict path; a build that does so inflates its own floor. With
--same-state every such dict is made before measuring, in every build, so
that the floors of two builds compare.
"""
import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ACCOUNT = os.path.join(HERE, "step_account.py")


def measure(python, scenario, seed, steps, root, extra):
    out = os.path.join(root, f"cg-{scenario}-{seed}.out")
    env = dict(os.environ, PYTHONHASHSEED=str(seed))
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--instr-atstart=no",
                    "--cache-sim=yes", f"--callgrind-out-file={out}",
                    python, ACCOUNT, "--callgrind", "--scenario", scenario, "--steps", str(steps),
                    "--layout", str(seed), *extra],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = subprocess.run([python, ACCOUNT, "--read", out], check=True, capture_output=True,
                            text=True).stdout
    figures = {}
    for key, title in (("ir", "instructions (thousands)"), ("i1", "L1 instruction-cache misses")):
        m = re.search(re.escape(title) + r"\s+(\S+)\s+(\S+)", report)
        figures[key] = (float(m.group(1)), float(m.group(2)))
    return scenario, seed, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--scenario", nargs="+", default=["discrete", "box", "path3", "selector"])
    parser.add_argument("--seeds", nargs="+", type=int, default=[0, 1, 2, 3, 4])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--same-state", action="store_true",
                        help="pass --same-state to step_account.py (objects' instance dicts "
                             "made first, so that two builds' floors compare)")
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as root, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        extra = ["--same-state"] if args.same_state else []
        jobs = [pool.submit(measure, args.python, s, seed, args.steps, root, extra)
                for s in args.scenario for seed in args.seeds]
        for job in concurrent.futures.as_completed(jobs):
            try:
                scenario, seed, figures = job.result()
            except subprocess.CalledProcessError as e:
                print(f"failed: {' '.join(map(str, e.cmd[-5:]))}", file=sys.stderr)
                continue
            results.setdefault(scenario, []).append(figures)
            print(f"  {scenario} seed {seed}: execute {figures['ir'][0]:.1f}, "
                  f"floor {figures['ir'][1]:.1f}", file=sys.stderr, flush=True)
    print(f"{args.python}; median over seeds {args.seeds}; instructions in thousands per step"
          + ("; instance dicts made first" if args.same_state else ""))
    print(f"{'scenario':10s}{'execute':>10s}{'floor':>10s}{'own':>8s}{'own min..max':>16s}"
          f"{'I1 exec':>10s}{'I1 own':>9s}")
    for scenario in args.scenario:
        runs = results.get(scenario)
        if not runs:
            print(f"{scenario:10s}no run finished")
            continue
        own = [r["ir"][0] - r["ir"][1] for r in runs]
        median = lambda values: statistics.median(values)
        print(f"{scenario:10s}{median([r['ir'][0] for r in runs]):10.1f}"
              f"{median([r['ir'][1] for r in runs]):10.1f}{median(own):+8.1f}"
              f"{f'{min(own):+.1f}..{max(own):+.1f}':>16s}"
              f"{median([r['i1'][0] for r in runs]):10.0f}"
              f"{median([r['i1'][0] - r['i1'][1] for r in runs]):+9.0f}")


if __name__ == "__main__":
    main()

"""What one step of AgentRunner.execute does beyond its floor (bench_step's Floor).

    python bench/step_account.py [--scenario discrete] [--steps N] [--core fast|standin]
        per step, for execute and for the floor: Python-level calls and
        coroutine resumptions (by function), C functions called from Python
        code, and the net change of gc-tracked objects and allocated blocks
        over the run (flat allocations: both stay at 0);
    valgrind --tool=callgrind --separate-threads=yes --instr-atstart=no \\
        --callgrind-out-file=/tmp/cg.out \\
        python bench/step_account.py --callgrind [--scenario discrete] [--steps N]
    python bench/step_account.py --read /tmp/cg.out
        (add --same-state to the measured command to compare two builds on
        objects in the same state: see materialise_instance_dicts)
        per step, for execute and for the floor: instructions (in all, and
        in the package's own libraries) and calls of the C
        functions that count Python frames, attribute reads, calls, dict and
        tuple builds, allocations, C++ coroutine frames and objects,
        exceptions. --instr-atstart=no instruments only the marked steps
        (start-up and packaging run about ten times faster; the counts are
        the same). Add --cache-sim=yes to valgrind for L1 instruction-cache
        misses per step (and --branch-sim=yes for mispredicted branches;
        callgrind_annotate shows them).

The package's own functions (kv::spawn and the like) are named only in a
build that keeps its symbols:
    pip install --no-build-isolation . --config-settings=cmake.define.KORVA_KEEP_SYMBOLS=ON \
        --config-settings=install.strip=false
(a release build is stripped, and those rows read 0 there).

Counts, not times: bench_step.py gives the times.
"""
import sys

# --layout N: N small objects made before anything is imported, and kept, so
# that every object made afterwards (interned names, types, the package's
# objects) sits elsewhere in memory. Where they sit decides collisions in the
# interpreter's type cache and in pointer-keyed dicts; own_table.py varies N
# with the seed, so that its medians are over process layouts.
_LAYOUT = [object() for _ in range(int(sys.argv[sys.argv.index("--layout") + 1]) * 61)] \
    if "--layout" in sys.argv else []

import argparse
import asyncio
import collections
import ctypes
import gc
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def load_marks():
    """kv_bench_start/stop from callgrind_marks.c, built once next to the temp dir."""
    lib = os.path.join(tempfile.gettempdir(), "kv_callgrind_marks.so")
    building = f"{lib}.{os.getpid()}"  # runs side by side each build their own, then swap it in
    subprocess.run(["gcc", "-O1", "-shared", "-fPIC", "-o", building,
                    os.path.join(HERE, "callgrind_marks.c")], check=True)
    os.replace(building, lib)
    marks = ctypes.CDLL(lib)
    marks.kv_bench_stop.argtypes = [ctypes.c_char_p]
    return marks


async def loop(step, observations, steps):
    n = len(observations)
    for i in range(steps):
        await step(observations[i % n])


async def profile_counts(step, observations, steps):
    calls = collections.Counter()
    c_calls = collections.Counter()

    def hook(frame, event, arg):
        if event == "call":
            code = frame.f_code
            calls[f"{os.path.basename(code.co_filename)}:{code.co_name}"] += 1
        elif event == "c_call":
            c_calls[getattr(arg, "__qualname__", None) or repr(arg)] += 1

    sys.setprofile(hook)
    try:
        await loop(step, observations, steps)
    finally:
        sys.setprofile(None)
    return calls, c_calls


async def net_objects(step, observations, steps):
    gc.collect()
    gc.disable()
    try:
        blocks, tracked = sys.getallocatedblocks(), len(gc.get_objects())
        await loop(step, observations, steps)
        return len(gc.get_objects()) - tracked, sys.getallocatedblocks() - blocks
    finally:
        gc.enable()


async def collections_during(step, observations, steps):
    """Garbage collections (of any generation) the collector ran during the steps."""
    runs = []

    def callback(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    gc.collect()
    gc.callbacks.append(callback)
    try:
        await loop(step, observations, steps)
    finally:
        gc.callbacks.remove(callback)
    return len(runs)


async def counts(name, steps):
    import bench_step
    with tempfile.TemporaryDirectory() as root:
        runner, floor, observations = await bench_step.packaged(name, root)
        loops = {"execute": runner.execute, "floor": floor.step}
        for label, step in loops.items():
            await loop(step, observations, 500)  # warm
            calls, c_calls = await profile_counts(step, observations, steps)
            objects, blocks = await net_objects(step, observations, steps)
            collected = await collections_during(step, observations, steps)
            print(f"== {label}: per step {sum(calls.values()) / steps:.1f} Python-level calls "
                  f"(frames entered, coroutine resumptions included), "
                  f"{sum(c_calls.values()) / steps:.1f} C calls from Python code; "
                  f"net over {steps} steps: {objects:+d} gc-tracked objects, {blocks:+d} blocks; "
                  f"{collected} garbage collections in {steps} steps")
            for key, n in calls.most_common():
                print(f"   {n / steps:6.2f}  {key}")
            for key, n in c_calls.most_common():
                print(f"   {n / steps:6.2f}  [C] {key}")
        await runner.close()


def materialise_instance_dicts():
    """Give every object of the core library, the benchmark's core and the
    package an instance __dict__ of its own (3.11+ keep attributes inline
    until something asks for the dict). Whether the interpreter's specialised
    attribute reads in the core library's Python code (and in the floor) find
    inline values or a dict changes what the same code costs; a build that
    asks for the dicts of objects the floor also reads makes the floor dearer.
    With every such dict made first, two builds' floors run on objects in the
    same state."""
    made = 0
    for o in gc.get_objects():
        module = getattr(type(o), "__module__", None)
        if not isinstance(module, str) or not module.startswith(
                ("korva_core", "fastcore", "korva_inference")):
            continue
        try:
            vars(o)
        except TypeError:  # no instance dict
            continue
        made += 1
    return made


async def callgrind(name, steps, same_state=False):
    import bench_step
    marks = load_marks()
    with tempfile.TemporaryDirectory() as root:
        runner, floor, observations = await bench_step.packaged(name, root)
        if same_state:
            materialise_instance_dicts()
        for label, step in {"execute": runner.execute, "floor": floor.step}.items():
            await loop(step, observations, 200)  # warm
            marks.kv_bench_start()
            await loop(step, observations, steps)
            marks.kv_bench_stop(f"{label} {steps}".encode())
        await runner.close()


# --- reading a callgrind file ------------------------------------------------------

# (label, regular expression over function names): calls counted per step.
CALLS = [
    ("Python frames (_PyEval_EvalFrameDefault)", r"^_PyEval_EvalFrameDefault$"),
    ("calls into Python functions (_PyFunction_Vectorcall)", r"^_PyFunction_Vectorcall$"),
    ("attribute reads (PyObject_GetAttr)", r"^PyObject_GetAttr$"),
    ("attribute writes (PyObject_SetAttr)", r"^PyObject_SetAttr$"),
    ("generic getattr (type MRO + instance dict)", r"^_PyObject_GenericGetAttrWithDict$"),
    ("type lookups (_PyType_Lookup)", r"^_PyType_Lookup$"),
    ("method loads (_PyObject_GetMethod)", r"^_PyObject_GetMethod$"),
    ("calls with keywords (_PyStack_AsDict / kwnames)", r"^_PyStack_AsDict$"),
    ("dicts made (PyDict_New)", r"^PyDict_New$"),
    ("tuples made (PyTuple_New)", r"^PyTuple_New$"),
    ("gc objects made (gc_alloc/_PyObject_GC_New*)", r"^(_PyObject_GC_New|_PyObject_GC_NewVar|gc_alloc|_PyObject_GC_Link)$"),
    ("small objects made (PyObject_Malloc)", r"^PyObject_Malloc$"),
    ("C++ heap (operator new)", r"^operator new\("),
    ("malloc", r"^malloc$"),
    ("new ndarrays (PyArray_NewFromDescr_int)", r"^PyArray_NewFromDescr_int$"),
    ("package coroutines made (kv::spawn)", r"kv::spawn"),
    ("exceptions set (_PyErr_SetObject)", r"^_PyErr_SetObject$"),
    ("lock acquire (lock_PyThread_acquire_lock)", r"lock_PyThread_acquire_lock"),
]
# The package's own code: its seven modules, the core library they share and
# the nanobind library they are bound with (which each module embedded before
# the core became one library).
PACKAGE_OBJECT = re.compile(r"korva_inference/([a-z_]+\.cpython|libkorva_[a-z_]+\.so)")


def read_dumps(path):
    """The callgrind dump files written by --callgrind for one process."""
    files = sorted(f for f in os.listdir(os.path.dirname(path) or ".")
                   if f.startswith(os.path.basename(path)))
    return [os.path.join(os.path.dirname(path) or ".", f) for f in files]


def parse(path):
    """(description, {event: total}, {fn: calls}, self Ir in the package's modules by module)."""
    names, objects = {}, {}
    calls = collections.Counter()
    own = collections.Counter()
    description, total, events = "", {}, ["Ir"]
    name_re = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
    target = None      # the function named by the last cfn= line
    current = None     # the object file of the function whose costs follow
    skip_next = False  # the line after calls= holds a call's inclusive cost
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if skip_next:
                skip_next = False
                continue
            if line.startswith("desc: Trigger: Client Request:"):
                description = line.split("Client Request:", 1)[1].strip()
            elif line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                total = dict(zip(events, map(int, line.split()[1:])))
            m = name_re.match(line)
            if m:
                kind, ident, name = m.groups()
                table = objects if kind in ("ob", "cob") else names
                if name:
                    table[ident] = name
                if kind == "ob":
                    current = objects.get(ident, ident)
                elif kind == "cfn":
                    target = re.sub(r"'\d+$", "", names.get(ident, ident))  # recursion levels
            elif line.startswith("calls=") and target is not None:
                calls[target] += int(line.split()[0][6:])
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) >= 2 and current and PACKAGE_OBJECT.search(current):
                    own[os.path.basename(current).split(".")[0]] += int(parts[1])
    return description, total, calls, own


def read(path):
    rows = {}
    for dump in read_dumps(path):
        description, total, calls, inclusive = parse(dump)
        label, _, steps = description.rpartition(" ")
        if label not in ("execute", "floor"):
            continue
        rows[label] = (int(steps), total, calls, inclusive)
    labels = [label for label in ("execute", "floor") if label in rows]
    print(f"{'per step':58s}" + "".join(f"{label:>12s}" for label in labels) + f"{'extra':>12s}")

    def show(title, values):
        extra = values[0] - values[1] if len(values) == 2 else 0
        print(f"{title:58s}" + "".join(f"{v:12.1f}" for v in values) + f"{extra:+12.1f}")

    show("instructions (thousands)", [rows[l][1]["Ir"] / rows[l][0] / 1000 for l in labels])
    if all("I1mr" in rows[l][1] for l in labels):  # valgrind --cache-sim=yes
        show("L1 instruction-cache misses", [rows[l][1]["I1mr"] / rows[l][0] for l in labels])
    modules = sorted(set().union(*(rows[l][3] for l in labels)))
    for module in modules:
        show(f"  of which in the package's {module} (thousands, own code)",
             [rows[l][3][module] / rows[l][0] / 1000 for l in labels])
    for title, pattern in CALLS:
        regex = re.compile(pattern)
        show(title, [sum(v for fn, v in rows[l][2].items() if regex.search(fn)) / rows[l][0]
                     for l in labels])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", default="discrete")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--core", choices=("fast", "standin"), default="fast")
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--layout", type=int, default=0,
                        help="shift where objects sit in memory (see _LAYOUT)")
    parser.add_argument("--same-state", action="store_true",
                        help="with --callgrind: make the instance dicts of the core library's "
                             "and the package's objects first (see materialise_instance_dicts)")
    parser.add_argument("--read", metavar="CALLGRIND_OUT")
    args = parser.parse_args()
    if args.read:
        return read(args.read)
    sys.path.insert(0, HERE)
    if args.callgrind:
        asyncio.run(callgrind(args.scenario, args.steps, args.same_state))
    else:
        asyncio.run(counts(args.scenario, args.steps))


if __name__ == "__main__":
    main()

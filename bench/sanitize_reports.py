"""Sort the sanitizer reports of a run into findings and noise.

    python bench/sanitize_reports.py REPORT_DIR

REPORT_DIR holds the files that ASan, LSan and UBSan wrote (their log_path).
Every memory error and every undefined-behaviour report is a finding. A leak
is a finding when its allocation stack passes through one of our extension
modules or our sources; leaks that only CPython, numpy or ONNX Runtime frames
allocated are what an uninstrumented interpreter leaves at exit, and so are
tracemalloc's records of traced blocks: both are counted but not shown. Exits 1 if there is any finding.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(os.path.dirname(HERE), "korva_inference") + os.sep
MODULES = ("agent_runner", "async_relay", "nodesmith", "node_common",
           "graph_runtime", "actor_node", "route_node")
OUR_MODULE = re.compile(r"/korva_inference/((%s)\.cpython[^/]*|libkorva_inference_core)\.so\b"
                        % "|".join(MODULES))

LEAK_HEAD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")
ERROR_HEAD = re.compile(r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error:")


# tracemalloc records where each traced block was allocated; LSan reports some
# of those records at exit, with the stack of the traced allocation (ours,
# often) below tracemalloc's own malloc. They are the tracer's, not leaks of
# the code it traced.
TRACER_RECORD = re.compile(r" in (raw_malloc|traceback_new) .*_tracemalloc\.c")


def is_ours(frame):
    return SOURCES in frame or OUR_MODULE.search(frame) is not None


def blocks(lines):
    """Split a report into blocks that start at a header line."""
    block = []
    for line in lines:
        if (LEAK_HEAD.match(line) or ERROR_HEAD.search(line)) and block:
            yield block
            block = []
        block.append(line)
    if block:
        yield block


def sort_report(path):
    findings, noise = [], 0
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    for block in blocks(lines):
        head = block[0]
        if LEAK_HEAD.match(head):
            stack = [l for l in block[1:] if l.lstrip().startswith("#")]
            if len(stack) > 1 and TRACER_RECORD.search(stack[1]):
                noise += 1
            elif any(is_ours(frame) for frame in stack):
                findings.append(block)
            else:
                noise += 1
        elif ERROR_HEAD.search(head):
            findings.append(block)
    return findings, noise


def main(report_dir):
    files = sorted(os.listdir(report_dir)) if os.path.isdir(report_dir) else []
    findings, noise = [], 0
    for name in files:
        found, ignored = sort_report(os.path.join(report_dir, name))
        findings += [(name, block) for block in found]
        noise += ignored
    for name, block in findings:
        print(f"--- {name}")
        print("\n".join(block[:60]))
    print(f"sanitizer reports: {len(files)} file(s), {len(findings)} finding(s) in our code, "
          f"{noise} leak record(s) of the interpreter and libraries ignored")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

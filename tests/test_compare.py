"""korva-compare on records written by hand (checksums as korva-run writes
them): malformed content, outputs that would overwrite an input, closed
pipes, hostile names; and what a comparison answers: the differences per
action dimension, the choices per selector, the top divergent steps, the
--max-share gates, the --json summary and runs stopped by Ctrl-C."""
from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys

import pytest
from recording import compare_records, header, step, write_record

from korva_inference.compare import MAX_DEPTH, DIFF_BINS_PER_DECADE


def box(*values):
    return {"ndarray": "float32", "shape": [len(values)], "data": list(values)}


STEER, CRUISE = (["mission", "steer"], [0]), (["mission", "cruise"], [1])


def runs(n, change=lambda i, s: s, **head):
    """(base lines, candidate lines) of ``n`` steps: even steps steer (a Box
    of two), odd ones cruise (an int); ``change(i, step)`` makes the
    candidate's step ``i`` from the base's."""
    base, cand = [header(**head)], [header(**head)]
    for i in range(n):
        path, chose = STEER if i % 2 == 0 else CRUISE
        action = box(0.25 * (i % 4), -0.5) if i % 2 == 0 else i % 3
        entry = step(i, path, chose, action, us=100.0 + i % 7)
        base.append(entry)
        cand.append(change(i, json.loads(json.dumps(entry))))
    return base, cand


def record_pair(tmp_path, n=40, change=lambda i, s: s, cand_kwargs=None, **head):
    base, cand = runs(n, change, **head)
    return (write_record(tmp_path / "base.jsonl", base),
            write_record(tmp_path / "cand.jsonl", cand, **(cand_kwargs or {})))


def contents(*paths):
    return {p: p.read_bytes() for p in paths}


# -- malformed but checksummed ---------------------------------------------------------

def _step_text(body):
    return '{"step":0,' + body + "}"


def _nested(depth):
    return "[" * depth + "]" * depth


MALFORMED = {
    # name: (lines of the record (header, step 0), line named in the message, words in it)
    "not JSON": ([header(), _step_text('"line":null,"path":["mission"],,,')], 2, "not valid JSON"),
    "path is a number": ([header(), step(0, 5, [], 1)], 2, '"path"'),
    "path of numbers": ([header(), step(0, [1, 2], [0], 1)], 2, '"path"'),
    "chose too short": ([header(), step(0, ["mission", "steer"], [], 1)], 2, '"chose"'),
    "unknown dtype": ([header(), step(0, ["a"], [], {"ndarray": "float99", "shape": [1],
                                                     "data": [1]})], 2, "does not decode"),
    "text dtype": ([header(), step(0, ["a"], [], {"ndarray": "<U3", "shape": [1],
                                                  "data": ["abc"]})], 2, "not a number type"),
    "shape against data": ([header(), step(0, ["a"], [], {"ndarray": "int64", "shape": [5],
                                                          "data": [1]})], 2, "does not decode"),
    "not an encoded action": ([header(), step(0, ["a"], [], {"weird": 1})], 2, "does not decode"),
    "deep JSON in a step": ([header(), _step_text('"line":null,"path":["a"],"chose":[],"action":'
                                                  + _nested(100_000) + ',"us":1')],
                            2, "nested too deeply"),
    "deep tuples": ([header(), step(0, ["a"], [], json.loads(
        '{"tuple":[' * (MAX_DEPTH + 5) + "1" + "]}" * (MAX_DEPTH + 5)))], 2, "nested deeper"),
    "deep JSON in the header": (['{"record":"korva-run","version":1,"x":' + _nested(100_000) + "}",
                                 step(0, ["a"], [], 1)], None, "nested too deeply"),
    "header without observations": ([{**header(), "observations": None}, step(0, ["a"], [], 1)],
                                    1, "names no observations"),
    "observations source a number": ([header(observations={"source": 5}), step(0, ["a"], [], 1)],
                                     1, "source"),
    "models not a mapping": ([header(models=[1]), step(0, ["a"], [], 1)], 1, "models"),
    "latency a text": ([header(), step(0, ["a"], [], 1, us="fast")], 2, '"us"'),
    "latency NaN": ([header(), _step_text('"line":null,"path":["a"],"chose":[],"action":1,'
                                          '"us":NaN')], 2, '"us"'),
    "line a text": ([header(), step(0, ["a"], [], 1, line="one")], 2, '"line"'),
}
BAD_TRAILERS = {
    "observations digest missing": {"steps": 1, "observations": 5},
    "interrupted a text": {"steps": 1, "observations": {"sha256": "x"}, "interrupted": "yes"},
}


@pytest.mark.parametrize("case", list(MALFORMED) + list(BAD_TRAILERS))
def test_malformed_content_is_unusable_input_never_a_traceback(tmp_path, capsys, case):
    good = write_record(tmp_path / "good.jsonl", [header(), step(0, ["a"], [], 1)])
    if case in MALFORMED:
        lines, line, words = MALFORMED[case]
        bad = write_record(tmp_path / "bad.jsonl", lines)
    else:
        bad = write_record(tmp_path / "bad.jsonl", [header(), step(0, ["a"], [], 1)],
                           trailer=BAD_TRAILERS[case])
        line, words = 3, "last line"
    before = contents(good, bad)
    for args in ((good, bad), (bad, good)):
        status, out, err = compare_records(capsys, *args, "--json", tmp_path / "s.json")
        assert (status, out) == (2, ""), err
        assert err.startswith("korva-compare: error: ") and len(err.splitlines()) == 1, err
        assert words in err and (f"{bad}: line {line}: " if line else f"{bad}: ") in err, err
    assert contents(good, bad) == before
    assert sorted(os.listdir(tmp_path)) == ["bad.jsonl", "good.jsonl"]  # no output, no temp file


# -- outputs ----------------------------------------------------------------------------

def test_an_output_that_would_overwrite_an_input_is_refused(tmp_path, capsys):
    agent = tmp_path / "agent"
    (agent / "checkpoints").mkdir(parents=True)
    model = agent / "checkpoints" / "steer.onnx"
    model.write_bytes(b"model")
    observations = tmp_path / "obs.jsonl"
    observations.write_text("{}\n")
    base, cand = record_pair(tmp_path, folder=str(agent),
                             models={"steer": {"file": str(model), "sha256": "x"}},
                             observations={"source": "obs.jsonl", "file": str(observations)})
    (tmp_path / "link.jsonl").symlink_to(base)
    (tmp_path / "old.html").write_text("mine")
    inputs = contents(base, cand, model, observations, tmp_path / "old.html")
    refused = {
        "the base record": (base, "would overwrite an input"),
        "the candidate record": (cand, "would overwrite an input"),
        "a link to the base record": (tmp_path / "link.jsonl", "would overwrite an input"),
        "a model file": (model, "would overwrite an input"),
        "into the agent folder": (agent / "diff.html", "would overwrite an input"),
        "into a model's folder": (agent / "checkpoints" / "new.html", "would overwrite an input"),
        "the observations": (observations, "would overwrite an input"),
        "an existing file": (tmp_path / "old.html", "add --force"),
        "a folder": (tmp_path, "is a folder"),
        "in a missing folder": (tmp_path / "missing" / "out", "no folder"),
    }
    for option in ("--report", "--json"):
        for name, (target, words) in refused.items():
            status, out, err = compare_records(capsys, base, cand, option, target)
            assert (status, out) == (2, ""), (option, name, err)
            assert err.startswith(f"korva-compare: {option} ") and words in err, (name, err)
    assert contents(base, cand, model, observations, tmp_path / "old.html") == inputs
    assert not [f for _, _, files in os.walk(tmp_path) for f in files if f.endswith(".tmp")]

    status, out, _ = compare_records(capsys, base, cand, "--json", tmp_path / "old.html", "--force")
    assert status == 0 and json.loads((tmp_path / "old.html").read_text())["verdict"] == "same"
    status, _, err = compare_records(capsys, base, cand, "--json", tmp_path / "s.json",
                                     "--report", tmp_path / "s.json")
    assert status == 2 and "the same file" in err


def test_odd_but_readable_values_are_compared_and_summarised_as_strict_json(tmp_path, capsys):
    """JSON's NaN constant where a record writes "nan", an integer beyond any
    float: compared, and the summary stays strict JSON."""
    odd = {"ndarray": "float64", "shape": [2], "data": [1.0, 2.0]}
    lines = [header(), step(0, ["a"], [], odd), step(1, ["a"], [], 10 ** 400)]
    base = write_record(tmp_path / "base.jsonl", lines)
    cand_lines = [header(), _step_text('"line":null,"path":["a"],"chose":[],"action":{"ndarray":'
                                       '"float64","shape":[2],"data":[NaN,2.0]},"us":1'),
                  step(1, ["a"], [], -(10 ** 400))]
    cand = write_record(tmp_path / "cand.jsonl", cand_lines)
    status, out, err = compare_records(capsys, base, cand, "--json", tmp_path / "s.json")
    assert (status, err) == (1, "")

    def refuse(constant):
        raise AssertionError(f"{constant} in the summary")

    data = json.loads((tmp_path / "s.json").read_text(), parse_constant=refuse)
    assert data["skills"]["a"]["dimensions"]["[0]"]["max"] == "inf"
    assert data["steps_differ"] == 2


# -- closed pipes, --version ------------------------------------------------------------------

def _compare_command(*args):
    return [sys.executable, "-m", "korva_inference.compare", *map(str, args)]


def test_a_closed_pipe_ends_quietly_and_version_prints_the_versions(tmp_path):
    base, cand = record_pair(tmp_path, n=400, change=lambda i, s: {**s, "action": 7}
                             if i % 2 else s)
    inputs = contents(base, cand)
    for args in ((base, cand), (base, cand, "--json", tmp_path / "s.json"), ("--help",),
                 ("--version",)):
        tool = subprocess.Popen(_compare_command(*args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        tool.stdout.close()  # the reader is gone before the tool writes
        _, err = tool.communicate(timeout=60)
        # (argparse drops the help text it cannot write, and ends with its 0)
        expected = {0, 141} if args == ("--help",) else {141}
        assert tool.returncode in expected and err == b"", (args, tool.returncode, err)
    shell = subprocess.run(["bash", "-o", "pipefail", "-c", " ".join(
        _compare_command(base, cand)) + " | head -c1"], capture_output=True, timeout=60)
    # 141 when head has gone before the tool wrote, else the verdict (1: the runs differ)
    # when the whole text fitted in the pipe first: either way quiet, never a traceback.
    assert (shell.stdout, shell.stderr) == (b"b", b"") and shell.returncode in {1, 141}
    assert contents(base, cand) == inputs

    version = subprocess.run(_compare_command("--version"), capture_output=True, text=True,
                             timeout=60)
    assert version.returncode == 0 and version.stdout.startswith("korva-compare (korva_inference ")
    assert all(name in version.stdout for name in ("numpy", "onnxruntime", "Python"))


# -- hostile names ------------------------------------------------------------------------------

HOSTILE = ['cruise"><img src=x onerror="document.title=\'pwned\'">', "cruise$_$",
           "<script>document.title='pwned'</script>", "_hidden", "red\x1b[31mtext"]


def hostile_pair(tmp_path, n=40):
    """Records whose skills, agent, source and actions are hostile texts; the
    candidate chooses differently on a few steps."""
    names = HOSTILE
    lines = {"base": [header(agent=names[0], skill=names[2], observations={"source": names[1]},
                             models={names[0]: {"file": "<b>", "sha256": "a"}})],
             "cand": [header(agent=names[0], skill=names[2], observations={"source": names[1]},
                             models={names[0]: {"file": "<b>", "sha256": "b"}})]}
    for i in range(n):
        for run in ("base", "cand"):
            child = i % len(names) if run == "base" or i % 9 else (i + 1) % len(names)
            action = f"<i>{names[child]}</i>" if child % 2 else box(0.5, 0.25 * (run == "cand"))
            lines[run].append(step(i, [names[2], names[child]], [child], action))
    return (write_record(tmp_path / "base.jsonl", lines["base"]),
            write_record(tmp_path / "cand.jsonl", lines["cand"]))


def test_hostile_names_are_printed_inert_and_kept_exact_in_the_summary(tmp_path, capsys):
    base, cand = hostile_pair(tmp_path)
    summary = tmp_path / "s.json"
    status, out, err = compare_records(capsys, base, cand, "--json", summary)
    assert (status, err) == (1, "")
    assert "\x1b" not in out and "red\\x1b[31mtext" in out
    assert "cruise$_$" in out and HOSTILE[0] in out
    data = json.loads(summary.read_text())
    assert set(data["skills"]) == set(HOSTILE)
    assert data["base"]["agent"] == HOSTILE[0]
    assert data["models_changed"] == [HOSTILE[0]]


# -- what a comparison answers ------------------------------------------------------------------

def _retrained(i, s):
    """Steps 10 and 30 choose cruise instead of steer; steer's first dimension
    moves by 1e-3 on every step, its second by 0.5 on step 4; cruise returns
    another value on steps 5 and 7."""
    if i in (10, 30):
        return {**s, "path": CRUISE[0], "chose": CRUISE[1], "action": 2}
    if s["path"] == STEER[0]:
        data = s["action"]["data"]
        s["action"] = box(data[0] + 1e-3, data[1] + (0.5 if i == 4 else 0.0))
    elif i in (5, 7):
        s["action"] = s["action"] + 2
    return s


def test_the_summary_holds_dimensions_choices_and_top_steps(tmp_path, capsys):
    base, cand = record_pair(tmp_path, n=1000, change=_retrained)
    summary = tmp_path / "s.json"
    status, out, err = compare_records(capsys, base, cand, "--json", summary, "--top", "5")
    assert (status, err) == (1, "")
    data = json.loads(summary.read_text())
    assert (data["format"], data["version"], data["verdict"], data["exit_status"]) == (
        "korva-compare", 1, "different", 1)
    assert data["steps_compared"] == 1000 and data["steps_differ"] == 502  # 2 + 498 + 2
    assert data["share_differ"] == 0.502

    mission = data["skills"]["mission"]
    assert mission["selector"] and mission["compared"] == 1000 and mission["differ"] == 2
    assert {(c["base"], c["candidate"]): c["steps"] for c in mission["choices"]} == {
        ("steer", "steer"): 498, ("steer", "cruise"): 2, ("cruise", "cruise"): 500}

    steer = data["skills"]["steer"]
    assert (steer["compared"], steer["differ"], steer["share"]) == (498, 498, 1.0)
    first, second = steer["dimensions"]["[0]"], steer["dimensions"]["[1]"]
    assert first["compared"] == first["beyond"] == 498 and first["share"] == 1.0
    resolution = 10 ** (1 / DIFF_BINS_PER_DECADE)
    for q in ("p50", "p99", "max"):
        assert 1e-3 / resolution < first[q] < 1e-3 * resolution, (q, first)
    assert (second["beyond"], second["p50"], second["max"]) == (1, 0.0, 0.5)
    cruise = data["skills"]["cruise"]
    assert (cruise["compared"], cruise["differ"], cruise["reached"]) == (500, 2, [500, 502])
    assert cruise["dimensions"]["action"]["max"] == 2.0

    top = data["top_steps"]
    assert [(s["step"], s["kind"], s["skill"]) for s in top] == [
        (10, "choice", "mission"), (30, "choice", "mission"), (5, "action", "cruise"),
        (7, "action", "cruise"), (4, "action", "steer")]  # choices first, then by |difference|
    assert top[0]["base"]["path"] == STEER[0] and top[0]["candidate"]["path"] == CRUISE[0]
    assert top[4]["largest"] == pytest.approx(0.5) and top[4]["candidate"]["action"]["shape"] == [2]
    assert data["latency_us"]["comparable"] is False
    assert "bench/bench_step.py" in data["latency_us"]["note"]

    assert "top 5 divergent steps:" in out and "step 10 (choice in mission)" in out
    assert "selector mission: steps by the child each run chose" in out
    assert "not comparable for speed" in out and "steer: [0]" in out


@pytest.mark.parametrize("gate, status, word", [
    ([], 1, "DIFFERENT"),
    (["--max-share", "0.5"], 1, "DIFFERENT"),  # steer differs on all of its steps
    (["--max-share", "0.51", "--max-share", "steer=1"], 0, "WITHIN"),
    (["--max-share", "steer=1", "--max-share", "cruise=0.01", "--max-share", "mission=0.01"],
     0, "WITHIN"),
    (["--max-share", "steer=1", "--max-share", "cruise=0.001", "--max-share", "mission=0.01"],
     1, "DIFFERENT"),
    (["--max-share", "0.5", "--max-share", "steer=1"], 1, "DIFFERENT"),  # all steps: 0.502
    # within 1e-2, 5 steps differ: 2 choices, steer's step 4, cruise's steps 5 and 7
    (["--atol", "1e-2", "--max-share", "0.01"], 0, "WITHIN"),
    (["--atol", "1e-2", "--max-share", "0.003"], 1, "DIFFERENT"),
    (["--atol", "1e-2", "--max-share", "0.005", "--max-share", "cruise=0.003"], 1, "DIFFERENT"),
])
def test_max_share_gates_the_exit_status(tmp_path, capsys, gate, status, word):
    base, cand = record_pair(tmp_path, n=1000, change=_retrained)
    got, out, err = compare_records(capsys, base, cand, *gate)
    assert (got, err) == (status, "")
    assert out.splitlines()[-1].startswith(word + ": ")


def test_wrong_gates_are_usage_errors(tmp_path, capsys):
    base, cand = record_pair(tmp_path, n=20, change=_retrained)
    status, out, err = compare_records(capsys, base, cand, "--max-share", "stear=0.1")
    assert (status, out) == (2, "")
    assert err.startswith("korva-compare: --max-share names stear") and "mission, steer" in err
    for wrong in ("1.5", "-0.1", "steer=x", "nan"):
        assert compare_records(capsys, base, cand, "--max-share", wrong)[0] == 2


def test_an_interrupted_run_is_compared_up_to_the_shorter_run(tmp_path, capsys):
    base_lines, cand_lines = runs(50, _retrained)
    base = write_record(tmp_path / "base.jsonl", base_lines)
    cand = write_record(tmp_path / "cand.jsonl", cand_lines[:31], interrupted=True)
    summary = tmp_path / "s.json"
    for args, steps in (((base, cand), 30), ((cand, base), 30)):
        status, out, err = compare_records(capsys, *args, "--json", summary, "--force")
        assert (status, err) == (1, "")
        assert "note: the candidate run was interrupted" in out or \
            "note: the base run was interrupted" in out
        assert "compared up to the shorter run: steps 0 to 29 (30 steps)" in out
        data = json.loads(summary.read_text())
        assert data["steps_compared"] == steps and any("interrupted" in n for n in data["notes"])
    # the same run, interrupted: nothing differs up to where it stopped
    same = write_record(tmp_path / "same.jsonl", base_lines[:21], interrupted=True)
    status, out, _ = compare_records(capsys, base, same)
    assert status == 0 and out.splitlines()[-1].startswith("SAME: all 20 steps")
    # a run stopped before its first step leaves nothing to compare
    empty = write_record(tmp_path / "empty.jsonl", base_lines[:1], interrupted=True)
    status, out, err = compare_records(capsys, base, empty)
    assert (status, out) == (2, "") and "no step to compare: the candidate run was interrupted" in err
    # a run on other observations is still refused, by its lines
    other = [base_lines[0]] + [{**s, "line": s["step"] + 5} for s in base_lines[1:21]]
    moved = write_record(tmp_path / "moved.jsonl", other, interrupted=True)
    status, _, err = compare_records(capsys, base, moved)
    assert status == 2 and "did not see the same observations: step 0 is line None" in err


def test_top_steps_show_their_observation_while_the_file_is_unchanged(tmp_path, capsys):
    observations = tmp_path / "obs.jsonl"
    text = "".join(json.dumps({"position": [i, -i]}) + "\n" for i in range(20))
    observations.write_text(text)
    source = {"source": "obs.jsonl", "file": str(observations)}
    trailer = {"steps": 20, "observations": {"sha256": hashlib.sha256(text.encode()).hexdigest()}}
    base_lines, cand_lines = runs(20, _retrained, observations=source)
    for lines in (base_lines, cand_lines):
        for s in lines[1:]:
            s["line"] = s["step"] + 1
    base = write_record(tmp_path / "base.jsonl", base_lines, trailer=trailer)
    cand = write_record(tmp_path / "cand.jsonl", cand_lines, trailer=trailer)
    status, out, _ = compare_records(capsys, base, cand, "--json", tmp_path / "s.json")
    top = json.loads((tmp_path / "s.json").read_text())["top_steps"]
    assert status == 1 and top[0]["step"] == 10
    assert top[0]["observation"] == '{"position": [10, -10]}'
    assert 'observation line 11 of obs.jsonl: {"position": [10, -10]}' in out

    observations.write_text(text.replace("[3, -3]", "[3, 3]"))  # changed since the runs
    compare_records(capsys, base, cand, "--json", tmp_path / "s.json", "--force")
    assert json.loads((tmp_path / "s.json").read_text())["top_steps"][0]["observation"] is None

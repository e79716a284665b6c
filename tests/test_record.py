"""korva-run --record and korva-compare: records that read back exactly,
comparisons that find the skill that diverged, and records refused whole
when they were cut short or changed."""
from __future__ import annotations

import json

import numpy as np
import pytest
from recording import compare_records, record, reexport, sample_copy

from korva_inference.record import (RecordError, RecordWriter, decode, encode, open_record)


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """The sample agent recorded on 300 generated observations."""
    root = tmp_path_factory.mktemp("base")
    agent = sample_copy(root / "agent")
    return record(agent, root / "base.jsonl", "--steps", "300", "--seed", "7")


def same(a, b):
    """``a`` and ``b`` are the same value: same types, dtypes, shapes and bits."""
    assert type(a) is type(b)
    if isinstance(a, (np.ndarray, np.generic)):
        assert a.dtype == b.dtype and np.shape(a) == np.shape(b)
        assert np.asarray(a).tobytes() == np.asarray(b).tobytes()
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b


ACTIONS = {
    "Box float32": np.array([0.1, -1.9999999], np.float32),
    "Box non-finite": np.array([np.nan, np.inf, -np.inf, 1e-45], np.float32),
    "Box 2-D float64": np.arange(6, dtype=np.float64).reshape(2, 3) / 3,
    "empty": np.zeros((0, 3), np.float32),
    "MultiDiscrete int64": np.array([2, 0], np.int64),
    "MultiBinary int8": np.array([[1, 0], [0, 1]], np.int8),
    "selector child": 2,
    "numpy scalar": np.int64(3),
    "float32 scalar": np.float32(0.3),
    "Python float nan": float("nan"),
    "Tuple": (np.array([1.5], np.float32), 1, np.array([1, 0], np.int8)),
    "Dict": {"turn": np.int64(1), "speed": np.array([0.25], np.float32), "arm": (0, 1)},
    "None": None,
}


def test_actions_read_back_exactly_from_a_written_record(tmp_path):
    path = tmp_path / "r.jsonl"
    writer = RecordWriter(path)
    writer.write({"record": "korva-run", "version": 1, "observations": {"source": "test"}})
    for step, action in enumerate(ACTIONS.values()):
        writer.write({"step": step, "line": None, "path": ["leaf"], "chose": [],
                      "action": encode(action), "us": 1.0})
    writer.close({"steps": len(ACTIONS), "observations": {"sha256": "x"}})
    assert all("NaN" not in line and "Infinity" not in line for line in open(path))  # strict JSON
    read = [entry["action"] for entry in open_record(path).steps()]
    assert len(read) == len(ACTIONS)
    for action, back in zip(ACTIONS.values(), read):
        same(action, back)
    same(decode(json.loads(json.dumps(encode(ACTIONS["Dict"])))), ACTIONS["Dict"])


def test_a_run_recorded_twice_compares_identical(tmp_path, capsys):
    agent = sample_copy(tmp_path / "agent")
    observations = tmp_path / "obs.jsonl"
    rows = [{"position": [x, -1], "velocity": [x / 3, 1], "heading": [np.sin(x)], "battery": [0.9]}
            for x in np.linspace(-5, 5, 40)]
    lines = [json.dumps(r) for r in rows]
    observations.write_text("\n".join(lines[:10] + [""] + lines[10:]) + "\n")  # a blank line
    a = record(agent, tmp_path / "a.jsonl", "--observations", str(observations))
    b = record(agent, tmp_path / "b.jsonl", "--observations", str(observations))

    status, out, err = compare_records(capsys, a, b)
    assert (status, err) == (0, "")
    assert out.splitlines()[-1].startswith("SAME: all 40 steps decided alike")
    steps = list(open_record(a).steps())
    assert [s["line"] for s in steps] == list(range(1, 11)) + list(range(12, 42))
    # the path: each selector followed by the index of the child it chose
    assert {(tuple(s["path"]), tuple(s["chose"])) for s in steps} >= {
        (("mission", "navigate", "steer"), (0, 0)), (("mission", "navigate", "signal"), (0, 1)),
        (("mission", "cruise"), (1,))}


def _raw_steps(path):
    return [json.loads(line) for line in open(path)][1:-1]


def test_a_reexported_leaf_shows_that_skill_and_its_first_divergent_step(base, tmp_path, capsys):
    agent = sample_copy(tmp_path / "agent")
    reexport(agent, "cruise", seed=3, scale=1.5)
    cand = record(agent, tmp_path / "cand.jsonl", "--steps", "300", "--seed", "7")

    status, out, err = compare_records(capsys, base, cand)
    assert (status, err) == (1, "")
    rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()
            if line.split() and line.split()[0] in ("mission", "navigate", "steer", "signal",
                                                    "cruise", "recharge")}
    assert int(rows["cruise"][3]) > 0  # actions differ
    assert all(rows[s][3] == "0" for s in ("steer", "signal", "recharge"))
    assert all(rows[s][2] == "0" for s in ("mission", "navigate"))  # no selector chose otherwise
    assert "models that differ: cruise" in out

    first = next(a for a, b in zip(_raw_steps(base), _raw_steps(cand)) if a["action"] != b["action"])
    assert first["path"] == ["mission", "cruise"]
    assert f"first divergent step: {first['step']}, in skill cruise" in out
    assert "  base:      mission -> cruise (1): " in out
    assert out.splitlines()[-1].startswith("DIFFERENT: ")
    assert f"first at step {first['step']} in skill cruise" in out


def test_box_drift_passes_within_atol_and_fails_beyond(base, tmp_path, capsys):
    agent = sample_copy(tmp_path / "agent")
    reexport(agent, "steer", scale=0.0, bias_shift=1e-4)  # means move by 1e-4: actions by 2e-4
    cand = record(agent, tmp_path / "cand.jsonl", "--steps", "300", "--seed", "7")

    assert compare_records(capsys, base, cand, "--atol", "1e-3")[0] == 0
    assert compare_records(capsys, base, cand, "--rtol", "1e-2", "--atol", "1e-6")[0] == 1
    status, out, _ = compare_records(capsys, base, cand, "--atol", "1e-5")
    assert status == 1
    steer = next(line.split() for line in out.splitlines() if line.startswith("steer "))
    assert int(steer[4]) > 0 and 1e-4 < float(steer[5]) < 3e-4  # count, largest difference
    assert "skills that differ: steer (" in out.splitlines()[-1]


def _lines(path):
    return open(path, "rb").read().splitlines(keepends=True)


def _truncate_mid_line(lines):
    return lines[:50] + [lines[50][:40]], 51


def _drop_trailer(lines):
    return lines[:-1], len(lines)


def _edit_action(lines):
    edited = lines[:]
    entry = json.loads(edited[20])
    entry["us"] += 1  # still valid JSON with its old checksum
    edited[20] = (json.dumps(entry, separators=(",", ":")) + "\n").encode()
    return edited, 21


def _remove_line(lines):
    return lines[:30] + lines[31:], 31


def _line_after_end(lines):
    return lines + [lines[-2]], len(lines) + 1


@pytest.mark.parametrize("damage", [_truncate_mid_line, _drop_trailer, _edit_action,
                                    _remove_line, _line_after_end])
def test_a_truncated_or_edited_record_is_refused_with_its_line(base, tmp_path, capsys, damage):
    lines, bad_line = damage(_lines(base))
    damaged = tmp_path / "damaged.jsonl"
    damaged.write_bytes(b"".join(lines))
    with pytest.raises(RecordError) as caught:
        open_record(damaged)
    assert caught.value.line == bad_line
    for args in ((base, damaged), (damaged, base)):
        status, out, err = compare_records(capsys, *args)
        assert (status, out) == (2, "")  # nothing compared
        assert f"{damaged}: line {bad_line}: " in err and len(err.splitlines()) == 1


def test_runs_on_other_observations_are_refused(base, tmp_path, capsys):
    agent = sample_copy(tmp_path / "agent")
    other_seed = record(agent, tmp_path / "seed8.jsonl", "--steps", "300", "--seed", "8")
    fewer = record(agent, tmp_path / "fewer.jsonl", "--steps", "299", "--seed", "7")
    for other in (other_seed, fewer):
        status, out, err = compare_records(capsys, base, other)
        assert (status, out) == (2, "")
        assert "did not see the same observations" in err
    not_a_record = tmp_path / "obs.jsonl"
    not_a_record.write_text('{"position": [1, 2]}\n')
    status, _, err = compare_records(capsys, base, not_a_record)
    assert status == 2 and "line 1: not a line of a run record" in err
    assert compare_records(capsys, base, tmp_path / "missing.jsonl")[0] == 2


def test_a_run_that_fails_is_recorded_up_to_its_error_and_not_compared(base, tmp_path, capsys):
    agent = sample_copy(tmp_path / "agent")
    observations = tmp_path / "obs.jsonl"
    good = '{"position": [1, 2], "velocity": [0, 0], "heading": [0.5], "battery": [0.9]}'
    observations.write_text(good + "\n" + good.replace("[1, 2]", "[1, 2, 3]") + "\n")
    from korva_inference import run

    assert run.main([str(agent), "--quiet", "--record", str(tmp_path / "r.jsonl"),
                     "--observations", str(observations)]) == 1
    failed = open_record(tmp_path / "r.jsonl")
    assert failed.count == 1 and "line 2" in failed.trailer["error"]
    status, _, err = compare_records(capsys, failed.path, failed.path)
    assert status == 2 and "stopped at step 1 with an error" in err


class _Processor:
    def __init__(self, name, children=()):
        self.name, self.child_skill_processors = name, list(children)

    def get_skill_name(self):
        return self.name


def test_steps_written_in_batches_keep_each_steps_values(tmp_path):
    """A controller may hand out the same array, changed, every step; steps
    wait in a batch before they are written, and each keeps its own values."""
    from types import SimpleNamespace

    from korva_inference.record import STEPS_PER_BATCH, RunRecorder

    leaf = _Processor("leaf")
    top = _Processor("top", [_Processor("other"), leaf])
    paths = SimpleNamespace(entered=[(top, None), (leaf, top)])
    recorder = RunRecorder(tmp_path / "r.jsonl", paths, {"observations": {"source": "test"}},
                           source_digest="d")
    action, pair = np.zeros(2, np.float32), [0]
    count = STEPS_PER_BATCH + 5
    for step in range(count):
        action[:] = step
        pair[0] = step
        recorder.step(step, action if step % 2 else (pair, step), 1000 + step)
    recorder.close()
    steps = list(open_record(tmp_path / "r.jsonl").steps())
    assert len(steps) == count
    for step, entry in enumerate(steps):
        expected = np.full(2, step, np.float32) if step % 2 else ([step], step)
        same(entry["action"], expected)
        assert (entry["path"], entry["chose"], entry["us"]) == (["top", "leaf"], [1], (1000 + step) / 1e3)

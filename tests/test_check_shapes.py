"""The model check against the shapes real exports come in.

For each export of a sample rover policy: the check's verdict, what the
runtime does with the model as exported, and, where --fix applies, that the
corrected copy checks clean and decides like the network: every decision of
the copy, run through AgentRunner, equals the network's own decision
computed in numpy from the observation and mask the runtime fed it.
"""
from __future__ import annotations

import asyncio

import numpy as np
import onnxruntime as ort
import pytest

from exports import export, intended, rover_copy
from korva_core import spaces
from korva_inference import check
from korva_inference.agent_runner import AgentRunner
from korva_inference.run import generated_observations
from models import constant_policy

SELECTORS = {"mission", "navigate"}
# The sample's models, all [1, L] and checked clean: the line the copy ends with.
CLEAN = "5 model(s), no problem found"

CASES = [
    # (case, skill, export, (status, text of the verdict), --fix options (None: none needed),
    #  the runtime on the export as it is: "same" decisions as the network, "differs" or "fails")
    ("Discrete [1, 1, L]", "cruise", dict(shape=[1, 1, 4]),
     (1, "output 'action_dist_inputs' has shape [1, 1, 4], not [1, L] or [L]: the runtime decodes the "
         "first row, of shape [1, 4], as if it were the vector of 4 logits: it applies the mask only to "
         "a vector of 4 entries, so the action mask is never applied and a forbidden action can be taken; "
         "fix: export the logits as [1, 4]"), [], "differs"),
    ("selector [1, 1, L]", "mission", dict(shape=[1, 1, 3]),
     (1, "has shape [1, 1, 3], not [1, L] or [L]: the runtime decodes the first row, of shape [1, 3], as "
         "if it were the vector of 3 logits: it applies the mask only to a vector of 3 entries, so the "
         "action mask is never applied and a forbidden child can run"), [], "differs"),
    ("MultiDiscrete [1, 1, L]", "signal", dict(shape=[1, 1, 5]),
     (1, "has shape [1, 1, 5], not [1, L] or [L]: the runtime decodes the first row, of shape [1, 5], as "
         "if it were the vector of 5 logits: its parts are cut along the first axis, of 1, so actions are "
         "wrong or steps fail"), [], "fails"),
    ("Box [1, 1, L]", "steer", dict(shape=[1, 1, 4]),
     (1, "has shape [1, 1, 4], not [1, L] or [L]: the runtime decodes the first row, of shape [1, 4], as "
         "if it were the vector of 4 logits: the means cannot be reshaped to (2,): every step fails"),
     [], "fails"),
    ("Discrete [1, L, 1]", "cruise", dict(shape=[1, 4, 1]),
     (1, "has shape [1, 4, 1], not [1, L] or [L]: the runtime decodes the first row, of shape [4, 1], as "
         "if it were the vector of 4 logits: the mask is added across the array and the arg-max taken "
         "over it flattened, so decisions ignore the mask, fall outside the choices or fail"), [], "fails"),
    ("Box means and log-stds stacked [1, 2, a]", "steer", dict(shape=[1, 2, 2]),
     (1, "has shape [1, 2, 2], not [1, L] or [L]: the runtime decodes the first row, of shape [2, 2], as "
         "if it were the vector of 4 logits: the means cannot be reshaped to (2,): every step fails; fix: "
         "export the logits as [1, 4] (Box(2,): 2 means in [-1, 1], then 2 log-stds); two readings fit this "
         "shape"), ["--layout", "steer=parts-first"], "fails"),
    ("Box means only", "steer", dict(columns=2),
     (0, "note: skill steer: checkpoints/steer/steer.onnx: output 'action_dist_inputs' gives the 2 means "
         "alone, no log-stds: the runtime decodes them as the means"), None, "same"),
    ("mask first, observation named obs", "cruise", dict(inputs=("action_mask", "obs")),
     (1, "no input name contains 'observation', so the runtime feeds the observation to the first input, "
         "'action_mask' (inputs ['action_mask', 'obs'])"), ["--rename-input", "obs=observation"], "fails"),
    ("mask named mask", "cruise", dict(inputs=("observation", "mask")),
     (1, "input 'mask' is never fed by the runtime (it feeds only the observation and the action mask); "
         "the network reads it, so every run fails; fix: if it is the action mask, name it 'action_mask' "
         "(korva-check --fix OUT_FOLDER --rename-input mask=action_mask)"),
     ["--rename-input", "mask=action_mask"], "fails"),
    ("swapped outputs", "cruise", dict(outputs=("vf_preds", "action_dist_inputs")),
     (1, "output 'action_dist_inputs' gives 1 values; Discrete(4): one logit per choice needs 4 (the mask "
         "is then not applied to them); fix: swap the names"),
     ["--rename-output", "vf_preds=action_dist_inputs", "--rename-output", "action_dist_inputs=vf_preds"],
     "differs"),
    ("one output per head", "signal", dict(heads=[("turn", 3), ("horn", 2)]),
     (1, "the model gives one output per part of the action space, 'turn' (3), 'horn' (2); the runtime "
         "decodes only 'horn', 2 values, and MultiDiscrete: one logit segment per sub-choice, 3 + 2 needs 5; "
         "fix: join them in the action space's order: korva-check --fix OUT_FOLDER --concat-outputs "
         "turn,horn"), ["--concat-outputs", "turn,horn"], "fails"),
    ("Box mean and log-std heads", "steer", dict(heads=[("mean", 2), ("log_std", 2)]),
     (1, "'mean' (2), 'log_std' (2); the runtime decodes only 'log_std', 2 values"),
     ["--concat-outputs", "mean,log_std"], "differs"),
]


def run_check(capsys, *args):
    status = check.main([str(a) for a in args])
    out = capsys.readouterr().out
    return status, out


async def _decisions(folder, skill, count):
    """(what the runtime decided or raised, what the network decides) per generated observation."""
    runner = AgentRunner()
    try:
        await runner.load_agent(str(folder))
        await runner.package(skill=skill)
        processor = runner.skill_processor
        pairs = []
        for obs in generated_observations(runner.agent, count, seed=7, skill=skill):
            fed, _ = await processor.process_sim_sensors(obs, None, None)
            wanted = intended(skill, fed["observation"], fed["action_mask"])
            try:
                if skill in SELECTORS:
                    got = (await processor._execute(obs, None, False, False, None, True))["top_selector_action"]
                else:
                    got = await runner.execute(obs)
            except Exception as exc:  # noqa: BLE001 - a failing step is an outcome here
                got = exc
            pairs.append((got, wanted))
        return pairs
    finally:
        await runner.close()


def outcome(folder, skill, count=40):
    """"same", "differs" or "fails": the runtime's decisions against the network's."""
    pairs = asyncio.run(_decisions(folder, skill, count))
    if any(isinstance(got, Exception) for got, _ in pairs):
        return "fails"
    same = all(np.allclose(np.asarray(got, np.float64), np.asarray(wanted, np.float64)) for got, wanted in pairs)
    return "same" if same else "differs"


@pytest.mark.parametrize("skill, shape, verdict, fix, as_exported", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_export_shapes(tmp_path, capsys, skill, shape, verdict, fix, as_exported):
    folder = rover_copy(tmp_path)
    export(folder, skill, **shape)
    status, out = run_check(capsys, folder)
    assert (status, verdict[1] in out) == (verdict[0], True), out
    if fix is not None:
        fixed = tmp_path / "fixed"
        status, out = run_check(capsys, folder, "--fix", fixed, *fix)
        assert status == 0 and out.splitlines()[-1] == f"{fixed}: {CLEAN}", out
        assert outcome(fixed, skill) == "same"
    # The export as it is, in the runtime (after the fix: the loader's helper may rewrite it).
    assert outcome(folder, skill) == as_exported


def _expected(space, heads=None, means=None):
    length, layout = check.logits_layout(space)
    return check.Expected("s", "learned skill", [], space, obs_width=2, mask_length=length, logits=length,
                          layout=layout, heads=heads, means=means)


STACKED = np.arange(6, dtype=np.float32)


@pytest.mark.parametrize("space, heads, means, exported, flat", [
    # Box(3): means and log-stds stacked first, or last (the stacked axis moves first).
    (spaces.Box(-1, 1, (3,)), [3, 3], 3, STACKED.reshape(1, 2, 3), STACKED),
    (spaces.Box(-1, 1, (3,)), [3, 3], 3, STACKED.reshape(1, 3, 2), STACKED.reshape(3, 2).T.reshape(-1)),
    # MultiDiscrete([3, 3]): one row per sub-choice.
    (spaces.MultiDiscrete([3, 3]), [3, 3], None, STACKED.reshape(1, 2, 3), STACKED),
    # Discrete(6) as a 2 x 3 grid: no reshape is known to keep its order, so none is made.
    (spaces.Discrete(6), None, None, STACKED.reshape(1, 2, 3), None),
], ids=["box [1, 2, a]", "box [1, a, 2]", "multidiscrete rows", "discrete grid"])
def test_fix_reshapes_logits_only_where_their_order_is_known(tmp_path, space, heads, means, exported, flat):
    source = constant_policy(tmp_path / "s.onnx", exported, 2)
    target = tmp_path / "t.onnx"
    target.write_bytes(source.read_bytes())  # --fix works on the folder's copy
    changes, _ = check.fix_model(str(source), str(target), _expected(space, heads, means), check.Requests())
    (logits,) = ort.InferenceSession(str(target), providers=["CPUExecutionProvider"]).run(
        None, {"observation": np.zeros((1, 2), np.float32), "action_mask": np.ones(exported.shape[-1])[None]})
    if flat is None:
        assert changes == [] and logits.shape == exported.shape
    else:
        assert logits.tolist() == [flat.tolist()], changes

"""examples/check_agent.py: an agent's models checked against what the runtime feeds and decodes.

Variants of the sample rover's "cruise" (Discrete(4), sensor "speed") and
"steer" (Box(2), sensor "position") policies are written over the sample's
models, each breaking the contract one way.
"""
from __future__ import annotations

import asyncio
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from korva_core import spaces
from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner

from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference import check as check_agent
from korva_inference.sample_agent.models import POLICIES, model_paths, write_sample_models

F32, F64 = TensorProto.FLOAT, TensorProto.DOUBLE
RUN_PREFIXES = ("korva-run: ", "run_agent: ")  # korva-run's lines, by either of its names


def policy(path, skill, *, obs=("observation", F32, None), masks=None, outputs=("action_dist_inputs",),
           mask_first=False, extra_inputs=()):
    """The sample's linear policy for ``skill`` with its inputs and outputs declared as given.

    ``obs`` and ``masks`` are (name, element type, shape); a shape of None is
    the sample's own. The observation is cast to float32 and every mask to
    float32 and added to the logits times zero, so the graph really uses them.
    ``outputs``: names of the logits, then (optionally) a value head [1, 1].
    """
    weight, bias, mask_length = POLICIES[skill]
    w = np.asarray(weight, dtype=np.float32)
    n_in, n_out = w.shape
    obs_name, obs_type, obs_shape = obs
    masks = (("action_mask", F64, None),) if masks is None else masks
    nodes = [helper.make_node("Cast", [obs_name], ["obs_f"], to=F32),
             helper.make_node("MatMul", ["obs_f", "W"], ["obs_w"]),
             helper.make_node("Add", ["obs_w", "B"], ["raw"])]
    last = "raw"
    for k, (name, _, _) in enumerate(masks):
        nodes += [helper.make_node("Cast", [name], [f"m{k}"], to=F32),
                  helper.make_node("ReduceSum", [f"m{k}"], [f"s{k}"], keepdims=0),
                  helper.make_node("Mul", [f"s{k}", "zero"], [f"z{k}"]),
                  helper.make_node("Add", [last, f"z{k}"], [f"l{k}"])]
        last = f"l{k}"
    nodes.append(helper.make_node("Identity", [last], [outputs[0]]))
    graph_outputs = [helper.make_tensor_value_info(outputs[0], F32, [1, n_out])]
    if len(outputs) > 1:
        nodes.append(helper.make_node("MatMul", ["obs_f", "V"], [outputs[1]]))
        graph_outputs.append(helper.make_tensor_value_info(outputs[1], F32, [1, 1]))
    obs_info = helper.make_tensor_value_info(obs_name, obs_type, obs_shape or [1, n_in])
    mask_infos = [helper.make_tensor_value_info(name, typ, shape or [1, mask_length])
                  for name, typ, shape in masks]
    inputs = mask_infos + [obs_info] if mask_first else [obs_info] + mask_infos
    inputs += [helper.make_tensor_value_info(name, F32, [1, 1]) for name in extra_inputs]
    initializers = [numpy_helper.from_array(w, "W"),
                    numpy_helper.from_array(np.asarray(bias, dtype=np.float32), "B"),
                    numpy_helper.from_array(np.zeros((n_in, 1), dtype=np.float32), "V"),
                    numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    graph = helper.make_graph(nodes, skill, inputs, graph_outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def rover_copy(root: Path) -> Path:
    folder = root / "rover"
    shutil.copytree(SAMPLE_AGENT, folder,
                    ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    write_sample_models(str(folder))
    return folder


def run_check(*args):
    return subprocess.run([sys.executable, "-m", "korva_inference.check", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def run_agent(folder, *args):
    return subprocess.run([sys.executable, "-m", "korva_inference.run", str(folder), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def digest(folder: Path):
    return {p.relative_to(folder): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file() and "__pycache__" not in p.parts}


@pytest.fixture(scope="module")
def rover(tmp_path_factory):
    return rover_copy(tmp_path_factory.mktemp("clean"))


@pytest.fixture(scope="module")
def reference_actions(rover):
    """The first actions run_agent.py prints for the sample agent, seed 3."""
    done = run_agent(rover, "--steps", 30, "--seed", 3)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[1:11]


def test_sample_agent_checks_clean(rover):
    done = run_check(rover)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1].endswith("5 model(s), no problem found")
    assert ("skill steer (learned skill): checkpoints/steer/steer.onnx: takes observation float32 [1, 2] "
            "(position), action_mask float64 [1, 2]; gives action_dist_inputs of 4 (Box(2,): 2 means "
            "in [-1, 1], then 2 log-stds)") in lines
    assert any(line.startswith("skill mission (selector): checkpoints/mission/mission.onnx: takes "
                               "observation float32 [1, 2] (heading, battery), action_mask float64 [1, 3]")
               for line in lines)


def test_importable_check_is_clean_for_the_sample_agent(rover):
    async def problems():
        runner = AgentRunner()
        await runner.load_agent(str(rover))
        try:
            return await check_agent.check_agent_async(runner.agent, network_mgr=runner.network_mgr)
        finally:
            await runner.close()

    sys.path.insert(0, str(rover))
    try:
        assert asyncio.run(problems()) == []
    finally:
        sys.path.remove(str(rover))



SPACES = [
    spaces.Discrete(3),
    spaces.Box(-1, 1, (2, 3)),
    spaces.MultiDiscrete([3, 2]),
    spaces.MultiBinary(4),
    spaces.Tuple([spaces.Discrete(2), spaces.Box(0, 1, (1,))]),
    spaces.Dict({"b": spaces.MultiBinary(2), "a": spaces.Tuple([spaces.Discrete(3), spaces.Box(0, 1, (2,))])}),
]


@pytest.mark.parametrize("space", SPACES, ids=repr)
def test_expected_logits_length_is_what_decoding_consumes(space):
    length, layout = check_agent.logits_layout(space)
    node = object.__new__(ActorNode)  # decoding reads no instance state
    _, consumed = node._decode_action_dist_inputs(np.arange(length + 3, dtype=np.float32), space)
    assert consumed == length, layout


def remove(skill):
    return lambda folder: os.remove(model_paths(str(folder))[skill])


def variant(skill, **kwargs):
    return lambda folder: policy(model_paths(str(folder))[skill], skill, **kwargs)


CRUISE = "checkpoints/cruise/cruise.onnx"
STEER = "checkpoints/steer/steer.onnx"
VARIANTS = [
    # (case, change, [(severity, skill, model file, text in the line)], fixed by --fix (with renames))
    ("dynamic batch", variant("cruise", obs=("observation", F32, ["batch", 1])),
     [("error", "cruise", CRUISE, "observation input 'observation' has a dynamic batch axis ['batch', 1]: "
                                  "the runtime refuses every observation; fix: pin the batch to one")], []),
    ("float32 mask", variant("cruise", masks=(("action_mask", F32, None),)),
     [("error", "cruise", CRUISE, "action-mask input 'action_mask' is tensor(float); the runtime feeds "
                                  "float64 (ONNX Runtime refuses the run); fix: export the mask input "
                                  "as float64; korva-check --fix OUT_FOLDER casts inside the graph")], []),
    ("float64 observation", variant("cruise", obs=("observation", F64, None)),
     [("error", "cruise", CRUISE, "observation input 'observation' is tensor(double)")], []),
    ("dynamic mask", variant("cruise", masks=(("action_mask", F64, ["batch", 4]),)),
     [("error", "cruise", CRUISE, "action-mask input 'action_mask' has dynamic dimensions")], []),
    ("unnamed outputs of an actor-critic", variant("cruise", outputs=("logits", "value")),
     [("warning", "cruise", CRUISE, "no output named 'action_dist_inputs': the last output, 'value' "
                                    "(of ['logits', 'value']), is decoded as the logits"),
      ("error", "cruise", CRUISE, "output 'value' gives 1 values; Discrete(4): one logit per choice needs 4 "
                                  "(the mask is then not applied to them); fix: name the logits output "
                                  "'action_dist_inputs'")],
     [("logits", "action_dist_inputs"), ("value", "vf_preds")]),
    ("observation not first", variant("cruise", mask_first=True),
     [("error", "cruise", CRUISE, "observation input 'observation' is not the first input")], []),
    ("no mask input", variant("cruise", masks=()),
     [("warning", "cruise", CRUISE, "no 'action_mask' input: the model never sees the action mask")], []),
    ("missing file", remove("cruise"),
     [("error", "cruise", CRUISE, "no model file; looked in checkpoints/cruise/cruise.onnx, "
                                  "checkpoints/cruise/cruise/cruise.onnx, checkpoints/cruise/checkpoint/"
                                  "cruise.onnx; fix: put the exported model at checkpoints/cruise/cruise.onnx")],
     None),
    ("missing selector file", remove("navigate"),
     [("error", "navigate", "checkpoints/navigate/navigate.onnx",
       "no model file; looked in checkpoints/navigate/navigate.onnx, "
       "checkpoints/navigate/navigate/navigate.onnx; fix")], None),
    ("wrong width", lambda folder: _wider(folder),
     [("error", "cruise", CRUISE, "observation input 'observation' takes 3 values; the skill's filtered "
                                  "sensors give 1 (speed); fix: train and export the policy on 1 values: "
                                  "sensors speed, in that order")], None),
    ("an input the runtime never feeds", variant("cruise", extra_inputs=("hidden_state",)),
     [("error", "cruise", CRUISE, "input 'hidden_state' is never fed by the runtime")], None),
]


def _wider(folder):
    """The cruise policy on three observation values instead of one."""
    path = model_paths(str(folder))["cruise"]
    saved = POLICIES["cruise"]
    POLICIES["cruise"] = ([[0, 1, 2, 3]] * 3, saved[1], saved[2])
    try:
        policy(path, "cruise")
    finally:
        POLICIES["cruise"] = saved


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    """case -> a rover copy whose models are changed as the case says."""
    folders = {}
    for case, change, _, _ in VARIANTS:
        folder = rover_copy(tmp_path_factory.mktemp(case.replace(" ", "_")))
        change(folder)
        folders[case] = folder
    return folders


@pytest.mark.parametrize("case, expected", [(c[0], c[2]) for c in VARIANTS], ids=[c[0] for c in VARIANTS])
def test_each_problem_is_one_line_naming_skill_model_and_fix(variants, case, expected):
    done = run_check(variants[case])
    errors = sum(severity == "error" for severity, *_ in expected)
    assert done.returncode == (1 if errors else 0), done.stdout + done.stderr
    problems = [line for line in done.stdout.splitlines() if line.startswith(("error: ", "warning: "))]
    assert len(problems) == len(expected), done.stdout
    for line, (severity, skill, model, text) in zip(problems, expected):
        assert line.startswith(f"{severity}: skill {skill}: {model}: "), line
        assert text in line, line
        assert "; fix: " in line
    assert done.stdout.splitlines()[-1].endswith(
        f": {errors} error(s), {len(expected) - errors} warning(s) in 5 model(s)")


def test_strict_makes_warnings_count(variants):
    assert run_check(variants["no mask input"]).returncode == 0
    assert run_check(variants["no mask input"], "--strict").returncode == 1


FIXABLE = [(c[0], c[3]) for c in VARIANTS if c[3] is not None]


@pytest.mark.parametrize("case, renames", FIXABLE, ids=[c[0] for c in FIXABLE])
def test_fixed_copy_checks_clean_runs_like_the_sample_and_leaves_the_source(
        variants, reference_actions, tmp_path, case, renames):
    source = variants[case]
    before = digest(source)
    out = tmp_path / "fixed"
    args = [source, "--fix", out]
    for old, new in renames:
        args += ["--rename-output", f"{old}={new}"]
    done = run_check(*args)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == f"{out}: 5 model(s), no problem found"
    assert "fixed skill cruise: checkpoints/cruise/cruise.onnx: " in done.stdout
    assert digest(source) == before
    assert set(digest(out)) == set(before)
    # The copy decides as the sample agent does.
    ran = run_agent(out, "--steps", 30, "--seed", 3)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[1:11] == reference_actions


def test_float32_mask_fix_casts_inside_the_graph(variants, tmp_path):
    out = tmp_path / "fixed"
    assert run_check(variants["float32 mask"], "--fix", out).returncode == 0
    graph = onnx.load(str(out / CRUISE)).graph
    mask = next(i for i in graph.input if i.name == "action_mask")
    assert mask.type.tensor_type.elem_type == F64
    cast = graph.node[0]
    assert (cast.op_type, list(cast.input)) == ("Cast", ["action_mask"])
    assert helper.get_attribute_value(cast.attribute[0]) == F32
    # The old consumer now reads the cast.
    assert [n.op_type for n in graph.node if cast.output[0] in n.input] == ["Cast"]


def test_unfixable_problems_remain_in_the_copy(variants, tmp_path):
    done = run_check(variants["wrong width"], "--fix", tmp_path / "fixed")
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1] == f"{tmp_path / 'fixed'}: 1 error(s), 0 warning(s) in 5 model(s)"


@pytest.mark.parametrize("where", ["the agent folder", "a checkpoint folder", "a non-empty folder"])
def test_fix_refuses_to_write_into_the_source_or_over_files(rover, tmp_path, where):
    out = {"the agent folder": rover, "a checkpoint folder": rover / "checkpoints" / "cruise" / "fixed",
           "a non-empty folder": tmp_path}[where]
    (tmp_path / "keep.txt").write_text("mine")
    before = digest(rover)
    done = run_check(rover, "--fix", out)
    assert done.returncode == 2
    assert done.stderr.startswith("korva-check: --fix ")
    assert digest(rover) == before and not (rover / "checkpoints" / "cruise" / "fixed").exists()
    assert sorted(os.listdir(tmp_path)) == ["keep.txt"]


def test_rename_output_needs_fix(rover):
    done = run_check(rover, "--rename-output", "logits=action_dist_inputs")
    assert done.returncode == 2 and "--rename-output needs --fix OUT_FOLDER" in done.stderr


def test_rename_of_an_output_no_model_has_is_reported(rover, tmp_path):
    done = run_check(rover, "--fix", tmp_path / "copy", "--rename-output", "logits=action_dist_inputs")
    assert done.returncode == 0, done.stdout + done.stderr
    assert ("korva-check: warning: --rename-output logits=...: no checked model has an output 'logits'"
            in done.stdout.splitlines())


# -- run_agent.py checks before the first step ------------------------------------

def test_run_agent_stops_before_the_first_step_on_model_errors(variants):
    done = run_agent(variants["float32 mask"], "--steps", 5)
    assert done.returncode == 1
    assert not [line for line in done.stdout.splitlines() if line.startswith("step ")]
    errors = [line for line in done.stderr.splitlines() if line.startswith(RUN_PREFIXES)]
    assert len(errors) == 1 and errors[0].split(": ", 1)[1].startswith("error: skill cruise: "), done.stderr
    assert "is tensor(float); the runtime feeds float64" in errors[0]


def test_run_agent_reports_warnings_and_runs(rover, tmp_path):
    folder = rover_copy(tmp_path)
    policy(model_paths(str(folder))["cruise"], "cruise", outputs=("logits",))  # decoded all the same
    done = run_agent(folder, "--steps", 5)
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if line.startswith(RUN_PREFIXES)]
    assert len(warnings) == 1 and warnings[0].split(": ", 1)[1].startswith("warning: skill cruise: ")
    assert "the last output, 'logits'" in warnings[0]


# -- renames ------------------------------------------------------------------------

OUTS = ["action_dist_inputs", "vf_preds"]


@pytest.mark.parametrize("requests, mapping, outcomes", [
    ([("vf_preds", "action_dist_inputs"), ("action_dist_inputs", "vf_preds")],
     {"vf_preds": "action_dist_inputs", "action_dist_inputs": "vf_preds"}, ["applied", "applied"]),
    ([("vf_preds", "tmp"), ("action_dist_inputs", "vf_preds"), ("tmp", "action_dist_inputs")],
     {"vf_preds": "action_dist_inputs", "action_dist_inputs": "vf_preds"}, ["applied"] * 3),
    ([("vf_preds", "value"), ("vf_preds", "other")], {"vf_preds": "value"},
     ["applied", "'vf_preds' was already renamed to 'value'"]),
    ([("vf_preds", "action_dist_inputs")], {},
     ["'action_dist_inputs' would then name two of them"]),
    ([("vf_preds", "observation")], {}, ["the model already has an input 'observation'"]),
    # A swap whose other half names nothing here does not apply by halves.
    ([("logits", "action_dist_inputs"), ("action_dist_inputs", "logits")], {}, [None, None]),
    ([("logits", "x"), ("vf_preds", "value")], {"vf_preds": "value"}, [None, "applied"]),
], ids=["swap", "chain through a temporary name", "renamed twice", "clash", "an input's name",
        "half a swap", "independent"])
def test_renames_apply_at_once_or_are_refused_with_the_reason(requests, mapping, outcomes):
    assert check_agent.plan_renames(requests, OUTS, {"observation"}, "input") == (mapping, outcomes)


def test_each_rename_is_reported_and_a_refusal_fails(variants, tmp_path):
    done = run_check(variants["unnamed outputs of an actor-critic"], "--fix", tmp_path / "out",
                     "--rename-output", "value=vf_preds", "--rename-output", "logits=vf_preds")
    lines = done.stdout.splitlines()
    assert done.returncode == 1
    assert ("korva-check: error: --rename-output value=vf_preds: refused for skill cruise: 'vf_preds' "
            "would then name two of them") in lines
    assert "--rename-output logits=vf_preds: applied" not in done.stdout


def test_input_rename_needs_fix(rover):
    done = run_check(rover, "--rename-input", "obs=observation")
    assert done.returncode == 2 and "--rename-input needs --fix OUT_FOLDER" in done.stderr


# -- model files ----------------------------------------------------------------------

def test_missing_model_lists_the_onnx_files_beside(tmp_path):
    folder = rover_copy(tmp_path)
    paths = model_paths(str(folder))
    os.rename(paths["cruise"], Path(paths["cruise"]).with_name("policy_v2.onnx"))
    done = run_check(folder)
    assert done.returncode == 1
    assert ("error: skill cruise: checkpoints/cruise/cruise.onnx: no model file; looked in "
            "checkpoints/cruise/cruise.onnx, checkpoints/cruise/cruise/cruise.onnx, "
            "checkpoints/cruise/checkpoint/cruise.onnx; found there: checkpoints/cruise/policy_v2.onnx; "
            "fix: put the exported model at checkpoints/cruise/cruise.onnx (rename or move the right one "
            "of those found there)") in done.stdout.splitlines()


def _external(path, mask=True):
    """The sample's model at ``path`` with its weights moved to ``<name>.data`` (optionally no mask input)."""
    model = onnx.load(str(path))
    if not mask:
        kept = [i for i in model.graph.input if i.name != "action_mask"]
        del model.graph.input[:]
        model.graph.input.extend(kept)
    onnx.save(model, str(path), save_as_external_data=True, location=Path(path).name + ".data",
              size_threshold=0)


def test_missing_data_file_is_named_with_where_it_goes(tmp_path):
    folder = rover_copy(tmp_path)
    path = Path(model_paths(str(folder))["cruise"])
    _external(path)
    os.remove(str(path) + ".data")
    done = run_check(folder)
    assert done.returncode == 1
    assert ("error: skill cruise: checkpoints/cruise/cruise.onnx: its weights are kept in cruise.onnx.data, "
            "missing from checkpoints/cruise; fix: copy cruise.onnx.data (written with the model when it "
            "was exported) beside the model, into checkpoints/cruise") in done.stdout.splitlines()


def test_fix_keeps_weights_in_their_data_file(tmp_path, reference_actions):
    folder = rover_copy(tmp_path)
    path = Path(model_paths(str(folder))["cruise"])
    _external(path, mask=False)
    out = tmp_path / "fixed"
    done = run_check(folder, "--fix", out, "--strict")
    assert done.returncode == 0, done.stdout
    fixed = out / CRUISE
    assert (out / (CRUISE + ".data")).read_bytes() == Path(str(path) + ".data").read_bytes()
    model = onnx.load(str(fixed), load_external_data=False)
    assert all(t.data_location == t.EXTERNAL for t in model.graph.initializer)
    assert run_agent(out, "--steps", 30, "--seed", 3).stdout.splitlines()[1:11] == reference_actions


def test_run_agent_refuses_before_the_loader_rewrites_a_model(tmp_path):
    folder = rover_copy(tmp_path)
    path = model_paths(str(folder))["cruise"]
    policy(path, "cruise", obs=("observation", F32, ["batch", 1]), masks=())  # an error, and no mask input
    before = digest(folder)
    done = run_agent(folder, "--steps", 5)
    assert done.returncode == 1 and "dynamic batch axis" in done.stderr
    assert digest(folder) == before

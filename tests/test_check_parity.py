"""korva-check against exports that decide wrongly, with and without a reference.

A small agent, "lab", is written for each case: sensors a (2 values in
[-1, 1]) and b (1 value in [0, 2]), a selector "pick" choosing among "bits"
(MultiBinary(3)), "arm" (Box(-2, 2, (2,))) and "combo" (Dict grip:
Discrete(2), lift: Discrete(3)). Every policy is a linear network on the
runtime's observation [ (a + 1) / 2, b / 2 ]; each case exports one skill's
network another way. The reference file holds what the networks decide
under their training semantics, computed here in numpy, independent of the
runtime and of the check; "decides like the network" means the runtime's
actions on a folder equal those.
"""
from __future__ import annotations

import asyncio
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from korva_inference import check
from korva_inference.check import transforms

F32, F64, I64 = TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64
CHILDREN = ["bits", "arm", "combo"]
SPACES = {
    "bits": {"type": "MultiBinary", "n": 3},
    "arm": {"type": "Box", "low": -2, "high": 2, "shape": [2], "dtype": "float32"},
    "combo": {"type": "Dict", "spaces": {"grip": {"type": "Discrete", "n": 2},
                                         "lift": {"type": "Discrete", "n": 3}}},
}
MASKS = {"pick": 3, "bits": 3, "arm": 2, "combo": 5}
# skill -> (W [3, outputs], b): the networks. arm's are its raw means (tanh follows), then log-stds.
NETWORKS = {
    "pick": (3.0 * np.eye(3), np.zeros(3)),
    "bits": (np.array([[4.0, -4, 0], [0, 4, -4], [-4, 0, 4]]), np.array([-1.0, 0.5, 0.2])),
    "arm": (np.array([[1.5, 0, 0, 0], [0, -1.5, 0, 0], [0.5, 0.5, 0, 0]]), np.array([-0.8, 0.6, -1, -1])),
    "combo": (np.array([[2.0, -1, 1, 0, -2], [-1, 2, 0, 2, 1], [1, 1, -2, 1, 2]]),
              np.array([0.0, 0.1, 0.3, -0.2, 0.0])),
}


# -- the lab agent and its exports ------------------------------------------------------

def write_agent(folder: Path):
    skills = [{"name": name, "kind": "skill", "action_space": SPACES[name],
               "checkpoint": f"checkpoints/{name}"} for name in CHILDREN]
    skills.append({"name": "pick", "kind": "selector", "children": CHILDREN, "checkpoint": "checkpoints/pick"})
    folder.mkdir(parents=True)
    (folder / "agent.json").write_text(json.dumps({
        "id": "lab", "sensors": [{"name": "a", "shape": [2], "low": -1, "high": 1},
                                 {"name": "b", "shape": [1], "low": 0, "high": 2}],
        "skills": skills, "top_skill": "pick"}))
    for name in NETWORKS:
        model_path(folder, name).parent.mkdir(parents=True)
        export(folder, name)
    return folder


def model_path(folder, skill):
    return Path(folder) / "checkpoints" / skill / f"{skill}.onnx"


def export(folder, skill, *, obs_type=F32, inputs=("observation", "action_mask"), extra=(), rows=None,
           columns=None, head=None, stacked=None, outputs=("action_dist_inputs",)):
    """Write ``skill``'s network into the lab ``folder``, exported as a case says.

    ``inputs``: the observation's name, then the mask's; ``extra``: more
    float inputs [1, 4] that the graph reads. ``rows``/``columns``: the
    network's weights permuted (trained on sensors, or giving parts, in
    another order). ``head``: "sigmoid" or ("scaled tanh", scale) after the
    logits (arm: after its raw means). ``stacked``: "first" or "last", arm's
    means and log-stds stacked into [1, 2, 2]. ``outputs``: the logits'
    name, then optionally a state output."""
    weight, bias = NETWORKS[skill]
    weight = weight[rows] if rows is not None else weight
    if columns is not None:
        weight, bias = weight[:, columns], bias[columns]
    obs, mask = inputs
    init = [numpy_helper.from_array(np.asarray(weight, np.float32), "W"),
            numpy_helper.from_array(np.asarray(bias, np.float32), "B"),
            numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    nodes = [helper.make_node("Cast", [obs], ["obs_f"], to=F32),
             helper.make_node("MatMul", ["obs_f", "W"], ["xw"]),
             helper.make_node("Add", ["xw", "B"], ["raw0"])]
    last = "raw0"
    for k, name in enumerate((mask,) + tuple(extra)):  # every other input is read: zero times its sum
        nodes += [helper.make_node("Cast", [name], [f"in{k}"], to=F32),
                  helper.make_node("ReduceSum", [f"in{k}"], [f"sum{k}"], keepdims=0),
                  helper.make_node("Mul", [f"sum{k}", "zero"], [f"z{k}"]),
                  helper.make_node("Add", [last, f"z{k}"], [f"raw{k + 1}"])]
        last = f"raw{k + 1}"
    length = weight.shape[1]
    shape = [1, length]
    if skill == "arm":
        nodes += [helper.make_node("Split", [last], ["raw_means", "log_std"], axis=1),
                  helper.make_node("Tanh", ["raw_means"], ["means"])]
        means = "means"
        if isinstance(head, tuple):
            init.append(numpy_helper.from_array(np.array(head[1], np.float32), "scale"))
            nodes.append(helper.make_node("Mul", ["means", "scale"], ["scaled_means"]))
            means = "scaled_means"
        if stacked:
            axis = 1 if stacked == "first" else 2
            init.append(numpy_helper.from_array(np.array([axis], np.int64), "stack_axis"))
            nodes += [helper.make_node("Unsqueeze", [means, "stack_axis"], ["m3"]),
                      helper.make_node("Unsqueeze", ["log_std", "stack_axis"], ["s3"]),
                      helper.make_node("Concat", ["m3", "s3"], [outputs[0]], axis=axis)]
            shape = [1, 2, 2]
        else:
            nodes.append(helper.make_node("Concat", [means, "log_std"], [outputs[0]], axis=1))
    elif head in ("sigmoid", "softmax"):
        nodes.append(helper.make_node(head.capitalize(), [last], [outputs[0]]))
    else:
        nodes.append(helper.make_node("Identity", [last], [outputs[0]]))
    graph_outputs = [helper.make_tensor_value_info(outputs[0], F32, shape)]
    for name in outputs[1:]:  # a recurrent policy's next state
        nodes.append(helper.make_node("Identity", [extra[0]], [name]))
        graph_outputs.append(helper.make_tensor_value_info(name, F32, [1, 4]))
    graph_inputs = [helper.make_tensor_value_info(obs, obs_type, [1, 3]),
                    helper.make_tensor_value_info(mask, F64, [1, MASKS[skill]])]
    graph_inputs += [helper.make_tensor_value_info(name, F32, [1, 4]) for name in extra]
    graph = helper.make_graph(nodes, skill, graph_inputs, graph_outputs, initializer=init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(model_path(folder, skill)))


# -- what the networks decide, under their training semantics -----------------------------

def observation(sensors, order=None):
    fed = np.concatenate([(np.asarray(sensors["a"], np.float64) + 1) / 2, np.asarray(sensors["b"]) / 2])
    return fed[order] if order is not None else fed


def logits(skill, sensors, order=None):
    weight, bias = NETWORKS[skill]
    return observation(sensors, order) @ weight + bias


def intended(sensors, *, order=None, dict_order=("grip", "lift")):
    """(path, action) the networks decide on ``sensors``; ``order``: bits was trained on
    its sensors in that order; ``dict_order``: the order combo's network gives its parts."""
    child = CHILDREN[int(np.argmax(logits("pick", sensors)))]
    values = logits(child, sensors, order if child == "bits" else None)
    if child == "bits":
        action = (values > 0).astype(int).tolist()
    elif child == "arm":
        action = (2.0 * np.tanh(values[:2])).tolist()
    else:
        sizes = {"grip": 2, "lift": 3}
        first = dict_order[0]
        action = {first: int(np.argmax(values[:sizes[first]])),
                  dict_order[1]: int(np.argmax(values[sizes[first]:]))}
    return ["pick", child], action


def sensor_sets(count=30, seed=5):
    rng = np.random.default_rng(seed)
    return [{"a": rng.uniform(-1, 1, 2).round(4).tolist(), "b": rng.uniform(0, 2, 1).round(4).tolist()}
            for _ in range(count)]


def write_reference(path, **semantics):
    with open(path, "w", encoding="utf-8") as f:
        for sensors in sensor_sets():
            route, action = intended(sensors, **semantics)
            f.write(json.dumps({"sensors": sensors, "action": action, "path": route,
                                "logits": {"pick": logits("pick", sensors).tolist()}}) + "\n")
    return path


async def _actions(folder):
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.run import read_observations, sensor_space

    runner = AgentRunner()
    try:
        await runner.load_agent(str(folder))
        space = sensor_space(runner.agent)
        await runner.package()
        actions = []
        for sensors in sensor_sets():
            (obs,) = read_observations([json.dumps(sensors)], space)
            actions.append(await runner.execute(obs))
        return actions
    finally:
        await runner.close()


def decides_like_the_network(folder, **semantics):
    for sensors, got in zip(sensor_sets(), asyncio.run(_actions(folder))):
        _, wanted = intended(sensors, **semantics)
        if isinstance(wanted, dict):
            if {k: int(v) for k, v in dict(got).items()} != wanted:
                return False
        elif not np.allclose(np.asarray(got, np.float64), np.asarray(wanted, np.float64), atol=1e-5):
            return False
    return True


def digest(folder: Path):
    return {p.relative_to(folder): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file() and "__pycache__" not in p.parts}


def korva_check(capsys, *args):
    status = check.main([str(a) for a in args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# -- the table ---------------------------------------------------------------------------

STACKED = "two readings fit this shape (parts-first: means and log-stds stacked first"
CASES = [
    # (case, skill, export, reference semantics,
    #  (status, a line of the verdict), what --fix does: (options, status, text), with a reference:
    #  (status of the check with --reference, status of --fix with --reference))
    ("stacked first", "arm", dict(stacked="first"), {},
     (1, STACKED), (["--layout", "arm=parts-first"], 0, "(read as means and log-stds stacked first"), (1, 0)),
    ("stacked last", "arm", dict(stacked="last"), {},
     (1, STACKED), (["--layout", "arm=parts-last"], 0, "that axis moved first"), (1, 0)),
    ("integer observation", "bits", dict(obs_type=I64), {},
     (1, "observation input 'observation' is tensor(int64); the runtime feeds float32 values (sensors scaled "
         "into [0, 1]), which no lossless conversion turns into integers; fix: export the observation input "
         "as float32"), ([], 1, None), (1, 1)),
    ("recurrent state", "combo", dict(extra=("state_in",), outputs=("action_dist_inputs", "state_out")), {},
     (1, "input 'state_in' is never fed by the runtime (it feeds only the observation and the action mask); "
         "it looks like a recurrent state, and the runtime feeds one observation and action masks per step "
         "and keeps nothing between steps, so every run fails; fix: export a stateless step"), ([], 1, None),
     (1, 1)),
    ("recurrent state, observation unnamed", "combo", dict(inputs=("input", "action_mask"), extra=("h0",)), {},
     (1, "input 'h0' is never fed by the runtime (it feeds only the observation and the action mask); it "
         "looks like a recurrent state"), ([], 1, None), (1, 1)),
    ("two observation inputs", "bits", dict(inputs=("observation", "action_mask"), extra=("vector",)), {},
     (1, "input 'vector' is never fed by the runtime (it feeds only the observation and the action mask); it "
         "looks like a second observation, and the runtime feeds one observation and action masks, so every "
         "run fails; fix: export one observation input taking the sensors concatenated as the runtime feeds "
         "them (a, b, in that order, [1, 3])"), ([], 1, None), (1, 1)),
    ("probabilities for MultiBinary", "bits", dict(head="sigmoid"), {},
     (1, "output 'action_dist_inputs' gives probabilities (its last operation is Sigmoid): the runtime sets a "
         "bit where the value is > 0, so every allowed bit is 1"),
     ([], 0, "gives the values before its Sigmoid ('raw1')"), (1, 0)),
    ("scaled tanh for Box", "arm", dict(head=("scaled tanh", 2.0)), {},
     (1, "output 'action_dist_inputs': the means are a tanh scaled by up to 2 (its last operations are Tanh, "
         "then Mul): the runtime clips the means to [-1, 1] and maps them to the bounds [-2, 2] itself"),
     ([], 1, None), (1, 1)),
    ("sensors in another order", "bits", dict(rows=[2, 0, 1]), dict(order=[2, 0, 1]),
     (0, "lab: 4 model(s), no problem found"), ([], 0, None), (1, 1)),
    ("Dict parts in another order", "combo", dict(columns=[2, 3, 4, 0, 1]), dict(dict_order=("lift", "grip")),
     (0, "lab: 4 model(s), no problem found"), ([], 0, None), (1, 1)),
]


@pytest.mark.parametrize("skill, change, semantics, verdict, fix, with_reference", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_exports_that_decide_wrongly(tmp_path, capsys, skill, change, semantics, verdict, fix, with_reference):
    folder = write_agent(tmp_path / "lab")
    export(folder, skill, **change)
    reference = write_reference(tmp_path / "reference.jsonl", **semantics)
    before, reference_bytes = digest(folder), reference.read_bytes()

    status, out, _ = korva_check(capsys, folder)
    assert (status, verdict[1] in out) == (verdict[0], True), out
    assert "--rename-input" not in out  # no hint moves the observation to another input or role

    options, fixed_status, change_text = fix
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "fixed", *options)
    assert status == fixed_status, out
    assert ("fixed skill" in out) == (change_text is not None), out
    if change_text:
        assert change_text in out and "(checked to decide like the model)" in out, out
    if status == 0 and not semantics:
        assert decides_like_the_network(tmp_path / "fixed")

    check_status, fix_status = with_reference
    status, out, _ = korva_check(capsys, folder, "--reference", reference)
    assert status == check_status, out
    if semantics:  # passes the check: only the reference shows it
        assert "reference: 30 step(s) compared" in out and "DIFFERENT from the reference" in out, out
        assert f"skill {skill}: DIFFERENT: " in out
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "with_reference", "--reference", reference)
    assert status == fix_status, out
    if status == 0:
        assert "same as the reference" in out
        assert decides_like_the_network(tmp_path / "with_reference", **semantics)
    assert digest(folder) == before and reference.read_bytes() == reference_bytes


def test_ambiguous_layout_is_refused_naming_the_readings_and_a_reference_picks_the_meant_one(tmp_path, capsys):
    folder = write_agent(tmp_path / "lab")
    export(folder, "arm", stacked="last")
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "guess")
    assert status == 1
    assert ("korva-check: error: --fix: skill arm: checkpoints/arm/arm.onnx: output 'action_dist_inputs' of "
            "shape [1, 2, 2] fits 2 readings: parts-first (means and log-stds stacked first: [2, 2], the means "
            "in the first row); parts-last (means and log-stds stacked last: [2, 2], each row one mean and its "
            "log-std); --fix does not guess: say which: --layout arm=parts-first|parts-last, or give "
            "--reference REF.jsonl") in out.splitlines()
    # The wrong reading, named: the copy is proven to compute what was asked, and decides otherwise.
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "wrong", "--layout", "arm=parts-first")
    assert status == 0 and not decides_like_the_network(tmp_path / "wrong")
    reference = write_reference(tmp_path / "reference.jsonl")
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "chosen", "--reference", reference)
    assert status == 0 and "reading parts-last chosen: its decisions match the reference" in out, out
    # A reference that no reading matches: refused.
    export(folder, "arm", stacked="last", head=("scaled tanh", 1.5))
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "none", "--reference", reference)
    assert status == 1 and "no reading, or more than one, decides like the reference" in out, out


def test_a_broken_transform_is_caught_and_nothing_is_written(tmp_path, capsys, monkeypatch):
    folder = write_agent(tmp_path / "lab")
    export(folder, "arm", stacked="last")
    real = transforms.reshape_logits

    def without_the_transpose(model, claim, name, shape, reading):
        change = real(model, claim, name, shape, reading)
        graph = model.graph
        moved = next(node for node in graph.node if node.op_type == "Transpose")
        flatten = graph.node[-1]
        flatten.input[0] = moved.input[0]
        graph.node.remove(moved)
        return change

    monkeypatch.setattr(transforms, "reshape_logits", without_the_transpose)
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "fixed", "--layout", "arm=parts-last")
    assert status == 1
    assert ("korva-check: error: --fix: skill arm: checkpoints/arm/arm.onnx: the corrected copy does not decide "
            "like the model (output 'action_dist_inputs' does not give what the fix claims on random "
            "observation 1: values differ by up to") in out, out
    assert not (tmp_path / "fixed").exists() and "fixed skill" not in out


def test_renames_never_move_the_observation_into_a_mask(tmp_path, capsys):
    folder = write_agent(tmp_path / "lab")
    export(folder, "bits", extra=("observation_vector",))
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "out",
                                 "--rename-input", "observation=action_mask")
    assert status == 1
    assert ("korva-check: error: --rename-input observation=action_mask: refused for skill bits: 'observation' "
            "takes an observation; renaming it 'action_mask' would feed it the action mask") in out, out
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "out2",
                                 "--rename-input", "observation_vector=action_mask")
    assert status == 1 and "'observation_vector' takes an observation" in out


@pytest.mark.parametrize("skill, head", [("arm", ("scaled tanh", 2.0)), ("pick", "softmax")],
                         ids=["scaled tanh on a Box in [-1, 1]", "softmax on a selector"])
def test_a_head_that_decides_the_same_passes(tmp_path, capsys, skill, head):
    """On a Box within [-1, 1] the runtime's clip is what the environment would do; the
    arg-max of probabilities is the arg-max of the logits."""
    folder = write_agent(tmp_path / "lab")
    agent = json.loads((folder / "agent.json").read_text())
    agent["skills"][1]["action_space"] = {"type": "Box", "low": -1, "high": 1, "shape": [2], "dtype": "float32"}
    (folder / "agent.json").write_text(json.dumps(agent))
    export(folder, skill, head=head)
    status, out, _ = korva_check(capsys, folder, "--strict")
    assert status == 0, out


# -- the reference file ------------------------------------------------------------------

def test_flips_are_listed_with_their_margin(tmp_path, capsys):
    folder = write_agent(tmp_path / "lab")
    export(folder, "pick", rows=[1, 0, 2])
    reference = write_reference(tmp_path / "reference.jsonl")
    status, out, _ = korva_check(capsys, folder, "--reference", reference, "--atol", "0.01")
    assert status == 1
    flips = [line for line in out.splitlines() if line.startswith("  line ")]
    assert flips and all("the agent chose" in line and "(margin " in line for line in flips), out
    assert "skill pick: DIFFERENT: 30 step(s), " in out and "choice(s) flip" in out


@pytest.mark.parametrize("content, message", [
    ("", "holds no steps"),
    ("not json\n", "line 1: not a JSON line"),
    ('{"sensors": {"a": [0, 0], "b": [1]}}\n', 'line 1: expected an object with "sensors"'),
    ('{"sensors": {"a": [0, 0], "b": [1]}, "action": [1, NaN]}\n', "not a finite number"),
    ('{"sensors": {"a": [0, 0], "b": [1]}, "action": 1, "path": 5}\n', '"path" must be a list'),
    ('{"sensors": {"a": [0, 0]}, "action": 1}\n', "missing sensor 'b'"),
    ("[" * 100000 + "\n", "line 1: not a JSON line"),
], ids=["empty", "not json", "no action", "NaN", "path", "missing sensor", "deep nesting"])
def test_an_unusable_reference_exits_2_with_the_line(tmp_path, capsys, content, message):
    folder = write_agent(tmp_path / "lab")
    reference = tmp_path / "reference.jsonl"
    reference.write_text(content)
    status, out, err = korva_check(capsys, folder, "--reference", reference)
    assert status == 2 and err.startswith("korva-check: --reference") and message in err, err


# -- the folder, the outputs and the command line ------------------------------------------

def run(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "korva_inference.check", *map(str, args)],
                          capture_output=True, text=True, timeout=120, **kwargs)


def test_fix_keeps_links_inside_and_refuses_links_out(tmp_path, capsys):
    folder = write_agent(tmp_path / "lab")
    os.symlink(".", folder / "itself")
    export(folder, "bits", head="sigmoid")
    before = digest(folder)
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "fixed")
    assert status == 0, out
    assert os.readlink(tmp_path / "fixed" / "itself") == "."
    assert "korva-check: --fix: itself: a link inside the agent folder, copied as a link to ." in out
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "secret.txt").write_text("not the agent's")
    os.symlink(outside, folder / "data")
    status, _, err = korva_check(capsys, folder, "--fix", tmp_path / "fixed2")
    assert status == 2
    assert err.startswith("korva-check: --fix: the agent folder holds what cannot be copied safely: data: a "
                          "link to "), err
    assert not (tmp_path / "fixed2").exists() or not os.listdir(tmp_path / "fixed2")
    assert {k: v for k, v in digest(folder).items() if k.parts[0] not in ("itself", "data")} == before


@pytest.mark.parametrize("where", ["inside", "holding"])
def test_fix_output_inside_or_holding_the_agent_is_refused(tmp_path, capsys, where):
    folder = write_agent(tmp_path / "lab")
    out = folder / "checkpoints" / "copy" if where == "inside" else tmp_path
    before = digest(folder)
    status, _, err = korva_check(capsys, folder, "--fix", out)
    assert status == 2 and err.startswith("korva-check: --fix "), err
    assert digest(folder) == before


@pytest.mark.parametrize("how", ["a path out of the folder", "a link out of the folder"])
def test_external_data_outside_the_model_folder_is_refused_by_check_and_run(tmp_path, capsys, how):
    folder = write_agent(tmp_path / "lab")
    path = model_path(folder, "combo")
    model = onnx.load(str(path))
    onnx.save(model, str(tmp_path / "combo.onnx"), save_as_external_data=True, location="w.bin",
              size_threshold=0)  # the weights in tmp_path/w.bin, outside the agent folder
    model = onnx.load(str(tmp_path / "combo.onnx"), load_external_data=False)
    if how == "a path out of the folder":
        location = "../../../w.bin"
        for tensor in model.graph.initializer:
            next(entry for entry in tensor.external_data if entry.key == "location").value = location
    else:
        location = "w.bin"
        os.symlink(tmp_path / "w.bin", path.parent / "w.bin")
    onnx.save(model, str(path))
    status, out, _ = korva_check(capsys, folder)
    assert status == 1
    assert (f"error: skill combo: checkpoints/combo/combo.onnx: its weights are read from {location}, outside "
            f"the model's folder") in out, out
    ran = subprocess.run([sys.executable, "-m", "korva_inference.run", str(folder), "--steps", "3"],
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 1 and "outside the model's folder" in ran.stderr, ran.stderr


def test_command_line(tmp_path):
    folder = write_agent(tmp_path / "lab")
    done = run("--version")
    assert done.returncode == 0 and done.stdout.startswith("korva-check (korva_inference ") and not done.stderr
    done = run("--help")
    assert done.returncode == 0 and "--reference REF.jsonl" in done.stdout and not done.stderr
    done = run(folder, "--skill", "crusie")
    assert done.returncode == 2
    assert done.stderr == ("korva-check: --skill: the agent has no skill named 'crusie'; its skills: pick, bits, "
                           "arm, combo\n")
    for wrong in (["--layout", "arm=sideways", "--fix", tmp_path / "x"], ["--layout", "parts-first"],
                  ["--atol", "-1", "--reference", "r"], [tmp_path / "nowhere"], []):
        done = run(*([folder] if wrong and wrong[0] != tmp_path / "nowhere" else []), *wrong)
        assert done.returncode == 2 and done.stderr.startswith(("korva-check: ", "usage: korva-check")), wrong


def test_closed_stdout_ends_quietly(tmp_path):
    folder = write_agent(tmp_path / "lab")
    process = subprocess.Popen([sys.executable, "-m", "korva_inference.check", str(folder)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.close()  # as `| head -0` would
    _, err = process.communicate(timeout=120)
    assert process.returncode == 141 and err == b"", err


def test_without_onnx_the_check_still_refuses_outside_data_and_fix_says_what_it_needs(tmp_path):
    folder = write_agent(tmp_path / "lab")
    path = model_path(folder, "bits")
    onnx.save(onnx.load(str(path)), str(tmp_path / "bits.onnx"), save_as_external_data=True, location="w.bin",
              size_threshold=0)
    os.replace(tmp_path / "bits.onnx", path)
    os.symlink(tmp_path / "w.bin", path.parent / "w.bin")
    script = ("import sys; sys.modules['onnx'] = None; from korva_inference.check import main; "
              "sys.exit(main(sys.argv[1:]))")

    def without_onnx(*args):
        return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              timeout=120)

    done = without_onnx(folder)
    assert done.returncode == 1 and "its weights are read from w.bin, outside the model's folder" in done.stdout
    assert done.stderr.startswith("korva-check: note: the onnx package is not installed"), done.stderr
    done = without_onnx(folder, "--fix", tmp_path / "fixed")
    assert done.returncode == 2
    assert done.stderr == "korva-check: --fix needs the onnx package to edit models: pip install onnx\n"


@pytest.mark.parametrize("got, wanted, differs, largest", [
    ((1, np.array([0.5], np.float32)), [1, [0.5]], False, 0.0),
    ((1, np.array([0.5], np.float32)), [0, [0.5]], True, 0.0),
    ({"grip": 1, "lift": np.int64(2)}, {"lift": 2, "grip": 1}, False, 0.0),
    ({"grip": 1, "lift": 2}, {"grip": 1}, True, 0.0),
    (np.array([0.25, -1.0], np.float32), [0.25, -0.5], True, 0.5),
    (np.array([1, 0, 1], np.int8), [1, 0, 1], False, 0.0),
    (np.array([[1.0, 2.0]]), [[1.0, 2.0 + 1e-7]], False, 1e-7),
], ids=["tuple", "tuple part", "dict by key", "dict part missing", "box", "multibinary", "nested box"])
def test_actions_compare_part_by_part(got, wanted, differs, largest):
    from korva_inference.check.reference import compare_action

    found = compare_action(got, wanted, atol=1e-5, rtol=1e-4)
    assert found[0] == differs and found[1] == pytest.approx(largest, abs=1e-9)


@pytest.mark.parametrize("space, shape, fitting", [
    ({"type": "Box", "low": -1, "high": 1, "shape": [3], "dtype": "float32"}, (1, 2, 3), ["parts-first"]),
    ({"type": "Box", "low": -1, "high": 1, "shape": [3], "dtype": "float32"}, (1, 3, 2), ["parts-last"]),
    ({"type": "Box", "low": -1, "high": 1, "shape": [2], "dtype": "float32"}, (1, 2, 2),
     ["parts-first", "parts-last"]),
    ({"type": "MultiDiscrete", "nvec": [3, 3]}, (1, 2, 3), ["parts-first"]),
    ({"type": "MultiDiscrete", "nvec": [3, 3]}, (1, 3, 2), ["parts-last"]),
    ({"type": "MultiDiscrete", "nvec": [2, 2]}, (2, 2), ["parts-first", "parts-last"]),
    ({"type": "MultiDiscrete", "nvec": [2, 3]}, (1, 1, 5), ["flat"]),
    ({"type": "Discrete", "n": 6}, (1, 2, 3), []),
], ids=["box rows", "box columns", "box square", "md rows", "md columns", "md square", "one axis", "grid"])
def test_the_readings_that_fit_a_shape(space, shape, fitting):
    from korva_core import spaces

    action_space = spaces.space_from_description(space)
    length, layout = check.logits_layout(action_space)
    means = length // 2 if space["type"] == "Box" else None
    e = check.Expected("s", "learned skill", [], action_space, 2, [], length, length, layout,
                       check.head_lengths(action_space), means)
    assert [r.name for r in check.readings(shape, e)] == fitting


def test_a_mask_under_another_name_is_named_as_a_mask(tmp_path, capsys):
    folder = write_agent(tmp_path / "lab")
    export(folder, "combo", inputs=("observation", "legal_actions"))
    status, out, _ = korva_check(capsys, folder)
    assert status == 1
    assert ("input 'legal_actions' is never fed by the runtime (it feeds only the observation and the action "
            "mask); the network reads it, so every run fails; fix: if it is the action mask, name it "
            "'action_mask' (korva-check --fix OUT_FOLDER --rename-input legal_actions=action_mask)") in out, out
    status, out, _ = korva_check(capsys, folder, "--fix", tmp_path / "fixed",
                                 "--rename-input", "legal_actions=action_mask")
    assert status == 0, out
    assert decides_like_the_network(tmp_path / "fixed")

"""Smoke tests of the stand-ins and of the ONNX test-model builders."""
import asyncio
import importlib.util
import json
import sys
from pathlib import Path

import numpy as np
import onnxruntime as ort
import pytest

from korva_core.agent.agent import Agent
from korva_core.agent.perceptor import PerceptorImpl
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill import Skill, SkillSelector
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.networking.network_mgr import NetworkMgr
from korva_core.spaces import (
    Box,
    Dict,
    Discrete,
    MultiBinary,
    MultiDiscrete,
    Tuple,
    space_from_description,
    space_to_description,
)
from korva_core.testing import write_agent_folder
from korva_core.utils import space_utils as su

HERE = Path(__file__).resolve().parent


def _load_file(name, path):
    # By path: under the repo root, ``korva_inference`` may resolve to the product's sources.
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


onnx_helper = _load_file("standin_onnx_helper", HERE.parent / "korva_inference" / "onnx_helper.py")
models = _load_file("test_models", HERE.parent.parent / "tests" / "models.py")


def run(coro):
    return asyncio.run(coro)


# -- spaces -----------------------------------------------------------------

SPACE_CASES = [
    # space, mask length, sample, flattened sample
    (Discrete(3), 3, 2, [0, 0, 1]),
    (Box(-1, 1, (2, 2)), 4, [[1, 2], [3, 4]], [1, 2, 3, 4]),
    (Box(-1, 1, ()), 1, 0.5, [0.5]),
    (MultiDiscrete([2, 3]), 5, [1, 0], [0, 1, 1, 0, 0]),
    (MultiBinary(3), 3, [1, 0, 1], [1, 0, 1]),
    (MultiBinary((2, 2)), 4, [[1, 0], [0, 1]], [1, 0, 0, 1]),
    (Tuple([Discrete(2), Box(0, 1, (1,))]), 3, (1, [0.25]), [0, 1, 0.25]),
    (
        Dict({"b": Discrete(2), "a": MultiDiscrete([2])}),
        4,
        {"a": [1], "b": 0},  # sample key order must not matter
        [1, 0, 0, 1],
    ),
]


@pytest.mark.parametrize("space, mask_len, sample, flat", SPACE_CASES, ids=[repr(c[0]) for c in SPACE_CASES])
def test_space_mask_and_flatten(space, mask_len, sample, flat):
    mask = space.get_no_action_mask()
    assert mask.dtype == np.int8 and mask.tolist() == [1] * mask_len
    mask_space = space.get_action_mask_space()
    assert mask_space.shape == (mask_len,) and mask_space.dtype == np.int8
    out = space.flatten_sample(sample)
    assert out.dtype == np.float32 and out.tolist() == pytest.approx(flat)
    assert space.flatten().shape == (len(flat),)
    assert space.flatten_sample(space.sample()).shape == (len(flat),)
    # Round trip through the agent.json description.
    assert space_from_description(json.loads(json.dumps(space_to_description(space)))) == space


def test_space_details():
    box = Box(-np.inf, [1.0, 2.0])
    assert box.shape == (2,) and box.high.tolist() == [1.0, 2.0]
    assert space_from_description(json.loads(json.dumps(space_to_description(box)))) == box
    assert Box(0, 1, (2,)).flatten().low.tolist() == [0, 0]
    d = Dict([("x", Discrete(2)), ("y", Discrete(3))])
    assert list(d.spaces) == ["x", "y"] and "x" in d and d["y"] == Discrete(3)
    assert Discrete(3) != Discrete(4) and Box(0, 1, (2,)) != Box(0, 2, (2,))
    assert Discrete(5, seed=1).sample() == Discrete(5, seed=1).sample()
    with pytest.raises(ValueError):
        space_from_description({"type": "Sphere"})
    with pytest.raises(ValueError):
        Discrete(3).flatten_sample([0, 1])


# -- space_utils ----------------------------------------------------------

class _Doubler(PerceptorImpl):
    def __init__(self):
        self.seen = None

    def get_output_space(self):
        return Dict({"twice": Box(-2, 2, (2,))})

    async def perceive(self, sensors):
        self.seen = dict(sensors)
        return {"twice": sensors["pos"] * 2}


def test_sensor_space_info_and_conversion():
    sim = Dict({"pos": Box(-1, 1, (2,)), "vel": Box(-1, 1, (1,))})
    perceptor = _Doubler()
    info = run(su.get_korva_space_info(sim, [], [perceptor, object()], None))
    assert list(info.spaces) == ["pos", "vel", "twice"]

    sensors = {"vel": [0.5], "pos": [0.1, 0.2], "unused": 7}
    out = run(su.convert_sim_sensors_to_korva_sensors(sensors, sim, [], [perceptor], None))
    assert list(out) == ["pos", "vel", "twice"]
    assert isinstance(out["pos"], np.ndarray) and out["twice"].tolist() == pytest.approx([0.2, 0.4])
    assert list(perceptor.seen) == ["pos", "vel"]
    with pytest.raises(KeyError):
        run(su.convert_sim_sensors_to_korva_sensors({"pos": [0, 0]}, sim, [], None, None))


def test_filters_and_masks():
    space = Dict({"a": Discrete(2), "b": Discrete(3), "c": Discrete(4)})
    assert list(su.filter_space(space, ["c", "a"]).spaces) == ["c", "a"]
    assert su.filter_space(space, None) is space
    with pytest.raises(KeyError):
        su.filter_space(space, ["zz"])
    assert list(su.filter_sample({"a": 1, "b": 2, "c": 3}, ["c", "a"]).items()) == [("c", 3), ("a", 1)]
    assert su.filter_sample(None, ["a"]) is None
    with pytest.raises(KeyError):
        su.filter_sample({"a": 1}, ["b"])

    combined = su.combine_masks([1, 1, 0, 0], np.array([1, 0, 1, 0], dtype=np.int8))
    assert combined.dtype == np.int8 and combined.tolist() == [1, 0, 0, 0]
    assert su.combine_masks([], []).dtype == np.int8
    with pytest.raises(ValueError):
        su.combine_masks([1], [1, 1])

    selector = SkillSelector("top", children=["a", "b", "c"])
    assert su.compute_selector_action_mask(selector, None).tolist() == [1, 1, 1]
    masked = SkillSelector("top", children=["a", "b"], selector_mask=[0, 1])
    assert su.compute_selector_action_mask(masked, None).tolist() == [0, 1]


def test_unsquash_action():
    box = Box(np.array([0.0, -2.0]), np.array([10.0, 2.0]))
    out = su.unsquash_action(np.array([-1.0, 0.5]), box)
    assert out.dtype == np.float32 and out.tolist() == pytest.approx([0.0, 1.0])
    unbounded = Box(-np.inf, np.inf, (1,))
    assert su.unsquash_action(np.array([0.3]), unbounded).tolist() == pytest.approx([0.3])
    nested = Dict({"t": Tuple([box, Discrete(2)])})
    out = su.unsquash_action({"t": (np.array([1.0, 1.0]), 1)}, nested)
    assert out["t"][0].tolist() == pytest.approx([10.0, 2.0]) and out["t"][1] == 1
    action = np.array([3])
    assert su.unsquash_action(action, MultiDiscrete([5])) is action


# -- agents -----------------------------------------------------------------

TEACHER = "korva_core.agent.skill.skill_teacher:SkillTeacher"
CONTROLLER = "korva_core.networking.network_mgr:RemoteControllerProxy"


@pytest.fixture
def agent_folder(tmp_path):
    return write_agent_folder(
        tmp_path,
        sensors=[{"name": "pos", "shape": [2], "low": -10, "high": 10}, {"name": "t", "low": 0, "high": 1}],
        perceptors=[{"name": "seer", "impl": "korva_core.agent.perceptor:PerceptorImpl"}],
        skills=[
            {"name": "walk", "kind": "skill", "action_space": Box(-1, 1, (2,)),
             "checkpoint": "ckpt/walk", "teacher": TEACHER},
            {"name": "hold", "kind": "controller", "action_space": {"type": "Discrete", "n": 3},
             "controller": CONTROLLER, "remote": True},
            {"name": "top", "kind": "selector", "children": ["walk", "hold"], "checkpoint": "ckpt/top"},
        ],
        top_skill="top",
        agent_id="walker",
    )


def test_agent_load(agent_folder):
    agent = Agent.load(str(agent_folder))
    assert agent.id == "walker" and not agent.is_initialized
    top = agent.get_top_skill()
    assert isinstance(top, SkillSelector) and top.get_children() == ["walk", "hold"]
    assert top.get_action_space() == Discrete(2) and not top.is_controller()

    walk, hold = agent.get_node_by_name("walk"), agent.get_node_by_name("hold")
    assert Path(walk.get_checkpoint_uri()) == (agent_folder / "ckpt" / "walk").resolve()
    assert walk.get_impl_cls() is SkillTeacher
    assert walk.get_impl_cls_instance() is not walk.get_impl_cls_instance()
    assert hold.is_controller() and hold.is_remote() and hold.get_checkpoint_uri() is None
    assert run(hold.get_impl_cls_instance().compute_action({}, None)) == 0

    sim = walk.get_sim_sensor_space()
    assert list(sim.spaces) == ["pos", "t"] and sim["pos"] == Box(-10, 10, (2,)) and sim["t"].shape == (1,)
    assert agent.get_node_by_name("seer").get_impl_cls() is PerceptorImpl
    assert agent.get_node_by_name("nothing") is None
    run(agent.init())
    assert agent.is_initialized


def test_agent_load_imports_the_agents_own_modules(tmp_path, monkeypatch):
    """Teachers may live in the agent folder, and may import their neighbours later."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    folder = write_agent_folder(
        tmp_path, name="relative",
        skills=[{"name": "walk", "kind": "skill", "action_space": Discrete(2),
                 "teacher": "own_teachers_xq:Walk"}],
        top_skill="walk")
    (folder / "own_teachers_xq.py").write_text(
        "class Walk:\n    def helper(self):\n        import own_helpers_xq\n"
        "        return own_helpers_xq.VALUE\n")
    (folder / "own_helpers_xq.py").write_text("VALUE = 7\n")
    monkeypatch.chdir(tmp_path)
    try:
        agent = Agent.load("relative")
        assert agent.get_node_by_name("walk").get_impl_cls_instance().helper() == 7
        assert sys.path[0] == str(folder.resolve())
        Agent.load(folder)
        assert sys.path.count(str(folder.resolve())) == 1
    finally:
        sys.modules.pop("own_teachers_xq", None)
        sys.modules.pop("own_helpers_xq", None)


def test_agent_load_errors(tmp_path, agent_folder):
    with pytest.raises(FileNotFoundError):
        Agent.load(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        Agent.load(tmp_path)  # a folder without agent.json
    bad = json.loads((agent_folder / "agent.json").read_text())
    bad["skills"][0]["kind"] = "dancer"
    (agent_folder / "agent.json").write_text(json.dumps(bad))
    with pytest.raises(ValueError, match="dancer"):
        Agent.load(agent_folder)


def test_agent_init_fills_sensor_space():
    skill = Skill("s", Discrete(2))
    agent = Agent("a", [Sensor("x", low=[0, 0], high=[2, 4])], [skill], "s")
    run(agent.init())
    assert skill.get_sim_sensor_space() == Dict({"x": Box(0, [2, 4], (2,))})
    assert agent.sensors[0].normalize_sample([1, 1]).tolist() == pytest.approx([0.5, 0.25])
    with pytest.raises(ValueError):
        Agent("a", [], [SkillSelector("top", children=["ghost"])], "top")


# -- networking -------------------------------------------------------------

def test_network_mgr_families():
    mgr = NetworkMgr(config={"k": 1})
    client_id, teacher = mgr.call_remote_skill_mgr("create_with_client", env_init={"x": 1}, version="1.0.0")
    assert isinstance(teacher, SkillTeacher) and client_id in mgr.remote_skill_mgr.clients
    assert mgr._call_method(teacher.compute_reward, {}, 0, 2) == 2.0
    _, perceptor = mgr.call_remote_perceptor_mgr("create_with_client")
    assert isinstance(perceptor, PerceptorImpl)
    _, controller = mgr.call_remote_controller_mgr("create_with_client")
    assert mgr._call_method(controller.compute_action, {}, None) == 0
    assert mgr._call_method(lambda a, b=0: a + b, 1, b=2) == 3  # plain results pass through

    class Recorder:
        def __init__(self):
            self.calls = []

        def ping(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return "pong"

        async def stop_all(self):
            self.calls.append("stop")

    mgr.sim_mgr = Recorder()
    assert mgr.call_sim_mgr("ping", 1, a=2) == "pong"
    mgr.stop_all()
    assert mgr.sim_mgr.calls == [((1,), {"a": 2}), "stop"]
    assert mgr.remote_skill_mgr.stopped and not mgr.remote_skill_mgr.clients
    assert mgr.stop_watchdogs() is None and mgr.watchdogs_stopped

    async def inside_loop():
        with pytest.raises(RuntimeError):
            mgr._call_method(teacher.reset)

    run(inside_loop())


# -- onnx_helper ----------------------------------------------------------

def test_onnx_helper_adds_mask_once(tmp_path):
    path = models.constant_policy(tmp_path / "p.onnx", [0.0, 1.0, 2.0], 3, mask_inputs=())
    assert onnx_helper.ensure_onnx_model_has_action_mask(path, MultiDiscrete([2, 3]))
    before = path.read_bytes()
    assert not onnx_helper.ensure_onnx_model_has_action_mask(path, Discrete(3))
    assert path.read_bytes() == before

    session = ort.InferenceSession(str(path))
    mask = [i for i in session.get_inputs() if i.name == "action_mask"][0]
    assert mask.shape == [1, 5] and mask.type == "tensor(double)"
    (out,) = session.run(None, {"observation": np.zeros((1, 3), np.float32), "action_mask": np.ones((1, 5))})
    assert out.tolist() == [[0.0, 1.0, 2.0]]

    other = models.constant_policy(tmp_path / "q.onnx", [1.0], 2, mask_inputs=())
    assert onnx_helper.ensure_onnx_model_has_action_mask(other)
    assert [i.shape for i in ort.InferenceSession(str(other)).get_inputs()][1] == [1, 1]
    named = models.constant_policy(tmp_path / "r.onnx", [1.0], 2, mask_inputs=(("obs_Action_Mask", [1, 1]),))
    assert not onnx_helper.ensure_onnx_model_has_action_mask(named, Discrete(4))


def test_onnx_helper_keeps_weights_in_their_data_file(tmp_path):
    import onnx

    source = models.linear_policy(tmp_path / "src.onnx", np.eye(3), [1.0, 2.0, 3.0], with_mask=False)
    path = tmp_path / "p.onnx"
    onnx.save(onnx.load(str(source)), str(path), save_as_external_data=True, location="p.onnx.data",
              size_threshold=0)
    data = (tmp_path / "p.onnx.data").read_bytes()
    assert onnx_helper.ensure_onnx_model_has_action_mask(path, Discrete(3))
    assert (tmp_path / "p.onnx.data").read_bytes() == data
    model = onnx.load(str(path), load_external_data=False)
    assert {t.name for t in model.graph.initializer if t.data_location == t.EXTERNAL} == {"W", "B"}
    (out,) = ort.InferenceSession(str(path)).run(None, {"observation": np.ones((1, 3), np.float32),
                                                        "action_mask": np.ones((1, 3))})
    assert out.tolist() == [[2.0, 3.0, 4.0]]


# -- test-model builders ------------------------------------------------------

def _io(path):
    session = ort.InferenceSession(str(path))
    return session, [(i.name, i.shape, i.type) for i in session.get_inputs()], [o.name for o in session.get_outputs()]


def test_constant_policy(tmp_path):
    path = models.constant_policy(
        tmp_path / "c.onnx", [1.0, -1.0], 3, obs_shape=["batch", 3], extra_outputs={"vf_preds": [0.5]},
        mask_inputs=(("action_mask", [1, 2]), ("other_mask", ["n", 4])),
    )
    session, inputs, outputs = _io(path)
    assert inputs == [("observation", ["batch", 3], "tensor(float)"),
                      ("action_mask", [1, 2], "tensor(double)"), ("other_mask", ["n", 4], "tensor(double)")]
    assert outputs == ["action_dist_inputs", "vf_preds"]
    logits, vf = session.run(None, {"observation": np.ones((2, 3), np.float32),
                                    "action_mask": np.ones((1, 2)), "other_mask": np.ones((1, 4))})
    assert logits.dtype == np.float32 and logits.tolist() == [[1.0, -1.0]] and vf.tolist() == [0.5]

    exact = np.array([3.0, 4.0], dtype=np.float64)
    session, inputs, _ = _io(models.constant_policy(tmp_path / "e.onnx", exact, 2, obs_name="obs"))
    assert inputs[1] == ("action_mask", [1, 2], "tensor(double)")
    (out,) = session.run(None, {"obs": np.zeros((1, 2), np.float32), "action_mask": np.ones((1, 2))})
    assert out.dtype == np.float64 and out.shape == (2,)


def test_linear_and_named_outputs(tmp_path):
    w = np.array([[1.0, 0.0], [0.0, 2.0], [1.0, 1.0]])
    session, inputs, _ = _io(models.linear_policy(tmp_path / "l.onnx", w, [0.5, -0.5]))
    assert [i[0] for i in inputs] == ["observation", "action_mask"] and inputs[1][1] == [1, 2]
    obs = np.array([[1.0, 2.0, 3.0]], np.float32)
    (out,) = session.run(None, {"observation": obs, "action_mask": np.ones((1, 2))})
    np.testing.assert_allclose(out, obs @ w + [0.5, -0.5], rtol=1e-6)
    _, inputs, _ = _io(models.linear_policy(tmp_path / "n.onnx", w, [0, 0], with_mask=False))
    assert len(inputs) == 1

    path = models.named_outputs_model(tmp_path / "o.onnx", 2, {"value": [[7.0]], "logits": [[1.0, 2.0]]})
    session, inputs, outputs = _io(path)
    assert len(inputs) == 1 and outputs == ["value", "logits"]
    value, logits = session.run(None, {"observation": np.zeros((1, 2), np.float32)})
    assert value.tolist() == [[7.0]] and logits.tolist() == [[1.0, 2.0]]

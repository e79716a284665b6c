"""Tests of korva_inference.graph_runtime.GraphRuntime.

Models are built per test with the onnx package (opset 17, IR version 8).
Most of them echo their inputs as outputs, so a test can see exactly which
array reached which input, with which shape and element type.
"""
from __future__ import annotations

import gc
import logging
import threading
import time
import weakref

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from korva_inference import graph_runtime as gr
from korva_inference.graph_runtime import GraphRuntime

LOGGER = "korva_inference.graph_runtime"
F32, F64 = TensorProto.FLOAT, TensorProto.DOUBLE


def build_model(path, inputs, outputs):
    """Save a model and return its path as str.

    inputs: (name, element type, shape) with symbolic dims as strings.
    outputs: (name, op, source input) with op "Identity" or "Neg"; the output
    has the source's type and shape.
    """
    declared = {name: (elem, shape) for name, elem, shape in inputs}
    graph = helper.make_graph(
        [helper.make_node(op, [src], [name]) for name, op, src in outputs],
        "test_model",
        [helper.make_tensor_value_info(n, e, list(s)) for n, e, s in inputs],
        [helper.make_tensor_value_info(n, *declared[src]) for n, _, src in outputs],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


@pytest.fixture
def model(tmp_path):
    """Factory: model(inputs, outputs) -> path of a fresh model file."""
    count = iter(range(1000))

    def make(inputs, outputs):
        return build_model(tmp_path / f"model_{next(count)}.onnx", inputs, outputs)

    return make


@pytest.fixture
def policy(model):
    """observation [1, 3] and action_mask [1, 3]; echoes both."""
    return model(
        [("observation", F32, [1, 3]), ("action_mask", F64, [1, 3])],
        [("obs_out", "Identity", "observation"), ("mask_out", "Identity", "action_mask")],
    )


@pytest.fixture
def runtime(policy):
    return GraphRuntime(policy)


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class SessionProxy:
    """Wraps a real session; `run` can be replaced per test."""

    def __init__(self, session, run=None):
        self._session = session
        self._run = run or session.run

    def get_inputs(self):
        return self._session.get_inputs()

    def get_outputs(self):
        return self._session.get_outputs()

    def run(self, output_names, feed):
        return self._run(output_names, feed)


# --- construction and loading ------------------------------------------------------


def test_construction_sets_attributes_in_order_and_logs(policy, debug_log):
    rt = GraphRuntime(policy)

    assert list(vars(rt)) == ["model_path", "model_lock", "session", "input_names", "output_names"]
    assert rt.model_path is policy
    assert type(rt.model_lock) is type(threading.Lock())
    assert not rt.model_lock.locked()
    assert type(rt.session) is ort.InferenceSession
    assert rt.session.get_providers() == ["CPUExecutionProvider"]
    assert rt.input_names == ["observation", "action_mask"]
    assert rt.output_names == ["obs_out", "mask_out"]
    assert type(rt.input_names) is list and type(rt.output_names) is list
    assert records(debug_log) == [
        (logging.INFO, "Successfully loaded ONNX model from: " + policy),
        (logging.DEBUG,
         "Input names: ['observation', 'action_mask'], Output names: ['obs_out', 'mask_out']"),
    ]


@pytest.mark.parametrize("providers", [None, ["CPUExecutionProvider"]])
def test_session_created_through_module_ort_with_options(policy, monkeypatch, providers):
    calls = []
    real = ort.InferenceSession

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(gr.ort, "InferenceSession", recording)
    rt = GraphRuntime(policy, providers)

    [(args, kwargs)] = calls
    assert args[0] is policy and len(args) == 2
    assert isinstance(args[1], ort.SessionOptions)
    assert args[1].graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert list(kwargs) == ["providers"]
    if providers is None:
        assert kwargs["providers"] == ["CPUExecutionProvider"]
    else:
        assert kwargs["providers"] is providers
    assert rt.input_names == ["observation", "action_mask"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((5,), {}, "Argument 'model_path' has incorrect type (expected str, got int)"),
        ((None,), {}, "Argument 'model_path' has incorrect type (expected str, got NoneType)"),
        ((b"m.onnx",), {}, "Argument 'model_path' has incorrect type (expected str, got bytes)"),
        ((type("PathText", (str,), {})("m.onnx"),), {},
         "Argument 'model_path' has incorrect type (expected str, got PathText)"),
        (("m.onnx", ("CPUExecutionProvider",)), {},
         "Argument 'providers' has incorrect type (expected list, got tuple)"),
        ((), {"model_path": "m.onnx", "providers": "CPUExecutionProvider"},
         "Argument 'providers' has incorrect type (expected list, got str)"),
        (("m.onnx",), {"providers": type("Providers", (list,), {})()},
         "Argument 'providers' has incorrect type (expected list, got Providers)"),
    ],
)
def test_constructor_refuses_inexact_types_before_anything(monkeypatch, caplog, args, kwargs,
                                                           message):
    def must_not_run(*a, **k):
        raise AssertionError("called before the type check")

    monkeypatch.setattr(gr.os.path, "exists", must_not_run)
    monkeypatch.setattr(gr.ort, "InferenceSession", must_not_run)
    rt = GraphRuntime.__new__(GraphRuntime)
    with pytest.raises(TypeError) as excinfo:
        rt.__init__(*args, **kwargs)
    assert str(excinfo.value) == message
    assert vars(rt) == {}
    assert records(caplog) == []


@pytest.mark.parametrize(
    "providers, got", [(None, "NoneType"), (("CPUExecutionProvider",), "tuple"),
                       (type("Providers", (list,), {})(), "Providers")])
def test_load_model_requires_exact_list(runtime, caplog, providers, got):
    before = dict(vars(runtime))
    with pytest.raises(TypeError) as excinfo:
        runtime._load_model(providers)
    assert str(excinfo.value) == (
        f"Argument 'providers' has incorrect type (expected list, got {got})")
    assert vars(runtime) == before
    assert records(caplog) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda rt: GraphRuntime(),
        lambda rt: GraphRuntime(rt.model_path, None, None),
        lambda rt: GraphRuntime(rt.model_path, provider=None),
        lambda rt: rt._load_model(),
        lambda rt: rt.infer(),
        lambda rt: rt.infer(np.zeros(3), None, None),
        lambda rt: rt.get_action_dist_inputs(observation=np.zeros(3), mask=None),
        lambda rt: rt.get_vf_preds(),
    ],
)
def test_wrong_argument_count_or_name_is_type_error(runtime, call):
    with pytest.raises(TypeError):
        call(runtime)


def test_missing_file_raises_before_any_state_or_log(tmp_path, monkeypatch, caplog):
    def must_not_run(*a, **k):
        raise AssertionError("session created for a missing file")

    monkeypatch.setattr(gr.ort, "InferenceSession", must_not_run)
    missing = str(tmp_path / "absent.onnx")
    rt = GraphRuntime.__new__(GraphRuntime)
    with pytest.raises(FileNotFoundError) as excinfo:
        rt.__init__(missing)
    assert type(excinfo.value) is FileNotFoundError
    assert str(excinfo.value) == "ONNX model not found at: " + missing
    assert vars(rt) == {}
    assert records(caplog) == []


def test_existence_check_is_looked_up_at_call_time(policy, monkeypatch):
    seen = []
    monkeypatch.setattr(gr.os.path, "exists", lambda p: seen.append(p) or False)
    with pytest.raises(FileNotFoundError, match="^ONNX model not found at: "):
        GraphRuntime(policy)
    assert seen == [policy]


def test_unreadable_model_error_is_logged_and_reraised(tmp_path, caplog):
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a model")
    with pytest.raises(Exception) as excinfo:
        GraphRuntime(str(bad))
    assert type(excinfo.value).__module__.startswith("onnxruntime")
    assert records(caplog) == [
        (logging.ERROR, f"Error loading ONNX model from {bad}: {excinfo.value}")]


def test_load_failure_reraises_same_object(policy, monkeypatch, caplog):
    error = RuntimeError("no such provider")

    def failing(*a, **k):
        raise error

    monkeypatch.setattr(gr.ort, "InferenceSession", failing)
    with pytest.raises(RuntimeError) as excinfo:
        GraphRuntime(policy)
    assert excinfo.value is error
    assert records(caplog) == [
        (logging.ERROR, f"Error loading ONNX model from {policy}: no such provider")]


def test_listing_names_failure_is_logged(policy, monkeypatch, caplog):
    class NoOutputs:
        def __init__(self, *a, **k):
            pass

        def get_inputs(self):
            return []

        def get_outputs(self):
            raise KeyError("outputs")

    monkeypatch.setattr(gr.ort, "InferenceSession", NoOutputs)
    with pytest.raises(KeyError):
        GraphRuntime(policy)
    assert records(caplog) == [
        (logging.ERROR, f"Error loading ONNX model from {policy}: 'outputs'")]


def test_interrupt_while_loading_passes_unlogged(policy, monkeypatch, caplog):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(gr.ort, "InferenceSession", interrupted)
    with pytest.raises(KeyboardInterrupt):
        GraphRuntime(policy)
    assert records(caplog) == []


def test_reload_replaces_session_and_names(runtime, debug_log):
    old = runtime.session
    runtime._load_model(["CPUExecutionProvider"])
    assert runtime.session is not old
    assert runtime.input_names == ["observation", "action_mask"]
    assert [lvl for lvl, _ in records(debug_log)] == [logging.INFO, logging.DEBUG]


# --- inference: observation -----------------------------------------------------------


@pytest.mark.parametrize(
    "observation",
    [
        np.array([1.5, -2.0, 3.25]),
        np.array([[1.5, -2.0, 3.25]]),
        np.array([1.5, -2.0, 3.25], dtype=np.float32),
        np.array([1.5, 0.0, -2.0, 0.0, 3.25], dtype=np.float32)[::2],  # not contiguous
        np.array([[1.5, -2.0, 3.25]], dtype=np.float16),
    ],
)
def test_one_row_observations_run_as_float32(runtime, caplog, observation):
    result = runtime.infer(observation)
    assert list(result) == ["obs_out", "mask_out"]
    assert result["obs_out"].dtype == np.float32
    np.testing.assert_array_equal(result["obs_out"], [[1.5, -2.0, 3.25]])
    assert records(caplog) == []


def test_integer_observation_reaches_session_as_float32(runtime):
    out = runtime.infer(np.array([1, 2, 3], dtype=np.int64))["obs_out"]
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, [[1, 2, 3]])


def test_observation_array_is_not_modified(runtime):
    observation = np.array([1, 2, 3], dtype=np.int64)
    runtime.infer(observation)
    assert observation.shape == (3,) and observation.dtype == np.int64


# --- inference: failures that leave the runtime as it was --------------------------


@pytest.fixture
def unchanged(runtime):
    """Call after a failure: no attribute replaced or mutated, lock free."""
    before = {k: (v, list(v) if isinstance(v, list) else None) for k, v in vars(runtime).items()}

    def check():
        after = vars(runtime)
        assert list(after) == list(before)
        for key, (value, content) in before.items():
            assert after[key] is value, key
            if content is not None:
                assert after[key] == content, key
        assert not runtime.model_lock.locked()

    return check


@pytest.mark.parametrize(
    "observation, mask, error, message",
    [
        (np.zeros((2, 3)), None, ValueError,
         "Observation has too many dimensions: (2, 3), expected: [1, 3]. "
         "Batch inference is not supported."),
        (np.zeros((1, 1, 3)), None, ValueError,
         "Observation has too many dimensions: (1, 1, 3), expected: [1, 3]. "
         "Batch inference is not supported."),
        (np.zeros(4), None, ValueError,
         "Observation has too many dimensions: (1, 4), expected: [1, 3]. "
         "Batch inference is not supported."),
        (np.zeros(3), np.zeros((2, 3)), ValueError,
         "Action mask has incorrect shape: (2, 3), expected: [1, 3]"),
        (np.zeros(3), np.zeros((3, 1)), ValueError,
         "Action mask has incorrect shape: (3, 1), expected: [1, 3]"),
        (np.zeros(3), np.zeros(4), ValueError, "cannot reshape array of size 4 into shape (1,3)"),
        ([0.0, 0.0, 0.0], None, AttributeError, "'list' object has no attribute 'ndim'"),
        (np.array(["a", "b", "c"]), None, ValueError, None),  # numpy's own conversion text
    ],
)
def test_failed_infer_logs_reraises_and_changes_nothing(runtime, unchanged, caplog, observation,
                                                        mask, error, message):
    with pytest.raises(error) as excinfo:
        runtime.infer(observation, mask)
    assert type(excinfo.value) is error
    if message is not None:
        assert str(excinfo.value) == message
    assert records(caplog) == [(logging.ERROR, f"Error during inference: {excinfo.value}")]
    unchanged()
    # Still usable afterwards.
    np.testing.assert_array_equal(runtime.infer(np.ones(3))["obs_out"], [[1, 1, 1]])


def test_symbolic_batch_dimension_refuses_every_observation(model, caplog):
    rt = GraphRuntime(model([("observation", F32, ["batch", 3])],
                            [("out", "Identity", "observation")]))
    message = ("Observation has too many dimensions: (1, 3), expected: ['batch', 3]. "
               "Batch inference is not supported.")
    for observation in (np.zeros(3), np.zeros((1, 3))):
        with pytest.raises(ValueError) as excinfo:
            rt.infer(observation)
        assert str(excinfo.value) == message
        assert not rt.model_lock.locked()
    assert records(caplog) == [(logging.ERROR, "Error during inference: " + message)] * 2


def test_model_not_loaded_is_not_logged(runtime, caplog):
    runtime.session = None
    with pytest.raises(RuntimeError) as excinfo:
        runtime.infer(np.zeros(3))
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value) == "Model not loaded"
    assert records(caplog) == []
    assert not runtime.model_lock.locked()
    for shortcut in (runtime.get_action_dist_inputs, runtime.get_vf_preds):
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            shortcut(np.zeros(3))
    assert not runtime.model_lock.locked()


def test_run_error_is_the_same_object_and_logged(runtime, caplog):
    error = ZeroDivisionError("run failed")

    def failing(output_names, feed):
        raise error

    runtime.session = SessionProxy(runtime.session, failing)
    before = dict(vars(runtime))
    with pytest.raises(ZeroDivisionError) as excinfo:
        runtime.infer(np.zeros(3))
    assert excinfo.value is error
    assert excinfo.value.__cause__ is None and excinfo.value.__context__ is None
    assert records(caplog) == [(logging.ERROR, "Error during inference: run failed")]
    assert vars(runtime) == before and not runtime.model_lock.locked()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_base_exception_from_run_passes_unlogged_and_releases_lock(runtime, caplog, interrupt):
    def interrupted(output_names, feed):
        raise interrupt()

    runtime.session = SessionProxy(runtime.session, interrupted)
    with pytest.raises(interrupt):
        runtime.infer(np.zeros(3))
    assert records(caplog) == []
    assert not runtime.model_lock.locked()


def test_infer_waits_for_the_lock_held_elsewhere(runtime):
    done = threading.Event()
    runtime.model_lock.acquire()
    worker = threading.Thread(target=lambda: (runtime.infer(np.ones(3)), done.set()))
    worker.start()
    try:
        assert not done.wait(0.2)
    finally:
        runtime.model_lock.release()
    assert done.wait(10)
    worker.join(10)
    assert not runtime.model_lock.locked()


# --- inference: input names and masks -------------------------------------------------


def recorded_feeds(rt):
    """Replace the session's run by one that records each feed and answers zeros."""
    feeds = []

    def record(names, feed):
        feeds.append(feed)
        return [np.zeros(1) for _ in names]

    rt.session = SessionProxy(rt.session, record)
    return feeds


@pytest.mark.parametrize(
    "names, obs_input",
    [
        (["obs", "action_mask"], "obs"),
        (["Observations", "action_mask"], "Observations"),
        (["state", "OBSERVATION"], "OBSERVATION"),
        (["state", "an_observation_vector", "observation"], "an_observation_vector"),
    ],
)
def test_observation_input_is_found_by_name_ignoring_case(model, names, obs_input):
    inputs = [(n, F32 if n == obs_input else F64, [1, 3]) for n in names]
    rt = GraphRuntime(model(inputs, [("out", "Identity", obs_input)]))
    feeds = recorded_feeds(rt)
    rt.infer(np.array([4, 5, 6]))
    [feed] = feeds
    assert list(feed) == [obs_input] + [n for n in names if n == "action_mask"]
    assert feed[obs_input].dtype == np.float32
    np.testing.assert_array_equal(feed[obs_input], [[4, 5, 6]])


def test_shape_check_uses_first_input_even_when_observation_is_later(model, caplog):
    rt = GraphRuntime(model(
        [("state", F32, [1, 2]), ("observation", F32, [1, 3])],
        [("out", "Identity", "observation")]))
    with pytest.raises(ValueError) as excinfo:
        rt.infer(np.zeros(3))
    assert str(excinfo.value) == ("Observation has too many dimensions: (1, 3), expected: [1, 2]. "
                                  "Batch inference is not supported.")


class DeclaredInput:
    """A stand-in for a session input whose declared shape can change."""

    def __init__(self, name, shape):
        self.name, self.shape = name, shape


def test_declared_shapes_are_read_from_the_current_session_inputs(runtime, monkeypatch):
    mask = np.array([1.0, 0.0, 1.0])
    runtime.infer(np.zeros(3), mask)  # the session's own inputs seen once
    inputs = [DeclaredInput("observation", [1, 3]), DeclaredInput("action_mask", [1, 3])]
    runtime.session = SessionProxy(runtime.session)
    runtime.session.get_inputs = lambda: inputs
    runtime.infer(np.zeros(3), mask)
    inputs[1].shape = [3, 1]
    with pytest.raises(ValueError, match=r"incorrect shape: \(1, 3\), expected: \[3, 1\]"):
        runtime.infer(np.zeros(3), np.array([[1.0, 0.0, 1.0]]))
    inputs[0] = DeclaredInput("observation", [1, 5])
    with pytest.raises(ValueError, match=r"expected: \[1, 5\]"):
        runtime.infer(np.zeros(3), mask)


def test_declared_shape_follows_a_replaced_node_arg_shape(runtime, monkeypatch):
    runtime.infer(np.zeros(3), np.array([1.0, 0.0, 1.0]))
    monkeypatch.setattr(ort.NodeArg, "shape", property(lambda arg: [1, 4]))
    with pytest.raises(ValueError, match=r"\(1, 3\), expected: \[1, 4\]"):
        runtime.infer(np.zeros(3), np.array([1.0, 0.0, 1.0]))


def test_the_declared_shapes_of_the_session_inputs_are_kept(runtime):
    """Each of onnxruntime's own inputs is read once and then held weakly;
    nothing else would show that this stopped happening."""
    mask = np.array([1.0, 0.0, 1.0])
    runtime.infer(np.zeros(3), mask)
    runtime.infer(np.zeros(3), mask)
    assert [weakref.getweakrefcount(arg) for arg in runtime.session.get_inputs()] == [1, 1]


def test_dropped_runtimes_keep_no_session_alive(policy):
    sessions = []
    for _ in range(40):
        rt = GraphRuntime(policy)
        rt.infer(np.zeros(3), np.array([1.0, 0.0, 1.0]))
        rt.infer(np.zeros(3))
        sessions.append(weakref.ref(rt.session._sess))  # onnxruntime's own session object
        del rt
    gc.collect()
    assert [s for s in sessions if s() is not None] == []


def test_replaced_session_is_released_while_the_runtime_lives(runtime):
    mask = np.array([1.0, 0.0, 1.0])
    runtime.infer(np.zeros(3), mask)
    old = weakref.ref(runtime.session._sess)
    runtime._load_model(["CPUExecutionProvider"])
    gc.collect()
    assert old() is None
    np.testing.assert_array_equal(runtime.infer(np.ones(3), mask)["mask_out"], [mask])


@pytest.mark.parametrize("mask", [np.array([1, 0, 1]), np.array([[1, 0, 1]], dtype=np.float32),
                                  np.array([True, False, True]), np.array([1.0, 0.0, 1.0]),
                                  np.array([1.0, 9.0, 0.0, 9.0, 1.0])[::2]])
def test_supplied_mask_reshaped_to_declared_shape_as_float64(runtime, mask):
    out = runtime.infer(np.zeros(3), mask)["mask_out"]
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[1, 0, 1]])


def test_supplied_mask_goes_to_first_mask_input_only(model, caplog):
    rt = GraphRuntime(model(
        [("observation", F32, [1, 3]), ("Action_Mask_a", F64, [1, 2]),
         ("action_mask_b", F64, [1, 2])],
        [("a", "Identity", "Action_Mask_a"), ("b", "Identity", "action_mask_b")]))
    with pytest.raises(ValueError, match=r"Required inputs \(\['action_mask_b'\]\) are missing"):
        rt.infer(np.zeros(3), np.array([0, 1]))


def test_mask_declared_with_other_rank_is_reshaped_from_one_dimension(model):
    rt = GraphRuntime(model(
        [("observation", F32, [1, 2]), ("action_mask", F64, [2, 3])],
        [("m", "Identity", "action_mask")]))
    for mask in (np.arange(6), np.arange(6.0)):
        out = rt.infer(np.zeros(2), mask)["m"]
        np.testing.assert_array_equal(out, np.arange(6, dtype=np.float64).reshape(2, 3))


def test_mask_given_to_model_without_mask_input_is_ignored(model, caplog):
    rt = GraphRuntime(model([("observation", F32, [1, 3])], [("out", "Neg", "observation")]))
    result = rt.infer(np.array([1, 2, 3]), np.array([[[9.0]]]))
    np.testing.assert_array_equal(result["out"], [[-1, -2, -3]])
    assert records(caplog) == []


def test_default_masks_fill_every_mask_input(model):
    rt = GraphRuntime(model(
        [("MyAction_Mask", F64, [1, 2]), ("observation", F32, [1, 2]),
         ("action_mask_2", F64, [2, 3])],
        [("first", "Identity", "MyAction_Mask"), ("second", "Identity", "action_mask_2")]))
    with pytest.raises(ValueError):  # the first input is a mask: its shape still rules
        rt.infer(np.zeros(3))
    assert not rt.model_lock.locked()
    result = rt.infer(np.zeros(2))
    assert result["first"].dtype == np.float64 and result["second"].dtype == np.float64
    np.testing.assert_array_equal(result["first"], np.ones((1, 2)))
    np.testing.assert_array_equal(result["second"], np.ones((2, 3)))


def test_no_mask_and_no_mask_input_feeds_observation_only(model):
    rt = GraphRuntime(model([("obs", F32, [1, 2])], [("out", "Identity", "obs")]))
    feeds = recorded_feeds(rt)
    rt.infer(np.array([7, 8]))
    [feed] = feeds
    assert list(feed) == ["obs"] and feed["obs"].dtype == np.float32


def test_default_mask_with_symbolic_dimension_fails_logged(model, caplog):
    rt = GraphRuntime(model(
        [("observation", F32, [1, 3]), ("action_mask", F64, [1, "n"])],
        [("m", "Identity", "action_mask")]))
    with pytest.raises(TypeError) as excinfo:
        rt.infer(np.zeros(3))
    assert records(caplog) == [(logging.ERROR, f"Error during inference: {excinfo.value}")]
    assert not rt.model_lock.locked()


# --- shortcuts ----------------------------------------------------------------------


def test_shortcuts_pick_named_outputs(model):
    rt = GraphRuntime(model(
        [("observation", F32, [1, 3]), ("action_mask", F64, [1, 3])],
        [("vf_preds", "Neg", "observation"), ("action_dist_inputs", "Identity", "observation"),
         ("mask_echo", "Identity", "action_mask")]))
    np.testing.assert_array_equal(rt.get_action_dist_inputs(np.array([1, 2, 3])), [[1, 2, 3]])
    np.testing.assert_array_equal(rt.get_vf_preds(np.array([1, 2, 3])), [[-1, -2, -3]])
    np.testing.assert_array_equal(
        rt.get_action_dist_inputs(observation=np.zeros(3), action_mask=np.zeros(3)), [[0, 0, 0]])


def test_shortcuts_without_named_outputs_use_last_output_and_none(model):
    rt = GraphRuntime(model([("obs", F32, [1, 2])],
                            [("logits", "Identity", "obs"), ("value", "Neg", "obs")]))
    np.testing.assert_array_equal(rt.get_action_dist_inputs(np.array([1, 2])), [[-1, -2]])
    assert rt.get_vf_preds(np.array([1, 2])) is None


def test_shortcuts_call_infer_through_the_instance(runtime):
    class Stub(GraphRuntime):
        def infer(self, observation, action_mask=None):
            return {"vf_preds": ("vf", observation, action_mask), "last": "tail"}

    stub = Stub(runtime.model_path)
    stub.output_names = ["x", "last"]
    assert stub.get_vf_preds(1, 2) == ("vf", 1, 2)
    assert stub.get_action_dist_inputs(1) == "tail"

    calls = []
    runtime.infer = lambda obs, mask: calls.append((obs, mask)) or {"action_dist_inputs": "own"}
    assert runtime.get_action_dist_inputs("o") == "own"
    assert calls == [("o", None)]


# --- concurrency --------------------------------------------------------------------


def test_two_threads_share_one_runtime_serialised(runtime):
    active = []
    overlap = []
    real_run = runtime.session.run

    def slow_run(names, feed):
        active.append(1)
        if len(active) > 1:
            overlap.append(True)
        time.sleep(0.01)  # lets the other thread run while this one holds the lock
        try:
            return real_run(names, feed)
        finally:
            active.pop()

    runtime.session = SessionProxy(runtime.session, slow_run)
    barrier = threading.Barrier(2)
    errors = []

    def worker(value):
        try:
            barrier.wait(5)
            for i in range(20):
                obs = np.array([value, i, -value])
                result = runtime.get_action_dist_inputs(obs)  # last output: mask_out
                np.testing.assert_array_equal(result, np.ones((1, 3)))
                np.testing.assert_array_equal(runtime.infer(obs)["obs_out"], [obs])
        except BaseException as exc:  # reported in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(v,)) for v in (1.0, 2.0)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert overlap == []
    assert not runtime.model_lock.locked()

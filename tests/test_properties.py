"""Properties under hostile input, found with hypothesis.

- Masks of every accepted form, and malformed ones, through the three static
  mask operations of BaseSkillProcessor and compute_action_mask.
- Action-distribution vectors of every length and value through the decoding
  of nested action spaces.
- Observations and masks of wrong shape, element type and value through
  GraphRuntime.infer and through ActorNode's model path.

Each result is compared with the same steps written plainly with numpy (and
onnxruntime): same values, element type, shape and, where it matters, the
same object. Where those steps raise, the package raises the same exception
class with the same text. Runs are derandomized and use no example database,
so every run checks the same examples.
"""
from __future__ import annotations

import array
import asyncio
import gc
import numbers
import os
import sys
import warnings
from contextlib import contextmanager

import numpy as np
import onnxruntime as ort
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from onnx import TensorProto

from korva_core import spaces as S
from korva_core.agent.skill.skill import Skill
from korva_core.utils.space_utils import make_np_array
from korva_inference.actor_node import ActorNode
from korva_inference.graph_runtime import GraphRuntime
from korva_inference.node_common import BaseSkillProcessor
from models import linear_policy
from processor_fakes import Rig, chosen_by_selector, masked_by_actor
from test_actor_node import OBS, SensorsOverride, ready_node
from test_decoding import LAYOUTS, Local, Reference, assert_same, check
from test_graph_runtime import build_model
from test_node_common_masks import MaskDict, MaskList, Pair

onnx_form = BaseSkillProcessor._format_action_mask_for_onnx
combine_form = BaseSkillProcessor._format_action_mask_for_combine
align = BaseSkillProcessor._align_mask_length

FLOAT_MIN = -3.4e38


def props(max_examples):
    """Deterministic runs: the same examples every time, none stored.
    KORVA_PROPERTY_SCALE=N in the environment runs N times as many."""
    max_examples *= int(os.environ.get("KORVA_PROPERTY_SCALE", "1"))
    return settings(max_examples=max_examples, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@contextmanager
def quiet():
    """numpy's cast and overflow warnings are beside the point here."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        yield


def outcome(fn):
    with quiet():
        try:
            return True, fn()
        except Exception as exc:  # noqa: BLE001 - the exception itself is compared
            return False, exc.with_traceback(None)  # no frames (and their locals) kept


def tracked(*roots):
    """The roots and, inside containers and space nests, their parts: every
    object that a call may hold a reference to while it runs. Numbers, text,
    types, dtypes and the empty tuple are left out (shared objects whose
    counts move with anything)."""
    found = {}

    def walk(o):
        shared = (bool, int, float, complex, str, bytes, type, np.dtype)
        if id(o) in found or o is None or isinstance(o, shared) or (type(o) is tuple and not o):
            return
        found[id(o)] = o
        parts = o.values() if isinstance(o, dict) else o if isinstance(o, (list, tuple)) else ()
        for part in parts:
            walk(part)
        for attr in ("spaces", "nvec", "shape"):
            if not isinstance(o, np.ndarray) and hasattr(o, attr):
                walk(getattr(o, attr))

    for root in roots:
        walk(root)
    return list(found.values())


def assert_no_reference_kept(fn, *roots):
    """A call, failing or not, holds no reference to anything it was given
    once its result is dropped and garbage is collected. (Counts may fall
    meanwhile: the collector can free unrelated cycles that pointed at an
    object.) A failed call's traceback can sit in a cycle of asyncio's own
    (the task, its exception, the frames that ran it): with numpy 1.x a
    Python frame of numpy's dispatch in that traceback holds the call's
    arguments until the next collection, so the counts are read again after
    one before anything counts as kept."""
    objects = tracked(*roots)
    before = [sys.getrefcount(o) for o in objects]
    with quiet():
        try:
            fn()
        except Exception:  # noqa: BLE001 - only the references matter here
            pass

    def kept():
        return [(o, after - count) for o, count, after in
                zip(objects, before, [sys.getrefcount(o) for o in objects]) if after > count]

    if kept():
        gc.collect()
    assert not kept(), f"references kept: {kept()!r}"


class Refused(Exception):
    """A reference's refusal whose class is fixed and whose text is not."""

    def __init__(self, cls):
        super().__init__(cls.__name__)
        self.cls = cls


def assert_same_outcome(got, want, compare=assert_same):
    (ok, value), (want_ok, want_value) = got, want
    if not want_ok:
        assert not ok, f"expected {want_value!r}, got {value!r}"
        if isinstance(want_value, Refused):
            assert type(value) is want_value.cls, f"{value!r} instead of {want_value.cls}"
            return
        assert type(value) is type(want_value), f"{value!r} instead of {want_value!r}"
        assert str(value) == str(want_value)
    else:
        assert ok, f"raised {value!r}, expected {want_value!r}"
        compare(value, want_value)


# --- the mask operations, written plainly with numpy -----------------------------------


def ref_onnx(mask):
    if mask is None:
        return None
    if isinstance(mask, np.ndarray):
        return mask.astype(np.float64, copy=False)
    if isinstance(mask, (dict, list, tuple)):
        parts = [ref_onnx(part) for part in (mask.values() if isinstance(mask, dict) else mask)]
        if not parts:
            return np.asarray([], dtype=np.float64)
        return np.concatenate(parts).astype(np.float64, copy=False)
    return np.atleast_1d(np.asarray(mask, dtype=np.float64))


def ref_combine(mask):
    formatted = ref_onnx(mask)
    if formatted is None:
        return np.asarray([], dtype=np.int8)
    return np.asarray(formatted, dtype=np.int8).reshape(-1)


def ref_target(target_size):
    """An integer unchanged, any other number through int(), anything else refused."""
    if isinstance(target_size, int):
        return target_size
    if isinstance(target_size, numbers.Number):
        return int(target_size)
    raise Refused(TypeError)


def ref_align(mask, target_size):
    target_size = ref_target(target_size)
    if mask.size == target_size:
        return mask
    if mask.size > target_size:
        return mask[:target_size]
    return np.concatenate([mask, np.ones(target_size - mask.size, dtype=np.int8)])


def ref_compute_action_mask(teacher_mask, sim_action_mask, no_action_mask, custom, combine):
    if custom:
        sim_action_mask = no_action_mask
    if teacher_mask is None:
        teacher_mask = no_action_mask
    if sim_action_mask is None:
        sim_action_mask = no_action_mask
    teacher_mask = ref_combine(teacher_mask)
    sim_action_mask = ref_combine(sim_action_mask)
    if teacher_mask.size != sim_action_mask.size:
        target_size = max(teacher_mask.size, sim_action_mask.size)
        teacher_mask = ref_align(teacher_mask, target_size)
        sim_action_mask = ref_align(sim_action_mask, target_size)
    return ref_onnx(combine(teacher_mask, sim_action_mask))


def int8_is_defined(formatted):
    """Whether numpy's float-to-int8 conversion of every value is fixed:
    finite values whose integer part fits in int8."""
    return bool(np.all(np.isfinite(formatted)) and np.all(formatted > -129)
                and np.all(formatted < 128))


def assert_same_combine_form(got, want, formatted):
    assert type(got) is np.ndarray and got.dtype == np.int8 and got.ndim == 1
    assert got.shape == want.shape
    if int8_is_defined(formatted):
        np.testing.assert_array_equal(got, want)


# --- mask strategies -------------------------------------------------------------------

MASK_DTYPES = [np.bool_, np.int8, np.int32, np.int64, np.uint8, np.float16, np.float32,
               np.float64, ">f8"]
MASK_SHAPES = st.one_of(
    st.integers(0, 6).map(lambda n: (n,)),
    st.integers(0, 6).map(lambda n: (1, n)),
    st.sampled_from([(), (2, 2), (2, 3, 1), (0, 3)]),
)
NUMBERS = st.one_of(
    st.sampled_from([0, 1]),
    st.integers(-300, 300),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.7, -0.7, 1.0, 127.9, -128.9, 10.0 ** 20]),
)


@st.composite
def mask_arrays(draw, shapes=MASK_SHAPES):
    """Arrays of numeric element types, mostly of 0 and 1, in several memory layouts."""
    shape = draw(shapes)
    dtype = np.dtype(draw(st.sampled_from(MASK_DTYPES)))
    if draw(st.booleans()):
        values = draw(hnp.arrays(np.int8, shape, elements=st.sampled_from([0, 1])))
    else:
        values = draw(hnp.arrays(np.float64, shape, elements=NUMBERS))
    with quiet():
        array = values.astype(dtype)
    layout = draw(st.sampled_from(["plain", "fortran", "strided", "readonly"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim == 1:
        spread = np.zeros(2 * array.size, dtype=array.dtype)
        spread[::2] = array
        array = spread[::2]
    elif layout == "readonly":
        array.flags.writeable = False
    return array


MALFORMED = st.one_of(
    st.text(max_size=3),
    st.sampled_from(["1", "0.5", b"1", object(), {1, 0}, 1 + 2j, 10 ** 400, range(3)]),
    st.sampled_from([
        np.array(["1", "x"]), np.array([1, None], dtype=object), np.array(["0.5", 1], dtype=object),
        np.array([1 + 1j, 0]), np.zeros(2, dtype="datetime64[s]"),
        np.zeros(2, dtype=[("a", np.int8), ("b", np.float64)]),
    ]),
    st.integers(1, 3).map(lambda n: np.ones((1, n, 2))),  # 3-D
    # Array-likes that are no ndarray, and ndarray subclasses.
    st.sampled_from([array.array("b", [1, 0]), memoryview(b"\x01\x00"), np.matrix([[1, 0]]),
                     np.ma.array([1.0, 0.0], mask=[False, True])]),
)

MASK_LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    NUMBERS,
    NUMBERS.map(np.float32),
    st.integers(-5, 5).map(np.int64),
    mask_arrays(),
    MALFORMED,
)


def _containers(children):
    items = st.lists(children, max_size=4)
    return st.one_of(
        items,
        items.map(tuple),
        items.map(MaskList),
        st.tuples(children, children).map(lambda t: Pair(*t)),
        st.dictionaries(st.text(max_size=2), children, max_size=3),
        st.dictionaries(st.text(max_size=2), children, max_size=3).map(MaskDict),
    )


MASKS = st.recursive(MASK_LEAVES, _containers, max_leaves=8)


# --- the mask operations ---------------------------------------------------------------------


@props(600)
@given(MASKS)
@example({"a": [1, 0], "b": np.array(1.0)})  # a 0-d part cannot be concatenated
@example([np.ones((1, 2)), [1, 0]])  # parts of different dimensions
@example([np.ones((2, 1)), np.ones((2, 2))])
@example((np.array([0.5, np.nan]), float("inf")))
def test_model_and_combine_forms_match_numpy(mask):
    want = outcome(lambda: ref_onnx(mask))
    got = outcome(lambda: onnx_form(mask))
    assert_same_outcome(got, want)
    if want[0] and isinstance(mask, np.ndarray):
        assert (got[1] is mask) == (want[1] is mask)  # float64 arrays come back as themselves

    want_combine = outcome(lambda: ref_combine(mask))
    got_combine = outcome(lambda: combine_form(mask))
    formatted = want[1] if want[0] and want[1] is not None else np.zeros(0)
    assert_same_outcome(got_combine, want_combine,
                        lambda g, w: assert_same_combine_form(g, w, formatted))
    del got, got_combine
    assert_no_reference_kept(lambda: combine_form(mask), mask)


class IndexOnly:
    """Has __index__ and nothing else of a number."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value})"


TARGETS = st.one_of(
    st.integers(-3, 12),
    st.integers(-3, 12).map(np.int64),
    st.integers(-3, 12).map(np.int32),
    st.booleans(),
    st.floats(-3, 12),
    st.floats(-3, 12).map(np.float32),
    # Far targets only where numpy refuses them at once (no huge allocation).
    st.sampled_from([float("nan"), float("inf"), -float("inf"), 1e30, -1e30, 10 ** 30]),
    st.sampled_from(["3", b"3", None, [3], 3 + 0j]),
    # Numbers of numpy's own, and objects that only look like numbers.
    st.sampled_from([np.complex128(2), np.complex64(3), np.float16(2.5), np.uint8(4),
                     np.bool_(True), np.array(3), np.array(2.5), np.array([3]), IndexOnly(3)]),
)
ALIGN_MASKS = st.one_of(
    mask_arrays(st.integers(0, 8).map(lambda n: (n,))).map(lambda a: a.astype(np.int8)),
    mask_arrays(st.integers(0, 8).map(lambda n: (n,))),
    mask_arrays(),
    st.lists(st.integers(0, 1), max_size=4),  # not an array: no `size`
)


@props(400)
@given(ALIGN_MASKS, TARGETS)
@example(np.ones((1, 3), np.int8), 2)  # the slice cuts rows: (1, 3) stays (1, 3)
@example(np.ones((1, 3), np.int8), 5)  # padding a 2-D mask fails in the concatenation
@example(np.array([1, 0, 1], np.int8), float("nan"))
@example(np.array([1, 0, 1], np.int8), -1)
def test_align_matches_numpy(mask, target):
    want = outcome(lambda: ref_align(mask, target))
    got = outcome(lambda: align(mask, target))
    assert_same_outcome(got, want)
    if want[0]:
        result, expected = got[1], want[1]
        assert (result is mask) == (expected is mask)
        assert (result.base is mask) == (expected.base is mask)  # cutting gives a view
    del got
    assert_no_reference_kept(lambda: align(mask, target), mask, target)


NO_TEACHER = object()
NO_ACTION_MASKS = st.one_of(
    st.none(),
    st.integers(0, 5).map(lambda n: np.ones(n, np.int8)),
    mask_arrays(),
    st.lists(st.integers(0, 1), max_size=5),
)


def logical_and(a, b):
    return np.logical_and(a, b).astype(np.int8)


@props(250)
@given(
    teacher_mask=st.one_of(st.just(NO_TEACHER), MASKS),
    sim_action_mask=MASKS,
    no_action_mask=NO_ACTION_MASKS,
    custom=st.booleans(),
    combined=st.one_of(st.just(logical_and), st.just(logical_and), MASKS),
)
@example(teacher_mask=[1, 0, 1], sim_action_mask=[1, 1, 1, 0, 1],
         no_action_mask=np.ones(3, np.int8), custom=False, combined=logical_and)
@example(teacher_mask=NO_TEACHER, sim_action_mask=np.array([[1, 0], [0, 1]]),
         no_action_mask=None, custom=False, combined=logical_and)
@example(teacher_mask=[0.7, np.nan], sim_action_mask="x", no_action_mask=None, custom=True,
         combined=logical_and)
def test_compute_action_mask_matches_numpy(teacher_mask, sim_action_mask, no_action_mask, custom,
                                           combined):
    """`combined` is what the core library's combine_masks answers: the
    element-wise and of its two inputs, or a mask of any form."""
    fixed_answer = combined is not logical_and
    if fixed_answer:
        answer = combined
        combined = lambda a, b: answer  # noqa: E731
    received = []

    def combine_masks(a, b):
        received.append((a, b))
        return combined(a, b)

    with pytest.MonkeyPatch.context() as monkeypatch:
        rig = Rig(monkeypatch, no_action_mask=no_action_mask, custom_action_space=custom,
                  impl=None if teacher_mask is NO_TEACHER else "teacher",
                  teacher_outcomes={"compute_action_mask": teacher_mask})
        rig.space_utils.combine_masks = combine_masks
        proc = rig.initialised()
        got = outcome(lambda: asyncio.run(proc.compute_action_mask(None, sim_action_mask, None)))

    expected_inputs = []

    def reference_combine(a, b):
        expected_inputs.append((a, b))
        return combined(a, b)

    teacher = None if teacher_mask is NO_TEACHER else teacher_mask
    want = outcome(lambda: ref_compute_action_mask(teacher, sim_action_mask, no_action_mask,
                                                   custom, reference_combine))
    assert_same_outcome(got, want, lambda g, w: None)
    assert len(received) == len(expected_inputs)
    for pair, expected_pair in zip(received, expected_inputs):
        for array, expected in zip(pair, expected_pair):
            assert array.dtype == expected.dtype and array.shape == expected.shape
    if not want[0] or not expected_inputs:
        return
    # The combined values depend on numpy's int8 conversion: fixed only in range.
    formats = [ref_onnx(m) for m in (teacher, None if custom else sim_action_mask,
                                     no_action_mask) if m is not None]
    defined = all(int8_is_defined(f) for f in formats)
    if defined:
        for pair, expected_pair in zip(received, expected_inputs):
            for array, expected in zip(pair, expected_pair):
                np.testing.assert_array_equal(array, expected)
    if defined or fixed_answer:
        assert_same(got[1], want[1])
        if fixed_answer and isinstance(answer, np.ndarray):
            assert (got[1] is answer) == (want[1] is answer)
    else:
        assert got[1].dtype == np.float64 and got[1].shape == want[1].shape


# --- decoding nested spaces ------------------------------------------------------------

BOX_SHAPES = st.lists(st.integers(1, 3), max_size=3).map(tuple)
SPACE_LEAVES = st.one_of(
    st.integers(1, 4).map(S.Discrete),
    st.builds(lambda shape, dtype: S.Box(-1, 1, shape, dtype), BOX_SHAPES,
              st.sampled_from([np.float32, np.float64, np.float16])),
    st.lists(st.integers(1, 4), min_size=1, max_size=3).map(S.MultiDiscrete),
    st.sampled_from([[[2, 3], [1, 2]]]).map(S.MultiDiscrete),
    st.integers(1, 4).map(S.MultiBinary),
    st.just((2, 2)).map(S.MultiBinary),
    # What the core library refuses but a space of another origin may hold.
    st.just(0).map(Local.Discrete),
    st.sampled_from([(0,), (2, 0), ()]).map(Local.Box),
    st.builds(Local.Box, st.just((2,)), st.sampled_from([np.int64, np.int8, np.bool_, None, "U3"])),
    # Counts that no core library would hold: negative, boolean, numpy integers.
    st.sampled_from([-1, True, np.int64(2)]).map(Local.Discrete),
    st.sampled_from([np.array([2, 0]), np.array([-1, 2]), np.array([3, 1], np.int32),
                     np.array([2, 2], np.uint8), np.array([2.0, 1.0])]).map(Local.MultiDiscrete),
    st.sampled_from([(-1,), 2, [2, 1]]).map(Local.MultiBinary),
)


def nest(core_cls, local_cls, parts):
    """The core library's nest; one of the same class name where it refuses a part."""
    try:
        return core_cls(parts)
    except TypeError:
        return local_cls(dict(parts) if local_cls is Local.Dict else parts)


def _space_nests(children):
    keys = st.lists(st.text("abc", min_size=1, max_size=2), max_size=3, unique=True)
    return st.one_of(
        st.lists(children, max_size=3).map(lambda parts: nest(S.Tuple, Local.Tuple, parts)),
        st.builds(lambda ks, vs: nest(S.Dict, Local.Dict, list(zip(ks, vs))), keys,
                  st.lists(children, min_size=3, max_size=3)),
    )


SPACES = st.recursive(SPACE_LEAVES, _space_nests, max_leaves=6)
TAIL_SPACES = st.sampled_from([object(), Local.discrete(2)])  # any other class name


def entries_needed(space):
    """Entries that a nest of the core library's spaces spans; None where a
    part is of another origin (whose counts may be anything)."""
    name = type(space).__name__
    if name in ("Tuple", "Dict"):
        parts = space.spaces.values() if name == "Dict" else space.spaces
        counts = [entries_needed(part) for part in parts]
        return None if None in counts else sum(counts)
    if not isinstance(space, S.Space):
        return None
    if name == "Discrete":
        return space.n
    if name == "Box":
        return 2 * int(np.prod(space.shape))
    if name == "MultiDiscrete":
        return int(np.sum(space.nvec))
    return int(np.prod(space.shape))  # MultiBinary


VALUES = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, np.nan, np.inf, -np.inf]),
    st.floats(allow_nan=True, allow_infinity=True),
)
# A window onto a larger buffer whose entries outside the window would win
# every arg-max and sign test: a read past either end shows in the result.
def framed(values):
    return np.r_[np.full(4, 1e30), values, np.full(4, 1e30)][4:4 + len(values)]


VECTOR_LAYOUTS = {
    **LAYOUTS, "framed": framed,
    "row": lambda v: v.reshape(1, -1),  # no vector: slices take rows
    "zero-dimensional": lambda v: np.array(v[0] if len(v) else np.nan),
    "masked": lambda v: np.ma.array(v, mask=np.isnan(v)),  # an ndarray subclass
}


@st.composite
def vectors_for(draw, space):
    needed = entries_needed(space)
    needed = 6 if needed is None else needed
    length = draw(st.one_of(
        st.just(needed),  # exact
        st.integers(0, max(needed - 1, 0)),  # too short (or empty)
        st.integers(needed + 1, needed + 4),  # too long
        st.just(0),
    ))
    values = draw(st.lists(VALUES, min_size=length, max_size=length))
    layout = draw(st.sampled_from(sorted(VECTOR_LAYOUTS)))
    with quiet():
        return VECTOR_LAYOUTS[layout](np.array(values, dtype=np.float64))


@props(500)
@given(st.data(), SPACES)
@example(None, S.Tuple([S.Discrete(3), S.Box(-1, 1, (2,))]))
def test_decoding_matches_numpy(data, space):
    vector = data.draw(vectors_for(space), label="vector") if data else np.array([0.0, 2.0, 1.0])
    with quiet():
        got = check(vector, space)
    needed = entries_needed(space)
    if needed is not None and isinstance(vector, np.ndarray) and vector.ndim == 1 \
            and len(vector) >= needed:
        # Enough entries: decoding succeeds and consumes exactly the space's segments.
        assert type(got) is tuple and got[1] == needed
    del got
    node = object.__new__(ActorNode)
    assert_no_reference_kept(lambda: node._decode_action_dist_inputs(vector, space), vector, space)


@props(150)
@given(st.data(), st.one_of(SPACES, TAIL_SPACES), st.integers(-6, 6))
def test_decoding_at_any_offset_matches_numpy(data, space, offset):
    values = np.array(data.draw(st.lists(VALUES, max_size=12), label="values"))
    layout = data.draw(st.sampled_from(sorted(VECTOR_LAYOUTS)), label="layout")
    with quiet():
        check(VECTOR_LAYOUTS[layout](values), Local.Tuple([space, S.Discrete(1)]), offset)


# --- observations through the graph runtime ----------------------------------------------


def ref_infer(session, observation, action_mask=None):
    """GraphRuntime.infer written plainly with numpy and onnxruntime."""
    inputs = session.get_inputs()
    names = [i.name for i in inputs]
    output_names = [o.name for o in session.get_outputs()]
    if observation.ndim == 1:
        observation = observation.reshape(1, -1)
    observation = observation.astype(np.float32)
    if observation.shape != tuple(inputs[0].shape):
        raise ValueError("Observation has too many dimensions: " + str(observation.shape)
                         + ", expected: " + str(inputs[0].shape)
                         + ". Batch inference is not supported.")
    feed = {next((n for n in names if "observation" in n.lower()), names[0]): observation}
    mask_names = [(i, n) for i, n in enumerate(names) if "action_mask" in n.lower()]
    if action_mask is not None:
        if mask_names:
            index, name = mask_names[0]
            shape = inputs[index].shape
            if action_mask.ndim == 1:
                action_mask = action_mask.reshape(shape)
            action_mask = action_mask.astype(np.float64)
            feed[name] = action_mask
            if action_mask.shape != tuple(shape):
                raise ValueError("Action mask has incorrect shape: " + str(action_mask.shape)
                                 + ", expected: " + str(shape))
    else:
        for index, name in mask_names:
            feed[name] = np.ones(inputs[index].shape, dtype=np.float64)
    return dict(zip(output_names, session.run(output_names, feed)))


def assert_same_outputs(got, want):
    assert type(got) is dict and list(got) == list(want)
    for name in want:
        assert_same(got[name], want[name], name)


OBS_DTYPES = [np.bool_, np.int8, np.int64, np.uint8, np.float16, np.float32, np.float64, ">f8"]
OBS_SHAPES = st.sampled_from([(3,), (1, 3), (3,), (1, 3), (), (2, 3), (3, 1), (1, 3, 1), (4,),
                              (0,), (1, 0), (0, 3)])
JUNK_ARRAYS = st.sampled_from([
    np.array(["0.5", "1", "2"]), np.array(["a", "b", "c"]),
    np.array([1.0, None, 2.0], dtype=object),
    np.array([0.5, "1e3", True], dtype=object), np.array([[1, 2, 3]], dtype=object),
    np.array([1 + 2j, 0, 1]), np.zeros(3, dtype="datetime64[s]"),
])


@st.composite
def observations(draw):
    kind = draw(st.sampled_from(["numeric", "numeric", "numeric", "junk", "other"]))
    if kind == "junk":
        return draw(JUNK_ARRAYS)
    if kind == "other":  # no ndarray, a numpy scalar, ndarray subclasses
        return draw(st.sampled_from([[0.1, 0.2, 0.3], "abc", None, np.float64(0.5), np.int8(3),
                                     np.matrix([[0.1, 0.2, 0.3]]),
                                     np.ma.array([0.1, 0.2, 0.3], mask=[False, True, False])]))
    shape = draw(OBS_SHAPES)
    values = draw(hnp.arrays(np.float64, shape, elements=NUMBERS))
    with quiet():
        return values.astype(draw(st.sampled_from(OBS_DTYPES)))


@st.composite
def model_masks(draw, length):
    kind = draw(st.sampled_from(["none", "none", "array", "array", "junk"]))
    if kind == "none":
        return None
    if kind == "junk":
        return draw(st.sampled_from([[1.0] * length, np.array(["x"] * length),
                                     np.array([None] * length, dtype=object)]))
    shape = draw(st.sampled_from([(length,), (1, length), (length + 1,), (length - 1,),
                                  (2, length), (), (1, 1, length)]))
    return draw(mask_arrays(st.just(shape)))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """An echo model (observation [1, 3], action_mask [1, 3]) and a linear
    policy (observation [1, 3] to four logits, action_mask [1, 4]), each with a
    GraphRuntime and a separate onnxruntime session for the reference."""
    folder = tmp_path_factory.mktemp("property_models")
    echo = build_model(folder / "echo.onnx",
                       [("observation", TensorProto.FLOAT, [1, 3]),
                        ("action_mask", TensorProto.DOUBLE, [1, 3])],
                       [("obs_out", "Identity", "observation"),
                        ("mask_out", "Identity", "action_mask")])
    weight = np.array([[1.0, -1.0, 0.5, 0.0], [2.0, 0.0, -0.5, 1.0], [0.0, 3.0, 1.0, -1.0]])
    linear = str(linear_policy(folder / "linear.onnx", weight, [0.1, 0.2, 0.3, 0.4]))
    cpu = ["CPUExecutionProvider"]
    return {name: (GraphRuntime(path), ort.InferenceSession(path, providers=cpu), mask_length)
            for name, path, mask_length in (("echo", echo, 3), ("linear", linear, 4))}


def assert_lock_free(runtime):
    assert runtime.model_lock.acquire(blocking=False), "a failed run kept the lock"
    runtime.model_lock.release()


@props(250)
@given(data=st.data(), model=st.sampled_from(["echo", "linear"]), observation=observations())
@example(data=None, model="linear", observation=np.array([np.nan, np.inf, -np.inf]))
@example(data=None, model="echo", observation=np.array([[1e39, -1e39, 3.0]]))  # beyond float32
def test_infer_matches_onnxruntime(models, data, model, observation):
    runtime, session, mask_length = models[model]
    action_mask = data.draw(model_masks(mask_length), label="mask") if data else None
    want = outcome(lambda: ref_infer(session, observation, action_mask))
    got = outcome(lambda: runtime.infer(observation, action_mask))
    assert_same_outcome(got, want, assert_same_outputs)
    assert_lock_free(runtime)
    del got
    assert_no_reference_kept(lambda: runtime.infer(observation, action_mask), observation,
                             action_mask)


# --- observations through an ActorNode's model path ----------------------------------------

SENSOR_VALUES = st.one_of(
    NUMBERS, st.booleans(), st.integers(-3, 3).map(np.int64), st.just(None), st.text(max_size=2),
    st.sampled_from([np.array([0.5]), np.array(2.0), np.ones(3), [1.0, 2.0]]),
)
SENSOR_OBSERVATIONS = st.one_of(
    observations(),
    st.dictionaries(st.text("xyz", min_size=1, max_size=2), SENSOR_VALUES, max_size=4),
    st.lists(SENSOR_VALUES, max_size=4),
    st.lists(NUMBERS, min_size=3, max_size=3),
    st.fixed_dictionaries({"x": NUMBERS, "y": st.booleans(), "z": NUMBERS.map(np.float32)}),
    st.lists(st.lists(NUMBERS, max_size=3), max_size=2),  # nested, possibly ragged
)


@pytest.fixture(scope="module")
def actor(models):
    """An ActorNode of four choices whose engine is the linear policy's
    runtime and whose sensor pipeline answers `node.sensors_result`."""
    node = ready_node(Skill("walk", S.Discrete(4)), SensorsOverride)
    node.onnx_engine = models["linear"][0]
    return node


def ref_model_path(session, action_space, observation, mask):
    """What ActorNode does with the model's inputs and output, plainly."""
    if isinstance(observation, dict):
        obs = np.array(list(observation.values()), dtype=np.float32)
    else:
        obs = np.array(observation, dtype=np.float32)
    action_mask = None if mask is None else ref_onnx(mask)
    outputs = ref_infer(session, obs, action_mask)
    logits = outputs["action_dist_inputs"]
    if logits.ndim > 1:
        logits = logits[0]
    if action_mask is not None:
        flat_mask = action_mask.ravel().astype(np.float32)
        if flat_mask.shape[0] == logits.shape[0]:
            logits = logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN)
    action, _ = Reference()._decode_action_dist_inputs(np.asarray(logits), action_space)
    return logits, action


@props(200)
@given(observation=SENSOR_OBSERVATIONS, mask=st.one_of(st.none(), MASKS, mask_arrays()))
@example(observation={"x": 1.0, "y": np.array([0.5]), "z": True}, mask=None)
@example(observation=[[1.0, 2.0, 3.0]], mask=[1, 0, 1, 0])
@example(observation=[1.0, "2", 3.0], mask={"a": [0, 1], "b": (1, 0)})
@example(observation=np.array([np.nan, 0.0, 1.0]), mask=np.array([[0.0, 1.0, 1.0, 0.0]]))
@example(observation=[1.0, 2.0, 3.0],  # parts that cannot be concatenated: the failure's traceback
         mask=([0.0], {"a": [174.0, np.ones((1, 2, 2)), np.ones((1, 1, 2))]}))
def test_actor_model_path_matches_numpy(actor, models, observation, mask):
    session = models["linear"][1]
    actor.decoded = []
    actor.sensors_result = ({"observation": observation, "action_mask": mask}, {})
    got = outcome(lambda: asyncio.run(actor._execute(OBS)))
    want = outcome(lambda: ref_model_path(session, actor.action_space, observation, mask))
    if not want[0]:
        assert_same_outcome(got, want)
    else:
        assert got[0], f"raised {got[1]!r}"
        logits, action = want[1]
        [(vector, _)] = actor.decoded
        assert_same(vector, logits, "decoded vector")
        assert_same(got[1], action, "action")
    assert_lock_free(actor.onnx_engine)
    del got
    actor.decoded = []
    assert_no_reference_kept(lambda: asyncio.run(actor._execute(OBS)), observation, mask)


@pytest.mark.parametrize("value, errstate, error, warns_by_default", [
    (1e39, {"over": "raise"}, FloatingPointError, True),      # beyond float32
    (1e-45, {"under": "raise"}, FloatingPointError, False),   # below float32's normal range
    (np.nan, {"invalid": "raise"}, None, False),              # a NaN casts quietly
])
def test_actor_observation_cast_follows_numpy_error_state(actor, value, errstate, error,
                                                          warns_by_default):
    """The float32 conversion of a float64 observation reports what numpy's cast reports."""
    observation = np.array([value, 0.5, 1.0])
    actor.decoded = []
    actor.sensors_result = ({"observation": observation, "action_mask": None}, {})
    with np.errstate(**errstate):
        if error is None:
            asyncio.run(actor._execute(OBS))
        else:
            with pytest.raises(error):
                asyncio.run(actor._execute(OBS))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(actor._execute(OBS))
    assert any(issubclass(w.category, RuntimeWarning) for w in caught) == warns_by_default


# --- fast paths against numpy: warnings and error states included ------------------------
#
# The mask forms, the additive masking of a learned skill, the selector's choice
# and the decoding are computed in C++ where that is certain to give numpy's
# result; these compare what numpy reports too (its warnings, and its errors
# under np.errstate), which the comparisons above leave out.

ERROR_STATES = st.sampled_from([{}, {"all": "raise"}, {"over": "raise"}, {"under": "raise"},
                                {"invalid": "raise"}, {"all": "ignore"}, {"all": "call"}])


def reported(fn, errstate):
    """fn()'s outcome under `errstate`, with the warnings it gave (and the
    calls of numpy's error callback, for the "call" mode)."""
    calls = []
    with warnings.catch_warnings(record=True) as caught, \
            np.errstate(**errstate, call=lambda err, flag: calls.append((err, flag))):
        warnings.simplefilter("always")
        try:
            result = True, fn()
        except Exception as exc:  # noqa: BLE001 - the exception itself is compared
            result = False, exc.with_traceback(None)
    return result, [(w.category, str(w.message)) for w in caught] + calls


def assert_same_report(got, want, compare=assert_same):
    (got_outcome, got_warnings), (want_outcome, want_warnings) = got, want
    assert_same_outcome(got_outcome, want_outcome, compare)
    assert got_warnings == want_warnings


SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, np.nan, np.inf, -np.inf, 1e39, -1e39, 1e-40, -1e-40,
           1e-310, 3.4e38, -3.4e38, 1e300, -1e308, 127.9, -128.9, 300.0,
           -86.0, -95.0, -105.0, -120.0, -700.0, -720.0, -760.0, -1000.0]
MASK_VALUES = st.one_of(st.sampled_from([0.0, 1.0]), st.sampled_from(SPECIAL),
                        st.floats(allow_nan=True, allow_infinity=True))
LOGIT_VALUES = st.one_of(st.floats(-10, 10, width=32), st.sampled_from(SPECIAL),
                         st.floats(allow_nan=True, allow_infinity=True))


@st.composite
def float_arrays(draw, length, values, dtypes):
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    with quiet():
        array = np.array(draw(st.lists(values, min_size=length, max_size=length)), np.float64)
        array = array.astype(dtype)
    layout = draw(st.sampled_from(["plain", "row", "strided", "readonly"]))
    if layout == "row":
        array = array.reshape(1, -1)
    elif layout == "strided":
        spread = np.zeros(2 * array.size, dtype=array.dtype)
        spread[::2] = array
        array = spread[::2]
    elif layout == "readonly":
        array.flags.writeable = False
    return array


@st.composite
def logits_and_masks(draw):
    n = draw(st.integers(1, 6))
    logits = draw(float_arrays(n, LOGIT_VALUES, [np.float32, np.float32, np.float64, np.float16]))
    length = draw(st.sampled_from([n, n, n, n - 1, n + 1]))
    mask = draw(st.one_of(
        float_arrays(length, MASK_VALUES, [np.float64]),
        float_arrays(length, st.sampled_from([0.0, 1.0]), [np.float64]),
        mask_arrays(st.just((length,))),
    ))
    return logits, mask


def ref_actor_masking(output, mask):
    action_mask = ref_onnx(mask)
    logits = output[0] if output.ndim > 1 else output
    flat_mask = action_mask.ravel().astype(np.float32)
    if flat_mask.shape[0] == logits.shape[0]:
        logits = logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN)
    return make_np_array(logits)


def ref_selector_choice(output, mask):
    action_mask = None if mask is None else ref_onnx(mask)
    logits = output[0] if output.ndim > 1 else output
    if action_mask is not None:
        flat_mask = action_mask.ravel().astype(np.float32)
        if len(flat_mask) == len(logits):
            logits = np.where(flat_mask > 0, logits, FLOAT_MIN)
    exp_logits = np.exp(logits - np.max(logits))
    probs = exp_logits / np.sum(exp_logits)
    return int(np.argmax(probs))


@props(300)
@given(MASKS, ERROR_STATES)
@example(np.array([1e39, 0.0]), {})
@example(np.array([1.0, 300.0]), {"invalid": "raise"})
@example([np.array([1e-40]), 1], {"under": "raise"})
def test_mask_forms_report_like_numpy(mask, errstate):
    assert_same_report(reported(lambda: onnx_form(mask), errstate),
                       reported(lambda: ref_onnx(mask), errstate))
    want = reported(lambda: ref_combine(mask), errstate)
    got = reported(lambda: combine_form(mask), errstate)
    with quiet():
        formatted = ref_onnx(mask) if want[0][0] and mask is not None else np.zeros(0)
    assert_same_report(got, want, lambda g, w: assert_same_combine_form(g, w, formatted))


@props(400)
@given(logits_and_masks(), ERROR_STATES)
@example((np.array([1.0, 3.0, 2.0], np.float32), np.array([1e39, 0.0, 1.0])), {})
@example((np.array([[1.0, 3.0, 2.0]]), np.array([1.0, 1e-40, 1.0])), {"under": "raise"})
@example((np.array([-1e308, 1.0]), np.array([0.0, 1.0])), {"over": "raise"})
@example((np.array([np.nan, 1.0], np.float32), np.array([1.0, np.nan])), {"invalid": "raise"})
def test_actor_masking_reports_like_numpy(case, errstate):
    output, mask = case
    assert_same_report(reported(lambda: masked_by_actor(output, mask), errstate),
                       reported(lambda: ref_actor_masking(output, mask), errstate))


@props(400)
@given(st.one_of(logits_and_masks(), logits_and_masks().map(lambda c: (c[0], None))),
       ERROR_STATES)
@example((np.array([1.0, 3.0, 2.0], np.float32), np.array([1.0, 0.0, 1.0])), {"under": "raise"})
@example((np.array([0.0, -200.0, 1.0], np.float32), None), {"under": "raise"})
@example((np.array([3e38, -3e38], np.float32), None), {})
@example((np.array([1.0, 1.0 + 1e-7, 0.0]), None), {})
@example((np.array(1.0), np.array([1.0])), {})
def test_selector_choice_reports_like_numpy(case, errstate):
    output, mask = case
    assert_same_report(reported(lambda: chosen_by_selector(output, mask), errstate),
                       reported(lambda: ref_selector_choice(output, mask), errstate))

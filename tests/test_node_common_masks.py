"""Action masks of BaseSkillProcessor: the three static mask operations and
compute_action_mask, checked against masks written out with numpy."""
from __future__ import annotations

import asyncio
from collections import OrderedDict, namedtuple

import numpy as np
import pytest

from korva_inference.node_common import BaseSkillProcessor
from processor_fakes import Raises, Rig

onnx_form = BaseSkillProcessor._format_action_mask_for_onnx
combine_form = BaseSkillProcessor._format_action_mask_for_combine
align = BaseSkillProcessor._align_mask_length


class MaskDict(dict):
    pass


class MaskList(list):
    pass


Pair = namedtuple("Pair", "first second")


def numpy_error(fn, *args):
    try:
        fn(*args)
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("numpy accepted it")


def assert_same_error(call, expected):
    with pytest.raises(type(expected)) as info:
        call()
    assert str(info.value) == str(expected)


# --- model form and combine form -------------------------------------------------------

MASK_CASES = [
    # mask, model form, combine form
    (np.array([1, 0, 1], np.int8), np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    (np.array([[1, 0], [0, 1]], np.float32), np.array([[1.0, 0.0], [0.0, 1.0]]), [1, 0, 0, 1]),
    (np.array([True, False]), np.array([1.0, 0.0]), [1, 0]),
    ({"a": [1, 0], "b": 1}, np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    (OrderedDict([("b", 1), ("a", [1, 0])]), np.array([1.0, 1.0, 0.0]), [1, 1, 0]),
    (MaskDict(x=np.array([0, 1], np.int8)), np.array([0.0, 1.0]), [0, 1]),
    (([1, 0], 1), np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    ([[1, 0], 1], np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    (MaskList([1, 0]), np.array([1.0, 0.0]), [1, 0]),
    (Pair([1], np.array([0.0, 1.0])), np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    ({"a": {"x": [1]}, "b": ([0], True)}, np.array([1.0, 0.0, 1.0]), [1, 0, 1]),
    ([np.ones((1, 2)), np.zeros((1, 2))], np.array([[1.0, 1.0], [0.0, 0.0]]), [1, 1, 0, 0]),
    ({}, np.zeros(0), []),
    ([], np.zeros(0), []),
    ((), np.zeros(0), []),
    (1, np.array([1.0]), [1]),
    (True, np.array([1.0]), [1]),
    (0.7, np.array([0.7]), [0]),
    (1.0, np.array([1.0]), [1]),
    (-1.5, np.array([-1.5]), [-1]),
    (np.float32(0.25), np.array([0.25]), [0]),
    (np.array(1, np.int64), np.array(1.0), [1]),  # an array keeps its (empty) shape
]


@pytest.mark.parametrize("mask, model, combine", MASK_CASES)
def test_mask_forms(mask, model, combine):
    got = onnx_form(mask)
    assert type(got) is np.ndarray and got.dtype == np.float64
    assert got.shape == model.shape
    np.testing.assert_array_equal(got, model)
    if isinstance(mask, np.ndarray):
        assert got is not mask  # a new float64 array of the same shape

    got = combine_form(mask)
    assert type(got) is np.ndarray and got.dtype == np.int8 and got.ndim == 1
    np.testing.assert_array_equal(got, np.array(combine, np.int8))


def _array_layouts():
    """Arrays of every plain numeric type and layout a mask may come in."""
    values = np.array([1.0, 0.0, 0.7, -0.7, 127.9, -128.9, 3.0, 2.5])
    arrays = [values.astype(dtype) for dtype in
              (np.int8, np.uint8, np.bool_, np.int16, np.uint16, np.int32, np.uint32,
               np.int64, np.uint64, np.float32, np.float64)]
    arrays += [
        values.reshape(2, 4).astype(np.float32),  # row-major order when flattened
        values[::2].astype(np.float32),           # not contiguous
        values.astype(">f8"),                     # foreign byte order
        np.array(5, np.int16),                    # no dimension
        np.zeros(0, np.int64),
        np.array([200.0, 1.0]),                   # outside int8: numpy's conversion
        np.array([np.nan, 1.0], np.float32),
        np.array([2**63 + 2**11], np.uint64),
    ]
    return arrays


@pytest.mark.parametrize("mask", _array_layouts(), ids=lambda a: f"{a.dtype.str}{a.shape}")
def test_array_masks_match_numpy(mask):
    with np.errstate(all="ignore"):
        model = np.asarray(mask).astype(np.float64, copy=False)
        combine = np.asarray(model, dtype=np.int8).reshape(-1)
        got_model, got_combine = onnx_form(mask), combine_form(mask)
    assert got_model.dtype == np.float64 and got_model.shape == mask.shape
    np.testing.assert_array_equal(got_model, model)
    assert got_combine.dtype == np.int8 and got_combine.shape == (mask.size,)
    np.testing.assert_array_equal(got_combine, combine)
    assert got_combine is not mask and not np.shares_memory(got_combine, mask)


def test_none_and_float64_arrays():
    assert onnx_form(None) is None
    empty = combine_form(None)
    assert empty.dtype == np.int8 and empty.shape == (0,)
    for mask in (np.array([1.0, 0.0]), np.ones((2, 3)), np.array(0.0)):
        assert onnx_form(mask) is mask


@pytest.mark.parametrize("mask, numpy_call", [
    ([1, None], lambda: np.concatenate([np.array([1.0]), None])),
    ({"a": [1, 0], "b": None}, lambda: np.concatenate([np.array([1.0, 0.0]), None])),
    ([None], lambda: np.concatenate([None])),
    ([np.ones((2, 2)), [1]], lambda: np.concatenate([np.ones((2, 2)), np.array([1.0])])),
    ("abc", lambda: np.asarray("abc", dtype=np.float64)),
    (["1", "x"], lambda: np.asarray("x", dtype=np.float64)),
    ({"a": "no"}, lambda: np.asarray("no", dtype=np.float64)),
    (np.array(["a"]), lambda: np.array(["a"]).astype(np.float64)),
])
@pytest.mark.parametrize("operation", [onnx_form, combine_form])
def test_unusable_masks_raise_numpys_error(mask, numpy_call, operation):
    assert_same_error(lambda: operation(mask), numpy_error(numpy_call))


# --- length alignment ------------------------------------------------------------------


@pytest.fixture
def mask():
    return np.array([1, 0, 1], np.int8)


@pytest.mark.parametrize("target, expected", [
    (5, [1, 0, 1, 1, 1]), (4.2, [1, 0, 1, 1]), (np.int64(4), [1, 0, 1, 1]),
    (2, [1, 0]), (2.9, [1, 0]), (True, [1]), (0, [])])
def test_align_pads_with_ones_or_cuts(mask, target, expected):
    got = align(mask, target)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(got, np.array(expected, np.int8))
    if len(expected) < 3:
        assert got.base is mask  # a view, not a copy
    else:
        assert not np.shares_memory(got, mask)


@pytest.mark.parametrize("target", [3, 3.0, np.int32(3)])
def test_align_to_own_length_returns_the_mask(mask, target):
    assert align(mask, target) is mask


def test_align_pads_other_dtypes_by_numpy_promotion():
    got = align(np.array([0.5]), 3)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [0.5, 1.0, 1.0])


@pytest.mark.parametrize("target", ["3", None, [3], 3 + 0j, b"3"])
def test_align_refuses_targets_that_are_not_numbers(mask, target):
    with pytest.raises(TypeError):
        align(mask, target)


def test_align_to_an_impossible_length_raises_numpys_error(mask):
    expected = numpy_error(lambda: np.ones(10**30 - 3, dtype=np.int8))
    assert_same_error(lambda: align(mask, 10**30), expected)
    assert_same_error(lambda: align(mask, float("inf")),
                      numpy_error(lambda: int(float("inf"))))


def test_static_operations_take_keywords_and_no_instance(mask):
    assert align(mask=mask, target_size=3) is mask
    np.testing.assert_array_equal(combine_form(mask=[1]), [1])
    assert onnx_form(mask=None) is None
    for call in (lambda: align(mask), lambda: align(mask, 3, 4), lambda: align(mask, target=3),
                 lambda: onnx_form(), lambda: combine_form(None, None),
                 lambda: onnx_form(masks=None)):
        with pytest.raises(TypeError):
            call()


# --- compute_action_mask ---------------------------------------------------------------

I8 = lambda *values: np.array(values, np.int8)  # noqa: E731
NO_TEACHER = object()

COMBINE_CASES = [
    # id, teacher's mask, simulator's mask, no_action_mask, custom action space,
    # then what combine_masks receives (teacher's, simulator's)
    ("neither", None, None, I8(1, 1, 1), False, I8(1, 1, 1), I8(1, 1, 1)),
    ("no teacher", NO_TEACHER, None, I8(1, 1, 1), False, I8(1, 1, 1), I8(1, 1, 1)),
    ("teacher only", [1, 0, 1], None, I8(1, 1, 1), False, I8(1, 0, 1), I8(1, 1, 1)),
    ("simulator only", None, np.array([0.0, 1.0, 1.0]), I8(1, 1, 1), False, I8(1, 1, 1),
     I8(0, 1, 1)),
    ("both", I8(1, 1, 0), [0, 1, 1], I8(1, 1, 1), False, I8(1, 1, 0), I8(0, 1, 1)),
    ("shorter teacher padded", [1, 0, 1], [1, 1, 1, 0, 1], I8(1, 1, 1), False,
     I8(1, 0, 1, 1, 1), I8(1, 1, 1, 0, 1)),
    ("shorter simulator padded", [0, 1, 1, 1, 1], [0, 1], I8(1, 1, 1), False,
     I8(0, 1, 1, 1, 1), I8(0, 1, 1, 1, 1)),
    ("custom action space ignores the simulator", [1, 0, 1], [0, 0, 0], I8(1, 1, 1), True,
     I8(1, 0, 1), I8(1, 1, 1)),
    ("custom action space, default padded", [1, 0, 1, 0], [0, 0, 0, 0], I8(1, 1), True,
     I8(1, 0, 1, 0), I8(1, 1, 1, 1)),
    ("structured and fractional masks", {"a": [1, 0], "b": 1}, [0.7, 1.0, 1.0], I8(1, 1, 1),
     False, I8(1, 0, 1), I8(0, 1, 1)),
    ("two-by-two", np.array([[1, 0], [0, 1]]), None, I8(1, 1, 1, 1), False, I8(1, 0, 0, 1),
     I8(1, 1, 1, 1)),
    ("no default, teacher missing", None, [1, 0], None, False, I8(1, 1), I8(1, 0)),
    ("no default, simulator missing", [0, 1, 0], None, None, False, I8(0, 1, 0), I8(1, 1, 1)),
    ("no default, both missing", None, None, None, False, I8(), I8()),
]


@pytest.mark.parametrize("case", COMBINE_CASES, ids=[c[0] for c in COMBINE_CASES])
def test_compute_action_mask(monkeypatch, case):
    _, teacher_mask, sim_mask, no_action_mask, custom, want_teacher, want_sim = case
    rig = Rig(monkeypatch, no_action_mask=no_action_mask, custom_action_space=custom,
              impl=None if teacher_mask is NO_TEACHER else "teacher",
              teacher_outcomes={"compute_action_mask": teacher_mask})
    proc = rig.initialised()
    obs, previous = object(), object()

    got = asyncio.run(proc.compute_action_mask(obs, sim_mask, previous))

    teacher_calls = rig.log.calls("teacher.compute_action_mask")
    assert teacher_calls == ([] if teacher_mask is NO_TEACHER else [((obs, previous), {})])
    (received, kwargs), = rig.log.calls("space_utils.combine_masks")
    assert kwargs == {}
    for array, want in zip(received, (want_teacher, want_sim)):
        assert array.dtype == np.int8
        np.testing.assert_array_equal(array, want)
    expected = np.logical_and(want_teacher, want_sim).astype(np.float64)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)


def test_combined_mask_in_model_form_is_passed_through(monkeypatch):
    rig = Rig(monkeypatch)
    combined = np.array([1.0, 0.0, 1.0])
    rig.space_utils.combine_masks = lambda a, b: combined
    proc = rig.initialised()
    assert asyncio.run(proc.compute_action_mask(None, None, None)) is combined
    rig.space_utils.combine_masks = lambda a, b: {"x": [1], "y": (0, 1)}
    got = asyncio.run(proc.compute_action_mask(None, None, None))
    np.testing.assert_array_equal(got, [1.0, 0.0, 1.0])


def test_teacher_is_asked_before_the_skill(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    asyncio.run(proc.compute_action_mask(None, None, None))
    assert rig.log.names() == ["teacher.compute_action_mask", "skill.has_custom_action_space",
                               "space_utils.combine_masks"]


@pytest.mark.parametrize("where", ["teacher", "combine_masks", "numpy"])
def test_compute_action_mask_errors_propagate(monkeypatch, where):
    error = KeyError("mask")
    outcomes = {"compute_action_mask": Raises(error) if where == "teacher"
                else [1, None] if where == "numpy" else None}
    rig = Rig(monkeypatch, teacher_outcomes=outcomes)
    if where == "combine_masks":
        def combine_masks(a, b):
            raise error

        rig.space_utils.combine_masks = combine_masks
    proc = rig.initialised()
    if where == "numpy":
        expected = numpy_error(lambda: np.concatenate([np.array([1.0]), None]))
        assert_same_error(lambda: asyncio.run(proc.compute_action_mask(None, None, None)),
                          expected)
        return
    with pytest.raises(KeyError) as info:
        asyncio.run(proc.compute_action_mask(None, None, None))
    assert info.value is error


def test_subclass_static_operations_do_not_change_what_the_base_calls(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the base class must not call the subclass's operation")

    class Sub(BaseSkillProcessor):
        _format_action_mask_for_onnx = staticmethod(refuse)
        _format_action_mask_for_combine = staticmethod(refuse)
        _align_mask_length = staticmethod(refuse)

    rig = Rig(monkeypatch, teacher_outcomes={"compute_action_mask": [1, 0]})
    proc = rig.initialised(Sub)
    got = asyncio.run(proc.compute_action_mask(None, [1, 1, 0], None))
    np.testing.assert_array_equal(got, [1.0, 0.0, 0.0])
    with pytest.raises(AssertionError):
        proc._align_mask_length(np.ones(1), 2)  # the subclass's own, through the instance


def test_static_operations_are_reached_through_the_class(monkeypatch):
    """Replacing a mask operation on BaseSkillProcessor itself changes what
    compute_action_mask calls, each call in its documented place."""
    calls = []

    def recording(name):
        original = getattr(BaseSkillProcessor, name)

        def operation(*args):
            calls.append(name)
            return original(*args)

        return staticmethod(operation)

    for name in ("_format_action_mask_for_combine", "_align_mask_length",
                 "_format_action_mask_for_onnx"):
        monkeypatch.setattr(BaseSkillProcessor, name, recording(name))
    rig = Rig(monkeypatch, teacher_outcomes={"compute_action_mask": [1, 0]})
    proc = rig.initialised()
    calls.clear()
    got = asyncio.run(proc.compute_action_mask(None, [1, 1, 0], None))
    np.testing.assert_array_equal(got, [1.0, 0.0, 0.0])
    assert [c for c in calls if c != "_format_action_mask_for_onnx"] == [
        "_format_action_mask_for_combine", "_format_action_mask_for_combine",
        "_align_mask_length", "_align_mask_length"]
    assert calls[-1] == "_format_action_mask_for_onnx"


def test_replaced_no_action_mask_attribute_is_used(monkeypatch):
    rig = Rig(monkeypatch, impl=None)
    proc = rig.initialised()
    proc.no_action_mask = np.array([1, 0], np.int8)
    got = asyncio.run(proc.compute_action_mask(None, None, None))
    np.testing.assert_array_equal(got, [1.0, 0.0])


def test_compute_action_mask_has_no_defaults(monkeypatch):
    proc = Rig(monkeypatch).initialised()
    with pytest.raises(TypeError):
        proc.compute_action_mask(None, None)
    with pytest.raises(TypeError):
        proc.compute_action_mask(None, None, None, None)
    got = asyncio.run(proc.compute_action_mask(korva_obs=None, sim_action_mask=None,
                                               previous_action=None))
    np.testing.assert_array_equal(got, [1.0, 1.0, 1.0])

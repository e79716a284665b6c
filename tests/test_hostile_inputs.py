"""Masks, logits and spaces from a hostile caller: objects whose __index__ or
attributes run Python code that changes the arrays being read, masks and
spaces that contain themselves, values outside float32's range, and the
numbers the mask operations accept.

Each outcome is the one the plain Python formulation of the same steps has;
where the process could die, the case runs in a child interpreter so that a
crash fails the test instead of ending the run.
"""
from __future__ import annotations

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from korva_inference.actor_node import ActorNode
from korva_inference.node_common import BaseSkillProcessor
from processor_fakes import chosen_by_selector, masked_by_actor
from test_decoding import Reference

FLOAT_MIN = -3.4e38
onnx_form = BaseSkillProcessor._format_action_mask_for_onnx
combine_form = BaseSkillProcessor._format_action_mask_for_combine
align = BaseSkillProcessor._align_mask_length


def in_child(code):
    """Run `code` in a fresh interpreter; its output, or the test fails with
    how it ended (a crash included)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr[-3000:]}"
    return done.stdout.split()


def drive(coro):
    """Run a coroutine that never suspends; its result."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("suspended")


def space(kind, **attributes):
    cls = type(kind, (), {})
    made = cls()
    made.__dict__.update(attributes)
    return made


# --- data pointers read after the Python code that can change them ---------------------


class ResizingOffset:
    """An offset whose first __index__ grows the vector it indexes (the data
    moves) and writes new values at its start."""

    def __init__(self, vector, values):
        self.vector, self.values, self.done = vector, values, False

    def __index__(self):
        if not self.done:
            self.done = True
            self.vector.resize(1 << 16, refcheck=False)
            self.vector[:len(self.values)] = self.values
        return 0

    def __add__(self, other):
        return other

    __radd__ = __add__


@pytest.mark.parametrize("kind", ["Discrete", "Box", "MultiBinary", "MultiDiscrete", "Other"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_decoding_reads_the_vector_after_its_offset_ran(kind, dtype):
    """The segment is read from the vector as the offset's __index__ left it.
    (numpy's own slicing takes the data pointer before it asks the slice's
    bounds, so `vector[offset:stop]` with this offset would read freed
    memory: the decoding hands numpy ints only.)"""
    attributes = {"Discrete": {"n": 4}, "MultiDiscrete": {"nvec": [4], "shape": (1,)},
                  "Other": {}}.get(kind, {"shape": (4,), "dtype": np.float64})
    old, new = [9.0, -9.0, -9.0, -9.0], [-5.0, -5.0, 5.0, -5.0]
    vector = np.array(old, dtype=dtype)
    action, _ = object.__new__(ActorNode)._decode_action_dist_inputs(
        vector, space(kind, **attributes), ResizingOffset(vector, new))
    assert vector.size == 1 << 16

    resized = np.zeros(1 << 16, dtype=dtype)
    resized[:4] = new
    want, _ = Reference()._decode_action_dist_inputs(resized, space(kind, **attributes), 0)
    assert type(action) is type(want)
    np.testing.assert_array_equal(action, want)
    assert np.ravel(action)[:3].tolist() == {"Discrete": [2], "MultiDiscrete": [2]}.get(
        kind, [0, 0, 1] if kind == "MultiBinary" else [-1.0, -1.0, 1.0] if kind == "Box"
        else [-5.0, -5.0, 5.0])


OWN_CHECK_CHILD = """
    import gc
    import numpy as np
    from korva_inference.node_common import BaseSkillProcessor as B

    mask = np.ones(2048, np.int8)  # its old data goes back to the allocator when it grows


    class Operation:
        '''A replacement of the model form whose attributes run Python code
        that frees the mask's data and the class attribute itself.'''

        armed = False

        @property
        def __name__(self):
            if not Operation.armed:  # staticmethod() copies the name when made
                return "_format_action_mask_for_onnx"
            mask.resize(1 << 20, refcheck=False)
            B._format_action_mask_for_onnx = staticmethod(lambda m: np.full(3, 7.0))
            gc.collect()
            return "_format_action_mask_for_onnx"

        def __call__(self, m):
            return np.full(3, 2.0)


    replacement = staticmethod(Operation())
    replacement._korva_inference_binding = True  # looks like the package's own
    B._format_action_mask_for_onnx = replacement
    Operation.armed = True
    del replacement
    for _ in range(3):
        got = B._format_action_mask_for_combine(mask)
        print(got.dtype, got.tolist(), mask.size)
        gc.collect()
"""


def test_a_replaced_operation_is_called_and_never_inspected_by_running_its_code():
    """The lookup through the class is the only Python code the own-operation
    check runs: a replacement's attributes are not read, so neither the mask
    being converted nor the class attribute can change under it."""
    lines = in_child(OWN_CHECK_CHILD)
    assert lines == ["int8", "[2,", "2,", "2]", "2048"] * 3


# --- recursion ----------------------------------------------------------------------------

RECURSION_CHILD = """
    import asyncio
    import os
    import sys

    import numpy as np

    if "ASAN_OPTIONS" in os.environ:  # the sanitizers' C frames are many times larger
        sys.setrecursionlimit(200)
    from korva_inference.actor_node import ActorNode
    from korva_inference.node_common import BaseSkillProcessor as B
    from korva_inference.route_node import RouteNode


    def outcome(fn):
        try:
            fn()
        except RecursionError:
            return "RecursionError"
        return "returned"


    looped_list = []
    looped_list.append(looped_list)
    looped_dict = {}
    looped_dict["a"] = [1, looped_dict]
    print(outcome(lambda: B._format_action_mask_for_onnx(looped_list)))
    print(outcome(lambda: B._format_action_mask_for_combine(looped_dict)))


    class Teacher:
        async def compute_action_mask(self, korva_obs, previous_action):
            return looped_list


    class Skill:
        def has_custom_action_space(self):
            return False


    class Context:
        skill = Skill()


    processor = object.__new__(ActorNode)
    processor.__dict__.update(teacher=Teacher(), no_action_mask=np.ones(2, np.int8),
                              context=Context())
    print(outcome(lambda: asyncio.run(processor.compute_action_mask(None, None, None))))

    Tuple = type("Tuple", (), {})
    looped_space = Tuple()
    looped_space.spaces = [looped_space]
    Dict = type("Dict", (), {})
    looped_dict_space = Dict()
    looped_dict_space.spaces = {"a": looped_space}
    node = object.__new__(ActorNode)
    print(outcome(lambda: node._decode_action_dist_inputs(np.zeros(3), looped_space)))
    print(outcome(lambda: node._decode_action_dist_inputs(np.zeros(3), looped_dict_space)))
"""


@pytest.mark.parametrize("limit", [None, 100, 20000])
def test_masks_and_spaces_that_contain_themselves_raise_recursion_error(limit):
    """At the interpreter's recursion limit, as the same walk in Python; a
    raised limit does not let the walk outgrow the C stack."""
    raise_limit = "" if limit is None else f"sys.setrecursionlimit({limit})"
    code = RECURSION_CHILD.replace("import numpy as np", "import numpy as np\n    " + raise_limit, 1)
    if limit and limit > 1000 and "ASAN_OPTIONS" in __import__("os").environ:
        pytest.skip("the sanitizers' C frames do not fit that many levels in the C stack")
    assert in_child(code) == ["RecursionError"] * 5


# --- the float32 conversion of the mask before the logits are masked --------------------


def ref_actor(logits, mask):
    flat_mask = mask.ravel().astype(np.float32)
    if flat_mask.shape[0] == logits.shape[0]:
        return logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN)
    return logits


def ref_selector(logits, mask):
    flat_mask = mask.ravel().astype(np.float32)
    if len(flat_mask) == len(logits):
        logits = np.where(flat_mask > 0, logits, FLOAT_MIN)
    exp_logits = np.exp(logits - np.max(logits))
    probs = exp_logits / np.sum(exp_logits)
    return int(np.argmax(probs))


def warned(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
    return result, [(w.category, str(w.message)) for w in caught]


OUT_OF_RANGE = [
    ("overflow", np.array([1e39, 0.0, 1.0]), "over"),
    ("negative overflow", np.array([1.0, -1e300, 1.0]), "over"),
    ("underflow", np.array([1.0, 1e-40, 1.0]), "under"),
]


@pytest.mark.parametrize("logits", [np.array([1.0, 3.0, 2.0], np.float32), np.array([[1.0, 3.0, 2.0]])])
@pytest.mark.parametrize("run, ref", [(masked_by_actor, ref_actor), (chosen_by_selector, ref_selector)],
                         ids=["actor", "selector"])
@pytest.mark.parametrize("label, mask, flag", OUT_OF_RANGE, ids=[c[0] for c in OUT_OF_RANGE])
def test_mask_cast_to_float32_reports_like_numpy(logits, run, ref, label, mask, flag):
    row = logits[0] if logits.ndim > 1 else logits
    got, got_warnings = warned(lambda: run(logits, mask))
    want, want_warnings = warned(lambda: ref(row, mask))
    np.testing.assert_array_equal(got, want)
    assert got_warnings == want_warnings
    with np.errstate(**{flag: "raise"}):
        with pytest.raises(FloatingPointError) as raised:
            run(logits, mask)
        with pytest.raises(FloatingPointError) as expected:
            ref(row, mask)
    assert str(raised.value) == str(expected.value)


def test_selector_follows_numpys_error_state_for_the_softmax():
    logits, mask = np.array([1.0, 3.0, 2.0], np.float32), np.array([1.0, 0.0, 1.0])
    assert chosen_by_selector(logits, mask) == 2
    with np.errstate(under="raise"):  # the masked entry's exp underflows
        with pytest.raises(FloatingPointError, match="underflow encountered in exp"):
            chosen_by_selector(logits, mask)
    wide = np.array([0.0, -200.0, 1.0], np.float32)
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError, match="underflow encountered in exp"):
            chosen_by_selector(wide, None)
    assert chosen_by_selector(wide, None) == 2


def test_selector_with_zero_dimensional_logits_raises_what_len_raises():
    with pytest.raises(TypeError) as raised:
        chosen_by_selector(np.array(1.0), np.array([1.0]))
    with pytest.raises(TypeError) as expected:
        len(np.array(1.0))
    assert str(raised.value) == str(expected.value)


# --- nested masks and the numbers the mask operations accept ----------------------------


def test_parts_of_nested_masks_go_through_the_replaceable_operation(monkeypatch):
    original = BaseSkillProcessor._format_action_mask_for_onnx
    seen = []

    def recording(mask):
        seen.append(mask if isinstance(mask, (list, dict)) else np.asarray(mask).tolist())
        return original(mask)

    monkeypatch.setattr(BaseSkillProcessor, "_format_action_mask_for_onnx", staticmethod(recording))
    got = combine_form([[1, 0], {"a": 1}])
    np.testing.assert_array_equal(got, [1, 0, 1])
    assert seen == [[[1, 0], {"a": 1}], [1, 0], 1, 0, {"a": 1}, 1]


class OnlyIndex:
    def __index__(self):
        return 3


@pytest.mark.parametrize("target", [np.bool_(True), np.array(3), np.array(3.0), OnlyIndex()],
                         ids=["numpy bool", "0-d int array", "0-d float array", "__index__ only"])
def test_align_refuses_what_is_not_a_number(target):
    with pytest.raises(TypeError, match="Argument 'target_size' has incorrect type"):
        align(np.array([1, 0, 1], np.int8), target)


@pytest.mark.parametrize("target", [np.complex128(2), np.complex64(2)])
def test_align_converts_every_complex_numpy_number_alike(target):
    mask = np.array([1, 0, 1], np.int8)
    with pytest.warns(np.exceptions.ComplexWarning if hasattr(np, "exceptions") else np.ComplexWarning):
        got = align(mask, target)
    np.testing.assert_array_equal(got, [1, 0])
    with pytest.raises(TypeError):
        align(mask, 2 + 0j)  # int() of a Python complex refuses it

"""Action decoding: ActorNode._decode_action_dist_inputs and _space_type_name.

Every result is compared with a plain numpy formulation of the decoding
(``Reference`` below): same Python types, dtypes, shapes, values, offsets, and
the same exceptions (type and message) where numpy or the interpreter raise.
"""
from __future__ import annotations

import numpy as np
import pytest

from korva_core import spaces as S
from korva_inference import actor_node
from korva_inference.actor_node import ActorNode


class Reference:
    """The decoding written plainly with numpy."""

    def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
        vec = action_dist_inputs
        name = type(action_space).__name__
        if name == "Discrete":
            logits = vec[offset:offset + action_space.n]
            return self._argmax(logits, action_space.n), offset + action_space.n
        if name == "Box":
            size = int(np.prod(action_space.shape))
            means = vec[offset:offset + size]
            action = np.clip(means, -1.0, 1.0).reshape(action_space.shape)
            return action.astype(action_space.dtype, copy=False), offset + 2 * size
        if name == "MultiDiscrete":
            values = []
            for n in np.asarray(action_space.nvec).reshape(-1):
                logits = vec[offset:offset + int(n)]
                values.append(self._argmax(logits, int(n)))
                offset += int(n)
            return np.asarray(values, dtype=np.int64).reshape(action_space.shape), offset
        if name == "MultiBinary":
            size = int(np.prod(action_space.shape))
            logits = vec[offset:offset + size]
            return (logits > 0).astype(np.int8).reshape(action_space.shape), offset + size
        if name == "Tuple":
            values = []
            for sub_space in action_space.spaces:
                value, offset = self._decode_action_dist_inputs(vec, sub_space, offset)
                values.append(value)
            return tuple(values), offset
        if name == "Dict":
            action = {}
            for key, sub_space in action_space.spaces.items():
                action[key], offset = self._decode_action_dist_inputs(vec, sub_space, offset)
            return action, offset
        return np.asarray(vec[offset:], dtype=np.float32), len(vec)

    @staticmethod
    def _argmax(logits, choices):
        """The arg-max of a segment; one beyond its choices (a segment of
        more than one dimension is searched flattened) is refused."""
        index = int(np.argmax(logits))
        if index >= choices and np.ndim(logits) > 1:
            raise ValueError(f"the arg-max of a logits segment of shape {np.shape(logits)} is {index}, "
                             f"outside its {int(choices)} choices: the policy's logits must be one flat "
                             f"vector, [1, L] or [L]")
        return index


def bare(cls):
    """An instance without construction: decoding reads no instance state."""
    return object.__new__(cls)


class Local:
    """Space classes of this module with the core library's class names and
    only the attributes that decoding reads."""

    class Discrete:
        def __init__(self, n):
            self.n = n

    class Box:
        def __init__(self, shape, dtype=np.float32):
            self.shape, self.dtype = shape, dtype

    class MultiDiscrete:
        def __init__(self, nvec):
            self.nvec = nvec
            self.shape = np.shape(nvec)

    class MultiBinary:
        def __init__(self, shape):
            self.shape = shape

    class Tuple:
        def __init__(self, spaces):
            self.spaces = spaces

    class Dict:
        def __init__(self, spaces):
            self.spaces = spaces

    class discrete(Discrete):  # the name decides, case-sensitively: any other name is the tail
        pass


def outcome(fn):
    try:
        return True, fn()
    except Exception as exc:  # noqa: BLE001 - the exception itself is compared
        return False, exc


def assert_same(got, want, path="result"):
    assert type(got) is type(want), f"{path}: {type(got)} != {type(want)}"
    if isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape, path
        np.testing.assert_array_equal(got, want, err_msg=path)
    elif isinstance(want, tuple):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{path}[{i}]")
    elif isinstance(want, dict):
        assert list(got) == list(want), path
        for key in want:
            assert_same(got[key], want[key], f"{path}[{key!r}]")
    else:
        assert got == want, path


def check(vec, space, offset=0, node=None, reference=None):
    """Decode with the extension and with the reference; same result or same error."""
    node = node or bare(ActorNode)
    reference = reference or Reference()
    before = np.array(vec, copy=True) if isinstance(vec, np.ndarray) else list(vec)
    ok, got = outcome(lambda: node._decode_action_dist_inputs(vec, space, offset))
    ref_ok, want = outcome(lambda: reference._decode_action_dist_inputs(vec, space, offset))
    if not ref_ok:
        assert not ok, f"expected {want!r}, got {got!r}"
        assert (type(got), str(got)) == (type(want), str(want))
    else:
        assert ok, f"raised {got!r}"
        assert_same(got, want)
    if isinstance(vec, np.ndarray):
        np.testing.assert_array_equal(vec, before)  # only read, never written
    return got


# Vector layouts: the in-place fast path (contiguous, strided, reversed,
# read-only float64/float32) and numpy's own path for everything else.
def strided(values, dtype=np.float64):
    buf = np.full(2 * len(values), -7.0, dtype=dtype)
    buf[::2] = values
    return buf[::2]


def readonly(values):
    a = np.array(values, dtype=np.float64)
    a.flags.writeable = False
    return a


LAYOUTS = {
    "float64": lambda v: np.array(v, dtype=np.float64),
    "float32": lambda v: np.array(v, dtype=np.float32),
    "float32-strided": lambda v: strided(v, np.float32),
    "float64-strided": strided,
    "float64-reversed": lambda v: np.array(v[::-1], dtype=np.float64)[::-1],
    "float64-readonly": readonly,
    "float64-bigendian": lambda v: np.array(v, dtype=">f8"),
    "float16": lambda v: np.array(v, dtype=np.float16),
    "int64": lambda v: np.array(v, dtype=np.int64),
    "list": list,
}

C = [  # (id, values, space, offset)
    ("discrete-tie-first", [0.1, 2.0, 2.0], S.Discrete(3), 0),
    ("discrete-at-offset", [9, 9, 0, 4, 4, 1], S.Discrete(3), 2),
    ("discrete-np-int-n", [0, 3, 1, 2], Local.Discrete(np.int64(3)), 1),
    ("discrete-short", [0, 1, 2, 3], S.Discrete(3), 2),
    ("discrete-negative-offset", [5, 1, 2, 3], S.Discrete(2), -3),
    ("discrete-np-offset", [5, 1, 2, 3], S.Discrete(2), np.int64(1)),
    ("box-clip-skip", [0.5, -3.0, 9.0, 9.0], S.Box(-1, 1, (2,)), 0),
    ("box-2x3", list(np.linspace(-2, 2, 12)), S.Box(-5, 5, (2, 3)), 0),
    ("box-scalar-shape", [0.3, 8.0, 0.0], Local.Box(()), 1),
    ("box-float64", [0.25, -0.5, 1.5, 0, 0, 0], S.Box(-1, 1, (3,), np.float64), 0),
    ("box-int-dtype", [0.9, -2.0, 0, 0], Local.Box((2,), np.int64), 0),
    ("multidiscrete", [0, 5, 1, 7, 2], S.MultiDiscrete([3, 2]), 0),
    ("multidiscrete-2d", [1, 0, 0, 0, 3, 0, 9, 9, 2, 1], S.MultiDiscrete([[2, 3], [2, 1]]), 2),
    ("multidiscrete-int32-nvec", [0, 1, 1, 0, 0], Local.MultiDiscrete(np.array([2, 3], np.int32)), 0),
    ("multidiscrete-list-nvec", [3, 1, 1, 0, 2], Local.MultiDiscrete([2, 3]), 0),
    ("multidiscrete-float-nvec", [3, 1, 1, 0, 2], Local.MultiDiscrete(np.array([2.0, 3.0])), 0),
    ("multidiscrete-noncontiguous-nvec", [0, 4, 2, 1, 0],
     Local.MultiDiscrete(np.array([[2, 9], [3, 9]], np.int64)[:, 0]), 0),
    ("multibinary", [0.2, 0.0, -1.0], S.MultiBinary(3), 0),
    ("multibinary-2x2", [7, 1, -1, 0, -0.0, 3], S.MultiBinary((2, 2)), 2),
    ("tuple", [0.0, 1.0, 0.4, 7.0, 1.0], S.Tuple([S.Discrete(2), S.Box(-1, 1, (1,))]), 0),
    ("dict-b-before-a", [0, 1, 5, 0, 0], S.Dict([("b", S.Discrete(2)), ("a", S.Discrete(3))]), 0),
    ("nested", list(range(12)), S.Tuple([S.Dict({"x": S.MultiBinary(2), "y": S.Tuple([])}),
                                         S.MultiDiscrete([2, 2]), S.Box(-1, 1, (1,))]), 1),
    ("local-nested", list(range(8)), Local.Tuple([Local.Dict({"k": Local.Discrete(2)}),
                                                  Local.MultiBinary((2,))]), 3),
    ("unknown-tail", [1, 2, 3, 4, 5], object(), 2),
    ("lowercase-name-is-tail", [1, 2, 3, 4, 5], Local.discrete(2), 1),
    ("extra-entries-ignored", [0, 1, 9, 9, 9], S.Discrete(2), 0),
    # Vectors that end too early: numpy's errors, never a crash or a read past the end.
    ("discrete-empty", [1.0, 2.0], S.Discrete(3), 2),
    ("discrete-offset-past-end", [1.0, 2.0], S.Discrete(3), 10 ** 30),
    ("discrete-zero-n", [1.0, 2.0], Local.Discrete(0), 0),
    ("multidiscrete-second-empty", [1, 0, 3], S.MultiDiscrete([3, 2]), 0),
    ("box-short", [0.1], S.Box(-1, 1, (2,)), 0),
    ("multibinary-short", [1.0, 1.0], S.MultiBinary(3), 0),
    ("tuple-short", [1.0, 0.0, 2.0], S.Tuple([S.Discrete(2), S.Discrete(2)]), 0),
    ("float-offset", [1.0, 2.0], S.Discrete(1), 1.0),
    ("part-without-attribute", [1.0, 2.0], Local.Tuple([Local.Discrete(1), bare(Local.Box)]), 0),
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("values, space, offset", [c[1:] for c in C], ids=[c[0] for c in C])
def test_matches_numpy_decoding(values, space, offset, layout):
    check(LAYOUTS[layout](values), space, offset)


def test_documented_results():
    """The table's outcomes, spelled out once (the reference could share a mistake)."""
    node = bare(ActorNode)
    decode = node._decode_action_dist_inputs
    assert decode(np.array([0.1, 2.0, 2.0]), S.Discrete(3)) == (1, 3)
    action, offset = decode(np.array([0.5, -3.0, 9.0, 9.0]), S.Box(-1, 1, (2,)))
    assert action.dtype == np.float32 and action.tolist() == [0.5, -1.0] and offset == 4
    action, offset = decode(np.arange(12.0) / 10, S.Box(-1, 1, (2, 3)))
    assert action.shape == (2, 3) and offset == 12
    action, offset = decode(np.array([0.0, 5, 1, 7, 2]), S.MultiDiscrete([3, 2]))
    assert action.dtype == np.int64 and action.tolist() == [1, 0] and offset == 5
    action, offset = decode(np.array([0.2, 0.0, -1.0]), S.MultiBinary(3))
    assert action.dtype == np.int8 and action.tolist() == [1, 0, 0] and offset == 3
    (choice, box), offset = decode(np.zeros(4), S.Tuple([S.Discrete(2), S.Box(-1, 1, (1,))]))
    assert type(choice) is int and box.shape == (1,) and offset == 4
    action, offset = decode(np.array([0.0, 1, 5, 0, 0]),
                            S.Dict([("b", S.Discrete(2)), ("a", S.Discrete(3))]))
    assert list(action.items()) == [("b", 1), ("a", 0)] and offset == 5
    action, offset = decode(np.arange(5.0), object(), 2)
    assert action.dtype == np.float32 and action.tolist() == [2, 3, 4] and offset == 5


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16])
@pytest.mark.parametrize("values, space", [
    ([np.nan, 1.0, np.nan], S.Discrete(3)),
    ([1.0, np.nan, 5.0, np.nan], S.Discrete(4)),
    ([np.inf, np.nan], S.Discrete(2)),
    ([-np.inf, -np.inf], S.Discrete(2)),
    ([0.0, -0.0], S.Discrete(2)),
    ([-0.0, 0.0], S.Discrete(2)),
    ([1.0, np.nan, 2.0, np.nan, 1.0], S.MultiDiscrete([3, 2])),
    ([np.nan, np.inf, -np.inf, 1e-30], S.MultiBinary(4)),
], ids=lambda v: None)
def test_nan_inf_and_signed_zero(values, space, dtype):
    check(np.array(values, dtype=dtype), space)
    check(strided(values, dtype), space)


def test_same_class_name_from_another_module_decodes_the_same():
    node = bare(ActorNode)
    vec = np.array([0.0, 3.0, 1.0, 0.2, -4.0, 1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 2.0])
    core = S.Tuple([S.Discrete(3), S.Box(-1, 1, (2,)), S.MultiBinary(2), S.MultiDiscrete([2, 2])])
    local = Local.Tuple([Local.Discrete(3), Local.Box((2,)), Local.MultiBinary((2,)),
                         Local.MultiDiscrete(np.array([2, 2]))])
    assert_same(node._decode_action_dist_inputs(vec, local),
                node._decode_action_dist_inputs(vec, core))


def random_space(rng, depth=0):
    kind = rng.integers(6 if depth < 2 else 4)
    if kind == 0:
        return S.Discrete(int(rng.integers(1, 5)))
    if kind == 1:
        shape = tuple(int(d) for d in rng.integers(1, 3, size=rng.integers(0, 3)))
        return S.Box(-1, 1, shape, [np.float32, np.float64][rng.integers(2)])
    if kind == 2:
        return S.MultiDiscrete(rng.integers(1, 4, size=rng.integers(1, 4)))
    if kind == 3:
        return S.MultiBinary(int(rng.integers(1, 5)))
    parts = [random_space(rng, depth + 1) for _ in range(rng.integers(0, 4))]
    if kind == 4:
        return S.Tuple(parts)
    return S.Dict([(f"k{i}", p) for i, p in enumerate(parts)][::-1])


def test_random_spaces_and_vectors():
    """Nested spaces, vectors with many ties, NaNs and infinities, random
    offsets and lengths (so short vectors too), across the layouts."""
    rng = np.random.default_rng(20240611)
    pool = np.array([0.0, -0.0, 1.0, 1.0, -1.0, 2.0, 0.5, np.nan, np.inf, -np.inf])
    for _ in range(300):
        space = random_space(rng)
        values = rng.choice(pool, size=rng.integers(0, 25))
        offset = int(rng.integers(-3, 4))
        for layout in ("float64", "float32", "float64-strided", "float16", "list"):
            check(LAYOUTS[layout](values), space, offset)


@pytest.fixture
def tuple_space():
    return S.Tuple([S.Discrete(2), S.Dict([("b", S.MultiBinary(2)), ("a", S.Box(-1, 1, (1,)))])])


def test_subclass_override_sees_and_replaces_part_decoding(tuple_space):
    class Spy(ActorNode):
        def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
            self.calls.append((type(action_space).__name__, offset))
            if type(action_space).__name__ == "MultiBinary":
                return "replaced", offset + 5
            return super()._decode_action_dist_inputs(action_dist_inputs, action_space, offset)

    node = bare(Spy)
    node.calls = []
    vec = np.arange(12.0) - 4
    action, offset = node._decode_action_dist_inputs(vec, tuple_space)
    assert node.calls == [("Tuple", 0), ("Discrete", 0), ("Dict", 2), ("MultiBinary", 2), ("Box", 7)]
    assert action[1]["b"] == "replaced" and offset == 9
    assert_same(action[1]["a"], np.array([1.0], np.float32))


def test_instance_attribute_replaces_part_decoding(tuple_space):
    node = bare(ActorNode)
    seen = []
    node.__dict__["_decode_action_dist_inputs"] = (
        lambda vec, space, offset: seen.append(offset) or (type(space).__name__, offset + 1))
    action, offset = ActorNode._decode_action_dist_inputs(node, np.zeros(9), tuple_space, 0)
    assert action == ("Discrete", "Dict") and offset == 2 and seen == [0, 1]


@pytest.mark.parametrize("returned", [
    lambda: (1, 2, 3), lambda: [7], lambda: 5, lambda: None, lambda: {"x": 1, "y": 2},
    lambda: iter([1, 2]),
], ids=["three", "one", "int", "none", "dict", "iterator"])
def test_override_returning_no_pair(returned):
    """The unpacking of a part's result fails (or succeeds) as in Python."""
    def override(self, action_dist_inputs, action_space, offset=0):
        if type(action_space).__name__ == "Discrete":
            return returned()
        return type(self).__mro__[1]._decode_action_dist_inputs(
            self, action_dist_inputs, action_space, offset)

    impl = bare(type("Impl", (ActorNode,), {"_decode_action_dist_inputs": override}))
    ref = type("Ref", (Reference,), {"_decode_action_dist_inputs": override})()
    space = S.Dict({"d": S.Discrete(2)})
    check(np.zeros(3), space, node=impl, reference=ref)


def test_arguments():
    node = bare(ActorNode)
    vec = np.array([0.0, 1.0, 3.0, 2.0])
    assert node._decode_action_dist_inputs(vec, S.Discrete(2)) == (1, 2)
    assert node._decode_action_dist_inputs(action_space=S.Discrete(2), offset=2,
                                           action_dist_inputs=vec) == (0, 4)
    assert actor_node._space_type_name(S.MultiBinary(2)) == "MultiBinary"
    assert actor_node._space_type_name(action_space=Local.Box(())) == "Box"
    assert actor_node._space_type_name(3) == "int"
    for bad in [(), (S.Discrete(2), S.Discrete(2))]:
        with pytest.raises(TypeError):
            actor_node._space_type_name(*bad)
    with pytest.raises(TypeError):
        node._decode_action_dist_inputs(vec)


# Logits exported with more than one dimension per row ([1, L, 1], say) reach
# decoding as a matrix; its flattened arg-max stays what it was while it is
# one of the segment's choices, and is refused beyond them.
COLUMN = np.array([[0.0], [5.0], [1.0], [2.0]])
SQUARE = COLUMN + np.array([-3.4e38, 0.0, 0.0, 0.0])  # a column plus a mask row: 4 x 4


@pytest.mark.parametrize("layout", [np.asarray, lambda a: a.tolist()], ids=["ndarray", "list"])
@pytest.mark.parametrize("vec, space, result", [
    (COLUMN, S.Discrete(4), (1, 4)),
    (COLUMN, S.MultiDiscrete([2, 2]), ([1, 1], 4)),
    (SQUARE, S.Discrete(4), "shape (4, 4) is 5, outside its 4 choices"),
    (SQUARE, S.MultiDiscrete([2, 2]), "shape (2, 4) is 5, outside its 2 choices"),
    (SQUARE, S.Tuple([S.Discrete(1), S.Discrete(3)]), "shape (1, 4) is 1, outside its 1 choices"),
], ids=["column", "column-multidiscrete", "square", "square-multidiscrete", "square-tuple"])
def test_multidimensional_segments_decode_only_to_actions_of_the_space(layout, vec, space, result):
    decode = bare(ActorNode)._decode_action_dist_inputs
    if isinstance(result, str):
        with pytest.raises(ValueError, match="the arg-max of a logits segment of") as caught:
            decode(layout(vec), space)
        assert result in str(caught.value)
        assert str(caught.value).endswith("the policy's logits must be one flat vector, [1, L] or [L]")
    else:
        action, offset = decode(layout(vec), space)
        assert (np.asarray(action).tolist(), offset) == result
        check(layout(vec), space)  # as numpy decodes it

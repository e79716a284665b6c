"""Observation and action spaces.

Every space knows the length of its action mask (one entry per choice it
offers) and how to flatten itself and its samples into one float32 vector.

Mask lengths:
    Discrete(n)        -> n
    MultiDiscrete(nvec)-> sum(nvec)
    MultiBinary(shape) -> prod(shape)
    Box(shape)         -> prod(shape)
    Tuple / Dict       -> sum of the parts' lengths (in order)

Flattened sizes:
    Discrete(n)        -> n (one-hot)
    MultiDiscrete(nvec)-> sum(nvec) (one one-hot per component)
    MultiBinary(shape) -> prod(shape)
    Box(shape)         -> prod(shape) (samples are raveled, bounds too)
    Tuple / Dict       -> concatenation of the parts (Dict in its key order)
"""
from __future__ import annotations

from collections import OrderedDict
from collections.abc import Mapping
from typing import Any, Iterable, Optional, Sequence, Union

import numpy as np

__all__ = [
    "Space",
    "Discrete",
    "Box",
    "MultiDiscrete",
    "MultiBinary",
    "Tuple",
    "Dict",
    "space_from_description",
    "space_to_description",
]


def _as_shape(shape) -> tuple:
    if shape is None:
        return ()
    if isinstance(shape, (int, np.integer)):
        return (int(shape),)
    return tuple(int(d) for d in shape)


def _prod(shape) -> int:
    return int(np.prod(shape, dtype=np.int64)) if len(shape) else 1


class Space:
    """Base of all spaces."""

    shape: Optional[tuple] = None
    dtype: Optional[np.dtype] = None

    def __init__(self, shape=None, dtype=None, seed=None):
        self.shape = None if shape is None else _as_shape(shape)
        self.dtype = None if dtype is None else np.dtype(dtype)
        self._rng = np.random.default_rng(seed)

    # -- randomness -------------------------------------------------------
    def seed(self, seed=None):
        """Reseed this space (and its parts)."""
        self._rng = np.random.default_rng(seed)
        for part in self._parts():
            part.seed(None if seed is None else int(self._rng.integers(2**31)))
        return seed

    @property
    def np_random(self) -> np.random.Generator:
        return self._rng

    def sample(self):
        raise NotImplementedError

    def contains(self, x) -> bool:
        raise NotImplementedError

    def __contains__(self, x) -> bool:
        return self.contains(x)

    # -- action masks -----------------------------------------------------
    def mask_length(self) -> int:
        """Number of entries in this space's action mask."""
        raise NotImplementedError

    def get_action_mask_space(self) -> "Box":
        """Space of the action mask: ``Box(0, 1, (L,), int8)``."""
        return Box(0, 1, (self.mask_length(),), np.int8)

    def get_no_action_mask(self) -> np.ndarray:
        """The mask that allows everything: ``ones(L, int8)``."""
        return np.ones(self.mask_length(), dtype=np.int8)

    # -- flattening -------------------------------------------------------
    def flat_dim(self) -> int:
        """Length of a flattened sample."""
        raise NotImplementedError

    def flatten(self) -> "Box":
        """Flat float32 ``Box`` holding flattened samples."""
        n = self.flat_dim()
        return Box(0.0, 1.0, (n,), np.float32)

    def flatten_sample(self, sample) -> np.ndarray:
        """``sample`` as a 1-D float32 array matching :meth:`flatten`."""
        raise NotImplementedError

    # -- helpers ----------------------------------------------------------
    def _parts(self) -> Sequence["Space"]:
        return ()

    def __eq__(self, other):
        return NotImplemented

    __hash__ = None


class Discrete(Space):
    """One of ``n`` choices, ``0 .. n-1``."""

    def __init__(self, n: int, seed=None):
        n = int(n)
        if n <= 0:
            raise ValueError(f"Discrete needs n > 0, got {n}")
        self.n = n
        super().__init__((), np.int64, seed)

    def sample(self):
        return np.int64(self._rng.integers(self.n))

    def contains(self, x) -> bool:
        arr = np.asarray(x)
        if arr.size != 1 or not np.issubdtype(arr.dtype, np.integer):
            return False
        v = int(arr.reshape(-1)[0])
        return 0 <= v < self.n

    def mask_length(self) -> int:
        return self.n

    def flat_dim(self) -> int:
        return self.n

    def flatten_sample(self, sample) -> np.ndarray:
        arr = np.asarray(sample)
        if arr.size != 1:
            raise ValueError(f"Discrete sample must be a single value, got shape {arr.shape}")
        out = np.zeros(self.n, dtype=np.float32)
        out[int(arr.reshape(-1)[0])] = 1.0
        return out

    def __eq__(self, other):
        return isinstance(other, Discrete) and other.n == self.n

    def __repr__(self):
        return f"Discrete({self.n})"


class Box(Space):
    """Array of ``shape`` with elementwise bounds ``low`` and ``high``."""

    def __init__(self, low, high, shape=None, dtype=np.float32, seed=None):
        dtype = np.dtype(dtype)
        if shape is None:
            shape = np.broadcast(np.asarray(low), np.asarray(high)).shape
        shape = _as_shape(shape)
        super().__init__(shape, dtype, seed)
        self.low = self._bound(low, shape, dtype)
        self.high = self._bound(high, shape, dtype)
        if np.any(self.low > self.high):
            raise ValueError(f"Box low must not exceed high: {self.low} > {self.high}")

    @staticmethod
    def _bound(value, shape, dtype):
        if np.issubdtype(dtype, np.bool_):
            return np.array(np.broadcast_to(np.asarray(value, dtype=bool), shape))
        value = np.asarray(value, dtype=np.float64)
        if np.issubdtype(dtype, np.integer):
            info = np.iinfo(dtype)
            value = np.clip(np.nan_to_num(value, posinf=info.max, neginf=info.min), info.min, info.max)
        return np.broadcast_to(value, shape).astype(dtype)

    def sample(self):
        low = self.low.astype(np.float64)
        high = self.high.astype(np.float64)
        lo = np.where(np.isfinite(low), low, np.where(np.isfinite(high), high - 1.0, -1.0))
        hi = np.where(np.isfinite(high), high, lo + 1.0)
        if np.issubdtype(self.dtype, np.integer):
            return np.asarray(self._rng.integers(lo.astype(np.int64), hi.astype(np.int64) + 1), dtype=self.dtype)
        return np.asarray(self._rng.uniform(lo, hi), dtype=self.dtype)

    def contains(self, x) -> bool:
        arr = np.asarray(x)
        if arr.shape != self.shape:
            return False
        return bool(np.all(arr >= self.low) and np.all(arr <= self.high))

    def is_bounded(self) -> bool:
        return bool(np.all(np.isfinite(self.low.astype(np.float64)))
                    and np.all(np.isfinite(self.high.astype(np.float64))))

    def mask_length(self) -> int:
        return _prod(self.shape)

    def flat_dim(self) -> int:
        return _prod(self.shape)

    def flatten(self) -> "Box":
        n = self.flat_dim()
        return Box(self.low.astype(np.float32).reshape(n), self.high.astype(np.float32).reshape(n),
                   (n,), np.float32)

    def flatten_sample(self, sample) -> np.ndarray:
        out = np.asarray(sample, dtype=np.float32).ravel()
        if out.size != self.flat_dim():
            raise ValueError(f"Box sample has {out.size} values, space holds {self.flat_dim()}")
        return out

    def __eq__(self, other):
        return (
            isinstance(other, Box)
            and other.shape == self.shape
            and other.dtype == self.dtype
            and np.array_equal(other.low, self.low)
            and np.array_equal(other.high, self.high)
        )

    def __repr__(self):
        def bound(a):
            if a.size and np.all(a == a.reshape(-1)[0]):
                return repr(a.reshape(-1)[0].item())
            return np.array2string(a, separator=", ")

        return f"Box(low={bound(self.low)}, high={bound(self.high)}, shape={self.shape}, dtype={self.dtype})"


class MultiDiscrete(Space):
    """Several discrete choices; component ``i`` takes values ``0 .. nvec[i]-1``."""

    def __init__(self, nvec, seed=None):
        nvec = np.asarray(nvec, dtype=np.int64)
        if nvec.size == 0 or np.any(nvec <= 0):
            raise ValueError(f"MultiDiscrete needs positive entries, got {nvec}")
        self.nvec = nvec
        super().__init__(nvec.shape, np.int64, seed)

    def sample(self):
        return self._rng.integers(0, self.nvec).astype(np.int64)

    def contains(self, x) -> bool:
        arr = np.asarray(x)
        if arr.shape != self.shape or not np.issubdtype(arr.dtype, np.integer):
            return False
        return bool(np.all(arr >= 0) and np.all(arr < self.nvec))

    def mask_length(self) -> int:
        return int(self.nvec.sum())

    def flat_dim(self) -> int:
        return int(self.nvec.sum())

    def flatten_sample(self, sample) -> np.ndarray:
        values = np.asarray(sample).ravel()
        nvec = self.nvec.ravel()
        if values.size != nvec.size:
            raise ValueError(f"MultiDiscrete sample has {values.size} values, space has {nvec.size}")
        out = np.zeros(int(nvec.sum()), dtype=np.float32)
        offsets = np.concatenate([[0], np.cumsum(nvec)[:-1]])
        out[offsets + values.astype(np.int64)] = 1.0
        return out

    def __eq__(self, other):
        return isinstance(other, MultiDiscrete) and np.array_equal(other.nvec, self.nvec)

    def __repr__(self):
        return f"MultiDiscrete({self.nvec.tolist()})"


class MultiBinary(Space):
    """Array of 0/1 values; ``n`` is an int or a shape tuple."""

    def __init__(self, n, seed=None):
        shape = _as_shape(n)
        if any(d <= 0 for d in shape) or not shape:
            raise ValueError(f"MultiBinary needs a positive size, got {n}")
        self.n = int(n) if isinstance(n, (int, np.integer)) else shape
        super().__init__(shape, np.int8, seed)

    def sample(self):
        return self._rng.integers(0, 2, size=self.shape).astype(np.int8)

    def contains(self, x) -> bool:
        arr = np.asarray(x)
        return arr.shape == self.shape and bool(np.all((arr == 0) | (arr == 1)))

    def mask_length(self) -> int:
        return _prod(self.shape)

    def flat_dim(self) -> int:
        return _prod(self.shape)

    def flatten_sample(self, sample) -> np.ndarray:
        out = np.asarray(sample, dtype=np.float32).ravel()
        if out.size != self.flat_dim():
            raise ValueError(f"MultiBinary sample has {out.size} values, space holds {self.flat_dim()}")
        return out

    def __eq__(self, other):
        return isinstance(other, MultiBinary) and other.shape == self.shape

    def __repr__(self):
        return f"MultiBinary({self.n})"


class Tuple(Space):
    """Ordered group of spaces; samples are tuples."""

    def __init__(self, spaces: Iterable[Space], seed=None):
        self.spaces = tuple(spaces)
        for s in self.spaces:
            if not isinstance(s, Space):
                raise TypeError(f"Tuple parts must be spaces, got {s!r}")
        super().__init__(None, None, seed)

    def _parts(self):
        return self.spaces

    def __getitem__(self, index):
        return self.spaces[index]

    def __len__(self):
        return len(self.spaces)

    def __iter__(self):
        return iter(self.spaces)

    def sample(self):
        return tuple(s.sample() for s in self.spaces)

    def contains(self, x) -> bool:
        if isinstance(x, (list, np.ndarray)):
            x = tuple(x)
        return (isinstance(x, tuple) and len(x) == len(self.spaces)
                and all(s.contains(v) for s, v in zip(self.spaces, x)))

    def mask_length(self) -> int:
        return sum(s.mask_length() for s in self.spaces)

    def flat_dim(self) -> int:
        return sum(s.flat_dim() for s in self.spaces)

    def flatten(self) -> Box:
        return _concat_boxes([s.flatten() for s in self.spaces])

    def flatten_sample(self, sample) -> np.ndarray:
        sample = tuple(sample)
        if len(sample) != len(self.spaces):
            raise ValueError(f"Tuple sample has {len(sample)} parts, space has {len(self.spaces)}")
        return _concat_flat([s.flatten_sample(v) for s, v in zip(self.spaces, sample)])

    def __eq__(self, other):
        return isinstance(other, Tuple) and other.spaces == self.spaces

    def __repr__(self):
        return "Tuple(" + ", ".join(repr(s) for s in self.spaces) + ")"


class Dict(Space, Mapping):
    """Named spaces in insertion order; samples are mappings."""

    def __init__(self, mapping: Union[Mapping, Iterable, None] = None, seed=None, **kwargs):
        if mapping is None:
            mapping = {}
        items = list(mapping.items()) if isinstance(mapping, Mapping) else list(mapping)
        items += list(kwargs.items())
        self.spaces = OrderedDict()
        for key, space in items:
            if not isinstance(space, Space):
                raise TypeError(f"Dict entry {key!r} must be a space, got {space!r}")
            self.spaces[key] = space
        Space.__init__(self, None, None, seed)

    def _parts(self):
        return tuple(self.spaces.values())

    def __getitem__(self, key):
        return self.spaces[key]

    def __len__(self):
        return len(self.spaces)

    def __iter__(self):
        return iter(self.spaces)

    def sample(self):
        return OrderedDict((k, s.sample()) for k, s in self.spaces.items())

    def contains(self, x) -> bool:
        return (isinstance(x, Mapping) and set(x.keys()) == set(self.spaces.keys())
                and all(s.contains(x[k]) for k, s in self.spaces.items()))

    __contains__ = Mapping.__contains__  # ``key in space`` looks up keys

    def mask_length(self) -> int:
        return sum(s.mask_length() for s in self.spaces.values())

    def flat_dim(self) -> int:
        return sum(s.flat_dim() for s in self.spaces.values())

    def flatten(self) -> Box:
        return _concat_boxes([s.flatten() for s in self.spaces.values()])

    def flatten_sample(self, sample) -> np.ndarray:
        if not isinstance(sample, Mapping):
            raise TypeError(f"Dict sample must be a mapping, got {type(sample).__name__}")
        return _concat_flat([s.flatten_sample(sample[k]) for k, s in self.spaces.items()])

    def __eq__(self, other):
        return (isinstance(other, Dict) and list(other.spaces.keys()) == list(self.spaces.keys())
                and all(other.spaces[k] == s for k, s in self.spaces.items()))

    __hash__ = None

    def __repr__(self):
        return "Dict(" + ", ".join(f"{k!r}: {s!r}" for k, s in self.spaces.items()) + ")"


def _concat_flat(parts) -> np.ndarray:
    if not parts:
        return np.zeros(0, dtype=np.float32)
    return np.concatenate(parts).astype(np.float32, copy=False)


def _concat_boxes(boxes) -> Box:
    if not boxes:
        return Box(0.0, 1.0, (0,), np.float32)
    low = np.concatenate([b.low.astype(np.float32) for b in boxes])
    high = np.concatenate([b.high.astype(np.float32) for b in boxes])
    return Box(low, high, low.shape, np.float32)


# -- descriptions (used by agent.json) ------------------------------------

def space_from_description(desc: Any) -> Space:
    """Build a space from a JSON-style description.

    ``{"type": "Discrete", "n": 3}``,
    ``{"type": "Box", "low": -1, "high": 1, "shape": [2], "dtype": "float32"}``,
    ``{"type": "MultiDiscrete", "nvec": [2, 3]}``, ``{"type": "MultiBinary", "n": 4}``,
    ``{"type": "Tuple", "spaces": [...]}``, ``{"type": "Dict", "spaces": {"a": ...}}``.
    A space given as is is returned unchanged.
    """
    if isinstance(desc, Space):
        return desc
    if not isinstance(desc, Mapping) or "type" not in desc:
        raise ValueError(f"not a space description: {desc!r}")
    kind = desc["type"]
    if kind == "Discrete":
        return Discrete(desc["n"])
    if kind == "Box":
        shape = desc.get("shape")
        return Box(desc.get("low", -np.inf), desc.get("high", np.inf),
                   None if shape is None else tuple(shape), desc.get("dtype", "float32"))
    if kind == "MultiDiscrete":
        return MultiDiscrete(desc["nvec"])
    if kind == "MultiBinary":
        n = desc["n"]
        return MultiBinary(tuple(n) if isinstance(n, (list, tuple)) else n)
    if kind == "Tuple":
        return Tuple([space_from_description(d) for d in desc["spaces"]])
    if kind == "Dict":
        spaces = desc["spaces"]
        items = spaces.items() if isinstance(spaces, Mapping) else spaces
        return Dict([(k, space_from_description(d)) for k, d in items])
    raise ValueError(f"unknown space type {kind!r}")


def space_to_description(space: Space) -> dict:
    """Inverse of :func:`space_from_description`, ready for ``json.dumps``."""
    if isinstance(space, Discrete):
        return {"type": "Discrete", "n": space.n}
    if isinstance(space, Box):
        # Infinite bounds are written as JSON's (non-standard) Infinity, which json reads back.
        return {"type": "Box", "low": space.low.astype(np.float64).tolist(),
                "high": space.high.astype(np.float64).tolist(),
                "shape": list(space.shape), "dtype": space.dtype.name}
    if isinstance(space, MultiDiscrete):
        return {"type": "MultiDiscrete", "nvec": space.nvec.tolist()}
    if isinstance(space, MultiBinary):
        return {"type": "MultiBinary", "n": list(space.shape) if len(space.shape) > 1 else space.shape[0]}
    if isinstance(space, Tuple):
        return {"type": "Tuple", "spaces": [space_to_description(s) for s in space.spaces]}
    if isinstance(space, Dict):
        return {"type": "Dict", "spaces": {k: space_to_description(s) for k, s in space.spaces.items()}}
    raise TypeError(f"cannot describe {space!r}")

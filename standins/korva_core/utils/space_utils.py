"""Helpers around spaces, sensor dictionaries and action masks."""
from __future__ import annotations

import inspect
from collections.abc import Mapping
from typing import Any, Iterable, Optional, Sequence, Union

import numpy as np

from korva_core.spaces import Box, Dict, Space, Tuple

TypeKorvaSpace = Union[Space, dict, np.ndarray]


async def _maybe_await(value):
    if inspect.isawaitable(value):
        return await value
    return value


def _space_keys(space) -> list:
    if space is None:
        return []
    if isinstance(space, Dict):
        return list(space.spaces.keys())
    if isinstance(space, Mapping):
        return list(space.keys())
    raise TypeError(f"expected a Dict space of sensors, got {space!r}")


def _space_items(space) -> list:
    if space is None:
        return []
    if isinstance(space, Dict):
        return list(space.spaces.items())
    if isinstance(space, Mapping):
        return list(space.items())
    raise TypeError(f"expected a Dict space, got {space!r}")


def _perceptor_list(perceptors) -> list:
    if not perceptors:
        return []
    if isinstance(perceptors, Mapping):
        return list(perceptors.values())
    return list(perceptors)


async def get_korva_space_info(
    sim_sensor_space,
    agent_sensors,
    perceptors,
    skill_group_skill_processors,
) -> Dict:
    """Every sensor of ``sim_sensor_space`` plus every perceptor's output space.

    ``perceptors`` are perceptor instances or remote proxies (a list, or a
    mapping whose values are used). Each one's ``get_output_space()`` (or
    ``output_space()``), sync or async, is added in order; a perceptor with
    neither adds nothing.
    """
    items = _space_items(sim_sensor_space)
    for perceptor in _perceptor_list(perceptors):
        getter = getattr(perceptor, "get_output_space", None) or getattr(perceptor, "output_space", None)
        if getter is None:
            continue
        items.extend(_space_items(await _maybe_await(getter())))
    return Dict(items)


async def convert_sim_sensors_to_korva_sensors(
    sensors: Mapping,
    sim_sensor_space,
    agent_sensors,
    perceptors,
    skill_group_skill_processors,
) -> dict:
    """Sensor values by name for the keys of ``sim_sensor_space``, plus perceptor outputs.

    Values are ``np.asarray``'d and not normalized. A key of the space that is
    missing from ``sensors`` raises KeyError. Each perceptor with ``perceive``
    gets a copy of the dict built so far and its outputs are merged in.
    """
    result = {key: np.asarray(sensors[key]) for key in _space_keys(sim_sensor_space)}
    for perceptor in _perceptor_list(perceptors):
        perceive = getattr(perceptor, "perceive", None)
        if perceive is None:
            continue
        outputs = await _maybe_await(perceive(dict(result)))
        for key, value in (outputs or {}).items():
            result[key] = np.asarray(value)
    return result


def filter_space(space, keys: Optional[Iterable]) -> Dict:
    """Dict space of ``keys`` in the order given; ``keys`` None keeps the space as it is."""
    if keys is None:
        return space
    entries = space.spaces if isinstance(space, Dict) else space
    return Dict([(key, entries[key]) for key in keys])


def filter_sample(sample: Optional[Mapping], keys: Optional[Iterable]) -> Optional[dict]:
    """New dict of ``keys`` in the order given (None stays None; ``keys`` None keeps all)."""
    if sample is None:
        return None
    if keys is None:
        return dict(sample)
    return {key: sample[key] for key in keys}


def combine_masks(mask_a, mask_b) -> np.ndarray:
    """Elementwise AND of two 1-D masks as int8. A None mask is treated as allowing all."""
    if mask_a is None and mask_b is None:
        raise ValueError("combine_masks needs at least one mask")
    if mask_a is None:
        return np.asarray(mask_b).astype(bool).astype(np.int8).ravel()
    if mask_b is None:
        return np.asarray(mask_a).astype(bool).astype(np.int8).ravel()
    a = np.asarray(mask_a).ravel()
    b = np.asarray(mask_b).ravel()
    if a.shape != b.shape:
        raise ValueError(f"masks differ in length: {a.size} and {b.size}")
    return np.logical_and(a, b).astype(np.int8)


def compute_selector_action_mask(skill, previous_action) -> np.ndarray:
    """Mask over a selector's children: its ``selector_mask`` if set, else all ones."""
    selector_mask = getattr(skill, "selector_mask", None)
    if selector_mask is not None:
        return np.asarray(selector_mask, dtype=np.int8)
    return np.ones(len(skill.get_children()), dtype=np.int8)


def unsquash_action(action, action_space):
    """Map a policy output in [-1, 1] onto the bounds of ``action_space``.

    Box: ``low + (action + 1) * 0.5 * (high - low)`` in the space's dtype, no
    clipping; entries whose bounds are not finite keep the action's value.
    Tuple/Dict recurse into their parts. Anything else is returned unchanged.
    """
    if isinstance(action_space, Box):
        a = np.asarray(action, dtype=np.float64)
        low = action_space.low.astype(np.float64)
        high = action_space.high.astype(np.float64)
        finite = np.isfinite(low) & np.isfinite(high)
        with np.errstate(invalid="ignore", over="ignore"):
            scaled = low + (a + 1.0) * 0.5 * (high - low)
        return np.where(finite, scaled, a).astype(action_space.dtype)
    if isinstance(action_space, Tuple):
        return tuple(unsquash_action(a, s) for a, s in zip(action, action_space.spaces))
    if isinstance(action_space, Dict):
        return {key: unsquash_action(action[key], s) for key, s in action_space.spaces.items()}
    return action


def make_np_array(x) -> np.ndarray:
    return np.asarray(x)

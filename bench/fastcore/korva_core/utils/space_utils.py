"""Space helpers: the stand-in's, with the per-step calls written as slicing and
single numpy expressions."""
import numpy as np

from korva_core import standin_source

from korva_core.spaces import Discrete, MultiBinary, MultiDiscrete

standin_source(globals(), "utils/space_utils.py")

_standin_combine_masks = combine_masks  # noqa: F821
_standin_unsquash_action = unsquash_action  # noqa: F821
_ndarray = np.ndarray


async def convert_sim_sensors_to_korva_sensors(sensors, sim_sensor_space, agent_sensors,
                                               perceptors, skill_group_skill_processors):
    """Sensor values by name for the keys of ``sim_sensor_space``, plus perceptor outputs."""
    keys = sim_sensor_space.spaces if type(sim_sensor_space) is Dict else _space_keys(  # noqa: F821
        sim_sensor_space)
    result = {}
    for key in keys:
        value = sensors[key]
        result[key] = value if type(value) is _ndarray else np.asarray(value)
    if perceptors:
        for perceptor in _perceptor_list(perceptors):  # noqa: F821
            perceive = getattr(perceptor, "perceive", None)
            if perceive is None:
                continue
            outputs = await _maybe_await(perceive(dict(result)))  # noqa: F821
            if outputs:
                for key, value in outputs.items():
                    result[key] = value if type(value) is _ndarray else np.asarray(value)
    return result


def filter_sample(sample, keys):
    """New dict of ``keys`` in the order given (None stays None; ``keys`` None keeps all)."""
    if sample is None:
        return None
    if keys is None:
        return dict(sample)
    return {key: sample[key] for key in keys}


def combine_masks(mask_a, mask_b):
    """Elementwise AND of two 1-D masks as int8. A None mask is treated as allowing all."""
    if mask_a is None or mask_b is None:
        return _standin_combine_masks(mask_a, mask_b)
    a = np.ravel(mask_a)
    b = np.ravel(mask_b)
    if a.shape != b.shape:
        raise ValueError(f"masks differ in length: {a.size} and {b.size}")
    return np.logical_and(a, b).view(np.int8)


def unsquash_action(action, action_space):
    """Map a policy output in [-1, 1] onto the bounds of ``action_space`` (as the stand-in)."""
    kind = type(action_space)
    if kind is Discrete or kind is MultiDiscrete or kind is MultiBinary:
        return action
    if kind is Box:  # noqa: F821
        plan = action_space.__dict__.get("_unsquash_plan")
        if plan is None:
            low = action_space.low.astype(np.float64)
            high = action_space.high.astype(np.float64)
            finite = np.isfinite(low) & np.isfinite(high)
            plan = action_space._unsquash_plan = (bool(finite.all()), low, (high - low) * 0.5)
        all_finite, low, half_span = plan
        if all_finite:
            a = np.asarray(action, dtype=np.float64)
            return (low + (a + 1.0) * half_span).astype(action_space.dtype)
    return _standin_unsquash_action(action, action_space)

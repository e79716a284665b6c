"""Request bodies read and checked: JSON only, every problem a 400 with a clear message."""
from __future__ import annotations

import json
import math

import numpy as np

from korva_inference.serve.base import DEFAULT_EPISODE, EPISODE_ID, ServeError, one_line


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number JSON allows")


_JSON = json.JSONDecoder(parse_constant=_refuse_constant)


def parse_json(body):
    """The JSON value of a request body (UTF-8; NaN and infinities refused)."""
    try:
        return _JSON.decode(body.decode("utf-8"))
    except UnicodeDecodeError:
        raise ServeError(400, "the body is not UTF-8 text") from None
    except json.JSONDecodeError as exc:
        raise ServeError(400, f"the body is not valid JSON ({exc.msg}, line {exc.lineno}, "
                              f"column {exc.colno})") from None
    except (ValueError, RecursionError) as exc:
        raise ServeError(400, f"the body is not valid JSON ({one_line(exc)})") from None


FLOAT32_MAX = float(np.finfo(np.float32).max)


def _flat_numbers(name, raw):
    """The numbers of a sensor's JSON value: a number or a (nested) list of numbers."""
    if type(raw) is list and all(type(x) is float or type(x) is int for x in raw):
        return raw  # the usual case, checked without numpy
    if type(raw) is float or type(raw) is int:
        return [raw]
    if not isinstance(raw, list):
        raise ServeError(400, f"sensor {name!r} must be a number or a list of numbers, "
                              f"not {type(raw).__name__}")
    flat, pending = [], [raw]
    while pending:
        item = pending.pop()
        if type(item) is list:
            pending.extend(reversed(item))
        elif type(item) is float or type(item) is int:
            flat.append(item)
        else:
            raise ServeError(400, f"sensor {name!r} holds {type(item).__name__} "
                                  f"{json.dumps(item)[:40]}, not a number")
    return flat


def sensor_value(name, raw, box):
    """The float32 array of one sensor's JSON value, of the sensor's shape.

    Nested lists are read in order, whatever their nesting, as long as the
    count of numbers is the sensor's size; every number must be finite and
    within float32's range."""
    flat = _flat_numbers(name, raw)
    size = math.prod(box.shape)
    if len(flat) != size:
        raise ServeError(400, f"sensor {name!r} has {len(flat)} values, expected {size} "
                              f"(shape {list(box.shape)})")
    for x in flat:
        if not -FLOAT32_MAX <= x <= FLOAT32_MAX:  # also false for NaN
            raise ServeError(400, f"sensor {name!r} has {x!r}, not a finite number within "
                                  "the float32 range")
    return np.array(flat, dtype=np.float32).reshape(box.shape)


def observation(raw, boxes):
    """The observation (sensor name -> float32 array of the sensor's shape) of a step's "sensors"."""
    if not isinstance(raw, dict):
        raise ServeError(400, f'"sensors" must be an object of sensor name -> values, '
                              f"not {type(raw).__name__}")
    if len(raw) != len(boxes) or not all(name in boxes for name in raw):
        unknown = sorted(set(raw) - set(boxes))
        missing = [name for name in boxes if name not in raw]
        parts = ([f"missing {', '.join(map(repr, missing))}"] if missing else []) + \
                ([f"unknown {', '.join(map(repr, unknown))}"] if unknown else [])
        raise ServeError(400, f"wrong sensors: {'; '.join(parts)}; the agent's sensors: "
                              f"{', '.join(boxes)}")
    return {name: sensor_value(name, raw[name], box) for name, box in boxes.items()}


def simulator_mask(raw):
    """The simulator's action mask: a flat list of 0/1 (or booleans), or None."""
    if raw is None:
        return None
    if not isinstance(raw, list) or not raw:
        raise ServeError(400, '"mask" must be a non-empty list of 0 and 1 (1: allowed)')
    if not all(type(v) in (int, bool) and v in (0, 1) for v in raw):
        raise ServeError(400, '"mask" must hold only 0 and 1 (or false and true)')
    return np.asarray(raw, dtype=np.int8)


def episode_id(raw):
    if raw is None:
        return DEFAULT_EPISODE
    if not isinstance(raw, str) or not EPISODE_ID.fullmatch(raw):
        raise ServeError(400, "an episode id is 1 to 128 letters, digits or '.', '_', '~', '-'")
    return raw


STEP_FIELDS = frozenset({"sensors", "mask", "episode", "path"})


def step_request(body, boxes):
    """(episode id, observation, simulator mask, whether the path is asked) of a step's body."""
    if not isinstance(body, dict):
        raise ServeError(400, f"the body must be a JSON object, not {type(body).__name__}")
    unknown = sorted(set(body) - STEP_FIELDS)
    if unknown:
        raise ServeError(400, f"unknown field {unknown[0]!r}; a step takes "
                              f'"sensors", and optionally "mask", "episode" and "path"')
    if "sensors" not in body:
        raise ServeError(400, 'a step needs "sensors": {sensor name: values}')
    want_path = body.get("path", False)
    if not isinstance(want_path, bool):
        raise ServeError(400, '"path" must be true or false')
    return (episode_id(body.get("episode")), observation(body["sensors"], boxes),
            simulator_mask(body.get("mask")), want_path)

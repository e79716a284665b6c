"""Serve an agent over HTTP/JSON, so that any process or language can ask it for actions.

    korva-serve AGENT_FOLDER [--host H] [--port P] [--token-file FILE] [--record RUN.jsonl]

The agent is loaded, checked with the model check (as korva-run does before
its first step) and packaged; then ``POST /step`` answers one action per
observation, in the JSON form of the records (``korva_inference.record``:
numpy arrays with dtype and shape). The endpoints and their bodies are
described by ``GET /openapi.json``.

Episodes: each episode id gets its own packaged processor tree (an
``AgentRunner`` of its own, so teachers keep per-episode state), created on
its first step, closed by ``DELETE /episodes/{id}`` or after --idle-timeout
seconds without a request; at most --max-episodes live at once. An episode's
steps run one after the other, in the order they arrive; steps of different
episodes interleave where the agent awaits. A step without an episode runs
in the episode "default".

Hot swap: ``POST /admin/swap`` (needs the token) or SIGHUP (the serving
folder again) loads a new version beside the running one, checks and
packages it, then makes it current in one assignment. Each episode moves to
the new version at its next step; a step in flight finishes on the version
it started on. If anything fails, the running version keeps serving and the
error is answered (and printed).

Safe by default: binds 127.0.0.1; a bearer token from a file (--token-file)
or the environment (KORVA_SERVE_TOKEN), never the command line, compared in
constant time; bodies are JSON only, at most --max-body bytes; every bad
request is a 4xx with a JSON message, a failing step a 500 naming the skill
it failed in, a step over --timeout seconds a 504; the server keeps serving.
SIGTERM (or Ctrl-C) stops accepting connections, lets the steps in flight
finish, then closes the runners and the record.
"""
from __future__ import annotations

import argparse
import asyncio
import hashlib
import hmac
import importlib.util
import json
import logging
import math
import os
import re
import signal
import sys
import time

import numpy as np

from korva_inference import _cli
from korva_inference.record import (RECORD_KIND, RECORD_VERSION, RecordWriter, encode_json,
                                    loaded_models, processors, step_path, versions)
from korva_inference.run import PathRecorder

PROG = "korva-serve"
TOKEN_ENV = "KORVA_SERVE_TOKEN"
DEFAULT_EPISODE = "default"
EPISODE_ID = re.compile(r"[A-Za-z0-9._~-]{1,128}")
JSON_TYPE = "application/json"
OPEN_PATHS = frozenset({"/health", "/ready", "/openapi.json"})  # answered without the token


class ServeError(Exception):
    """A request that cannot be answered: its HTTP status and a message for the client."""

    def __init__(self, status, message, **fields):
        super().__init__(message)
        self.status = status
        self.fields = fields

    def body(self):
        return {"error": str(self), **self.fields}


class LoadError(Exception):
    """An agent folder that cannot be loaded, checked or packaged."""


def _one_line(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


def _printable(text):
    """``text`` with control characters escaped, for a terminal (it may hold a client's input)."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


# -- requests -------------------------------------------------------------------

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
        raise ServeError(400, f"the body is not valid JSON ({_one_line(exc)})") from None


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


# -- agent versions and episodes ------------------------------------------------

def _imported_from(module_name, module, folder):
    """Whether the module was imported from ``folder`` as the folder's own
    top-level module or package (not one that merely lies somewhere below it)."""
    path = getattr(module, "__file__", None)
    if not path:
        return False
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(folder))
    first = relative.split(os.sep, 1)[0]
    return first != os.pardir and first.split(".", 1)[0] == module_name.partition(".")[0]


def _forget_agent_modules(*folders):
    """Drop the modules imported from the agent folders from sys.modules, so
    that loading a folder imports its teachers' code as it is now (the
    running version keeps the classes it already holds)."""
    for name, module in list(sys.modules.items()):
        if any(folder and _imported_from(name, module, folder) for folder in folders):
            del sys.modules[name]


def _put_first_on_path(folder):
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)


class Version:
    """One loaded, checked and packaged agent folder; its runners are made from its agent."""

    def __init__(self, number, folder, agent, skill, spare):
        self.number = number
        self.folder = folder
        self.agent = agent
        self.skill = skill
        self.label = skill or agent.get_top_skill().get_name()
        self.boxes = dict(_sensor_space(agent, skill).spaces.items())
        self.models = loaded_models(spare.skill_processor)
        self._spare = spare  # the runner packaged while loading, for the first episode

    async def runner(self):
        """A newly packaged runner of this version."""
        from korva_inference.agent_runner import AgentRunner

        if self._spare is not None:
            runner, self._spare = self._spare, None
            return runner
        runner = AgentRunner()
        try:
            await runner.load_agent(self.agent)
            await runner.package(skill=self.skill)
        except BaseException:
            await runner.close()
            raise
        return runner

    async def close(self):
        if self._spare is not None:
            spare, self._spare = self._spare, None
            await spare.close()

    def describe(self):
        return {"version": self.number, "agent": self.agent.id, "skill": self.label}


def _sensor_space(agent, skill):
    node = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if node is None or not hasattr(node, "get_sim_sensor_space"):
        raise LoadError(f"agent {agent.id} has no skill named {skill!r}")
    space = node.get_sim_sensor_space()
    if space is None:
        raise LoadError(f"skill {node.get_name()!r} has no sensor space")
    return space


async def load_version(number, folder, skill, previous_folder=None):
    """Load the agent in ``folder``, check its models and package it; LoadError on any problem.

    The check runs before packaging: packaging loads the models, and the
    loader's helper may rewrite a model file as it does, which must not
    happen to a model the check refuses.
    """
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.check import preflight

    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise LoadError(f"no agent folder {folder}")
    _forget_agent_modules(previous_folder, folder)
    _put_first_on_path(folder)
    runner = AgentRunner()
    try:
        try:
            await runner.load_agent(folder)
        except Exception as exc:
            raise LoadError(f"cannot load an agent from {folder}: {_one_line(exc)}") from None
        _sensor_space(runner.agent, skill)
        await preflight(runner.agent, skill, runner.network_mgr, folder, error=LoadError,
                        prefix=PROG)
        try:
            await runner.package(skill=skill)
        except Exception as exc:
            name = skill or runner.agent.get_top_skill().get_name()
            raise LoadError(f"cannot package skill {name!r}: {_one_line(exc)}") from None
        return Version(number, folder, runner.agent, skill, runner)
    except BaseException:
        await runner.close()
        raise


class Episode:
    """One episode's packaged processor tree, stepped one request at a time."""

    def __init__(self, episode_id):
        self.id = episode_id
        self.version = None
        self.runner = None
        self.path = None  # the PathRecorder on the runner's tree
        self.lock = asyncio.Lock()
        self.steps = 0
        self.last_used = time.monotonic()
        self.closed = False

    @property
    def busy(self):
        return self.lock.locked()

    async def use(self, version):
        """Step on ``version`` from now on (called with the lock held, between steps)."""
        if self.version is version:
            return
        await self.close_runner()
        self.runner = await version.runner()
        self.path = PathRecorder(self.runner.skill_processor)
        self.version = version

    async def close_runner(self):
        runner, self.runner, self.version, self.path = self.runner, None, None, None
        if runner is not None:
            _unwrap(runner.skill_processor)
            await runner.close()


def _unwrap(root):
    """Take the PathRecorder's wrappers off a tree's processors: each refers to
    its processor, a cycle that would keep the tree (and its ONNX Runtime
    sessions and their threads) alive until the garbage collector runs."""
    for processor in processors(root):
        try:
            del processor._execute  # the class's own method shows again
        except AttributeError:
            pass


async def _with_time_limit(awaitable, seconds):
    if hasattr(asyncio, "timeout"):  # 3.11+: no task of its own
        async with asyncio.timeout(seconds):
            return await awaitable
    return await asyncio.wait_for(awaitable, seconds)


# -- metrics --------------------------------------------------------------------

class Metrics:
    """The server's Prometheus metrics, in a registry of its own."""

    LATENCY_BUCKETS = (50e-6, 100e-6, 200e-6, 300e-6, 500e-6, 750e-6, 1e-3, 2e-3, 5e-3,
                       10e-3, 25e-3, 50e-3, 100e-3, 250e-3, 1.0, 5.0)

    def __init__(self):
        import prometheus_client as prom

        self.registry = prom.CollectorRegistry()
        self.requests = prom.Counter("korva_serve_requests", "HTTP requests answered, by "
                                     "endpoint and status", ["endpoint", "status"],
                                     registry=self.registry)
        self.errors = prom.Counter("korva_serve_errors", "Requests answered with an error, "
                                   "by kind", ["kind"], registry=self.registry)
        self.latency = prom.Histogram("korva_serve_step_seconds", "Time of a step inside the "
                                      "server: parsing, the agent and the answer",
                                      buckets=self.LATENCY_BUCKETS, registry=self.registry)
        self.skill_steps = prom.Counter("korva_serve_skill_steps", "Steps decided by each skill",
                                        ["skill"], registry=self.registry)
        self.episodes = prom.Gauge("korva_serve_episodes", "Live episodes", registry=self.registry)
        self.swaps = prom.Counter("korva_serve_swaps", "Hot swaps, by outcome", ["outcome"],
                                  registry=self.registry)
        self._children = {}

    def count(self, endpoint, status):
        key = (endpoint, status)
        child = self._children.get(key)
        if child is None:
            child = self._children[key] = self.requests.labels(endpoint, str(status))
        child.inc()

    def decided(self, skill):
        key = ("skill", skill)
        child = self._children.get(key)
        if child is None:
            child = self._children[key] = self.skill_steps.labels(skill)
        child.inc()

    def text(self):
        import prometheus_client as prom

        return prom.generate_latest(self.registry), prom.CONTENT_TYPE_LATEST


# -- the record -----------------------------------------------------------------

class ServedRecord:
    """--record: every answered step of one agent version, as korva-run records a run.

    Steps are written in the order they are answered (episodes interleave).
    Each step's observation is identified by the compact JSON of its
    "sensors" as the client sent them, one line each, so a record of
    `korva-run --observations` on a file of those lines compares with it.
    """

    def __init__(self, path, version, observations_source):
        self.path = path
        self.steps = 0
        self.digest = hashlib.sha256()
        self._writer = RecordWriter(path)
        self._writer.write({"record": RECORD_KIND, "version": RECORD_VERSION,
                            "agent": version.agent.id, "skill": version.label,
                            "versions": versions(), "models": version.models,
                            "observations": {"source": observations_source}})
        self.version = version

    def step(self, sensors_json, names, chose, action_json, latency_ns):
        self.digest.update(sensors_json.encode() + b"\n")
        self._writer.write_text(f'{{"step":{self.steps},"line":{self.steps + 1},'
                                f'"path":{_compact(names)},"chose":{_compact(chose)},'
                                f'"action":{action_json},"us":{latency_ns / 1e3}}}')
        self.steps += 1

    def close(self, error=None):
        trailer = {"steps": self.steps, "observations": {"sha256": self.digest.hexdigest()}}
        if error:
            trailer["error"] = error
        self._writer.close(trailer)


def _compact(value):
    return json.dumps(value, separators=(",", ":"))


# -- the server's state ---------------------------------------------------------

class Server:
    """The serving version, the episodes and what the endpoints share."""

    def __init__(self, folder, *, skill=None, max_episodes=64, idle_timeout=600.0,
                 timeout=10.0, token=None, record=None, metrics=None):
        self.folder = os.path.abspath(folder)
        self.skill = skill
        self.max_episodes = max_episodes
        self.idle_timeout = idle_timeout
        self.timeout = timeout
        self.token = token.encode() if token else None
        self.record_path = record
        self.record = None
        self.metrics = metrics or Metrics()
        self.current = None  # the serving Version; replaced whole by a swap
        self.episodes = {}
        self._versions = 0
        self._swap_lock = asyncio.Lock()

    # -- versions
    async def start(self):
        """Load the first version; LoadError if it cannot serve."""
        self._versions = 1
        self.current = await load_version(1, self.folder, self.skill)
        if self.record_path is not None:
            self.record = ServedRecord(self.record_path, self.current, "served over HTTP")

    async def swap(self, folder=None):
        """Load ``folder`` (default: the serving one again) beside the running version
        and make it current; LoadError leaves the running version serving."""
        async with self._swap_lock:
            folder = os.path.abspath(folder or self.current.folder)
            number = self._versions + 1
            try:
                new = await load_version(number, folder, self.skill, self.current.folder)
            except LoadError:
                self.metrics.swaps.labels("failed").inc()
                raise
            self._versions = number
            old, self.current = self.current, new  # the swap: the next step of each episode moves
            self.folder = folder
            self.metrics.swaps.labels("done").inc()
            self._close_record(f"the agent was swapped to version {number}")
            await old.close()  # its spare runner; each episode closes its own as it moves
            return new

    def _close_record(self, why):
        if self.record is not None:
            record, self.record = self.record, None
            record.close()
            _cli.say(PROG, f"record {record.path} closed after {record.steps} steps: {why} "
                           "(a record holds one agent version)")

    # -- episodes
    def episode(self, episode_id):
        """The live episode ``episode_id``, made on first use within the cap."""
        episode = self.episodes.get(episode_id)
        if episode is None:
            if len(self.episodes) >= self.max_episodes:
                raise ServeError(429, f"{len(self.episodes)} episodes are live, the most this "
                                      f"server keeps (--max-episodes); close one with DELETE "
                                      f"/episodes/{{id}} or wait for idle ones to expire")
            episode = self.episodes[episode_id] = Episode(episode_id)
            self.metrics.episodes.set(len(self.episodes))
        episode.last_used = time.monotonic()
        return episode

    def _drop(self, episode):
        """Take ``episode`` out of the live ones; steps waiting for it are refused."""
        episode.closed = True
        if self.episodes.get(episode.id) is episode:
            del self.episodes[episode.id]
            self.metrics.episodes.set(len(self.episodes))

    async def close_episode(self, episode):
        self._drop(episode)
        async with episode.lock:  # after the step in flight, if any
            await episode.close_runner()

    async def expire_idle(self):
        now = time.monotonic()
        for episode in list(self.episodes.values()):
            if not episode.busy and now - episode.last_used > self.idle_timeout:
                await self.close_episode(episode)

    async def sweep_idle(self):
        every = max(0.05, min(self.idle_timeout / 4, 30.0))
        while True:
            await asyncio.sleep(every)
            await self.expire_idle()

    async def close(self):
        for episode in list(self.episodes.values()):
            await self.close_episode(episode)
        if self.current is not None:
            await self.current.close()
        self._close_record_at_exit()

    def _close_record_at_exit(self):
        if self.record is not None:
            record, self.record = self.record, None
            record.close()

    # -- a step
    async def step(self, body, where):
        """The answer to POST /step as JSON text. ``where`` receives the episode
        and the skill a step was in when a time limit cancels it."""
        version = self.current
        if version is None:
            raise ServeError(503, "not ready: the agent is still being loaded and checked")
        raw = parse_json(body)
        episode_name, obs, mask, want_path = step_request(raw, version.boxes)
        episode = self.episode(episode_name)
        async with episode.lock:
            if episode.closed:
                raise ServeError(409, f"episode {episode.id} was closed while this step waited")
            try:
                await episode.use(self.current)
            except Exception as exc:
                raise ServeError(500, f"cannot package episode {episode.id}: {_one_line(exc)}",
                                 episode=episode.id) from None
            episode.path.start()
            start = time.perf_counter_ns()
            try:
                action = await episode.runner.execute(obs, mask)
            except Exception as exc:
                skill = episode.path.failed_skill()
                place = f" in skill {skill}" if skill else ""
                raise ServeError(500, f"the step failed{place}: {_one_line(exc)}",
                                 skill=skill, episode=episode.id) from None
            except asyncio.CancelledError:
                # Cut short (a time limit, a shutdown): the tree may be half-way
                # through the step (a teacher's state, say), so the episode ends.
                where.update(skill=episode.path.failed_skill(), episode=episode.id)
                self._drop(episode)
                await episode.close_runner()
                raise
            latency = time.perf_counter_ns() - start
            number = episode.version.number
            episode.steps += 1
            episode.last_used = time.monotonic()
            names, chose = step_path(episode.path)
            action_json = encode_json(action)
            if self.record is not None and episode.version is self.record.version:
                sensors_json = json.dumps(raw["sensors"], separators=(",", ":"))
                self.record.step(sensors_json, names, chose, action_json, latency)
        if names:
            self.metrics.decided(names[-1])
        answer = f'{{"action":{action_json},"episode":{json.dumps(episode.id)},"version":{number}'
        if want_path:
            answer += f',"path":{_compact(names)},"chose":{_compact(chose)}'
        return answer + "}"

    async def reset(self, episode_id):
        episode = self.episode(episode_id)
        async with episode.lock:
            await episode.use(self.current)
            await episode.runner.skill_processor.reset()
        return {"episode": episode.id, "reset": True, "version": episode.version.number}


# -- HTTP ---------------------------------------------------------------------

def _json_response(body, status=200, headers=None):
    from aiohttp import web

    text = body if isinstance(body, str) else json.dumps(body)
    return web.Response(text=text, status=status, content_type=JSON_TYPE, headers=headers)


def _endpoint(request):
    """The route's pattern (/episodes/{id}/reset), so metrics do not grow with ids."""
    info = request.match_info
    route = getattr(info, "route", None)
    resource = getattr(route, "resource", None)
    return getattr(resource, "canonical", None) or "unmatched"


def build_app(server, max_body):
    from aiohttp import web

    metrics = server.metrics

    def check_token(request):
        if server.token is None or request.path in OPEN_PATHS:
            return
        given = request.headers.get("Authorization", "")
        scheme, _, token = given.partition(" ")
        if scheme.lower() != "bearer" or not hmac.compare_digest(token.strip().encode(),
                                                                 server.token):
            raise ServeError(401, "missing or wrong token: send 'Authorization: Bearer TOKEN'"
                             if given else "this server needs a token: send "
                             "'Authorization: Bearer TOKEN'")

    def needs_json(request):
        if request.content_type != JSON_TYPE:
            raise ServeError(415, f"send the body as {JSON_TYPE} (got "
                                  f"{request.content_type or 'no content type'})")

    @web.middleware
    async def answer_errors(request, handler):
        endpoint = _endpoint(request)
        try:
            check_token(request)
            response = await handler(request)
        except ServeError as exc:
            metrics.errors.labels(_error_kind(exc.status)).inc()
            headers = {"WWW-Authenticate": "Bearer"} if exc.status == 401 else None
            response = _json_response(exc.body(), exc.status, headers)
        except web.HTTPException as exc:  # the library's own 404, 405, 413...
            metrics.errors.labels(_error_kind(exc.status)).inc()
            response = _json_response({"error": _library_message(exc, request, max_body)},
                                      exc.status, _kept_headers(exc))
        metrics.count(endpoint, response.status)
        return response

    async def step(request):
        needs_json(request)
        start = time.perf_counter()
        body = await request.read()
        where = {}
        try:
            text = await _with_time_limit(server.step(body, where), server.timeout)
        except asyncio.TimeoutError:
            raise _timed_out(server, where) from None
        metrics.latency.observe(time.perf_counter() - start)
        return _json_response(text)

    async def health(request):
        return _json_response({"status": "ok"})

    async def ready(request):
        if server.current is None:
            return _json_response({"ready": False, "reason": "the agent is being loaded and "
                                                             "checked"}, 503)
        return _json_response({"ready": True, **server.current.describe()})

    async def metrics_text(request):
        body, content_type = metrics.text()
        return web.Response(body=body, headers={"Content-Type": content_type})

    async def openapi(request):
        from korva_inference.serve_api import openapi_document

        return _json_response(openapi_document())

    async def episodes(request):
        now = time.monotonic()
        return _json_response({"episodes": [
            {"episode": e.id, "steps": e.steps, "idle_s": round(now - e.last_used, 3),
             "version": e.version.number if e.version else None}
            for e in server.episodes.values()]})

    async def reset(request):
        _require_ready(server)
        name = episode_id(request.match_info["id"])
        try:
            return _json_response(await _with_time_limit(server.reset(name), server.timeout))
        except asyncio.TimeoutError:
            raise ServeError(504, f"the reset took longer than --timeout {server.timeout:g} s",
                             episode=name) from None

    async def close(request):
        name = episode_id(request.match_info["id"])
        episode = server.episodes.get(name)
        if episode is None:
            raise ServeError(404, f"no live episode {name}")
        await server.close_episode(episode)
        return _json_response({"episode": name, "closed": True})

    async def swap(request):
        if server.token is None:
            raise ServeError(403, "swapping needs a token: start the server with --token-file "
                                  f"or {TOKEN_ENV} (or send it SIGHUP to reload its folder)")
        _require_ready(server)
        folder = None
        if request.can_read_body:
            needs_json(request)
            body = parse_json(await request.read())
            if not isinstance(body, dict) or set(body) - {"agent"}:
                raise ServeError(400, 'the body is {"agent": "AGENT_FOLDER"} (or none: reload '
                                      "the serving folder)")
            folder = body.get("agent")
            if folder is not None and not isinstance(folder, str):
                raise ServeError(400, '"agent" must be a folder path')
        try:
            new = await server.swap(folder)
        except LoadError as exc:
            _cli.say(PROG, _printable(f"swap refused, version {server.current.number} keeps "
                                      f"serving: {exc}"))
            raise ServeError(422, f"swap refused, version {server.current.number} keeps "
                                  f"serving: {exc}") from None
        _cli.say(PROG, _printable(f"swapped to version {new.number}: {new.folder}"))
        return _json_response({"swapped": True, **new.describe(), "folder": new.folder})

    app = web.Application(client_max_size=max_body, middlewares=[answer_errors])
    app.router.add_post("/step", step)
    app.router.add_get("/health", health, allow_head=False)
    app.router.add_get("/ready", ready, allow_head=False)
    app.router.add_get("/metrics", metrics_text, allow_head=False)
    app.router.add_get("/openapi.json", openapi, allow_head=False)
    app.router.add_get("/episodes", episodes, allow_head=False)
    app.router.add_post("/episodes/{id}/reset", reset)
    app.router.add_delete("/episodes/{id}", close)
    app.router.add_post("/admin/swap", swap)
    return app


def _timed_out(server, where):
    limit = f"the step took longer than --timeout {server.timeout:g} s"
    if not where:
        return ServeError(504, f"{limit} (waiting for its episode's earlier steps included)")
    skill = f" in skill {where['skill']}" if where.get("skill") else ""
    return ServeError(504, f"{limit}{skill}; episode {where['episode']} was closed and starts "
                           "afresh at its next step", **where)


def _require_ready(server):
    if server.current is None:
        raise ServeError(503, "not ready: the agent is still being loaded and checked")


def _error_kind(status):
    return {400: "bad_request", 401: "unauthorized", 403: "forbidden", 404: "not_found",
            405: "method_not_allowed", 409: "conflict", 413: "too_large",
            415: "not_json", 422: "swap_refused", 429: "too_many_episodes", 500: "step_failed",
            503: "not_ready", 504: "timeout"}.get(status, str(status))


def _library_message(exc, request, max_body):
    if exc.status == 404:
        return f"no endpoint {request.path}; see /openapi.json"
    if exc.status == 405:
        return f"{request.method} is not allowed on {request.path}"
    if exc.status == 413:
        return f"the body is larger than {max_body} bytes (--max-body)"
    return exc.reason or exc.text or f"HTTP {exc.status}"


def _kept_headers(exc):
    allow = exc.headers.get("Allow")
    return {"Allow": allow} if allow else None


# -- running ----------------------------------------------------------------------

def read_token(token_file):
    """The token from --token-file, else from KORVA_SERVE_TOKEN, else None."""
    if token_file is not None:
        try:
            with open(token_file, encoding="utf-8") as f:
                token = f.read().strip()
        except (OSError, UnicodeDecodeError) as exc:
            raise _cli.UsageError(f"cannot read --token-file {token_file}: "
                                  f"{getattr(exc, 'strerror', None) or exc}") from None
        if not token:
            raise _cli.UsageError(f"--token-file {token_file} is empty")
    else:
        token = os.environ.get(TOKEN_ENV, "").strip() or None
    if token is not None and (len(token) < 16 or any(c.isspace() for c in token)):
        raise _cli.UsageError("a token is at least 16 characters without spaces")
    return token


def quiet_sessions(threads):
    """ONNX Runtime sessions of ``threads`` threads without spinning, where the package can set it."""
    from korva_inference import graph_runtime

    settings = getattr(graph_runtime, "session_settings", None)
    if settings is not None:
        settings(intra_op_num_threads=threads, inter_op_num_threads=1, allow_spinning=False)


class OneLineLogs(logging.Handler):
    """Warnings of the package and the core library as one line each on stderr."""

    def emit(self, record):
        if record.levelno >= logging.ERROR and record.name.startswith("korva"):
            return  # the step's answer carries it
        try:
            _cli.say(PROG, f"{record.levelname.lower()}: {_one_line(record.getMessage())}")
        except Exception:
            self.handleError(record)


async def serve(args, token):
    from aiohttp import web

    server = Server(args.agent_folder, skill=args.skill, max_episodes=args.max_episodes,
                    idle_timeout=args.idle_timeout, timeout=args.timeout, token=token,
                    record=args.record)
    app = build_app(server, args.max_body)
    runner = web.AppRunner(app, access_log=None, handle_signals=False,
                           shutdown_timeout=args.timeout + 1)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port)
    try:
        await site.start()
    except OSError as exc:
        await runner.cleanup()
        raise _cli.UsageError(f"cannot listen on {args.host}:{args.port}: "
                              f"{exc.strerror or exc}") from None
    host, port = runner.addresses[0][:2]
    _cli.say(PROG, f"listening on http://{_url_host(host)}:{port}")
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    swaps = set()
    loop.add_signal_handler(signal.SIGHUP, lambda: _start_reload(server, swaps))
    sweeper = None
    status = 0
    try:
        try:
            await server.start()
        except LoadError as exc:
            _cli.say(PROG, f"error: {exc}")
            return 1
        _cli.say(PROG, f"ready: agent {server.current.agent.id}, skill {server.current.label}"
                       f" (version 1)")
        sweeper = asyncio.ensure_future(server.sweep_idle())
        await stop.wait()
        _cli.say(PROG, "stopping: finishing the steps in flight")
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            loop.remove_signal_handler(signum)
        await runner.cleanup()  # stops accepting, then waits for the handlers in flight
        if sweeper is not None:
            sweeper.cancel()
        for task in swaps:
            task.cancel()
        await server.close()
    _cli.say(PROG, "stopped")
    return status


def _url_host(host):
    return f"[{host}]" if ":" in host else host


def _start_reload(server, tasks):
    async def reload():
        if server.current is None:
            return
        try:
            new = await server.swap()
        except LoadError as exc:
            _cli.say(PROG, f"reload refused, version {server.current.number} keeps serving: {exc}")
            return
        _cli.say(PROG, f"reloaded: version {new.number}: {new.folder}")

    task = asyncio.ensure_future(reload())
    tasks.add(task)
    task.add_done_callback(tasks.discard)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Endpoints: POST /step, GET /health, GET /ready, GET /metrics, GET /openapi.json,\n"
               "GET /episodes, POST /episodes/{id}/reset, DELETE /episodes/{id}, POST /admin/swap.\n"
               "A step for the sample agent:\n"
               "  curl -s localhost:8000/step -H 'Content-Type: application/json' -d \\\n"
               "    '{\"sensors\": {\"position\": [1, -2], \"velocity\": [0.5, 0], "
               "\"heading\": [0.3], \"battery\": [0.8]}}'\n"
               f"The token is read from --token-file or {TOKEN_ENV}, never from the command line.")
    _cli.add_version(parser)
    parser.add_argument("agent_folder", metavar="AGENT_FOLDER", help="folder with agent.json")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default: 127.0.0.1, this machine only)")
    parser.add_argument("--port", type=int, default=8000,
                        help="port to listen on (default: 8000; 0: any free port, printed)")
    parser.add_argument("--skill", metavar="NAME", help="serve this skill instead of the top skill")
    parser.add_argument("--token-file", metavar="FILE",
                        help=f"require 'Authorization: Bearer TOKEN' with the token in FILE "
                             f"(else {TOKEN_ENV}, if set)")
    parser.add_argument("--max-episodes", type=int, default=64, metavar="N",
                        help="live episodes at most (default: 64)")
    parser.add_argument("--idle-timeout", type=float, default=600.0, metavar="S",
                        help="close an episode after S seconds without a request (default: 600)")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="S",
                        help="answer a step not done within S seconds with 504 (default: 10)")
    parser.add_argument("--max-body", type=int, default=1 << 20, metavar="BYTES",
                        help="largest request body (default: 1 MiB)")
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="ONNX Runtime threads per session, without spinning (default: 1)")
    parser.add_argument("--record", metavar="RUN.jsonl",
                        help="write every answered step to a record that korva-compare reads")
    parser.add_argument("--force", action="store_true", help="replace an existing --record file")
    args = parser.parse_args(argv)
    for name in ("max_episodes", "threads", "max_body"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    for name in ("idle_timeout", "timeout"):
        if not getattr(args, name) > 0:
            parser.error(f"--{name.replace('_', '-')} must be positive")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    return args


def main(argv=None):
    return _cli.run_main(PROG, lambda: _main(argv))


def _main(argv):
    args = parse_args(argv)
    missing = [name for name in ("aiohttp", "prometheus_client")
               if importlib.util.find_spec(name) is None]
    if missing:
        raise _cli.UsageError(f"needs the serve extra: pip install 'korva_inference[serve]' "
                              f"({', '.join(missing)} missing)")
    args.agent_folder = os.path.abspath(args.agent_folder)
    if not os.path.isdir(args.agent_folder):
        raise _cli.UsageError(f"AGENT_FOLDER {args.agent_folder} is not a folder")
    if args.record is not None:
        _cli.check_output(args.record, [args.agent_folder, args.token_file],
                          option="--record", force=args.force)
    token = read_token(args.token_file)
    if token is None and args.host not in ("127.0.0.1", "localhost", "::1"):
        _cli.say(PROG, f"warning: listening on {args.host} without a token: anyone who reaches "
                       f"it can run the agent (--token-file or {TOKEN_ENV})")
    logging.getLogger().addHandler(OneLineLogs(logging.WARNING))
    quiet_sessions(args.threads)
    return asyncio.run(serve(args, token))


if __name__ == "__main__":
    sys.exit(main())

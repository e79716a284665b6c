"""The server's state: the serving version, the episodes, a step, a swap."""
from __future__ import annotations

import asyncio
import gc
import json
import os
import time

from korva_inference import _cli
from korva_inference.record import encode_json, step_path
from korva_inference.serve.agents import Episode, load_version
from korva_inference.serve.base import PROG, LoadError, ServeError, one_line
from korva_inference.serve.bodies import parse_json, step_request
from korva_inference.serve.metrics import Metrics
from korva_inference.serve.recording import ServedRecord, compact


async def with_time_limit(awaitable, seconds):
    """``await awaitable``, cancelled after ``seconds`` (asyncio.TimeoutError)."""
    if hasattr(asyncio, "timeout"):  # 3.11+: no task of its own
        async with asyncio.timeout(seconds):
            return await awaitable
    return await asyncio.wait_for(awaitable, seconds)


def refreeze():
    """After a swap: hand the objects frozen at start (the old version's among
    them) back to the collector, collect, and freeze what serves now."""
    gc.unfreeze()
    gc.collect()
    gc.freeze()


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
            if gc.get_freeze_count():
                refreeze()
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
                raise ServeError(500, f"cannot package episode {episode.id}: {one_line(exc)}",
                                 episode=episode.id) from None
            episode.path.start()
            start = time.perf_counter_ns()
            try:
                action = await episode.runner.execute(obs, mask)
            except Exception as exc:
                skill = episode.path.failed_skill()
                place = f" in skill {skill}" if skill else ""
                raise ServeError(500, f"the step failed{place}: {one_line(exc)}",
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
            answer += f',"path":{compact(names)},"chose":{compact(chose)}'
        return answer + "}"

    async def reset(self, episode_id):
        episode = self.episode(episode_id)
        async with episode.lock:
            await episode.use(self.current)
            await episode.runner.skill_processor.reset()
        return {"episode": episode.id, "reset": True, "version": episode.version.number}

"""Network manager: owns the managers of simulators and of remote skills,
perceptors and controllers, and calls into them synchronously.

Here every "remote" object is served in-process: a manager's
``create_with_client`` returns a client id and a proxy that is a plain local
instance of ``proxy_cls`` (replaceable per manager, as are the managers
themselves, so tests can inject recording fakes).
"""
from __future__ import annotations

import asyncio
import inspect
import itertools

from korva_core.agent.perceptor import PerceptorImpl
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher


class RemoteSimProxy:
    """Proxy of a remote simulator: reset and step do nothing useful."""

    async def reset(self):
        return {}

    async def step(self, action):
        return {}, 0.0, False, {}

    async def stop(self):
        return None


class RemoteControllerProxy(SkillController):
    """Proxy of a remote controller: always answers ``action`` (a class attribute, 0)."""

    action = 0

    async def compute_action(self, obs, previous_action):
        return self.action


class ClientManager:
    """Creates clients of one family of remote objects."""

    def __init__(self, family: str, proxy_cls):
        self.family = family
        self.proxy_cls = proxy_cls
        self.clients = {}  # client_id -> proxy
        self.created = []  # (client_id, env_init, version) per create_with_client call
        self.stopped = False
        self.stop_count = 0
        self._ids = itertools.count(1)

    async def create_with_client(self, env_init=None, version=None):
        client_id = f"{self.family}-{next(self._ids)}"
        proxy = self.proxy_cls()
        self.clients[client_id] = proxy
        self.created.append((client_id, env_init, version))
        return client_id, proxy

    async def stop_all(self):
        self.stopped = True
        self.stop_count += 1
        self.clients.clear()

    def __repr__(self):
        return f"ClientManager({self.family!r}, clients={len(self.clients)}, stopped={self.stopped})"


class NetworkMgr:
    def __init__(self, config=None):
        self.config = config
        self.sim_mgr = ClientManager("sim", RemoteSimProxy)
        self.remote_skill_mgr = ClientManager("skill", SkillTeacher)
        self.remote_perceptor_mgr = ClientManager("perceptor", PerceptorImpl)
        self.remote_controller_mgr = ClientManager("controller", RemoteControllerProxy)
        self.watchdogs_stopped = False
        self.stop_watchdogs_count = 0

    def _managers(self):
        return (self.sim_mgr, self.remote_skill_mgr, self.remote_perceptor_mgr, self.remote_controller_mgr)

    @staticmethod
    def _call_method(attr, *args, **kwargs):
        """Call ``attr``; a coroutine result is run to completion on a fresh event loop.

        Like any ``run_until_complete``, this raises RuntimeError when called from a
        thread whose event loop is running (the coroutine is then closed unrun).
        """
        result = attr(*args, **kwargs)
        if not inspect.iscoroutine(result):
            return result
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(result)
        except RuntimeError:
            if inspect.getcoroutinestate(result) == inspect.CORO_CREATED:
                result.close()
            raise
        finally:
            loop.close()

    def call_sim_mgr(self, op, *args, **kwargs):
        return self._call_method(getattr(self.sim_mgr, op), *args, **kwargs)

    def call_remote_skill_mgr(self, op, *args, **kwargs):
        return self._call_method(getattr(self.remote_skill_mgr, op), *args, **kwargs)

    def call_remote_perceptor_mgr(self, op, *args, **kwargs):
        return self._call_method(getattr(self.remote_perceptor_mgr, op), *args, **kwargs)

    def call_remote_controller_mgr(self, op, *args, **kwargs):
        return self._call_method(getattr(self.remote_controller_mgr, op), *args, **kwargs)

    def stop_all(self):
        for mgr in self._managers():
            self._call_method(mgr.stop_all)

    def stop_watchdogs(self):
        self.watchdogs_stopped = True
        self.stop_watchdogs_count += 1
        return None

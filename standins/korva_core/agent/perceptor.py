"""Perceptors: turn sensor values into extra, derived sensor values."""
from __future__ import annotations

from korva_core.spaces import Dict


class Perceptor:
    """Description of a perceptor in an agent."""

    def __init__(self, name: str, impl_cls=None, remote: bool = False):
        self.name = str(name)
        self._impl_cls = impl_cls
        self._remote = bool(remote)

    def get_name(self) -> str:
        return self.name

    def is_remote(self) -> bool:
        return self._remote

    def get_impl_cls(self):
        return self._impl_cls

    def get_impl_cls_instance(self):
        """A new instance of the impl class on every call, or None when there is none."""
        return None if self._impl_cls is None else self._impl_cls()

    def __repr__(self):
        return f"Perceptor({self.name!r}{', remote' if self._remote else ''})"


class PerceptorImpl:
    """Base of perceptor implementations."""

    def get_output_space(self) -> Dict:
        """Dict space of the values :meth:`perceive` adds."""
        return Dict({})

    async def perceive(self, sensors) -> dict:
        return {}

    async def reset(self):
        return None

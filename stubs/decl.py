"""The vocabulary in which stubs/api.py declares the package's public typing.

A module is its imports (which also bind the module-level names it holds),
its module-level attributes, functions and classes. A function or method is
declared with its parameter list as written in Python, without `self`; a
coroutine is rendered as `async def`, so type checkers see a call of it as
a `Coroutine[Any, Any, <result>]`.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Union


@dataclass(frozen=True)
class Function:
    name: str
    params: str
    returns: str
    kind: str = "sync"  # "sync", "async" or "static"
    doc: Optional[str] = None


def sync(name: str, params: str = "", returns: str = "None", **kw) -> Function:
    return Function(name, params, returns, "sync", **kw)


def coroutine(name: str, params: str = "", returns: str = "None", **kw) -> Function:
    return Function(name, params, returns, "async", **kw)


def static(name: str, params: str, returns: str, **kw) -> Function:
    return Function(name, params, returns, "static", **kw)


@dataclass(frozen=True)
class Class:
    name: str
    doc: str
    bases: List[str] = field(default_factory=list)
    attributes: List[str] = field(default_factory=list)  # "name: type"
    methods: List[Function] = field(default_factory=list)


@dataclass(frozen=True)
class Module:
    name: str
    doc: str
    imports: List[str]
    attributes: List[str] = field(default_factory=list)  # "name: type"
    members: List[Union[Function, Class]] = field(default_factory=list)

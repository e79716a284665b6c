"""What the server's parts share: its name, its error classes and message helpers."""
from __future__ import annotations

import re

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


def one_line(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


def printable(text):
    """``text`` with control characters escaped, for a terminal (it may hold a client's input)."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)

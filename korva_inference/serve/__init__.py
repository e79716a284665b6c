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
from korva_inference.serve.agents import Episode, Version, load_version
from korva_inference.serve.base import LoadError, ServeError
from korva_inference.serve.cli import main, parse_args
from korva_inference.serve.http import build_app
from korva_inference.serve.server import Server

__all__ = ["Episode", "LoadError", "ServeError", "Server", "Version", "build_app", "load_version",
           "main", "parse_args"]

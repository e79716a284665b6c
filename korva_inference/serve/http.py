"""The HTTP endpoints (aiohttp): routes, the token, errors as JSON, time limits."""
from __future__ import annotations

import asyncio
import hmac
import json
import time

from korva_inference import _cli
from korva_inference.serve.base import JSON_TYPE, OPEN_PATHS, PROG, TOKEN_ENV, LoadError, ServeError, printable
from korva_inference.serve.bodies import episode_id, parse_json
from korva_inference.serve.server import with_time_limit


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
            text = await with_time_limit(server.step(body, where), server.timeout)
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
        from korva_inference.serve.openapi import openapi_document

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
            return _json_response(await with_time_limit(server.reset(name), server.timeout))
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
            _cli.say(PROG, printable(f"swap refused, version {server.current.number} keeps "
                                      f"serving: {exc}"))
            raise ServeError(422, f"swap refused, version {server.current.number} keeps "
                                  f"serving: {exc}") from None
        _cli.say(PROG, printable(f"swapped to version {new.number}: {new.folder}"))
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

"""korva-serve's command line: options, the token, signals, start and stop."""
from __future__ import annotations

import argparse
import asyncio
import gc
import importlib.util
import logging
import os
import signal
import sys

from korva_inference import _cli
from korva_inference.serve.base import PROG, TOKEN_ENV, LoadError, one_line, printable
from korva_inference.serve.http import build_app
from korva_inference.serve.server import Server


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


def freeze_loaded_objects():
    """Leave the objects of loading (the libraries, the agent, its first
    packaged tree) out of the collector's walks from now on: a full
    collection then does not walk them in the middle of a step."""
    gc.collect()
    gc.freeze()


class OneLineLogs(logging.Handler):
    """Warnings of the package and the core library as one line each on stderr."""

    def emit(self, record):
        if record.levelno >= logging.ERROR and record.name.startswith("korva"):
            return  # the step's answer carries it
        try:
            _cli.say(PROG, printable(f"{record.levelname.lower()}: {one_line(record.getMessage())}"))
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
    loop = asyncio.get_running_loop()
    loop_name = "uvloop" if type(loop).__module__.startswith("uvloop") else "asyncio"
    _cli.say(PROG, f"listening on http://{_url_host(host)}:{port} (event loop: {loop_name})")
    stop = asyncio.Event()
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
        freeze_loaded_objects()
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
        await asyncio.gather(*swaps, return_exceptions=True)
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
            _cli.say(PROG, printable(f"reload refused, version {server.current.number} keeps "
                                     f"serving: {exc}"))
            return
        _cli.say(PROG, printable(f"reloaded: version {new.number}: {new.folder}"))

    task = asyncio.ensure_future(reload())
    tasks.add(task)
    task.add_done_callback(tasks.discard)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Serve an agent over HTTP/JSON, so that any process or language "
                               "can ask it for actions.",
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
    _cli.add_threads_option(parser)
    parser.add_argument("--loop", choices=("auto", "uvloop", "asyncio"), default="auto",
                        help="event loop: uvloop where installed (auto, the default), or "
                             "asyncio's own")
    parser.add_argument("--record", metavar="RUN.jsonl",
                        help="write every answered step to a record that korva-compare reads")
    parser.add_argument("--force", action="store_true", help="replace an existing --record file")
    args = parser.parse_args(argv)
    _cli.check_threads_option(parser, args)
    for name in ("max_episodes", "max_body"):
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
    _cli.quiet_sessions(args.threads)
    return run_loop(args.loop, serve(args, token))


def run_loop(kind, main_coroutine):
    """Run the server on uvloop where it is installed (``auto``), or on asyncio's own loop.

    uvloop's loop and transports are written in C: 4 to 13 % fewer instructions
    per request than asyncio's selector loop, by Python version
    (bench/serve_account.py)."""
    if kind != "asyncio":
        try:
            import uvloop
        except ImportError:
            if kind == "uvloop":
                main_coroutine.close()
                raise _cli.UsageError("--loop uvloop needs uvloop: pip install uvloop") from None
        else:
            return uvloop.run(main_coroutine)
    return asyncio.run(main_coroutine)


if __name__ == "__main__":
    sys.exit(main())

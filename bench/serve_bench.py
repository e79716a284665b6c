"""korva-serve against in-process execute on the sample agent, in one run.

    python bench/serve_bench.py [--requests N] [--clients 1,8,64] [--no-echo]

Starts `korva-serve` on the sample agent (a subprocess on a free loopback
port) and, unless --no-echo, a bare aiohttp JSON echo (the library's own
floor for the same bodies); then measures, on the same generated
observations:

- in-process: `await runner.execute(obs)` back to back in this process
  (single-threaded ONNX Runtime sessions where the package can set them, as
  the server uses), before and after the served runs;
- echo: the round trip of the same request bodies to the bare echo, one
  keep-alive `http.client` connection;
- served: round trips of `POST /step` with 1, 8 and 64 concurrent clients,
  each a thread with its own keep-alive `http.client` connection and its own
  episode, on each event loop (two servers at once, `--loop asyncio` and
  uvloop where installed, the runs alternating between them for each client
  count); and at one client from a lean keep-alive client (a
  socket, the request bytes made beforehand, the answer read by its
  Content-Length), which leaves out the ~150 µs that `http.client` itself
  spends per request here.

Prints p50 and p99 per step or round trip (µs), steps per second and, for
the served runs, the server process's CPU time per step and the mean time
of a step inside the server (from its own latency histogram in /metrics:
reading the body, the step, the answer), then the targets: the server adds
at most 150 µs to the in-process p50 at one client, and at 8 clients serves
at least 70 % of the in-process steps per second. The clients run in this
process, on the same 2 cores as the server.

Both sides use single-threaded ONNX Runtime sessions without spinning
(`korva-serve --threads`, default 1; `graph_runtime.session_settings`): with
ONNX Runtime's defaults each of 64 episodes' five sessions would keep a
spinning thread pool of its own.
"""
import argparse
import asyncio
import http.client
import importlib.util
import json
import math
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

WARMUP = 200


def percentile(sorted_values, q):
    return sorted_values[max(0, math.ceil(q * len(sorted_values)) - 1)]


class Row:
    def __init__(self, name, latencies_ns, seconds, steps):
        values = sorted(latencies_ns)
        self.name = name
        self.p50 = statistics.median(values) / 1e3
        self.p99 = percentile(values, 0.99) / 1e3
        self.per_second = steps / seconds
        self.cpu_us = None  # the server's CPU per step, where known
        self.inside_us = None  # the mean step inside the server, where known

    def line(self):
        cpu = "" if self.cpu_us is None else f"{self.cpu_us:.0f}"
        inside = "" if self.inside_us is None else f"{self.inside_us:.0f}"
        return (f"| {self.name} | {self.p50:.0f} | {self.p99:.0f} | {self.per_second:,.0f} | "
                f"{cpu} | {inside} |")


def process_cpu_seconds(pid):
    """User and system CPU seconds of process ``pid`` so far (Linux)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sample_observations(count, seed=0):
    from korva_core.agent.agent import Agent
    from korva_inference.run import generated_observations
    from korva_inference.sample_agent import FOLDER

    agent = Agent.load(FOLDER)
    asyncio.run(agent.init())
    return list(generated_observations(agent, count, seed))


def step_bodies(observations, episode=""):
    """The compact JSON bodies of POST /step for ``observations``."""
    return [json.dumps({"sensors": {k: v.tolist() for k, v in obs.items()}, "episode": episode},
                       separators=(",", ":")).encode() for obs in observations]


def in_process(observations):
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.sample_agent import FOLDER

    async def run():
        runner = AgentRunner()
        await runner.load_agent(FOLDER)
        await runner.package()
        for obs in observations[:WARMUP]:
            await runner.execute(obs)
        latencies = []
        started = time.perf_counter()
        for obs in observations:
            start = time.perf_counter_ns()
            await runner.execute(obs)
            latencies.append(time.perf_counter_ns() - start)
        seconds = time.perf_counter() - started
        await runner.close()
        return latencies, seconds

    latencies, seconds = asyncio.run(run())
    return Row("in-process execute", latencies, seconds, len(latencies))


def server_logic(bodies):
    """`Server.step` called directly: what the server does per step besides HTTP
    (parsing and checking the body, the episode, execute, the path, the answer)."""
    from korva_inference.sample_agent import FOLDER
    from korva_inference.serve import Server

    async def run():
        server = Server(FOLDER)
        await server.start()
        for body in bodies[:WARMUP]:
            await server.step(body, {})
        latencies = []
        started = time.perf_counter()
        for body in bodies:
            start = time.perf_counter_ns()
            await server.step(body, {})
            latencies.append(time.perf_counter_ns() - start)
        seconds = time.perf_counter() - started
        await server.close()
        return latencies, seconds

    bodies = [body.replace(b'"episode":"', b'"episode":"logic') for body in bodies]
    latencies, seconds = asyncio.run(run())
    return Row("Server.step in-process (no HTTP)", latencies, seconds, len(latencies))


def start(command, ready_pattern):
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    port = None
    for line in process.stderr:
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if found:
            port = int(found.group(1))
        if re.search(ready_pattern, line):
            break
    else:
        raise SystemExit(f"the server did not start: {command}")
    threading.Thread(target=process.stderr.read, daemon=True).start()  # keep the pipe drained
    return process, port


class StdlibClient:
    """A keep-alive `http.client` connection."""

    def __init__(self, port, path):
        self.connection = http.client.HTTPConnection("127.0.0.1", port)
        self.path = path

    def prepare(self, body):
        return body

    def post(self, body):
        self.connection.request("POST", self.path, body, {"Content-Type": "application/json"})
        response = self.connection.getresponse()
        response.read()
        return response.status

    def close(self):
        self.connection.close()


class LeanClient:
    """A keep-alive HTTP/1.1 client on a bare socket: each request's bytes are
    made beforehand, and an answer is read up to its Content-Length."""

    def __init__(self, port, path):
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.path = path.encode()
        self.pending = b""

    def prepare(self, body):
        return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (self.path, len(body), body))

    def post(self, request):
        self.socket.sendall(request)
        data = self.pending
        while b"\r\n\r\n" not in data:
            data += self._receive()
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in lines[1:]
                      if line.lower().startswith(b"content-length:"))
        while len(data) < length:
            data += self._receive()
        self.pending = data[length:]
        return int(lines[0].split()[1])

    def _receive(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise SystemExit("the server closed the connection")
        return chunk

    def close(self):
        self.socket.close()


def round_trips(port, path, bodies, connection_count, episode_prefix="bench", server_pid=None,
                client_kind=StdlibClient):
    """Each client sends every body in turn on its own connection; all round
    trips, the wall time and the server's CPU seconds (None without its pid)."""
    latencies = [[] for _ in range(connection_count)]
    barrier = threading.Barrier(connection_count + 1)

    def client(index):
        connection = client_kind(port, path)
        mine = [connection.prepare(body.replace(
                    b'"episode":"', b'"episode":"%s%d' % (episode_prefix.encode(), index)))
                for body in bodies]
        for request in mine[:WARMUP // max(1, connection_count // 8)]:
            connection.post(request)
        barrier.wait()
        out = latencies[index]
        for request in mine:
            start = time.perf_counter_ns()
            status = connection.post(request)
            out.append(time.perf_counter_ns() - start)
            if status != 200:
                raise SystemExit(f"answer {status}")
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(connection_count)]
    for thread in threads:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    cpu = process_cpu_seconds(server_pid) if server_pid else None
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - started
    if server_pid:
        cpu = process_cpu_seconds(server_pid) - cpu
    everything = [x for per_client in latencies for x in per_client]
    return everything, seconds, cpu


def echo_server(port, loop="asyncio"):
    from aiohttp import web

    async def echo(request):
        return web.Response(text=json.dumps(json.loads(await request.read())),
                            content_type="application/json")

    async def serve():
        app = web.Application()
        app.router.add_post("/step", echo)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", port).start()
        print(f"listening on http://127.0.0.1:{port}", file=sys.stderr, flush=True)
        print("echo ready", file=sys.stderr, flush=True)
        await asyncio.Event().wait()

    if loop == "uvloop":
        import uvloop

        return uvloop.run(serve())
    asyncio.run(serve())


def quiet_sessions(threads):
    """Single-threaded, non-spinning sessions from now on; how they were set."""
    from korva_inference import _cli

    _cli.quiet_sessions(threads)
    return "ONNX Runtime's defaults" if threads == 0 else f"{threads} thread(s), no spinning"


def serve_quietly(argv):
    """korva-serve, its sessions quiet even on a build without session_settings."""
    from korva_inference.serve import main as serve_main

    threads = int(argv[argv.index("--threads") + 1])
    quiet_sessions(threads)
    sys.exit(serve_main(argv))


def step_seconds_so_far(port):
    """(sum, count) of the server's own step latency histogram."""
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("GET", "/metrics")
    text = connection.getresponse().read().decode()
    connection.close()
    total = re.search(r"^korva_serve_step_seconds_sum (\S+)$", text, re.M)
    count = re.search(r"^korva_serve_step_seconds_count (\S+)$", text, re.M)
    return float(total.group(1)), float(count.group(1))


def served_runs(loops, clients, bodies, threads):
    """korva-serve on each of ``loops`` at once; the runs alternate between
    them for each client count (and the lean client at 1), so that both meet
    the same moments of the machine. {(loop, count, lean): Row}."""
    from korva_inference.sample_agent import FOLDER

    servers = {}
    try:
        for loop in loops:
            servers[loop] = start([sys.executable, __file__, "--serve", FOLDER, "--port", "0",
                                   "--max-episodes", str(2 * max(clients) + 2),
                                   "--threads", str(threads), "--loop", loop], " ready: ")
        runs = [(count, False) for count in clients] + ([(1, True)] if 1 in clients else [])
        rows = {}
        for count, lean in runs:
            for loop, (process, port) in servers.items():
                share = [bodies[i::count] for i in range(count)][0]
                before = step_seconds_so_far(port)
                latencies, seconds, cpu = round_trips(
                    port, "/step", share, count, f"{'lean' * lean}{count}-", process.pid,
                    LeanClient if lean else StdlibClient)
                after = step_seconds_so_far(port)
                name = (f"korva-serve ({loop}), {count} client{'s' * (count > 1)}"
                        + (", lean client" if lean else ""))
                row = rows[(loop, count, lean)] = Row(name, latencies, seconds, len(latencies))
                row.cpu_us = cpu / len(latencies) * 1e6
                row.inside_us = (after[0] - before[0]) / (after[1] - before[1]) * 1e6
    finally:
        for process, _ in servers.values():
            process.send_signal(signal.SIGTERM)
        for process, _ in servers.values():
            process.wait()
    return rows


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=3000,
                        help="requests per run, split among the clients (default: 3000)")
    parser.add_argument("--clients", default="1,8,64", help="concurrent clients (default: 1,8,64)")
    parser.add_argument("--threads", type=int, default=1, help="korva-serve --threads (default: 1)")
    parser.add_argument("--no-echo", action="store_true", help="leave out the bare echo")
    parser.add_argument("--echo-server", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--echo-loop", default="asyncio", help=argparse.SUPPRESS)
    if sys.argv[1:2] == ["--serve"]:
        return serve_quietly(sys.argv[2:])
    args = parser.parse_args()
    if args.echo_server is not None:
        return echo_server(args.echo_server, args.echo_loop)

    sessions = quiet_sessions(args.threads)
    clients = [int(c) for c in args.clients.split(",")]
    observations = sample_observations(args.requests + WARMUP)
    bodies = step_bodies(observations[WARMUP:])
    rows = [in_process(observations)]
    logic = server_logic(bodies)
    echo = lean_echo = None
    if not args.no_echo:
        process, port = start([sys.executable, __file__, "--echo-server", str(free_port())],
                              "echo ready")
        try:
            latencies, seconds, _ = round_trips(port, "/step", bodies, 1)
            echo = Row("bare aiohttp JSON echo (asyncio), 1 client", latencies, seconds,
                       len(latencies))
            latencies, seconds, _ = round_trips(port, "/step", bodies, 1, client_kind=LeanClient)
            lean_echo = Row("bare aiohttp JSON echo (asyncio), 1 lean client", latencies, seconds,
                            len(latencies))
        finally:
            process.terminate()
            process.wait()
    loops = ["asyncio"] + (["uvloop"] if importlib.util.find_spec("uvloop") else [])
    served = served_runs(loops, clients, bodies, args.threads)
    rows.append(in_process(observations))
    base = Row.__new__(Row)
    base.cpu_us = base.inside_us = None
    base.name = "in-process execute (median of both runs)"
    base.p50 = statistics.median([rows[0].p50, rows[-1].p50])
    base.p99 = statistics.median([rows[0].p99, rows[-1].p99])
    base.per_second = statistics.median([rows[0].per_second, rows[-1].per_second])

    print(f"python {' '.join(sys.argv)}  ({len(bodies)} requests per run, Python "
          f"{sys.version.split()[0]}, {os.cpu_count()} cores; sessions: {sessions})")
    print("| run | p50 µs | p99 µs | steps/s | server CPU µs/step | in-server step µs (mean) |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in [rows[0], rows[-1], base, logic] + ([echo, lean_echo] if echo else []) + \
            list(served.values()):
        print(row.line())
    default = loops[-1]
    if (default, 1, False) in served:
        added = served[(default, 1, False)].p50 - base.p50
        lean = served[(default, 1, True)].p50 - base.p50
        print(f"korva-serve ({default}) adds {added:.0f} µs to the in-process p50 at 1 client "
              f"from http.client, {lean:.0f} µs from the lean client (target: at most 150)"
              + (f"; the bare echo's round trip alone is {echo.p50:.0f} µs from http.client, "
                 f"{lean_echo.p50:.0f} µs from the lean client" if echo else ""))
    if (default, 8, False) in served:
        share = served[(default, 8, False)].per_second / base.per_second
        print(f"at 8 clients korva-serve ({default}) answers {share:.0%} of the in-process "
              f"steps per second (target: at least 70 %)")


if __name__ == "__main__":
    main()

"""Instructions per request of korva-serve, counted by callgrind, and what they are made of.

    python bench/serve_account.py [--requests N] [--only NAME ...]

Wall times of a server swing by tens of percent between runs on a shared
machine; instruction counts do not. Each of these runs under
`valgrind --tool=callgrind` with counting off until its warm-up (200 steps
or requests) is done, then counts N steps or requests (default 400):

- execute: `await runner.execute(obs)` in-process on the sample agent;
- Server.step: the server's step without HTTP (the body parsed and checked,
  the episode, execute, the path, the answer's JSON);
- echo-asyncio, echo-uvloop: a bare aiohttp JSON echo of the same bodies;
- serve-asyncio, serve-uvloop: korva-serve on the sample agent, `--loop`
  asyncio or uvloop;

the servers driven by bench/serve_bench.py's lean keep-alive client. Prints
millions of instructions per step or request, and the differences that
matter: what Server.step adds to execute, what korva-serve's HTTP layer
costs beyond Server.step, and the bare echo beside it.
"""
import argparse
import asyncio
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_bench  # noqa: E402

WARMUP = 200
VALGRIND = ["valgrind", "--tool=callgrind", "--instr-atstart=no"]


def counted_instructions(out_file):
    with open(out_file) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"no totals in {out_file}")


def counting(pid, on):
    subprocess.run(["callgrind_control", "-i", "on" if on else "off", str(pid)], check=True,
                   capture_output=True, timeout=600)


def worker(mode):
    """In-process steps under callgrind: warms up, says 'ready', runs the N
    steps asked on stdin, says 'done'."""
    from korva_inference.sample_agent import FOLDER

    serve_bench.quiet_sessions(1)
    observations = serve_bench.sample_observations(WARMUP + 2000)
    texts = serve_bench.step_bodies(observations, "x")

    async def run():
        if mode == "Server.step":
            from korva_inference.serve import Server

            server = Server(FOLDER)
            await server.start()
            one = lambda i: server.step(texts[i], {})  # noqa: E731
        else:
            from korva_inference.agent_runner import AgentRunner

            runner = AgentRunner()
            await runner.load_agent(FOLDER)
            await runner.package()
            one = lambda i: runner.execute(observations[i])  # noqa: E731
        for i in range(WARMUP):
            await one(i)
        print("ready", flush=True)
        count = int(sys.stdin.readline())
        for i in range(WARMUP, WARMUP + count):
            await one(i)
        print("done", flush=True)
        sys.stdin.readline()

    asyncio.run(run())


def count_in_process(mode, requests, folder):
    out = os.path.join(folder, "callgrind.out")
    process = subprocess.Popen(VALGRIND + [f"--callgrind-out-file={out}", sys.executable, __file__,
                                           "--worker", mode],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    if process.stdout.readline().strip() != "ready":
        raise SystemExit(f"the {mode} worker did not start")
    counting(process.pid, True)
    process.stdin.write(f"{requests}\n")
    process.stdin.flush()
    if process.stdout.readline().strip() != "done":
        raise SystemExit(f"the {mode} worker stopped")
    counting(process.pid, False)
    process.stdin.write("end\n")
    process.stdin.close()
    process.wait()
    return counted_instructions(out)


def count_served(name, requests, folder):
    from korva_inference.sample_agent import FOLDER

    kind, loop = name.split("-")
    out = os.path.join(folder, "callgrind.out")
    command = VALGRIND + [f"--callgrind-out-file={out}", sys.executable, serve_bench.__file__]
    if kind == "echo":
        process, port = serve_bench.start(command + ["--echo-server", str(serve_bench.free_port()),
                                                     "--echo-loop", loop], "echo ready")
    else:
        process, port = serve_bench.start(command + ["--serve", FOLDER, "--port", "0",
                                                     "--threads", "1", "--loop", loop],
                                          " ready: ")
    try:
        client = serve_bench.LeanClient(port, "/step")
        observations = serve_bench.sample_observations(WARMUP + requests)
        texts = [client.prepare(body) for body in serve_bench.step_bodies(observations, "bench")]
        for text in texts[:WARMUP]:
            if client.post(text) != 200:
                raise SystemExit(f"{name}: a warm-up request failed")
        counting(process.pid, True)
        for text in texts[WARMUP:]:
            status = client.post(text)
            if status != 200:
                raise SystemExit(f"{name}: a request was answered {status}")
        counting(process.pid, False)
        client.close()
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait()
    return counted_instructions(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=400,
                        help="counted steps or requests per run (default: 400)")
    parser.add_argument("--only", nargs="*", help="run only these (execute, Server.step, "
                                                  "echo-asyncio, serve-uvloop...)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)
    loops = ["asyncio"] + (["uvloop"] if importlib.util.find_spec("uvloop") else [])
    names = ["execute", "Server.step"] + [f"{kind}-{loop}" for kind in ("echo", "serve")
                                          for loop in loops]
    per_request = {}
    print(f"python {' '.join(sys.argv)}  ({args.requests} counted per run, Python "
          f"{sys.version.split()[0]})")
    print("| run | M instructions per step or request |")
    print("|---|---:|")
    for name in names:
        if args.only and name not in args.only:
            continue
        with tempfile.TemporaryDirectory() as folder:
            if name in ("execute", "Server.step"):
                total = count_in_process(name, args.requests, folder)
            else:
                total = count_served(name, args.requests, folder)
        per_request[name] = total / args.requests / 1e6
        print(f"| {name} | {per_request[name]:.3f} |", flush=True)
    if "execute" in per_request and "Server.step" in per_request:
        print(f"Server.step adds {per_request['Server.step'] - per_request['execute']:.3f} M "
              "to execute")
    for loop in loops:
        if f"serve-{loop}" in per_request and "Server.step" in per_request:
            http = per_request[f"serve-{loop}"] - per_request["Server.step"]
            echo = per_request.get(f"echo-{loop}")
            print(f"korva-serve's HTTP layer on {loop}: {http:.3f} M per request"
                  + (f" (the bare echo: {echo:.3f} M)" if echo else ""))


if __name__ == "__main__":
    main()

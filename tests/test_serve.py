"""korva-serve, started for real in a subprocess on a free loopback port and
driven over HTTP (http.client and curl)."""
import asyncio
import http.client
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("aiohttp")
pytest.importorskip("prometheus_client")

from korva_inference.record import decode, open_record  # noqa: E402
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT, copy_to  # noqa: E402

TOKEN = "test-token-0123456789abcdef"
START_TIMEOUT = 60.0

# Hooks added to a copy of the sample agent's teachers: a step with battery
# 0.625 waits 2 s each time the mission's teacher gives its mask (twice a
# step), one with battery 0.75 that reaches cruise fails there, and the steer
# teacher counts the steps with velocity x 4 it sees.
HOOKS = '''

import asyncio as _asyncio

_plain_mission_mask = MissionTeacher.compute_action_mask
_plain_cruise_mask = CruiseTeacher.compute_action_mask


async def _slow_mission_mask(self, obs, previous_action):
    if _scalar(obs["battery"]) == 0.625:
        await _asyncio.sleep(2)
    return await _plain_mission_mask(self, obs, previous_action)


async def _failing_cruise_mask(self, obs, previous_action):
    if _scalar(obs["battery"]) == 0.75:
        raise RuntimeError("the cruise teacher refuses battery 0.75")
    return await _plain_cruise_mask(self, obs, previous_action)


_plain_steer_transform = SteerTeacher.transform_sensors


async def _counting_steer_transform(self, obs, previous_action):
    obs = await _plain_steer_transform(self, obs, previous_action)
    if _scalar(obs["velocity"]) == 4.0:  # a teacher with state: steps seen so far
        self.seen = getattr(self, "seen", 0) + 1
        obs = {**obs, "position": obs["position"] + np.float32(self.seen)}
    return obs


MissionTeacher.compute_action_mask = _slow_mission_mask
CruiseTeacher.compute_action_mask = _failing_cruise_mask
SteerTeacher.transform_sensors = _counting_steer_transform
'''

STEER = {"position": [1.0, -2.0], "velocity": [0.5, 0.0], "heading": [0.3], "battery": [0.8]}
SLOW = {**STEER, "battery": [0.625]}
FAILING = {**STEER, "heading": [-0.5], "battery": [0.75]}
COUNTING = {**STEER, "velocity": [4.0, 0.0]}


def rover_with_hooks(folder):
    copy_to(folder)
    with open(os.path.join(folder, "sample_agent_skills.py"), "a", encoding="utf-8") as f:
        f.write(HOOKS)
    return str(folder)


class Served:
    """A korva-serve process on a free port, its stderr collected."""

    def __init__(self, folder, *args, token=None, cwd=None):
        env = {k: v for k, v in os.environ.items() if k != "KORVA_SERVE_TOKEN"}
        if token is not None:
            env["KORVA_SERVE_TOKEN"] = token
        self.token = token
        self.process = subprocess.Popen(
            [sys.executable, "-m", "korva_inference.serve", folder, "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.lines = []
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(START_TIMEOUT) or self.port is None:
            self.stop()
            raise AssertionError("the server did not start:\n" + self.stderr)

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)
            if " ready: " in line or "error" in line:
                self._ready.set()
        self._ready.set()

    @property
    def stderr(self):
        return "".join(self.lines)

    @property
    def port(self):
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.stderr)
        return int(found.group(1)) if found else None

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, method, path, body=None, *, token=None, headers=None, connection=None):
        """(status, JSON answer); ``body`` a dict is sent as JSON, bytes as they are."""
        headers = dict(headers or {})
        token = self.token if token is None else token
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if isinstance(body, dict):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, body, headers)
            response = connection.getresponse()
            data = response.read()
        finally:
            if own:
                connection.close()
        text = data.decode()
        return response.status, (json.loads(text) if "json" in (response.getheader(
            "Content-Type") or "") else text)

    def step(self, sensors, **fields):
        return self.request("POST", "/step", {"sensors": sensors, **fields})

    def curl(self, *args):
        """(status, body text) of a curl call to the server."""
        auth = ["-H", f"Authorization: Bearer {self.token}"] if self.token else []
        done = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *auth, *args], check=True,
                              capture_output=True, text=True, timeout=30)
        body, _, status = done.stdout.rpartition("\n")
        return int(status), body

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the server did not stop on SIGTERM:\n" + self.stderr)


@pytest.fixture(scope="module")
def hooked_rover(tmp_path_factory):
    return rover_with_hooks(tmp_path_factory.mktemp("serve") / "rover")


@pytest.fixture(scope="module")
def running(hooked_rover):
    served = Served(hooked_rover, "--timeout", "3", "--max-body", "4096", "--max-episodes", "4",
                    token=TOKEN)
    # uvloop is the default wherever it is installed; open_server covers asyncio's own loop.
    expected = "uvloop" if importlib.util.find_spec("uvloop") else "asyncio"
    assert f"(event loop: {expected})" in served.stderr
    yield served
    assert served.stop() == 0


@pytest.fixture
def server(running):
    """The module's server, its episodes closed after each test."""
    yield running
    for episode in running.request("GET", "/episodes")[1]["episodes"]:
        running.request("DELETE", f"/episodes/{episode['episode']}")


def observations(seed, count):
    from korva_core.agent.agent import Agent
    from korva_inference.run import generated_observations

    agent = Agent.load(SAMPLE_AGENT)
    asyncio.run(agent.init())
    return list(generated_observations(agent, count, seed))


def in_process_actions(obs_list):
    from korva_inference.agent_runner import AgentRunner

    async def run():
        runner = AgentRunner()
        await runner.load_agent(SAMPLE_AGENT)
        await runner.package()
        try:
            return [await runner.execute(obs) for obs in obs_list]
        finally:
            await runner.close()

    return asyncio.run(run())


def same_action(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same_action, a, b))
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)


def test_two_concurrent_episodes_decide_as_in_process(server):
    episodes = {"left": observations(1, 40), "right": observations(2, 40)}
    served = {}

    def drive(name):
        connection = server.connection()
        answers = []
        for obs in episodes[name]:
            status, answer = server.request(
                "POST", "/step", {"sensors": {k: v.tolist() for k, v in obs.items()},
                                  "episode": name, "path": True}, connection=connection)
            assert status == 200, answer
            answers.append(answer)
        served[name] = answers

    threads = [threading.Thread(target=drive, args=(name,)) for name in episodes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    for name, obs_list in episodes.items():
        expected = in_process_actions(obs_list)
        answers = served[name]
        assert all(a["episode"] == name and a["version"] == 1 for a in answers)
        for step, (answer, action) in enumerate(zip(answers, expected)):
            assert same_action(decode(answer["action"]), action), (name, step, answer, action)
        assert {a["path"][-1] for a in answers} >= {"steer", "cruise"}  # several skills decided
    status, listed = server.request("GET", "/episodes")
    assert {"left", "right"} <= {e["episode"] for e in listed["episodes"]}


def test_the_path_is_answered_when_asked(server):
    status, answer = server.step(STEER, path=True)
    assert status == 200
    assert answer["path"] == ["mission", "navigate", "steer"] and answer["chose"] == [0, 0]
    assert answer["action"]["ndarray"] == "float32" and answer["action"]["shape"] == [2]
    assert "path" not in server.step(STEER)[1]


def test_the_simulator_mask_reaches_the_skill_that_acts(server):
    from korva_inference.agent_runner import AgentRunner

    cruising = {**STEER, "heading": [-0.5], "velocity": [1.5, 0.0]}  # speed 1.5: gear 1
    mask = [1, 0, 1, 1]  # gear 1 forbidden

    async def in_process():
        runner = AgentRunner()
        await runner.load_agent(SAMPLE_AGENT)
        await runner.package()
        try:
            obs = {k: np.asarray(v, dtype=np.float32) for k, v in cruising.items()}
            return await runner.execute(obs, np.array(mask, dtype=np.int8))
        finally:
            await runner.close()

    free = server.step(cruising, path=True)[1]
    status, masked = server.step(cruising, mask=mask, path=True)
    assert status == 200 and masked["path"] == free["path"] == ["mission", "cruise"], masked
    assert free["action"] == 1 and masked["action"] != 1
    assert same_action(decode(masked["action"]), asyncio.run(in_process()))


@pytest.mark.parametrize("body, status, message", [
    (b"{not json", 400, "not valid JSON"),
    (b"[1, 2]", 400, "must be a JSON object"),
    (b'{"sensors": {"position": [NaN, 1]}}', 400, "not valid JSON"),
    (json.dumps({"obs": STEER}).encode(), 400, "unknown field 'obs'"),
    (json.dumps({"sensors": {"position": [1, 2]}}).encode(), 400,
     "missing 'velocity', 'heading', 'battery'"),
    (json.dumps({"sensors": {**STEER, "altitude": [3]}}).encode(), 400, "unknown 'altitude'"),
    (json.dumps({"sensors": {**STEER, "position": [1, 2, 3]}}).encode(), 400,
     "sensor 'position' has 3 values, expected 2"),
    (json.dumps({"sensors": {**STEER, "heading": ["up"]}}).encode(), 400, "sensor 'heading' holds str"),
    (json.dumps({"sensors": {**STEER, "heading": [1e300]}}).encode(), 400,
     "within the float32 range"),
    (json.dumps({"sensors": STEER, "mask": [1, 2]}).encode(), 400, "only 0 and 1"),
    (json.dumps({"sensors": STEER, "episode": "../x"}).encode(), 400, "episode id"),
    (json.dumps({"sensors": STEER, "path": "yes"}).encode(), 400, '"path" must be'),
    (json.dumps({"sensors": {**STEER, "note": "x" * 5000}}).encode(), 413, "larger than 4096"),
])
def test_bad_requests_get_a_4xx_with_a_message(server, body, status, message):
    got, answer = server.request("POST", "/step", body, headers={"Content-Type": "application/json"})
    assert got == status and message in answer["error"], answer
    assert server.step(STEER)[0] == 200  # still serving


def test_requests_outside_the_contract(server):
    assert server.request("POST", "/step", json.dumps({"sensors": STEER}).encode(),
                          headers={"Content-Type": "application/x-python-pickle"})[0] == 415
    status, answer = server.request("GET", "/nowhere")
    assert status == 404 and "/openapi.json" in answer["error"]
    assert server.request("GET", "/step")[0] == 405
    assert server.request("DELETE", "/episodes/never-made")[0] == 404


def test_the_token(server):
    for token, message in ((None, "needs a token"), ("wrong-token-0123456789", "wrong token")):
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        status, answer = server.request("POST", "/step", {"sensors": STEER}, token="",
                                        headers=headers)
        assert status == 401 and message in answer["error"], answer
    for path in ("/health", "/ready", "/openapi.json"):  # probes and the document are open
        assert server.request("GET", path, token="")[0] == 200
    assert server.request("GET", "/metrics", token="")[0] == 401
    assert server.step(STEER)[0] == 200


def test_a_failing_step_names_its_skill_and_the_server_goes_on(server):
    status, answer = server.step(FAILING, episode="failing")
    assert status == 500
    assert answer["skill"] == "cruise" and "in skill cruise" in answer["error"]
    assert "refuses battery 0.75" in answer["error"]
    assert server.step(STEER, episode="failing")[0] == 200


def test_a_step_over_the_time_limit_is_cut_and_its_episode_starts_afresh(server):
    assert server.step(STEER, episode="slow")[0] == 200  # packaged before the clock matters
    status, answer = server.step(SLOW, episode="slow")
    assert status == 504 and "--timeout 3" in answer["error"], answer
    assert answer["skill"] == "mission" and answer["episode"] == "slow"
    assert server.step(STEER, episode="slow")[0] == 200


def test_each_episode_has_its_own_teachers_until_reset(server):
    def action(episode):
        status, answer = server.step(COUNTING, episode=episode, path=True)
        assert status == 200 and answer["path"][-1] == "steer", answer
        return answer["action"]

    first, second = action("a"), action("a")
    assert second != first  # the teacher counted a step
    assert action("b") == first  # another episode, another teacher
    assert server.request("POST", "/episodes/a/reset")[0] == 200
    assert action("a") == first


def test_episodes_are_capped_reset_and_closed(server):
    for n in range(4):
        assert server.step(STEER, episode=f"e{n}")[0] == 200
    status, answer = server.step(STEER, episode="one-too-many")
    assert status == 429 and "--max-episodes" in answer["error"]
    status, answer = server.request("POST", "/episodes/e0/reset")
    assert status == 200 and answer["reset"] is True
    assert server.request("DELETE", "/episodes/e1")[0] == 200
    assert server.step(STEER, episode="one-too-many")[0] == 200


def test_metrics_count_requests_errors_latency_and_skills(server):
    server.step(STEER)
    status, text = server.request("GET", "/metrics")
    assert status == 200
    assert re.search(r'korva_serve_requests_total\{endpoint="/step",status="200"\} [1-9]', text)
    assert re.search(r'korva_serve_errors_total\{kind="bad_request"\} [1-9]', text)
    assert re.search(r"korva_serve_step_seconds_count [1-9]", text)
    assert re.search(r'korva_serve_skill_steps_total\{skill="steer"\} [1-9]', text)


def test_the_openapi_document_describes_every_route(server):
    status, document = server.request("GET", "/openapi.json")
    assert status == 200 and document["openapi"].startswith("3.")
    expected = {("/step", "post"), ("/health", "get"), ("/ready", "get"), ("/metrics", "get"),
                ("/openapi.json", "get"), ("/episodes", "get"), ("/episodes/{id}/reset", "post"),
                ("/episodes/{id}", "delete"), ("/admin/swap", "post")}
    from korva_inference.serve import Server, build_app

    app = build_app(Server(SAMPLE_AGENT), 1024)
    routes = {(r.resource.canonical, r.method.lower()) for r in app.router.routes()}
    assert routes == expected
    assert {(path, method) for path, item in document["paths"].items() for method in item} == expected
    refs = re.findall(r'"\$ref": "#/components/(\w+)/(\w+)"', json.dumps(document))
    assert all(name in document["components"][kind] for kind, name in refs)


needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="needs curl")


@needs_curl
def test_curl(server):
    body = json.dumps({"sensors": STEER, "episode": "curl"})
    status, text = server.curl(server.url("/step"), "-H", "Content-Type: application/json",
                               "-d", body)
    assert status == 200 and json.loads(text)["action"]["ndarray"] == "float32"
    status, text = server.curl(server.url("/step"), "-H", "Content-Type: application/json",
                               "-d", "{oops")
    assert status == 400 and "not valid JSON" in json.loads(text)["error"]
    status, text = server.curl(server.url("/ready"))
    assert status == 200 and json.loads(text)["ready"] is True


def test_the_record_compares_with_korva_run_on_the_same_observations(hooked_rover, tmp_path):
    from korva_inference.compare import compare_files

    record = tmp_path / "served.jsonl"
    served = Served(hooked_rover, "--record", str(record))
    lines = []
    try:
        for obs in observations(3, 20):
            sensors = {k: v.tolist() for k, v in obs.items()}
            lines.append(json.dumps(sensors, separators=(",", ":")))
            assert served.step(sensors)[0] == 200
    finally:
        assert served.stop() == 0
    observations_file = tmp_path / "observations.jsonl"
    observations_file.write_text("\n".join(lines) + "\n")
    ran = tmp_path / "ran.jsonl"
    subprocess.run([sys.executable, "-m", "korva_inference.run", SAMPLE_AGENT, "--quiet",
                    "--observations", str(observations_file), "--record", str(ran)], check=True,
                   capture_output=True)
    assert open_record(str(record)).count == 20
    comparison = compare_files(str(ran), str(record))
    assert comparison.different_steps == 0 and comparison.steps == 20


def test_a_record_that_would_overwrite_an_input_is_refused(hooked_rover):
    done = subprocess.run([sys.executable, "-m", "korva_inference.serve", hooked_rover,
                           "--record", os.path.join(hooked_rover, "agent.json")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stderr.startswith("korva-serve: --record")


def test_hot_swap(hooked_rover, tmp_path):
    from korva_inference.sample_agent.models import POLICIES, linear_policy

    good = tmp_path / "v2"
    rover_with_hooks(good)
    weight, bias, mask_length = POLICIES["steer"]
    linear_policy(str(good / "checkpoints" / "steer" / "steer.onnx"), weight,
                  [0.0, 0.0, -1.0, -1.0], mask_length)
    broken = tmp_path / "broken"
    copy_to(broken)
    (broken / "checkpoints" / "cruise" / "cruise.onnx").write_bytes(b"not a model")
    served = Served(hooked_rover, token=TOKEN)
    try:
        connection = served.connection()
        before = served.request("POST", "/step", {"sensors": STEER}, connection=connection)[1]
        for folder, message in ((broken, "cruise"), (tmp_path / "nowhere", "no agent folder")):
            status, answer = served.request("POST", "/admin/swap", {"agent": str(folder)})
            assert status == 422 and "version 1 keeps serving" in answer["error"], answer
            assert message in answer["error"]
            after = served.request("POST", "/step", {"sensors": STEER}, connection=connection)[1]
            assert after == before
        in_flight = []
        slow = threading.Thread(target=lambda: in_flight.append(served.step(SLOW, episode="long")))
        slow.start()
        time.sleep(0.5)  # the slow step waits in its teacher on version 1
        status, answer = served.request("POST", "/admin/swap", {"agent": str(good)})
        assert status == 200 and answer["version"] == 2, answer
        after = served.request("POST", "/step", {"sensors": STEER}, connection=connection)[1]
        assert after["version"] == 2 and after["action"] != before["action"]
        slow.join(30)
        assert in_flight[0][0] == 200 and in_flight[0][1]["version"] == 1
        assert served.step(STEER, episode="long")[1]["action"] == after["action"]
        # The serving folder again, as SIGHUP reloads it, is a new version too.
        served.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 30
        while "version 3" not in served.stderr and time.monotonic() < deadline:
            time.sleep(0.05)
        assert served.request("GET", "/ready")[1]["version"] == 3
    finally:
        assert served.stop() == 0


@pytest.fixture(scope="module")
def open_server():
    """The sample agent served without a token, on asyncio's own event loop."""
    served = Served(SAMPLE_AGENT, "--idle-timeout", "1", "--loop", "asyncio")
    assert "(event loop: asyncio)" in served.stderr
    yield served
    assert served.stop() == 0


def test_an_idle_episode_is_closed(open_server):
    assert open_server.step(STEER, episode="idle")[0] == 200
    listed = lambda: {e["episode"] for e in open_server.request("GET", "/episodes")[1]["episodes"]}
    assert "idle" in listed()
    deadline = time.monotonic() + 10
    while "idle" in listed() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "idle" not in listed()


def test_swapping_needs_a_token(open_server):
    status, answer = open_server.request("POST", "/admin/swap", {"agent": SAMPLE_AGENT})
    assert status == 403 and "token" in answer["error"]


README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


@needs_curl
def test_the_readme_curl_example(open_server):
    with open(README, encoding="utf-8") as f:
        section = f.read().split("## Serve an agent", 1)[1].split("\n## ", 1)[0]
    command = re.search(r"\n    (curl .*?)\n\n", section, re.S).group(1)
    shown = re.search(r"\n    (\{\"action\".*?)\n\n", section, re.S).group(1)
    done = subprocess.run(["bash", "-c", command.replace("localhost:8000", f"127.0.0.1:{open_server.port}")],
                          capture_output=True, text=True, timeout=60, check=True)
    assert json.loads(done.stdout) == json.loads(shown)


def test_sigterm_lets_the_step_in_flight_finish(hooked_rover):
    served = Served(hooked_rover)
    answers = []
    slow = threading.Thread(target=lambda: answers.append(served.step(SLOW, episode="slow")))
    slow.start()
    time.sleep(0.5)  # the slow step is waiting in its teacher
    served.process.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    while "stopping" not in served.stderr and time.monotonic() < deadline:
        time.sleep(0.05)
    with pytest.raises(OSError):  # no new connections while it drains (refused)
        served.step(STEER)
    assert slow.is_alive()
    slow.join(30)
    assert served.process.wait(30) == 0
    assert answers and answers[0][0] == 200, answers
    assert "stopped" in served.stderr
    with pytest.raises(OSError):
        served.step(STEER)


def test_command_line(tmp_path, hooked_rover):
    def serve(*args, env=None):
        return subprocess.run([sys.executable, "-m", "korva_inference.serve", *args],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, **(env or {})})

    done = serve("--version")
    assert done.returncode == 0 and done.stdout.startswith("korva-serve (korva_inference")
    assert serve(str(tmp_path / "nowhere")).stderr.startswith("korva-serve: AGENT_FOLDER")
    token_file = tmp_path / "token"
    token_file.write_text("short\n")
    done = serve(hooked_rover, "--token-file", str(token_file))
    assert done.returncode == 2 and "at least 16 characters" in done.stderr
    assert serve(hooked_rover, "--token", TOKEN).returncode == 2  # never on the command line
    done = serve(hooked_rover, "--skill", "fly", "--port", "0")
    assert done.returncode == 1 and "korva-serve: error: agent sample-rover has no skill named 'fly'" \
        in done.stderr, done.stderr


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.mark.skipif(shutil.which("node") is None, reason="needs Node.js")
def test_the_node_client_example(server):
    done = subprocess.run(["node", os.path.join(EXAMPLES, "serve_client.mjs"), server.url(""), "6"],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "KORVA_SERVE_TOKEN": TOKEN})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "agent sample-rover, skill mission, version 1"
    assert lines[1].startswith("step 0: mission -> navigate (0) -> ")
    assert lines[-1] == "step 5: mission -> recharge (2): float32[1] 0.9"
    done = subprocess.run(["node", os.path.join(EXAMPLES, "serve_client.mjs"), server.url("")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "401: this server needs a token" in done.stderr


def test_a_closed_episode_frees_its_tree_at_once():
    """Its ONNX Runtime sessions (and their threads) go with the episode, not
    at the garbage collector's next run."""
    import gc
    import weakref

    from korva_inference.serve import Episode, load_version

    obs = observations(4, 1)[0]

    async def run():
        version = await load_version(1, SAMPLE_AGENT, None)
        episode = Episode("x")
        try:
            await episode.use(version)
            await episode.runner.execute(obs)
            tree = weakref.ref(episode.runner.skill_processor)
            await episode.close_runner()
            return tree
        finally:
            await version.close()

    gc.disable()
    try:
        tree = asyncio.run(run())
        assert tree() is None
    finally:
        gc.enable()

"""Helpers for the record, compare and report tests: copies of the sample
agent with one policy changed, and the two commands run in-process."""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import numpy as np

from korva_inference import compare, run
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference.sample_agent.models import POLICIES, linear_policy, model_paths


def sample_copy(folder: Path) -> Path:
    """A copy of the sample agent (its models included) in ``folder``."""
    shutil.copytree(SAMPLE_AGENT, folder, ignore=shutil.ignore_patterns("__pycache__"))
    return folder


def reexport(folder: Path, skill: str, seed: int = 1, scale: float = 0.5, bias_shift: float = 0.0):
    """Write ``skill``'s policy again with its weights moved by seeded noise of
    ``scale`` and every bias moved by ``bias_shift``, as a retrained export would be."""
    weight, bias, mask_length = POLICIES[skill]
    rng = np.random.default_rng(seed)
    w = np.asarray(weight, np.float32)
    w = w + rng.normal(0.0, scale, w.shape).astype(np.float32) if scale else w
    b = np.asarray(bias, np.float32) + np.float32(bias_shift)
    linear_policy(model_paths(str(folder))[skill], w, b, mask_length)


def record(agent: Path, out: Path, *args: str) -> Path:
    """Run ``agent`` with korva-run --record ``out`` (quiet); fails the test if the run fails."""
    status = run.main([str(agent), "--quiet", "--record", str(out), *args])
    assert status == 0, f"korva-run failed with status {status}"
    return out


def compare_records(capsys, *args: str):
    """(exit status, stdout, stderr) of korva-compare with ``args``."""
    capsys.readouterr()
    status = compare.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


# -- the report in a real browser -------------------------------------------------

PROBE_HEAD = """<script>window.__errors = [];
addEventListener("error", e => __errors.push(String(e.message || (e.target && e.target.outerHTML))), true);
</script>"""
PROBE_BODY = """<script>
const figures = [...document.querySelectorAll("figure")].map(f => {
  const svg = f.querySelector("svg"), box = svg ? svg.getBoundingClientRect() : null;
  return {id: f.id, width: box ? box.width : 0, height: box ? box.height : 0,
          shapes: svg ? svg.querySelectorAll("path, use, rect, line, polyline").length : 0};
});
const probe = document.createElement("pre");
probe.id = "probe";
probe.textContent = JSON.stringify({errors: __errors, figures,
  fetched: performance.getEntriesByType("resource").map(r => r.name),
  tables: [...document.querySelectorAll("table")].map(t => t.innerText),
  title: document.title, images: document.querySelectorAll("img").length,
  marks: Object.fromEntries([...document.querySelectorAll('g[id*="divergent-"]')].map(g => [
    g.id.replace(/^f[0-9]+-/, ""),
    [...g.querySelectorAll("path")].filter(p => p.getBoundingClientRect().height > 0).length]))});
document.body.appendChild(probe);
</script>"""


# -- records written by hand ---------------------------------------------------------

def write_record(path: Path, lines, trailer=None, interrupted=False):
    """Write a record as korva-run does, its checksums included, whatever
    its lines hold: ``lines`` are the header and the steps, each a dict (written
    as compact JSON) or the text of one (written as it is, a "{...}" object
    text); then the last line, ``trailer`` (default: the steps counted, an
    observations digest, and "interrupted" when asked)."""
    import hashlib
    import json
    import zlib

    def text(line):
        return line if isinstance(line, str) else json.dumps(line, separators=(",", ":"))

    if trailer is None:
        trailer = {"steps": len(lines) - 1, "observations": {"sha256": "seen"}}
        if interrupted:
            trailer["interrupted"] = True
    crc, digest, out = 0, hashlib.sha256(), []
    for line in [text(x) for x in lines]:
        body = line[:-1].encode()  # the object without its closing brace
        crc = zlib.crc32(body, crc)
        data = b'%s,"h":"%08x"}\n' % (body, crc)
        digest.update(data)
        out.append(data)
    last = text({"end": True, **trailer, "sha256": digest.hexdigest()})[:-1].encode()
    crc = zlib.crc32(last, crc)
    out.append(b'%s,"h":"%08x"}\n' % (last, crc))
    Path(path).write_bytes(b"".join(out))
    return Path(path)


def header(**fields):
    """A record header; ``fields`` replace or add to its keys."""
    return {"record": "korva-run", "version": 1, "agent": "rover", "skill": "mission",
            "versions": {"korva_inference": "test"}, "models": {},
            "observations": {"source": "generated, seed 0", "seed": 0}, **fields}


def step(index, path, chose, action, us=100.0, line=None):
    """A step line; ``action`` in the record's JSON form."""
    return {"step": index, "line": line, "path": path, "chose": chose, "action": action, "us": us}


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


def render_in_browser(chromium: str, page: Path):
    """What a headless Chromium sees of ``page``: figures with their drawn size,
    script errors, resources fetched, table texts; and the console lines it logged."""
    import json
    import re
    import subprocess

    text = page.read_text(encoding="utf-8")
    probed = page.with_name("probed-" + page.name)
    probed.write_text(text.replace("<head>", "<head>" + PROBE_HEAD, 1)
                      .replace("</body>", PROBE_BODY + "</body>", 1), encoding="utf-8")
    # The browser is not ours to sanitize: a sanitizer run's preloaded runtime stays out.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr",
         "--v=0", "--window-size=1200,900", "--host-resolver-rules=MAP * ~NOTFOUND",
         "--dump-dom", probed.as_uri()],
        capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    found = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    assert found, "the page did not finish rendering: " + done.stdout[-500:]
    import html as html_text

    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    seen = json.loads(html_text.unescape(found.group(1)))
    title = re.search(r"<title>(.*?)</title>", done.stdout, re.S)  # as the page ended loading
    seen["dumped_title"] = html_text.unescape(title.group(1)) if title else None
    seen["scripts"] = done.stdout.count("<script")  # the probe's own two
    return seen, console

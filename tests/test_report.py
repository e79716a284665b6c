"""The HTML reports of korva-run --report and korva-compare --report: opened
in a real headless browser, which must draw every figure without an error and
fetch nothing; and the streamed figures they are drawn from."""
from __future__ import annotations

import math
import os
import sys
from collections import Counter

import numpy as np
import pytest
from recording import (compare_records, find_chromium, header, record, reexport,
                       render_in_browser, sample_copy, step, write_record)

from korva_inference import run
from korva_inference.record import decode
from korva_inference.report import BINS, FloatHistogram, LatencyStats, RunReport, StepBins


@pytest.fixture(scope="module")
def chromium():
    found = find_chromium()
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("Chromium is missing; CI installs it (apt-get install chromium)")
        pytest.skip("Chromium is not installed (apt-get install chromium)")
    return found


def self_contained(page):
    """No script, and nothing that a browser would fetch: no src, hrefs only
    to ids of the page (the tags as an HTML parser reads them)."""
    from html.parser import HTMLParser

    found = []

    class Tags(HTMLParser):
        def handle_starttag(self, tag, attrs):
            for name, value in attrs:
                if name == "src" or (name.endswith("href") and not (value or "").startswith("#")):
                    found.append((tag, name, value))
            if tag in ("script", "iframe", "object", "embed", "img", "link"):
                found.append((tag,))

    text = page.read_text(encoding="utf-8")
    Tags().feed(text)
    assert found == []
    assert "@import" not in text and "url(http" not in text


def check_rendered(chromium, page, figures):
    seen, console = render_in_browser(chromium, page)
    assert seen["errors"] == [] and console == []
    assert seen["fetched"] == []
    drawn = {f["id"]: f for f in seen["figures"]}
    assert set(drawn) == set(figures)
    for figure in drawn.values():
        assert figure["width"] > 150 and figure["height"] > 80, figure
        assert figure["shapes"] > 10, figure
    return seen


def test_a_run_report_renders_every_figure(chromium, tmp_path):
    agent = sample_copy(tmp_path / "agent")
    page = tmp_path / "run.html"
    assert run.main([str(agent), "--quiet", "--steps", "400", "--report", str(page)]) == 0
    self_contained(page)
    seen = check_rendered(chromium, page, {
        "latency-steps", "latency-histogram", "leaf-skills", "actions-run-steer",
        "actions-run-signal", "actions-run-cruise", "actions-run-recharge"})
    assert "p50" in seen["tables"][0] and "p99" in seen["tables"][0]


def test_a_comparison_report_shows_where_the_runs_diverge(chromium, tmp_path, capsys):
    base_agent = sample_copy(tmp_path / "base")
    cand_agent = sample_copy(tmp_path / "cand")
    reexport(cand_agent, "cruise", seed=3, scale=1.5)
    base = record(base_agent, tmp_path / "base.jsonl", "--steps", "400")
    cand = record(cand_agent, tmp_path / "cand.jsonl", "--steps", "400")
    page = tmp_path / "diff.html"

    status, out, _ = compare_records(capsys, base, cand, "--report", page)
    assert status == 1 and f"report: {page}" in out
    self_contained(page)
    leaves = ("steer", "signal", "cruise", "recharge")
    seen = check_rendered(chromium, page, {
        "divergence", "latency-steps", "latency-histogram", "leaf-skills",
        *(f"actions-{leaf}" for leaf in leaves)})
    mismatches = next(t for t in seen["tables"] if "choices differ" in t)
    cruise = next(line for line in mismatches.splitlines() if line.startswith("cruise"))
    assert int(cruise.split("\t")[4]) > 0


def test_without_matplotlib_report_fails_with_how_to_install(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    agent = sample_copy(tmp_path / "agent")
    page = tmp_path / "run.html"
    assert run.main([str(agent), "--quiet", "--steps", "3", "--report", str(page)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and 'pip install "korva_inference[report]"' in err
    assert not page.exists()
    status, out, err = compare_records(capsys, "a.jsonl", "b.jsonl", "--report", page)
    assert status == 2 and out == "" and 'pip install "korva_inference[report]"' in err


def test_streamed_figures_keep_bounded_memory_and_right_figures():
    rng = np.random.default_rng(0)
    latencies = rng.lognormal(5, 0.6, 100_003)
    stats = LatencyStats()
    for index, us in enumerate(latencies):
        stats.add(index, float(us))
    for q in (0.5, 0.99):
        exact = np.quantile(latencies, q, method="inverted_cdf")
        assert math.isclose(stats.quantile(q), exact, rel_tol=0.012)
    bins = stats.series
    assert len(bins.bins) <= BINS and sum(b[0] for b in bins.bins) == len(latencies)
    assert bins.bins[0][2] == latencies[:bins.width].min()  # min of the first bin's steps

    steps = StepBins(lambda: [0], lambda a, b: [a[0] + b[0]], capacity=8)
    for index in range(100):
        steps.at(index)[0] += index
    assert steps.width == 16 and [b[0] for b in steps.bins] == [
        sum(range(s, min(s + 16, 100))) for s in range(0, 100, 16)]

    values = np.concatenate([rng.uniform(-1, 1, 2000), [50.0, -300.0, np.nan]])
    histogram = FloatHistogram()
    for v in values:
        histogram.add(float(v))
    edges, counts = histogram.bars()
    assert counts.sum() == 2002 and histogram.nan == [1] and edges[0] <= -300 and edges[-1] > 50


# -- what the reports show of hand-written records ---------------------------------------------

HOSTILE = ['cruise"><img src=x onerror="document.title=\'pwned\'">', "cruise$_$",
           "<script>document.title='pwned'</script>"]


def _steps(n, diverge, leaves):
    """(base, candidate) step lines of ``n`` steps over ``leaves`` (Box
    actions); ``diverge[i]`` is "choice" or "action" for a divergent step."""
    base, cand = [], []
    for i in range(n):
        child = i % len(leaves)
        value = round(math.sin(i) * 0.9, 3)
        entry = step(i, ["mission", leaves[child]], [child],
                     {"ndarray": "float32", "shape": [2], "data": [value, -value]},
                     us=150.0 + (i * 37) % 100)
        base.append(entry)
        kind = diverge.get(i)
        if kind == "choice":
            other = (child + 1) % len(leaves)
            entry = {**entry, "path": ["mission", leaves[other]], "chose": [other]}
        elif kind == "action":
            entry = {**entry, "action": {"ndarray": "float32", "shape": [2],
                                         "data": [value + 0.3, -value]}}
        cand.append(entry)
    return base, cand


SPARSE = {123: "choice", 777: "action", 1500: "action", 1999: "action"}  # 0.2 % of 2000
DENSE = {i: "choice" if i % 10 == 0 else "action" for i in range(2000) if i % 5 in (0, 1, 2)}


@pytest.mark.parametrize("divergent", [SPARSE, DENSE], ids=["sparse", "dense"])
def test_every_divergent_step_is_marked_and_no_script_runs(chromium, tmp_path, capsys, divergent):
    leaves = ["steer", *HOSTILE]
    base_steps, cand_steps = _steps(2000, divergent, leaves)
    models = {leaf: {"file": "<x>", "sha256": leaf} for leaf in leaves}
    base = write_record(tmp_path / "base.jsonl", [header(agent=HOSTILE[0], models=models)]
                        + base_steps)
    changed = {**models, HOSTILE[1]: {"file": "<x>", "sha256": "new"}}
    cand = write_record(tmp_path / "cand.jsonl", [header(agent=HOSTILE[2], models=changed)]
                        + cand_steps)
    page = tmp_path / "diff.html"

    status, out, _ = compare_records(capsys, base, cand, "--report", page)
    assert status == 1 and f"report: {page}" in out
    self_contained(page)
    seen = check_rendered(chromium, page, {"divergence", "latency-steps", "latency-histogram",
                                           "leaf-skills", *(f"actions-{leaf}" for leaf in leaves)})
    kinds = Counter(divergent.values())
    assert seen["marks"] == {"divergent-choice": kinds["choice"],
                             "divergent-action": kinds["action"]}
    assert seen["title"] == seen["dumped_title"] == f"Comparison: {base} vs {cand}"
    assert seen["images"] == 0 and seen["scripts"] == 2
    text = page.read_text(encoding="utf-8")
    assert "cruise$_$" in text and "&lt;script&gt;" in text and "<img" not in text
    changed_row = next(t for t in seen["tables"] if "candidate sha256" in t)
    assert f"{HOSTILE[1]}\tsteer" not in changed_row and "changed" in changed_row


def test_a_run_report_draws_hostile_names_as_text(chromium, tmp_path):
    report = RunReport(header(agent=HOSTILE[0], skill=HOSTILE[2],
                              observations={"source": HOSTILE[1]},
                              models={HOSTILE[0]: {"file": "x", "sha256": "<b>"}}))
    for entry in _steps(300, {}, HOSTILE)[0]:
        report.add({**entry, "action": decode(entry["action"])})
    report.add(step(300, ["mission", HOSTILE[1]], [1], "<i>text</i>"))
    report.note(f"stopped: step 301 failed in skill {HOSTILE[0]}")
    page = tmp_path / "run.html"
    report.write(page)
    self_contained(page)
    seen = check_rendered(chromium, page, {"latency-steps", "latency-histogram", "leaf-skills",
                                           *(f"actions-run-{leaf}" for leaf in HOSTILE)})
    assert seen["title"] == seen["dumped_title"] == f"Run of {HOSTILE[0]}, skill {HOSTILE[2]}: 301 steps"
    assert seen["images"] == 0 and seen["scripts"] == 2
    text = page.read_text(encoding="utf-8")
    assert "<img" not in text and "stopped: step 301 failed in skill cruise&quot;&gt;&lt;img" in text

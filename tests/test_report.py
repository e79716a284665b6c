"""The HTML reports of korva-run --report and korva-compare --report: opened
in a real headless browser, which must draw every figure without an error and
fetch nothing; and the streamed figures they are drawn from."""
from __future__ import annotations

import math
import os
import re
import sys

import numpy as np
import pytest
from recording import (compare_records, find_chromium, record, reexport, render_in_browser,
                       sample_copy)

from korva_inference import compare, run
from korva_inference.report import BINS, FloatHistogram, LatencyStats, StepBins


@pytest.fixture(scope="module")
def chromium():
    found = find_chromium()
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("Chromium is missing; CI installs it (apt-get install chromium)")
        pytest.skip("Chromium is not installed (apt-get install chromium)")
    return found


def self_contained(page):
    text = page.read_text(encoding="utf-8")
    assert "<script" not in text
    # Only links inside the page: no src, and href only to an id of the page.
    assert not re.search(r"\ssrc=", text)
    assert not re.search(r'href="(?!#)', text)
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
    for step, us in enumerate(latencies):
        stats.add(step, float(us))
    for q in (0.5, 0.99):
        exact = np.quantile(latencies, q, method="inverted_cdf")
        assert math.isclose(stats.quantile(q), exact, rel_tol=0.012)
    bins = stats.series
    assert len(bins.bins) <= BINS and sum(b[0] for b in bins.bins) == len(latencies)
    assert bins.bins[0][2] == latencies[:bins.width].min()  # min of the first bin's steps

    steps = StepBins(lambda: [0], lambda a, b: [a[0] + b[0]], capacity=8)
    for step in range(100):
        steps.at(step)[0] += step
    assert steps.width == 16 and [b[0] for b in steps.bins] == [
        sum(range(s, min(s + 16, 100))) for s in range(0, 100, 16)]

    values = np.concatenate([rng.uniform(-1, 1, 2000), [50.0, -300.0, np.nan]])
    histogram = FloatHistogram()
    for v in values:
        histogram.add(float(v))
    edges, counts = histogram.bars()
    assert counts.sum() == 2002 and histogram.nan == [1] and edges[0] <= -300 and edges[-1] > 50

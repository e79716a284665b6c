"""HTML reports of a run, or of two runs compared: one self-contained file.

``korva-run ... --report RUN.html`` and ``korva-compare ... --report DIFF.html``
write them. The page holds its plots as inline SVG drawn with matplotlib
(``pip install "korva_inference[report]"``) and nothing that is fetched: no
scripts, styles, fonts or images from elsewhere.

Steps are aggregated as they stream past, in memory that does not grow with
the run: per-step series go into at most ``BINS`` bins of equal width that
double when the run outgrows them, latencies into a histogram of fixed
relative resolution, and each action component into counts (discrete kinds)
or a histogram whose range doubles to take in new values (floats).
"""
from __future__ import annotations

import html
import io
import math
import re
from collections import Counter

import numpy as np

BINS = 400  # at most this many bins along the steps
LATENCY_BINS_PER_DECADE = 200  # p50 and p99 within about 1.2 %
SHOWN_BIN = 8  # fine latency bins per bar drawn: 25 bars per decade
FLOAT_BINS = 48
RANGE_SAMPLE = 1000  # float values seen before a histogram fixes its first range
MAX_COMPONENTS = 8  # action components plotted per skill
MAX_VALUES = 40  # distinct values counted per discrete component; the rest are "other"
INSTALL_HINT = 'pip install "korva_inference[report]"'


def require_matplotlib(error=RuntimeError):
    """Raise ``error`` with one line saying how to install matplotlib when it is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise error(f"--report needs matplotlib; install it with: {INSTALL_HINT}") from None


# -- streaming aggregation --------------------------------------------------------

class StepBins:
    """Per-step accumulators in at most ``capacity`` bins of ``width`` steps each."""

    def __init__(self, new, merge, capacity=BINS):
        self.new = new
        self.merge = merge
        self.capacity = capacity
        self.width = 1
        self.bins = []

    def at(self, step):
        """The accumulator of ``step`` (steps come in increasing order)."""
        while step // self.width >= self.capacity:
            self._widen()
        index = step // self.width
        while len(self.bins) <= index:
            self.bins.append(self.new())
        return self.bins[index]

    def _widen(self):
        pairs = [self.bins[i:i + 2] for i in range(0, len(self.bins), 2)]
        self.bins = [self.merge(*pair) if len(pair) == 2 else pair[0] for pair in pairs]
        self.width *= 2

    def starts(self):
        return [i * self.width for i in range(len(self.bins))]


def _merge_latency(a, b):
    return [a[0] + b[0], a[1] + b[1], min(a[2], b[2]), max(a[3], b[3])]


def _merge_counts(a, b):
    return a + b


class LatencyStats:
    """Latency per step (mean, min and max per bin) and its histogram."""

    def __init__(self):
        self.series = StepBins(lambda: [0, 0.0, math.inf, -math.inf], _merge_latency)
        self.histogram = Counter()  # log-spaced bin -> count
        self.count = 0

    def add(self, step, us):
        acc = self.series.at(step)
        acc[0] += 1
        acc[1] += us
        acc[2] = min(acc[2], us)
        acc[3] = max(acc[3], us)
        self.histogram[math.floor(math.log10(max(us, 1e-3)) * LATENCY_BINS_PER_DECADE)] += 1
        self.count += 1

    def quantile(self, q):
        """The latency below which a fraction ``q`` of steps lie (bin centre)."""
        rank = max(1, math.ceil(q * self.count))
        seen = 0
        for index in sorted(self.histogram):
            seen += self.histogram[index]
            if seen >= rank:
                return 10 ** ((index + 0.5) / LATENCY_BINS_PER_DECADE)
        return math.nan


class FloatHistogram:
    """A histogram of floats whose range doubles to take in values outside it."""

    def __init__(self):
        self.sample = []  # the first values, before the range is fixed
        self.low = self.high = None
        self.counts = None
        self.nan = 0

    def add(self, value):
        if math.isnan(value) or math.isinf(value):
            self.nan += 1
            return
        if self.counts is None:
            self.sample.append(value)
            if len(self.sample) >= RANGE_SAMPLE:
                self._fix_range()
            return
        self._count(value)

    def _fix_range(self):
        low, high = min(self.sample), max(self.sample)
        pad = (high - low) * 0.01 or max(abs(low) * 0.01, 0.5)
        self.low, self.high = low - pad, high + pad
        self.counts = np.zeros(FLOAT_BINS, dtype=np.int64)
        for value in self.sample:
            self._count(value)
        self.sample = []

    def _count(self, value):
        while value < self.low or value >= self.high:
            self._double(toward_low=value < self.low)
        index = int((value - self.low) / (self.high - self.low) * FLOAT_BINS)
        self.counts[min(index, FLOAT_BINS - 1)] += 1

    def _double(self, toward_low):
        merged = self.counts.reshape(-1, 2).sum(axis=1)
        empty = np.zeros_like(merged)
        span = self.high - self.low
        if toward_low:
            self.counts = np.concatenate([empty, merged])
            self.low -= span
        else:
            self.counts = np.concatenate([merged, empty])
            self.high += span

    def bars(self):
        """(bin edges, counts) of what was seen."""
        if self.counts is None:
            if not self.sample:
                return np.array([0.0, 1.0]), np.array([0])
            self._fix_range()
        return np.linspace(self.low, self.high, FLOAT_BINS + 1), self.counts


def components(action, label=""):
    """Yield (label, value) of every number in an action, arrays element by element."""
    if isinstance(action, dict):
        for key, value in action.items():
            yield from components(value, f"{label}.{key}" if label else str(key))
    elif isinstance(action, (tuple, list)):
        for i, value in enumerate(action):
            yield from components(value, f"{label}[{i}]")
    elif isinstance(action, np.ndarray) and action.ndim > 0:
        for index in np.ndindex(action.shape):
            yield f"{label}[{', '.join(map(str, index))}]", action[index]
    else:
        yield label or "action", action


class ActionStats:
    """One leaf skill's action distribution, per component (at most MAX_COMPONENTS)."""

    def __init__(self):
        self.parts = {}  # label -> FloatHistogram or Counter
        self.more = False  # components beyond MAX_COMPONENTS were left out

    def add(self, action):
        for n, (label, value) in enumerate(components(action)):
            if n >= MAX_COMPONENTS:
                self.more = True
                return
            is_float = isinstance(value, (float, np.floating))
            part = self.parts.get(label)
            if part is None:
                part = self.parts[label] = FloatHistogram() if is_float else Counter()
            if isinstance(part, FloatHistogram):
                part.add(float(value) if is_float else math.nan)
            else:
                key = value.item() if isinstance(value, np.generic) else value
                key = key if isinstance(key, (int, str)) or key is None else str(key)
                part[key if key in part or len(part) < MAX_VALUES else "other"] += 1


class RunStats:
    """What a report shows of one run, fed step by step."""

    def __init__(self):
        self.latency = LatencyStats()
        self.leaves = StepBins(Counter, _merge_counts)  # leaf skill -> steps, per bin
        self.actions = {}  # leaf skill -> ActionStats
        self.leaf_steps = Counter()
        self.steps = 0

    def add(self, entry):
        step, leaf = entry["step"], entry["path"][-1] if entry["path"] else "?"
        self.latency.add(step, entry["us"])
        self.leaves.at(step)[leaf] += 1
        self.leaf_steps[leaf] += 1
        self.actions.setdefault(leaf, ActionStats()).add(entry["action"])
        self.steps += 1


# -- figures ------------------------------------------------------------------------

def _figure(width=9.0, height=2.6):
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), layout="constrained")
    return fig


_SVG_ID = re.compile(r'id="([^"]+)"')


def _svg(fig, prefix):
    """The figure as inline SVG, its ids prefixed so that several fit in one page."""
    import matplotlib

    buffer = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": prefix}):
        fig.savefig(buffer, format="svg")
    text = buffer.getvalue()
    text = text[text.index("<svg"):]
    for name in set(_SVG_ID.findall(text)):
        new = f"{prefix}-{name}"
        text = (text.replace(f'id="{name}"', f'id="{new}"').replace(f"#{name})", f"#{new})")
                .replace(f'href="#{name}"', f'href="#{new}"'))
    return text


def _bin_edges(bins):
    """Edges of the bins along the steps; the last bin ends at the last step seen."""
    return [i * bins.width for i in range(len(bins.bins) + 1)]


def _bin_centres(bins):
    return [start + bins.width / 2 for start in bins.starts()]


def latency_series_figure(runs):
    """Latency along the steps: the mean per bin, the band from min to max."""
    fig = _figure()
    ax = fig.add_subplot()
    for name, stats in runs:
        bins = stats.latency.series
        x = _bin_centres(bins)
        mean = [b[1] / b[0] if b[0] else math.nan for b in bins.bins]
        line, = ax.plot(x, mean, lw=1, label=f"{name} (mean per {bins.width} steps)" if name
                        else f"mean per {bins.width} step(s)")
        ax.fill_between(x, [b[2] for b in bins.bins], [b[3] for b in bins.bins],
                        color=line.get_color(), alpha=0.2, lw=0)
    ax.set_yscale("log")
    ax.set_xlabel("step")
    ax.set_ylabel("latency (µs)")
    ax.legend(loc="upper right", fontsize=8)
    return fig


def latency_histogram_figure(runs):
    fig = _figure()
    ax = fig.add_subplot()
    for name, stats in runs:
        lat = stats.latency
        shown = Counter()  # the fine bins that place the quantiles, coarser for the eye
        for index, count in lat.histogram.items():
            shown[index // SHOWN_BIN] += count
        first, last = min(shown), max(shown)
        edges = [10 ** (i * SHOWN_BIN / LATENCY_BINS_PER_DECADE) for i in range(first, last + 2)]
        bars = ax.stairs([shown[i] for i in range(first, last + 1)], edges, fill=True,
                         alpha=0.6, label=name or None)
        color = bars.get_facecolor()
        for q, style in ((0.5, "--"), (0.99, ":")):
            value = lat.quantile(q)
            label = f"{name + ' ' if name else ''}p{round(q * 100)} {value:.1f} µs"
            ax.axvline(value, ls=style, color=color[:3], alpha=1, label=label)
    ax.set_xscale("log")
    ax.set_xlabel("latency (µs)")
    ax.set_ylabel("steps")
    ax.legend(loc="upper right", fontsize=8)
    return fig


def _leaf_colors(names):
    from matplotlib import colormaps

    cmap = colormaps["tab10"]
    return {name: cmap(i % 10) for i, name in enumerate(sorted(names))}


def leaves_figure(runs):
    """Which leaf skill decided, as the share of steps per bin (one strip per run)."""
    names = sorted({leaf for _, stats in runs for b in stats.leaves.bins for leaf in b})
    colors = _leaf_colors(names)
    fig = _figure(height=1.4 + 1.1 * len(runs))
    axes = fig.subplots(len(runs), 1, sharex=True, squeeze=False)[:, 0]
    for ax, (name, stats) in zip(axes, runs):
        bins = stats.leaves
        edges = _bin_edges(bins)
        bottom = np.zeros(len(bins.bins))
        for leaf in names:
            share = np.array([b[leaf] / max(1, sum(b.values())) for b in bins.bins])
            ax.stairs(bottom + share, edges, baseline=bottom.copy(), fill=True,
                      color=colors[leaf], label=leaf)
            bottom += share
        ax.set_ylim(0, 1)
        ax.set_xlim(0, max(1, edges[-1]))
        ax.set_yticks([])
        ax.set_ylabel(name or "share", rotation=0, ha="right", va="center")
    axes[0].legend(loc="lower left", bbox_to_anchor=(0, 1.02), ncol=max(1, len(names)),
                   fontsize=8, frameon=False)
    axes[-1].set_xlabel("step")
    return fig


def actions_figure(leaf, stats):
    """One panel per action component: bars of values, or a histogram of floats."""
    parts = list(stats.parts.items())
    columns = min(4, len(parts))
    rows = math.ceil(len(parts) / columns)
    fig = _figure(width=2.4 * columns + 0.6, height=2.0 * rows + 0.4)
    axes = fig.subplots(rows, columns, squeeze=False).reshape(-1)
    for ax, (label, part) in zip(axes, parts):
        if isinstance(part, FloatHistogram):
            edges, counts = part.bars()
            ax.stairs(counts, edges, fill=True, alpha=0.8)
            title = label + (f" ({part.nan} non-finite)" if part.nan else "")
        else:
            keys = sorted(part, key=lambda k: (isinstance(k, str), k if not isinstance(k, str) else 0, str(k)))
            ax.bar([str(k) for k in keys], [part[k] for k in keys], alpha=0.8)
            title = label
        ax.set_title(title, fontsize=9)
        ax.tick_params(labelsize=8)
    for ax in axes[len(parts):]:
        ax.set_visible(False)
    fig.suptitle(leaf + (f" (first {MAX_COMPONENTS} components)" if stats.more else ""),
                 fontsize=10)
    return fig


def divergence_figure(bins, first):
    """Share of steps that differ, per bin, with the first divergent step marked."""
    fig = _figure(height=2.2)
    ax = fig.add_subplot()
    share = [d / n if n else 0 for n, d in bins.bins]
    ax.stairs(share, _bin_edges(bins), fill=True, color="tab:red")
    if first is not None:
        ax.axvline(first, color="black", ls="--", lw=1, label=f"first divergent step {first}")
        ax.legend(loc="upper right", fontsize=8)
    ax.set_ylim(0, 1.05)
    ax.set_xlim(0, max(1, len(bins.bins) * bins.width))
    ax.set_xlabel("step")
    ax.set_ylabel("steps that differ")
    return fig


# -- the page ---------------------------------------------------------------------

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; padding: 0 1em; max-width: 70em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
td.n { text-align: right; } .bad { color: #b00; font-weight: bold; }
figure { margin: 0.8em 0; } figure svg { max-width: 100%; height: auto; }
figcaption { font-size: 0.85em; color: #555; }
.row { display: flex; flex-wrap: wrap; gap: 0 1.5em; align-items: flex-start; }
.row figure { max-width: 34em; }
code { font-size: 0.9em; }
"""


class Page:
    """An HTML page built section by section."""

    def __init__(self, title):
        self.title = title
        self.parts = []
        self.figures = 0

    def heading(self, text):
        self.parts.append(f"<h2>{html.escape(text)}</h2>")

    def paragraph(self, text, css=None):
        cls = f' class="{css}"' if css else ""
        self.parts.append(f"<p{cls}>{html.escape(text)}</p>")

    def pre(self, text):
        self.parts.append(f"<pre>{html.escape(text)}</pre>")

    def table(self, head, rows):
        cells = "".join(f"<th>{html.escape(str(h))}</th>" for h in head) if head else ""
        body = []
        for row in rows:
            tds = "".join(
                f'<td class="n">{v}</td>' if isinstance(v, (int, float)) else f"<td>{html.escape(str(v))}</td>"
                for v in row)
            body.append(f"<tr>{tds}</tr>")
        head_row = f"<tr>{cells}</tr>" if cells else ""
        self.parts.append(f"<table>{head_row}{''.join(body)}</table>")

    def start_row(self):
        self.parts.append('<div class="row">')

    def end_row(self):
        self.parts.append("</div>")

    def figure(self, name, fig, caption):
        self.figures += 1
        svg = _svg(fig, f"f{self.figures}")
        self.parts.append(f'<figure id="{name}" class="plot">{svg}'
                          f"<figcaption>{html.escape(caption)}</figcaption></figure>")

    def write(self, path):
        text = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>{html.escape(self.title)}</title><style>{STYLE}</style></head><body>"
                f"<h1>{html.escape(self.title)}</h1>\n" + "\n".join(self.parts) + "\n</body></html>\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def _describe(header):
    v = header.get("versions", {})
    obs = header.get("observations", {})
    return [("agent", header.get("agent")), ("skill", header.get("skill")),
            ("observations", obs.get("source")),
            ("versions", ", ".join(f"{k} {v[k]}" for k in v))]


def _model_rows(headers):
    skills = sorted({s for h in headers for s in h.get("models", {})})
    return [[s] + [h.get("models", {}).get(s, {}).get("sha256", "-")[:16] for h in headers]
            for s in skills]


def _run_sections(page, runs):
    label = " and ".join(name for name, _ in runs) if runs[0][0] else ""
    page.heading("Latency")
    page.figure("latency-steps", latency_series_figure(runs),
                "Latency of each step (await runner.execute), mean per bin with min–max band"
                + (f": {label}" if label else ""))
    page.figure("latency-histogram", latency_histogram_figure(runs),
                "Latency histogram with p50 and p99 marked")
    page.heading("Which skill decided")
    page.figure("leaf-skills", leaves_figure(runs),
                "Share of steps per leaf skill along the steps")
    for name, stats in runs:
        page.heading("Actions" + (f" ({name})" if name else ""))
        page.paragraph("Per skill that decided: bars of the values of discrete actions, "
                       "histograms per dimension of float (Box) actions.")
        page.start_row()
        for leaf in sorted(stats.actions):
            page.figure(f"actions-{name or 'run'}-{leaf}", actions_figure(leaf, stats.actions[leaf]),
                        f"{leaf}: {stats.leaf_steps[leaf]} steps")
        page.end_row()


class RunReport:
    """The report of one run: fed with each step's entry, then written."""

    def __init__(self, header):
        self.header = header
        self.stats = RunStats()

    def add(self, entry):
        self.stats.add(entry)

    def write(self, path):
        h = self.header
        page = Page(f"Run of {h.get('agent')}, skill {h.get('skill')}: {self.stats.steps} steps")
        lat = self.stats.latency
        page.table(None, _describe(h) + [
            ("latency", f"p50 {lat.quantile(0.5):.1f} µs, p99 {lat.quantile(0.99):.1f} µs")])
        page.heading("Models")
        page.table(["skill", "sha256"], _model_rows([h]))
        _run_sections(page, [("", self.stats)])
        page.write(path)


def write_compare_report(path, comparison):
    """The report of a comparison (``korva_inference.compare.Comparison``)."""
    c = comparison
    page = Page(f"Comparison: {c.base.path} vs {c.cand.path}")
    page.paragraph(c.verdict(), css="bad" if c.differs else None)
    page.table(["", "base", "candidate"],
               [(k, a, b) for (k, a), (_, b) in zip(_describe(c.base.header), _describe(c.cand.header))])
    page.heading("Models")
    page.table(["skill", "base sha256", "candidate sha256"],
               _model_rows([c.base.header, c.cand.header]))
    page.heading("Where the runs diverge")
    page.figure("divergence", divergence_figure(c.divergence, c.first and c.first["step"]),
                "Share of steps whose path or action differs, along the steps")
    page.table(*c.skill_table())
    if c.first:
        page.pre(c.first_text())
    _run_sections(page, [("base", c.base_stats), ("candidate", c.cand_stats)])
    page.write(path)

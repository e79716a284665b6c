"""HTML reports of a run, or of two runs compared: one self-contained file.

``korva-run ... --report RUN.html`` and ``korva-compare ... --report DIFF.html``
write them. The page holds its plots as inline SVG drawn with matplotlib
(``pip install "korva_inference[report]"``) and nothing that is fetched: no
scripts, styles, fonts or images from elsewhere. Every text that comes from
an agent or a record (names, paths, actions, messages) is escaped for HTML
and drawn by matplotlib as written (no mathtext, no TeX), and the page is
written to a temporary file beside its path and renamed into place.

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
MAX_MARKS = 5000  # divergent steps marked one by one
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
    """A histogram of floats, one row of counts per run on the same bins,
    whose range doubles to take in values outside it."""

    def __init__(self, runs=1):
        self.sample = []  # the first (value, run), before the range is fixed
        self.low = self.high = None
        self.counts = None  # runs x FLOAT_BINS
        self.nan = [0] * runs

    def add(self, value, run=0):
        if math.isnan(value) or math.isinf(value):
            self.nan[run] += 1
            return
        if self.counts is None:
            self.sample.append((value, run))
            if len(self.sample) >= RANGE_SAMPLE:
                self._fix_range()
            return
        self._count(value, run)

    def _fix_range(self):
        values = [value for value, _ in self.sample] or [0.0]
        low, high = min(values), max(values)
        pad = (high - low) * 0.01 or max(abs(low) * 0.01, 0.5)
        self.low, self.high = low - pad, high + pad
        self.counts = np.zeros((len(self.nan), FLOAT_BINS), dtype=np.int64)
        for value, run in self.sample:
            self._count(value, run)
        self.sample = []

    def _count(self, value, run):
        while value < self.low or value >= self.high:
            self._double(toward_low=value < self.low)
        index = int((value - self.low) / (self.high - self.low) * FLOAT_BINS)
        self.counts[run, min(index, FLOAT_BINS - 1)] += 1

    def _double(self, toward_low):
        merged = self.counts.reshape(len(self.nan), -1, 2).sum(axis=2)
        empty = np.zeros_like(merged)
        span = self.high - self.low
        if toward_low:
            self.counts = np.concatenate([empty, merged], axis=1)
            self.low -= span
        else:
            self.counts = np.concatenate([merged, empty], axis=1)
            self.high += span

    def bars(self, run=0):
        """(bin edges, counts of ``run``) of what was seen."""
        if self.counts is None:
            self._fix_range()
        return np.linspace(self.low, self.high, FLOAT_BINS + 1), self.counts[run]


class DiscreteCounts:
    """How often each value came, per run (at most MAX_VALUES values; the rest are "other")."""

    def __init__(self, runs=1):
        self.counts = [Counter() for _ in range(runs)]
        self.keys = set()

    def add(self, value, run=0):
        key = value.item() if isinstance(value, np.generic) else value
        key = key if isinstance(key, (int, str)) or key is None else str(key)
        if key not in self.keys:
            if len(self.keys) >= MAX_VALUES:
                key = "other"
            self.keys.add(key)
        self.counts[run][key] += 1

    def sorted_keys(self):
        return sorted(self.keys, key=lambda k: (isinstance(k, str), k if isinstance(k, int) else 0,
                                                str(k)))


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
    """One leaf skill's action distribution per component (at most
    MAX_COMPONENTS), for one run or for several on shared bins."""

    def __init__(self, runs=1):
        self.runs = runs
        self.parts = {}  # label -> FloatHistogram or DiscreteCounts
        self.more = False  # components beyond MAX_COMPONENTS were left out
        self.steps = [0] * runs

    def add(self, action, run=0):
        self.steps[run] += 1
        for n, (label, value) in enumerate(components(action)):
            if n >= MAX_COMPONENTS:
                self.more = True
                return
            is_float = isinstance(value, (float, np.floating))
            part = self.parts.get(label)
            if part is None:
                part = self.parts[label] = (FloatHistogram(self.runs) if is_float
                                            else DiscreteCounts(self.runs))
            if isinstance(part, FloatHistogram):
                part.add(float(value) if is_float else math.nan, run)
            else:
                part.add(value, run)


class Divergence:
    """Where two runs diverge: the step of each divergent step (the first
    MAX_MARKS), by kind, and the share of divergent steps per bin."""

    KINDS = ("choice", "action")  # a selector chose another child (or the paths differ); another action

    def __init__(self):
        self.marks = {kind: [] for kind in self.KINDS}
        self.marked = 0
        self.unmarked = 0  # divergent steps beyond MAX_MARKS
        self.bins = StepBins(lambda: [0, 0], lambda a, b: [a[0] + b[0], a[1] + b[1]])

    def add(self, step, kind):
        """Step ``step`` diverged in ``kind`` ("choice", "path", "action") or not (None)."""
        acc = self.bins.at(step)
        acc[0] += 1
        if kind is None:
            return
        acc[1] += 1
        if self.marked < MAX_MARKS:
            self.marks["action" if kind == "action" else "choice"].append(step)
            self.marked += 1
        else:
            self.unmarked += 1


class RunStats:
    """What a report shows of one run, fed step by step."""

    def __init__(self, actions=True):
        self.latency = LatencyStats()
        self.leaves = StepBins(Counter, _merge_counts)  # leaf skill -> steps, per bin
        self.actions = {} if actions else None  # leaf skill -> ActionStats
        self.leaf_steps = Counter()
        self.steps = 0

    def add(self, entry):
        step, leaf = entry["step"], entry["path"][-1] if entry["path"] else "?"
        self.latency.add(step, entry["us"])
        self.leaves.at(step)[leaf] += 1
        self.leaf_steps[leaf] += 1
        if self.actions is not None:
            self.actions.setdefault(leaf, ActionStats()).add(entry["action"])
        self.steps += 1


# -- figures ------------------------------------------------------------------------
#
# Every text drawn comes from an agent or a record: the reports are drawn with
# matplotlib's mathtext and TeX off (``literal_text``), so that "$" or "_" in a
# name is drawn as written, and matplotlib escapes what it writes into the SVG.

RUN_COLORS = ("tab:blue", "tab:orange")  # base, candidate


def literal_text():
    """A matplotlib context in which every text is drawn as written."""
    import matplotlib

    return matplotlib.rc_context({"text.parse_math": False, "text.usetex": False,
                                  "svg.fonttype": "none"})


def _label(text):
    """A legend label drawn as written (matplotlib hides labels starting with "_")."""
    text = str(text)
    return "\u200b" + text if text.startswith("_") else text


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


def _plain_log_ticks(axis):
    """Tick labels of a log axis as plain numbers (matplotlib's own are mathtext)."""
    from matplotlib.ticker import FuncFormatter, NullFormatter

    axis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
    axis.set_minor_formatter(NullFormatter())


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
    _plain_log_ticks(ax.yaxis)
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
        if not shown:
            continue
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
    _plain_log_ticks(ax.xaxis)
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
                      color=colors[leaf], label=_label(leaf))
            bottom += share
        ax.set_ylim(0, 1)
        ax.set_xlim(0, max(1, edges[-1]))
        ax.set_yticks([0, 1], ["0", "1"], fontsize=7)
        ax.set_ylabel(f"{name + ': ' if name else ''}share of\nsteps per {bins.width}",
                      fontsize=8)
    axes[0].legend(loc="lower left", bbox_to_anchor=(0, 1.02), ncol=max(1, min(len(names), 6)),
                   fontsize=8, frameon=False)
    axes[-1].set_xlabel("step")
    return fig


def actions_figure(leaf, stats, run_names=("",), changed=False):
    """One panel per action component: bars of values, or a histogram of
    floats; with several runs, overlaid on the same axes and bins."""
    parts = list(stats.parts.items())
    columns = max(1, min(4, len(parts)))
    rows = max(1, math.ceil(len(parts) / columns))
    fig = _figure(width=2.6 * columns + 0.6, height=2.1 * rows + 0.5)
    axes = fig.subplots(rows, columns, squeeze=False).reshape(-1)
    overlay = len(run_names) > 1
    for ax, (label, part) in zip(axes, parts):
        if isinstance(part, FloatHistogram):
            nan = 0
            for run, name in enumerate(run_names):
                edges, counts = part.bars(run)
                color = RUN_COLORS[run % 2] if overlay else None
                ax.stairs(counts, edges, fill=True, alpha=0.35 if overlay else 0.8, color=color,
                          label=_label(name) if name else None)
                if overlay:
                    ax.stairs(counts, edges, color=color, lw=1.2)
                nan += part.nan[run]
            title = label + (f" ({nan} non-finite)" if nan else "")
            ax.set_xlabel("value (action-space units)", fontsize=8)
        else:
            keys = part.sorted_keys()
            width = 0.8 / len(run_names)
            for run, name in enumerate(run_names):
                offset = (run - (len(run_names) - 1) / 2) * width
                ax.bar([i + offset for i in range(len(keys))], [part.counts[run][k] for k in keys],
                       width=width, alpha=0.8, color=RUN_COLORS[run % 2] if overlay else None,
                       label=_label(name) if name else None)
            ax.set_xticks(range(len(keys)), [str(k) for k in keys])
            title = label
            ax.set_xlabel("value (index)", fontsize=8)
        ax.set_ylabel("steps", fontsize=8)
        ax.set_title(title, fontsize=9)
        ax.tick_params(labelsize=8)
    if overlay and parts:
        axes[0].legend(fontsize=7)
    for ax in axes[len(parts):]:
        ax.set_visible(False)
    suptitle = leaf + (f" (first {MAX_COMPONENTS} components)" if stats.more else "")
    if changed:
        suptitle += ": model changed"
    fig.suptitle(suptitle, fontsize=10, color="#b00" if changed else "black",
                 fontweight="bold" if changed else "normal")
    return fig


def divergence_figure(divergence, first):
    """Above, one mark per divergent step, by kind (visible however few
    there are); below, the share of steps that differ per bin, on a scale
    fitted to it."""
    fig = _figure(height=3.4)
    rug, share_ax = fig.subplots(2, 1, sharex=True, height_ratios=[1, 1.4])
    bins = divergence.bins
    end = max(1, len(bins.bins) * bins.width)
    rows = {"choice": ("selector chose another child", "tab:purple"),
            "action": ("action beyond tolerance", "tab:red")}
    for offset, kind in enumerate(Divergence.KINDS):
        steps = divergence.marks[kind]
        label, color = rows[kind]
        collection = rug.eventplot([steps], lineoffsets=[offset], linelengths=0.8,
                                   linewidths=0.8, colors=[color])[0]
        collection.set_gid(f"divergent-{kind}")
    rug.set_yticks([0, 1], [rows[k][0] for k in Divergence.KINDS], fontsize=8)
    rug.set_ylim(-0.6, 1.6)
    rug.set_ylabel("divergent\nstep", fontsize=8)
    marked = divergence.marked
    title = (f"{marked} divergent steps, one mark each" if not divergence.unmarked else
             f"the first {marked} divergent steps marked, {divergence.unmarked} more not marked")
    if not marked:
        title = "no divergent step"
    rug.set_title(title, fontsize=9, loc="left")
    share = [100 * d / n if n else 0 for n, d in bins.bins]
    share_ax.stairs(share, _bin_edges(bins), fill=True, color="tab:red")
    top = max(share) if share else 0
    share_ax.set_ylim(0, top * 1.15 if top else 1)
    if first is not None:  # below only, where it hides no mark
        share_ax.axvline(first, color="black", ls="--", lw=0.8,
                         label=f"first divergent step: {first}")
        share_ax.legend(loc="upper right", fontsize=8)
    share_ax.set_xlim(-0.01 * end, 1.01 * end)  # marks at the first and last step stay whole
    share_ax.set_xlabel("step")
    share_ax.set_ylabel(f"steps that differ\n(% per {bins.width} steps)", fontsize=8)
    return fig


# -- the page ---------------------------------------------------------------------

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; padding: 0 1em; max-width: 70em; color: #222; }
h1 { font-size: 1.4em; overflow-wrap: anywhere; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; margin: 0.4em 0; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
td.n { text-align: right; } .bad { color: #b00; font-weight: bold; }
.good { color: #070; font-weight: bold; } tr.changed td { background: #fde8e8; }
tr.changed td:first-child { color: #b00; font-weight: bold; }
td.differ { background: #fde8e8; font-weight: bold; }
figure { margin: 0.8em 0; } figure svg { max-width: 100%; height: auto; }
figcaption { font-size: 0.85em; color: #555; }
.row { display: flex; flex-wrap: wrap; gap: 0 1.5em; align-items: flex-start; }
.row figure { max-width: 34em; }
code, pre { font-size: 0.9em; } pre { white-space: pre-wrap; overflow-wrap: anywhere; }
.note { color: #555; }
"""


def _escape(value):
    return html.escape(str(value), quote=True)


class Page:
    """An HTML page built section by section; every text given is escaped."""

    def __init__(self, title):
        self.title = title
        self.parts = []
        self.figures = 0

    def heading(self, text):
        self.parts.append(f"<h2>{_escape(text)}</h2>")

    def paragraph(self, text, css=None):
        cls = f' class="{_escape(css)}"' if css else ""
        self.parts.append(f"<p{cls}>{_escape(text)}</p>")

    def pre(self, text):
        self.parts.append(f"<pre>{_escape(text)}</pre>")

    def table(self, head, rows, row_classes=None, cell_classes=None):
        """``row_classes``: a CSS class per row (or None); ``cell_classes``:
        {(row, column): class}."""
        cells = "".join(f"<th>{_escape(h)}</th>" for h in head) if head else ""
        body = []
        for r, row in enumerate(rows):
            tds = []
            for col, v in enumerate(row):
                css = (cell_classes or {}).get((r, col))
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    css = f"n {css}" if css else "n"
                attr = f' class="{_escape(css)}"' if css else ""
                tds.append(f"<td{attr}>{_escape(v)}</td>")
            css = row_classes[r] if row_classes else None
            attr = f' class="{_escape(css)}"' if css else ""
            body.append(f"<tr{attr}>{''.join(tds)}</tr>")
        head_row = f"<tr>{cells}</tr>" if cells else ""
        self.parts.append(f"<table>{head_row}{''.join(body)}</table>")

    def start_row(self):
        self.parts.append('<div class="row">')

    def end_row(self):
        self.parts.append("</div>")

    def figure(self, name, fig, caption):
        self.figures += 1
        svg = _svg(fig, f"f{self.figures}")
        self.parts.append(f'<figure id="{_escape(name)}" class="plot">{svg}'
                          f"<figcaption>{_escape(caption)}</figcaption></figure>")

    def write(self, path):
        """Write the page to a file beside ``path``, then rename it into place."""
        from korva_inference._cli import atomic_output

        text = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>{_escape(self.title)}</title><style>{STYLE}</style></head><body>"
                f"<h1>{_escape(self.title)}</h1>\n" + "\n".join(self.parts) + "\n</body></html>\n")
        with atomic_output(path) as f:
            f.write(text)


def _describe(header):
    v = header.get("versions", {})
    obs = header.get("observations", {})
    return [("agent", header.get("agent")), ("skill", header.get("skill")),
            ("observations", obs.get("source")),
            ("versions", ", ".join(f"{k} {v[k]}" for k in v))]


def _model_rows(headers):
    skills = sorted({s for h in headers for s in h.get("models", {})})
    return [[s] + [str(h.get("models", {}).get(s, {}).get("sha256") or "-")[:16] for h in headers]
            for s in skills]


def _run_sections(page, runs, latency_note=None):
    label = " and ".join(name for name, _ in runs) if runs[0][0] else ""
    page.heading("Latency")
    if latency_note:
        page.paragraph(latency_note, css="bad")
    page.figure("latency-steps", latency_series_figure(runs),
                "Latency of each step (await runner.execute), mean per bin with min–max band"
                + (f": {label}" if label else ""))
    page.figure("latency-histogram", latency_histogram_figure(runs),
                "Latency histogram with p50 and p99 marked")
    page.heading("Which skill decided")
    page.figure("leaf-skills", leaves_figure(runs),
                "Share of steps per leaf skill along the steps")


class RunReport:
    """The report of one run: fed with each step's entry, then written."""

    def __init__(self, header):
        self.header = header
        self.stats = RunStats()
        self.notes = []  # texts shown under the title: an error, an interruption

    def add(self, entry):
        self.stats.add(entry)

    def note(self, text):
        """Show ``text`` (escaped, as every text) under the report's title."""
        self.notes.append(str(text))

    def write(self, path):
        with literal_text():
            self._write(path)

    def _write(self, path):
        h, stats = self.header, self.stats
        page = Page(f"Run of {h.get('agent')}, skill {h.get('skill')}: {stats.steps} steps")
        for text in self.notes:
            page.paragraph(text, css="bad")
        lat = stats.latency
        latency = (f"p50 {lat.quantile(0.5):.1f} µs, p99 {lat.quantile(0.99):.1f} µs"
                   if lat.count else "no step")
        page.table(None, _describe(h) + [("latency", latency)])
        page.heading("Models")
        page.table(["skill", "sha256"], _model_rows([h]))
        if stats.steps:
            _run_sections(page, [("", stats)])
        page.heading("Actions")
        page.paragraph("Per skill that decided: bars of the values of discrete actions, "
                       "histograms per dimension of float (Box) actions.")
        page.start_row()
        for leaf in sorted(stats.actions):
            page.figure(f"actions-run-{leaf}", actions_figure(leaf, stats.actions[leaf]),
                        f"{leaf}: {stats.leaf_steps[leaf]} steps")
        page.end_row()
        page.write(path)


def write_compare_report(path, comparison, top=()):
    """The report of a comparison (``korva_inference.compare.Comparison``)
    with its most divergent steps ``top``."""
    with literal_text():
        _write_compare_report(path, comparison, top)


def _write_compare_report(path, c, top):
    from korva_inference.compare import (NOT_COMPARABLE_FOR_SPEED, models_changed,
                                         observation_place, path_text)
    from korva_inference.run import format_action

    page = Page(f"Comparison: {c.base.path} vs {c.cand.path}")
    word = c.verdict_word
    page.paragraph(c.verdict(), css={"SAME": "good", "WITHIN": None}.get(word, "bad"))
    for note in c.notes:
        page.paragraph(f"Note: {note}", css="note")
    page.table(["", "base", "candidate"],
               [(k, a, b) for (k, a), (_, b) in zip(_describe(c.base.header), _describe(c.cand.header))]
               + [("steps", c.base.count, c.cand.count)])

    changed = models_changed(c.base, c.cand)
    page.heading("Models")
    rows = _model_rows([c.base.header, c.cand.header])
    page.table(["skill", "base sha256", "candidate sha256", ""],
               [row + ["changed" if row[0] in changed else ""] for row in rows],
               row_classes=["changed" if row[0] in changed else None for row in rows])
    page.paragraph(f"Models that differ: {', '.join(changed) if changed else 'none'}",
                   css="bad" if changed else None)

    page.heading("Where the runs diverge")
    page.figure("divergence", divergence_figure(c.divergence, c.first and c.first["step"]),
                "Above, one mark per divergent step (a selector chose another child, or the "
                "action differs beyond tolerance); below, the share of steps that differ per "
                "bin, on a scale fitted to it, and the first divergent step dashed")
    head, rows = c.skill_table()
    page.table(head, rows, row_classes=["changed" if row[0] in changed else None for row in rows])
    head, rows = c.dimension_table()
    if rows:
        page.heading("Differences per action dimension")
        page.paragraph("|base - candidate| per action component, over the steps where the "
                       "skill decided in both runs; p50 and p99 within about 1 %.")
        page.table(head, rows)
    choices = c.choice_tables()
    if choices:
        page.heading("Selector choices")
        page.paragraph("Per selector, the steps where both runs reached it: rows are the "
                       "child the base chose, columns the child the candidate chose; "
                       "off the diagonal they differ.")
        for name, children, counts in choices:
            page.paragraph(f"{name}")
            page.table(["base \\ candidate"] + children,
                       [[a] + [counts.get((a, b), 0) for b in children] for a in children],
                       cell_classes={(i, j + 1): "differ"
                                     for i, a in enumerate(children) for j, b in enumerate(children)
                                     if a != b and counts.get((a, b))})
    if top:
        page.heading(f"Top {len(top)} divergent steps")
        page.table(["step", "divergence", "observation", "base", "candidate"],
                   [[s["step"], f"{s['kind']} in {s['skill']}"
                     + (f", largest {s['largest']:.3g}" if s["kind"] == "action" else ""),
                     observation_place(c, s) + (f": {s['observation']}" if s.get("observation")
                                                else ""),
                     f"{path_text(s['base'])}: {format_action(s['base']['action'])}",
                     f"{path_text(s['cand'])}: {format_action(s['cand']['action'])}"]
                    for s in top])

    page.heading("Actions, base and candidate on the same axes")
    page.paragraph("Per skill that decided: bars of the values of discrete actions, histograms "
                   "per dimension of float (Box) actions; base blue, candidate orange.")
    page.start_row()
    for leaf in sorted(c.actions):
        stats = c.actions[leaf]
        page.figure(f"actions-{leaf}", actions_figure(leaf, stats, ("base", "candidate"),
                                                      changed=leaf in changed),
                    f"{leaf}: {stats.steps[0]} steps in the base, {stats.steps[1]} in the "
                    f"candidate" + ("; its model changed" if leaf in changed else ""))
    page.end_row()
    runs = [("base", c.base_stats), ("candidate", c.cand_stats)]
    if c.steps:
        _run_sections(page, runs, latency_note=f"Latencies {NOT_COMPARABLE_FOR_SPEED}.")
    page.write(path)

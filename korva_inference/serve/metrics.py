"""The server's Prometheus metrics."""
from __future__ import annotations


class Metrics:
    """The server's Prometheus metrics, in a registry of its own."""

    LATENCY_BUCKETS = (50e-6, 100e-6, 200e-6, 300e-6, 500e-6, 750e-6, 1e-3, 2e-3, 5e-3,
                       10e-3, 25e-3, 50e-3, 100e-3, 250e-3, 1.0, 5.0)

    def __init__(self):
        import prometheus_client as prom

        self.registry = prom.CollectorRegistry()
        self.requests = prom.Counter("korva_serve_requests", "HTTP requests answered, by "
                                     "endpoint and status", ["endpoint", "status"],
                                     registry=self.registry)
        self.errors = prom.Counter("korva_serve_errors", "Requests answered with an error, "
                                   "by kind", ["kind"], registry=self.registry)
        self.latency = prom.Histogram("korva_serve_step_seconds", "Time of a step inside the "
                                      "server: parsing, the agent and the answer",
                                      buckets=self.LATENCY_BUCKETS, registry=self.registry)
        self.skill_steps = prom.Counter("korva_serve_skill_steps", "Steps decided by each skill",
                                        ["skill"], registry=self.registry)
        self.episodes = prom.Gauge("korva_serve_episodes", "Live episodes", registry=self.registry)
        self.swaps = prom.Counter("korva_serve_swaps", "Hot swaps, by outcome", ["outcome"],
                                  registry=self.registry)
        self._children = {}

    def count(self, endpoint, status):
        key = (endpoint, status)
        child = self._children.get(key)
        if child is None:
            child = self._children[key] = self.requests.labels(endpoint, str(status))
        child.inc()

    def decided(self, skill):
        key = ("skill", skill)
        child = self._children.get(key)
        if child is None:
            child = self._children[key] = self.skill_steps.labels(skill)
        child.inc()

    def text(self):
        import prometheus_client as prom

        return prom.generate_latest(self.registry), prom.CONTENT_TYPE_LATEST

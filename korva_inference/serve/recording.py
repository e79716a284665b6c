"""--record: served steps in the records' form, for korva-compare."""
from __future__ import annotations

import hashlib
import json

from korva_inference.record import RECORD_KIND, RECORD_VERSION, RecordWriter, versions


class ServedRecord:
    """--record: every answered step of one agent version, as korva-run records a run.

    Steps are written in the order they are answered (episodes interleave).
    Each step's observation is identified by the compact JSON of its
    "sensors" as the client sent them, one line each, so a record of
    `korva-run --observations` on a file of those lines compares with it.
    """

    def __init__(self, path, version, observations_source):
        self.path = path
        self.steps = 0
        self.digest = hashlib.sha256()
        self._writer = RecordWriter(path)
        self._writer.write({"record": RECORD_KIND, "version": RECORD_VERSION,
                            "agent": version.agent.id, "skill": version.label,
                            "versions": versions(), "models": version.models,
                            "observations": {"source": observations_source}})
        self.version = version

    def step(self, sensors_json, names, chose, action_json, latency_ns):
        self.digest.update(sensors_json.encode() + b"\n")
        self._writer.write_text(f'{{"step":{self.steps},"line":{self.steps + 1},'
                                f'"path":{compact(names)},"chose":{compact(chose)},'
                                f'"action":{action_json},"us":{latency_ns / 1e3}}}')
        self.steps += 1

    def close(self, error=None):
        trailer = {"steps": self.steps, "observations": {"sha256": self.digest.hexdigest()}}
        if error:
            trailer["error"] = error
        self._writer.close(trailer)


def compact(value):
    return json.dumps(value, separators=(",", ":"))

"""Records of a run: one JSON line per step, written as the run goes.

A record is a JSON-lines file (UTF-8):

- the first line, the header: ``{"record": "korva-run", "version": 1, "agent":
  ..., "folder": the agent folder, "skill": ..., "versions": {...}, "models": {skill: {"file", "sha256"}},
  "observations": {"source": ...}}``;
- one line per step: ``{"step": i, "line": n, "path": [skill, ...], "chose":
  [index, ...], "action": ..., "us": latency}``: ``line`` is the observation's
  line in its file (null for generated observations), ``path`` the skills the
  step went through, top first, and ``chose[k]`` the index of ``path[k + 1]``
  among the children of ``path[k]`` (the child each selector chose);
- the last line, the trailer: ``{"end": true, "steps": N, "observations":
  {"sha256": ...}}``, plus ``"error"`` when a step failed and ended the run,
  or ``"interrupted": true`` when Ctrl-C ended it. Either way the record is
  complete and comparable up to its last step.

Actions are written in a JSON form that reads back exactly (``encode`` and
``decode``): numpy arrays as ``{"ndarray": dtype, "shape": [...], "data":
[...]}``, numpy scalars as ``{"scalar": dtype, "data": value}``, tuples as
``{"tuple": [...]}``, dicts as ``{"dict": [[key, value], ...]}``; Python
numbers, strings, booleans, None and lists as themselves. Non-finite floats
are written as the strings "nan", "inf" and "-inf".

Every line ends with ``"h"``: the CRC-32 (8 hex digits) of the text of every
line so far, each line's text up to ``"h"``, so that a reader finds the first
line that was changed, removed or reordered; the trailer also holds the
SHA-256 of all lines before it, and a record without its trailer is
truncated. (This catches accidents, not forgery.)

A record is written to a temporary file beside its path and renamed to it
once its trailer is written, so a record under its own name is always whole.
"""
from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import sys
import zlib
from dataclasses import dataclass

import numpy as np

from korva_inference._cli import atomic_output

RECORD_KIND = "korva-run"
RECORD_VERSION = 1
HASH_FIELD = ',"h":"'
STEPS_PER_BATCH = 1024  # steps kept before their lines are formatted and written together


class RecordError(Exception):
    """A record that cannot be read: unreadable, truncated, edited or of another kind."""

    def __init__(self, path, line, message):
        where = f"{path}: line {line}" if line else str(path)
        super().__init__(f"{where}: {message}")
        self.path = path
        self.line = line


# -- actions as JSON ------------------------------------------------------------

_NON_FINITE = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


def _finite_or_text(value):
    if isinstance(value, list):
        return [_finite_or_text(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else "inf" if value > 0 else "-inf"
    return value


def encode(value):
    """The JSON form of an action (see the module's docstring)."""
    if isinstance(value, np.ndarray):
        return {"ndarray": value.dtype.str if value.dtype.fields else value.dtype.name,
                "shape": list(value.shape), "data": value.tolist()}
    if isinstance(value, np.generic):
        return {"scalar": value.dtype.name, "data": value.item()}
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else {"float": _finite_or_text(value)}
    if isinstance(value, tuple):
        return {"tuple": [encode(v) for v in value]}
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        return {"dict": [[encode(k), encode(v)] for k, v in value.items()]}
    return {"repr": repr(value), "type": type(value).__name__}


_to_json = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode
_array_prefixes = {}  # (dtype, shape) -> the JSON text before an array's data


class RawJson(str):
    """An action already in its JSON text."""


def encode_json(value):
    """The JSON text of ``encode(value)``, strict (non-finite floats as text)."""
    if type(value) is RawJson:
        return value
    try:
        if type(value) is np.ndarray and not value.dtype.fields:
            key = (value.dtype, value.shape)
            prefix = _array_prefixes.get(key)
            if prefix is None:
                prefix = _array_prefixes[key] = (f'{{"ndarray":"{value.dtype.name}","shape":'
                                                 f'{_to_json(list(value.shape))},"data":')
            return prefix + _to_json(value.tolist()) + "}"
        if type(value) is int:
            return str(value)
        return _to_json(encode(value))
    except ValueError:  # a NaN or an infinity: written as text
        return _to_json(_make_finite_text(encode(value)))


def _make_finite_text(encoded):
    """``encoded`` with non-finite floats of array data and Python floats as text."""
    if isinstance(encoded, dict):
        if "data" in encoded:
            return {**encoded, "data": _finite_or_text(encoded["data"])}
        return {k: _make_finite_text(v) for k, v in encoded.items()}
    if isinstance(encoded, list):
        return [_make_finite_text(v) for v in encoded]
    return encoded


def _from_text(data):
    if isinstance(data, list):
        return [_from_text(v) for v in data]
    return _NON_FINITE.get(data, data) if isinstance(data, str) else data


@dataclass(frozen=True)
class Opaque:
    """An action of a type the record cannot rebuild, kept as its text."""

    text: str
    type: str


def decode(encoded):
    """The action that ``encode`` turned into ``encoded``."""
    if isinstance(encoded, list):
        return [decode(v) for v in encoded]
    if not isinstance(encoded, dict):
        return encoded
    if "ndarray" in encoded:
        data = _from_text(encoded["data"])
        return np.array(data, dtype=np.dtype(encoded["ndarray"])).reshape(encoded["shape"])
    if "scalar" in encoded:
        return np.dtype(encoded["scalar"]).type(_from_text(encoded["data"]))
    if "tuple" in encoded:
        return tuple(decode(v) for v in encoded["tuple"])
    if "dict" in encoded:
        return {decode(k): decode(v) for k, v in encoded["dict"]}
    if "float" in encoded:
        return _NON_FINITE[encoded["float"]]
    if "repr" in encoded:
        return Opaque(encoded["repr"], encoded["type"])
    raise ValueError(f"not an encoded action: {encoded!r}")


# -- what the run loaded --------------------------------------------------------

def processors(root):
    """Every processor of a packaged tree, root first."""
    pending = [root]
    while pending:
        processor = pending.pop(0)
        yield processor
        pending += getattr(processor, "child_skill_processors", None) or ()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def loaded_models(root):
    """skill name -> {"file", "sha256"} of each model file the tree's runtimes loaded."""
    models = {}
    for processor in processors(root):
        engine = getattr(processor, "onnx_engine", None)
        path = getattr(engine, "model_path", None)
        if path is not None:
            models[processor.get_skill_name()] = {"file": os.path.abspath(path),
                                                   "sha256": file_sha256(path)}
    return models


def versions():
    """The versions that decide what a run computes."""
    from importlib import metadata

    import onnxruntime

    try:
        package = metadata.version("korva_inference")
    except metadata.PackageNotFoundError:
        package = None
    return {"korva_inference": package, "numpy": np.__version__,
            "onnxruntime": onnxruntime.__version__, "python": sys.version.split()[0]}


# -- writing --------------------------------------------------------------------

class RecordWriter:
    """Writes a record line by line, each line's checksum running over those
    before, into a temporary file that becomes ``path`` when it is closed."""

    def __init__(self, path):
        self.path = path
        self._output = atomic_output(path, "wb")
        self._file = self._output.__enter__()
        self._crc = 0
        self._lines = hashlib.sha256()

    def write(self, entry):
        """Write a line of JSON values (actions already encoded)."""
        try:
            text = _to_json(entry)
        except ValueError:  # a NaN or infinity: written as text
            text = _to_json(_make_finite_text(entry))
        self.write_text(text)

    def write_text(self, text):
        """Write a line given as the JSON text of an object."""
        self.write_texts([text])

    def write_texts(self, texts):
        """Write lines given as the JSON texts of objects."""
        lines = []
        crc = self._crc
        for text in texts:
            body = text[:-1].encode()
            crc = zlib.crc32(body, crc)
            lines.append(b'%s,"h":"%08x"}\n' % (body, crc))
        self._crc = crc
        data = b"".join(lines)
        self._lines.update(data)
        self._file.write(data)

    def close(self, trailer):
        """Write ``trailer`` as the last line, with the SHA-256 of the lines before it."""
        self.write({"end": True, **trailer, "sha256": self._lines.hexdigest()})
        output, self._output = self._output, None
        output.__exit__(None, None, None)

    def abandon(self):
        """Remove what was written, leaving ``path`` as it was (nothing when closed)."""
        output, self._output = self._output, None
        if output is not None:
            abandoned = RuntimeError("record abandoned")
            with contextlib.suppress(RuntimeError):
                output.__exit__(RuntimeError, abandoned, None)


class ObservationLines:
    """The lines of an observations file, passed on as read, with the number
    of the last one and the SHA-256 of all read so far."""

    def __init__(self, lines):
        self._lines = lines
        self.number = 0
        self.digest = hashlib.sha256()

    def __iter__(self):
        for line in self._lines:
            self.number += 1
            self.digest.update(line if isinstance(line, bytes) else line.encode())
            yield line


class RunRecorder:
    """The record entry of each step of a run whose path ``PathRecorder``
    records, written to a record file when a path is given."""

    def __init__(self, path, path_recorder, header, lines=None, source_digest=None):
        """``lines``: the run's ObservationLines (None: generated observations,
        whose source is identified by ``source_digest``)."""
        self.path_recorder = path_recorder
        self.lines = lines
        self.source_digest = source_digest
        self.steps = 0
        self._paths = {}  # the processors a step went through -> their JSON text
        self._pending = []  # steps not yet written
        self._read_by_last_step = hashlib.sha256()  # the observation lines the steps saw
        self._writer = RecordWriter(path) if path is not None else None
        if self._writer is not None:
            self._writer.write({"record": RECORD_KIND, "version": RECORD_VERSION, **header})

    def step(self, index, action, latency_ns):
        """Keep step ``index`` for writing: steps are formatted and written in
        batches, which keeps the formatting code warm in the processor's caches
        between the model runs."""
        if self.lines is not None:
            line = self.lines.number
            self._read_by_last_step = self.lines.digest.copy()
        else:
            line = "null"
        if type(action) is np.ndarray:
            action = action.copy()  # the agent may hand out the same array again, changed
        elif type(action) not in (int, float):
            action = RawJson(encode_json(action))  # containers: their values as they are now
        self._pending.append((index, line, self._path_json(), action, latency_ns))
        if len(self._pending) >= STEPS_PER_BATCH:
            self._flush()

    def _flush(self):
        if self._writer is None:
            self._pending.clear()
            return
        self._writer.write_texts([
            f'{{"step":{index},"line":{line},{path},"action":{encode_json(action)},'
            f'"us":{latency_ns / 1e3}}}'
            for index, line, path, action, latency_ns in self._pending])
        self.steps += len(self._pending)
        self._pending.clear()

    def entry(self, index, action, latency_ns):
        """Step ``index`` as a reader of the record sees it (the action not encoded)."""
        path, chose = step_path(self.path_recorder)
        return {"step": index, "line": self.lines.number if self.lines is not None else None,
                "path": path, "chose": chose, "action": action, "us": latency_ns / 1e3}

    def _path_json(self):
        """The step's "path" and "chose" as JSON, the same text for the same processors."""
        key = tuple(self.path_recorder.entered)
        text = self._paths.get(key)
        if text is None:
            path, chose = step_path(self.path_recorder)
            text = self._paths[key] = f'"path":{_to_json(path)},"chose":{_to_json(chose)}'
        return text

    def close(self, error=None, interrupted=False):
        """Write the last line (with ``error`` when a step failed, ``interrupted``
        when Ctrl-C ended the run) and put the record in place."""
        if self._writer is None:
            return
        self._flush()
        if self.lines is None:
            digest = self.source_digest
        else:  # an interrupted step read its line but is not recorded
            digest = (self._read_by_last_step if interrupted else self.lines.digest).hexdigest()
        trailer = {"steps": self.steps, "observations": {"sha256": digest}}
        if error is not None:
            trailer["error"] = error
        if interrupted:
            trailer["interrupted"] = True
        self._writer.close(trailer)

    def abandon(self):
        """Leave no record (nothing happens once the record is closed)."""
        if self._writer is not None:
            self._writer.abandon()


def step_path(path_recorder):
    """(skill names top first, index of each next skill among its parent's children)."""
    names, chose = [], []
    for processor, parent in path_recorder.entered:
        names.append(processor.get_skill_name())
        if parent is not None:
            children = parent.child_skill_processors
            chose.append(next(i for i, c in enumerate(children) if c is processor))
    return names, chose


def generated_source_digest(seed, space):
    """What identifies generated observations: the seed and the sensors drawn from."""
    boxes = [[name, list(box.shape), np.asarray(box.low).tolist(), np.asarray(box.high).tolist()]
             for name, box in space.spaces.items()]
    text = json.dumps({"seed": seed, "sensors": _finite_or_text(boxes)}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


# -- reading --------------------------------------------------------------------

@dataclass
class Record:
    """A verified record: its header and trailer (the steps are streamed by ``steps``)."""

    path: str
    header: dict
    trailer: dict

    @property
    def count(self):
        return self.trailer["steps"]

    @property
    def interrupted(self):
        """Whether Ctrl-C ended the run: the record holds the steps done before."""
        return self.trailer.get("interrupted") is True

    def steps(self, decoded=True):
        """Yield each step's entry, its action decoded (else in its JSON form)."""
        for number, _, body in _checked_lines(self.path):
            if number > 1 and body.startswith(STEP_START):
                entry = json.loads(body + b"}")
                if decoded:
                    entry["action"] = decode(entry["action"])
                yield entry


STEP_START = b'{"step":'
TRAILER_START = b'{"end":true'


def _split_hash(path, number, line):
    if not line.endswith(b"\n"):
        raise RecordError(path, number, "the line is cut short: the record is truncated")
    at = line.rfind(HASH_FIELD.encode())
    if at < 0 or not line.endswith(b'"}\n'):
        raise RecordError(path, number, "not a line of a run record (no checksum)")
    try:
        return line[:at], int(line[at + len(HASH_FIELD):-3], 16)
    except ValueError:
        raise RecordError(path, number, "not a line of a run record (no checksum)") from None


def _checked_lines(path):
    """Yield (line number, line, its text before the checksum) of every line whose checksum holds."""
    crc = 0
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise RecordError(path, None, f"cannot read: {exc.strerror}") from None
    with f:
        for number, line in enumerate(f, start=1):
            body, h = _split_hash(path, number, line)
            crc = zlib.crc32(body, crc)
            if crc != h:
                raise RecordError(path, number, "checksum mismatch: this line was changed, or "
                                                "lines before it were removed or reordered")
            yield number, line, body


def _parse(path, number, body):
    try:
        entry = json.loads(body + b"}")
    except ValueError:
        raise RecordError(path, number, "not valid JSON") from None
    if not isinstance(entry, dict):
        raise RecordError(path, number, "not a line of a run record")
    return entry


def open_record(path):
    """Check a whole record (header, step numbers, checksums, trailer) and return it.

    Reads the file once without keeping its steps (and without parsing them:
    a line whose checksum holds was written as it is); raises RecordError
    naming the first line that is wrong.
    """
    header = trailer = None
    number = 0
    expected_step = 0
    lines = hashlib.sha256()
    for number, line, body in _checked_lines(path):
        if number == 1:
            header = _parse(path, 1, body)
            if header.get("record") != RECORD_KIND:
                raise RecordError(path, 1, "not a korva-run record (no record header)")
            if header.get("version") != RECORD_VERSION:
                raise RecordError(path, 1, f"record version {header.get('version')!r}; "
                                           f"this reader reads version {RECORD_VERSION}")
        elif trailer is not None:
            raise RecordError(path, number, "a line after the record's last line")
        elif body.startswith(b'{"step":%d,' % expected_step):
            expected_step += 1
        elif body.startswith(TRAILER_START):
            trailer = _parse(path, number, body)
            if trailer.get("sha256") != lines.hexdigest():
                raise RecordError(path, number, "the SHA-256 of the lines before the last line "
                                                "does not match: the record was changed")
            if trailer.get("steps") != expected_step:
                raise RecordError(path, number, f"the last line counts {trailer.get('steps')} "
                                                f"steps, the record holds {expected_step}")
        else:
            found = _parse(path, number, body).get("step")
            raise RecordError(path, number, f"expected step {expected_step}, found {found!r}")
        lines.update(line)
    if header is None:
        raise RecordError(path, 1, "empty file, not a run record")
    if trailer is None:
        raise RecordError(path, number + 1, f"missing: the record ends after line {number} "
                                            "without its last line (truncated, or the run "
                                            "was killed)")
    return Record(path, header, trailer)

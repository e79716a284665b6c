"""What the package's command-line tools share.

Every tool (korva-run, korva-check, korva-compare, korva-serve and the sample
agent's copier) promises the same things, and they are kept here once:

- messages start with the command's own name (`say`);
- `--version` prints the package's, numpy's, ONNX Runtime's and Python's
  versions to stdout (`add_version`);
- exit statuses: 2 for a wrong command line or a refused output
  (`UsageError`), 130 after Ctrl-C, and a closed standard output (a pipe into
  `head`) ends the tool quietly with 141, the shell's status for SIGPIPE
  (`run_main`);
- a tool never overwrites its own inputs: an output path is refused when it
  resolves, links followed, to an input or into an input folder, and an
  existing output is refused unless --force (`check_output`);
- an output is written to a temporary file beside its target and renamed into
  place once complete (`atomic_output`), so an interrupted tool never leaves a
  half-written file under the output's name;
- a folder is copied without following symbolic links out of it
  (`copy_folder`), and a model's external data is looked for only inside the
  model's own folder (`external_data_outside`).
"""
from __future__ import annotations

import argparse
import contextlib
import errno
import os
import shutil
import stat
import sys
import tempfile
from typing import Callable, Iterable, Optional

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_CLOSED_PIPE = 141  # 128 + SIGPIPE, what a shell reports for a tool killed by a closed pipe


class UsageError(Exception):
    """A wrong command line or a refused output path: exit status 2."""


def say(prog: str, message: str) -> None:
    """One line on stderr, prefixed with the command's name."""
    print(f"{prog}: {message}", file=sys.stderr, flush=True)


# -- --version ------------------------------------------------------------------

def _version_of(distribution: str, module: Optional[str] = None) -> str:
    try:
        from importlib.metadata import version
        return version(distribution)
    except Exception:
        pass
    try:
        return getattr(__import__(module or distribution), "__version__", "unknown")
    except Exception:
        return "not installed"


def versions_text(prog: str) -> str:
    """`prog korva_inference X (numpy Y, onnxruntime Z, Python W)`."""
    python = ".".join(map(str, sys.version_info[:3]))
    return (f"{prog} (korva_inference {_version_of('korva_inference')}; "
            f"numpy {_version_of('numpy')}, onnxruntime {_version_of('onnxruntime')}, "
            f"Python {python})")


class _VersionAction(argparse.Action):
    """argparse's "version" action, but the versions are read only when asked."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(versions_text(parser.prog))
        parser.exit(0)


def add_version(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action=_VersionAction,
                        help="print the versions of the package, numpy, ONNX Runtime and Python, and exit")


# -- running a tool's main -------------------------------------------------------

def _quiet_stdout() -> None:
    """After a closed pipe: further output goes nowhere, and the interpreter's
    final flush of stdout does not raise again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def run_main(prog: str, body: Callable[[], int]) -> int:
    """Run a tool's body and turn what ends it into its exit status.

    `body` returns the status. UsageError: its message, 2. Ctrl-C: 130. A
    closed standard output: 141, quietly."""
    try:
        status = body()
        sys.stdout.flush()
        return status
    except UsageError as exc:
        say(prog, str(exc))
        return EXIT_USAGE
    except KeyboardInterrupt:
        say(prog, "interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        _quiet_stdout()
        return EXIT_CLOSED_PIPE
    except OSError as exc:
        if exc.errno == errno.EPIPE:
            _quiet_stdout()
            return EXIT_CLOSED_PIPE
        raise


# -- outputs that never destroy inputs ---------------------------------------------

def _real(path) -> str:
    return os.path.realpath(os.fspath(path))


def is_within(path, folder) -> bool:
    """Whether `path` is `folder` or lies inside it, both with links resolved."""
    try:
        path, folder = _real(path), _real(folder)
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # a NUL byte in a path, or paths that cannot be compared
        return False


def _same_file(a, b) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_output(path, inputs: Iterable, *, option: str, force: bool = False,
                 folder: bool = False) -> None:
    """Refuse an output path that would overwrite an input, or an existing one.

    `inputs`: the files and folders the run reads (None entries are skipped);
    the output may not be one of them, the same file under another name, or
    inside one of the folders. An output folder (`folder=True`) may also not
    contain an input. An existing output file is refused unless `force`; a
    folder output is refused unless it is new or empty."""
    target = _real(path)
    for given in inputs:
        if given is None:
            continue
        source = _real(given)
        inside_input = os.path.isdir(source) and is_within(target, source)
        if target == source or inside_input or _same_file(target, source):
            raise UsageError(f"{option} {os.fspath(path)} would overwrite an input of the run "
                             f"({os.fspath(given)}); choose another path")
        if folder and is_within(source, target):
            raise UsageError(f"{option} {os.fspath(path)} holds an input of the run "
                             f"({os.fspath(given)}); choose another folder")
    if folder:
        if os.path.exists(path) and (not os.path.isdir(path) or os.listdir(path)):
            raise UsageError(f"{option} {os.fspath(path)} must be a new or empty folder")
        return
    if os.path.isdir(path):
        raise UsageError(f"{option} {os.fspath(path)} is a folder; name a file")
    parent = os.path.dirname(os.path.abspath(os.fspath(path)))
    if not os.path.isdir(parent):
        raise UsageError(f"{option} {os.fspath(path)}: there is no folder {parent}")
    if os.path.lexists(path) and not force:
        raise UsageError(f"{option} {os.fspath(path)} exists; add --force to replace it")


@contextlib.contextmanager
def atomic_output(path, mode: str = "w", encoding: Optional[str] = "utf-8", newline: Optional[str] = None):
    """Open a temporary file beside `path` for writing; when the block ends
    normally it replaces `path`, when it raises the temporary file is removed
    and `path` is left as it was."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # as a plain open() would have made it
        binary = "b" in mode
        with os.fdopen(fd, mode, **({} if binary else {"encoding": encoding, "newline": newline})) as out:
            fd = -1
            yield out
        os.replace(temporary, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


# -- folders and model files that stay inside --------------------------------------

class UnsafeTree(Exception):
    """A folder holds what cannot be copied without reaching outside it."""


def copy_folder(source, target) -> list:
    """Copy the folder `source` to `target` (which must not exist yet) without
    following symbolic links: a link to a place inside `source` is copied as a
    link (made relative, so that it points inside the copy), a link that
    resolves outside `source`, or dangles, is refused, as are sockets, pipes
    and devices. Nothing is written when anything is refused. Returns one
    line per link copied as a link."""
    source = os.fspath(source)
    root = _real(source)
    refused, kept, entries = [], [], []
    for folder, dirs, files in os.walk(source, followlinks=False):
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, source)
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                resolved = _real(full)
                if not os.path.exists(full):
                    refused.append(f"{relative}: a link to nothing ({os.readlink(full)})")
                elif not is_within(resolved, root):
                    refused.append(f"{relative}: a link to {os.readlink(full)}, outside the agent folder")
                else:
                    link = os.path.relpath(resolved, _real(os.path.dirname(full)))
                    entries.append(("link", relative, link))
                    kept.append(f"{relative}: a link inside the agent folder, copied as a link to {link}")
            elif stat.S_ISDIR(mode):
                entries.append(("dir", relative, None))
            elif stat.S_ISREG(mode):
                entries.append(("file", relative, None))
            else:
                refused.append(f"{relative}: not a file, a folder or a link")
    if refused:
        raise UnsafeTree("the agent folder holds what cannot be copied safely: " + "; ".join(refused))
    os.makedirs(target, exist_ok=True)
    for kind, relative, link in entries:
        destination = os.path.join(target, relative)
        if kind == "dir":
            os.makedirs(destination, exist_ok=True)
        elif kind == "file":
            shutil.copy2(os.path.join(source, relative), destination, follow_symlinks=False)
        else:
            os.symlink(link, destination)
    return kept


def external_data_outside(model_path) -> list:
    """The external-data locations of an ONNX file that resolve, links
    followed, outside the model's own folder (each as written in the file).
    Reads the file's protobuf encoding itself, so that it needs no onnx
    package; the tensors' data is skipped, not read. The model's folder is
    the one it was named in, as ONNX Runtime reads the data from there, even
    where the model file itself is a link."""
    with open(os.fspath(model_path), "rb") as f:
        data = memoryview(f.read())
    folder = os.path.dirname(os.path.abspath(os.fspath(model_path)))
    outside = []
    for location in _external_locations(data):
        if os.path.isabs(location) or not is_within(os.path.join(folder, location), folder):
            outside.append(location)
    return sorted(set(outside))


# The protobuf fields that lead from a model to its tensors (onnx.proto's numbers).
_MODEL_GRAPH, _MODEL_FUNCTIONS = 7, 25
_FUNCTION_NODE = 7
_GRAPH_NODE, _GRAPH_INITIALIZER, _GRAPH_SPARSE_INITIALIZER = 1, 5, 15
_NODE_ATTRIBUTE = 5
_ATTRIBUTE_TENSOR, _ATTRIBUTE_GRAPH, _ATTRIBUTE_TENSORS, _ATTRIBUTE_GRAPHS = 5, 6, 10, 11
_ATTRIBUTE_SPARSE_TENSOR, _ATTRIBUTE_SPARSE_TENSORS = 22, 23
_SPARSE_VALUES, _SPARSE_INDICES = 1, 2
_TENSOR_EXTERNAL_DATA, _TENSOR_DATA_LOCATION, _EXTERNAL = 13, 14, 1
_ENTRY_KEY, _ENTRY_VALUE = 1, 2


class _Malformed(ValueError):
    pass


def _varint(data, at):
    value, shift = 0, 0
    while True:
        if at >= len(data) or shift > 63:
            raise _Malformed("a truncated or malformed number")
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at, shift = at + 1, shift + 7
        if not byte & 0x80:
            return value, at


def _fields(data):
    """(field number, value) of a protobuf message: a memoryview for a
    length-delimited field, an int for a varint; fixed-size fields skipped."""
    at = 0
    while at < len(data):
        key, at = _varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = _varint(data, at)
            yield number, value
        elif wire == 2:
            length, at = _varint(data, at)
            if at + length > len(data):
                raise _Malformed("a field runs past the end of the file")
            yield number, data[at:at + length]
            at += length
        elif wire in (1, 5):
            at += 8 if wire == 1 else 4
        else:
            raise _Malformed(f"wire type {wire}")


def _external_locations(model):
    for number, value in _fields(model):
        if number == _MODEL_GRAPH:
            yield from _graph_locations(value)
        elif number == _MODEL_FUNCTIONS:  # a function's nodes may hold tensors too
            for field, node in _fields(value):
                if field == _FUNCTION_NODE:
                    yield from _node_locations(node)


def _graph_locations(graph):
    for number, value in _fields(graph):
        if number == _GRAPH_INITIALIZER:
            yield from _tensor_location(value)
        elif number == _GRAPH_SPARSE_INITIALIZER:
            yield from _sparse_locations(value)
        elif number == _GRAPH_NODE:
            yield from _node_locations(value)


def _node_locations(node):
    for field, attribute in _fields(node):
        if field == _NODE_ATTRIBUTE:
            yield from _attribute_locations(attribute)


def _attribute_locations(attribute):
    for number, value in _fields(attribute):
        if number in (_ATTRIBUTE_TENSOR, _ATTRIBUTE_TENSORS):
            yield from _tensor_location(value)
        elif number in (_ATTRIBUTE_GRAPH, _ATTRIBUTE_GRAPHS):
            yield from _graph_locations(value)
        elif number in (_ATTRIBUTE_SPARSE_TENSOR, _ATTRIBUTE_SPARSE_TENSORS):
            yield from _sparse_locations(value)


def _sparse_locations(sparse):
    for number, value in _fields(sparse):
        if number in (_SPARSE_VALUES, _SPARSE_INDICES):
            yield from _tensor_location(value)


def _tensor_location(tensor):
    external, location = False, None
    for number, value in _fields(tensor):
        if number == _TENSOR_DATA_LOCATION:
            external = value == _EXTERNAL
        elif number == _TENSOR_EXTERNAL_DATA:
            entry = dict(_fields(value))
            if bytes(entry.get(_ENTRY_KEY, b"")) == b"location":
                location = bytes(entry.get(_ENTRY_VALUE, b"")).decode("utf-8", "replace")
    if external:
        yield location or ""


# -- ONNX Runtime sessions -----------------------------------------------------------

MAX_THREADS = 2**31 - 1  # ONNX Runtime takes the thread count as a C int


def add_threads_option(parser):
    """--threads N: the threads of each ONNX Runtime session (see quiet_sessions)."""
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="threads of each ONNX Runtime session, which never spin between "
                             "runs (default: 1; 0: ONNX Runtime's defaults, a pool of threads "
                             "per session)")


def check_threads_option(parser, args):
    if not 0 <= args.threads <= MAX_THREADS:
        parser.error(f"--threads must be from 0 to {MAX_THREADS}")


def quiet_sessions(threads: int):
    """Have every ONNX Runtime session loaded from now on use ``threads`` threads
    without spinning between runs (0: ONNX Runtime's own defaults, a thread
    pool per session). Returns the session settings now in force."""
    from korva_inference import graph_runtime

    if threads == 0:
        return graph_runtime.session_settings()
    return graph_runtime.session_settings(intra_op_num_threads=threads, allow_spinning=False)

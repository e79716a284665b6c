"""Runs trained agents for inference.

The modules of this package are native extension modules:
``agent_runner``, ``async_relay``, ``nodesmith``, ``node_common``,
``graph_runtime``, ``actor_node`` and ``route_node``.
"""
import importlib.util as _importlib_util
import os as _os
import sys as _sys

# Every folder named korva_inference on sys.path serves this package: the
# sibling onnx_helper may be installed apart from it, and in a source checkout
# the built modules live in site-packages, not beside this file.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

CORE_MISSING = ("korva_inference needs the core library korva_core, which is not installed: "
                "install the platform's korva_core package, or the stand-ins from the source "
                "tree with: pip install ./standins")


def _say_in_one_line(missing):
    """Where nothing catches ``missing`` (a tool started without the core
    library), print its message as one line instead of a traceback."""
    previous = _sys.excepthook

    def excepthook(kind, value, traceback):
        if value is missing:
            command = _os.path.basename(_sys.argv[0]) if _sys.argv and _sys.argv[0] not in ("", "-c", "-m") else __name__
            print(f"{command}: error: {value}", file=_sys.stderr)
        else:
            previous(kind, value, traceback)

    _sys.excepthook = excepthook


# The extension modules import the core library as they initialise, and an
# import that fails there only says that the extension failed: name the cause.
if _importlib_util.find_spec("korva_core") is None:
    _missing = ModuleNotFoundError(CORE_MISSING, name="korva_core")
    _say_in_one_line(_missing)
    raise _missing

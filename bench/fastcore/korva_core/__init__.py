"""The benchmarks' core library: the stand-in core library (``standins/korva_core``)
with the calls that every step makes written the way a well-written core writes
them: sensor conversion and filtering by slicing dictionaries, normalisation,
mask combination and flattening as single numpy expressions, unsquashing with
bounds prepared once per space.

Only the benchmarks put it on ``sys.path`` (in front of the installed stand-in).
Every module it does not override is the stand-in's own, found through this
package's ``__path__``; an overriding module runs the stand-in's source first
(so classes, names and interfaces are the stand-in's) and then replaces the hot
calls.
"""
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


def _find_standin():
    for entry in sys.path:
        candidate = os.path.abspath(os.path.join(entry or os.curdir, "korva_core"))
        if candidate != _HERE and os.path.isfile(os.path.join(candidate, "__init__.py")):
            return candidate
    raise ImportError("the benchmark core library needs the stand-in korva_core installed")


STANDIN = _find_standin()
__path__.append(STANDIN)  # noqa: F821 - a package's own __path__


def standin_source(module_globals, relative_path):
    """Run the stand-in's module at ``relative_path`` in ``module_globals``."""
    path = os.path.join(STANDIN, relative_path)
    with open(path) as source:
        exec(compile(source.read(), path, "exec"), module_globals)


standin_source(globals(), "__init__.py")

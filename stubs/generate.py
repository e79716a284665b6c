"""Render the package's type stubs and its py.typed marker.

    python stubs/generate.py OUTPUT_DIR MODULE...

writes OUTPUT_DIR/<module>.pyi for each module declared in stubs/api.py,
OUTPUT_DIR/py.typed, and OUTPUT_DIR/declared_api.inc: the same declarations
as C++ data (each function's signature text, docstring and parameters, each
class's docstring), which the modules' bindings take their run-time
signatures and docstrings from, so that help() shows what the stubs say. The
modules named on the command line (the build's list of extension modules)
must be exactly the declared ones, so that a module added to the build
without its typing fails the build. Standard library only: it runs with the
build's interpreter in an isolated build.
"""
from __future__ import annotations

import ast
import json
import os
import sys
import textwrap
from typing import List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api import MODULES  # noqa: E402
from decl import Class, Function, Module  # noqa: E402

INDENT = "    "


def docstring(text: str, indent: str) -> List[str]:
    lines = textwrap.wrap(text, width=96 - len(indent) - 6) if "\n" not in text else text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" if line else "" for line in lines[1:]] + [
        f'{indent}"""'
    ]


def render_function(fn: Function, indent: str, method: bool) -> List[str]:
    params = fn.params
    if method and fn.kind != "static":
        params = "self, " + params if params else "self"
    keyword = "async def" if fn.kind == "async" else "def"
    lines = [f"{indent}@staticmethod"] if fn.kind == "static" else []
    head = f"{indent}{keyword} {fn.name}({params}) -> {fn.returns}:"
    if fn.doc:
        lines.append(head)
        lines += docstring(fn.doc, indent + INDENT)
        lines.append(f"{indent}{INDENT}...")
    else:
        lines.append(f"{head} ...")
    return lines


def render_class(cls: Class) -> List[str]:
    bases = f"({', '.join(cls.bases)})" if cls.bases else ""
    lines = [f"class {cls.name}{bases}:"]
    lines += docstring(cls.doc, INDENT)
    lines += [f"{INDENT}{attribute}" for attribute in cls.attributes]
    for method in cls.methods:
        lines.append("")
        lines += render_function(method, INDENT, method=True)
    return lines


def render_module(module: Module) -> str:
    lines = [
        f"# Type stubs of korva_inference.{module.name}, generated at build time from",
        "# stubs/api.py: edit that file, not this one.",
    ]
    lines += docstring(module.doc, "")
    lines.append("")
    lines += module.imports
    if module.attributes:
        lines.append("")
        lines += module.attributes
    for member in module.members:
        lines += ["", ""]
        if isinstance(member, Class):
            lines += render_class(member)
        else:
            lines += render_function(member, "", method=False)
    return "\n".join(lines) + "\n"


# --- the declarations as C++ data ----------------------------------------------

CXX_KIND = {"sync": "Kind::sync", "async": "Kind::coroutine", "static": "Kind::static_method"}


def cxx_string(text: Optional[str]) -> str:
    return "nullptr" if text is None else json.dumps(text)


def runtime_name(fn: Function, owner: Optional[str]) -> str:
    """The attribute name a function has at run time (private names mangled)."""
    if owner and fn.name.startswith("__") and not fn.name.endswith("__"):
        return f"_{owner}{fn.name}"
    return fn.name


def param_list(fn: Function) -> List[Tuple[str, Optional[str]]]:
    """(name, default as written or None) per parameter, stars dropped."""
    args = ast.parse(f"def f({fn.params}): ...").body[0].args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [
        ast.unparse(d) for d in args.defaults]
    params = list(zip((a.arg for a in positional), defaults))
    if args.vararg:
        params.append((args.vararg.arg, None))
    params += [(a.arg, None if d is None else ast.unparse(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, None))
    return params


def signature_text(fn: Function, name: str, method: bool) -> str:
    """The signature help() shows; a coroutine function returns a Coroutine."""
    params = fn.params
    if method and fn.kind != "static":
        params = "self, " + params if params else "self"
    returns = f"Coroutine[Any, Any, {fn.returns}]" if fn.kind == "async" else fn.returns
    return f"def {name}({params}) -> {returns}"


def render_declarations() -> str:
    lines = [
        "// The declared typing of the modules as C++ data, generated at build time",
        "// from stubs/api.py by stubs/generate.py: edit that file, not this one.",
        "",
    ]
    functions, classes = [], []

    def add(fn: Function, owner: Optional[str], qual_owner: str) -> None:
        name = runtime_name(fn, owner)
        params = param_list(fn)
        table = "nullptr"
        if params:
            table = f"params_{len(functions)}"
            items = ", ".join(f"{{{cxx_string(p)}, {cxx_string(d)}}}" for p, d in params)
            lines.append(f"const Param {table}[] = {{{items}}};")
        functions.append(f"    {{{cxx_string(qual_owner + '.' + name)}, {CXX_KIND[fn.kind]}, "
                         f"{cxx_string(signature_text(fn, name, owner is not None))}, "
                         f"{cxx_string(fn.doc)}, {table}, {len(params)}}},")

    for module in MODULES:
        for member in module.members:
            if isinstance(member, Class):
                classes.append(f"    {{{cxx_string(member.name)}, {cxx_string(member.doc)}}},")
                for method in member.methods:
                    add(method, member.name, member.name)
            else:
                add(member, None, module.name)
    lines += ["", "const Function functions[] = {"] + functions + ["};", ""]
    lines += ["const Class classes[] = {"] + classes + ["};"]
    return "\n".join(lines) + "\n"


def write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv: List[str]) -> int:
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out_dir, built = argv[0], argv[1:]
    declared = [module.name for module in MODULES]
    if sorted(built) != sorted(declared):
        print(f"stubs/api.py declares {sorted(declared)}, the build has {sorted(built)}",
              file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    for module in MODULES:
        write(os.path.join(out_dir, module.name + ".pyi"), render_module(module))
    write(os.path.join(out_dir, "py.typed"), "")
    write(os.path.join(out_dir, "declared_api.inc"), render_declarations())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

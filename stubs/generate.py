"""Render the package's type stubs and its py.typed marker.

    python stubs/generate.py OUTPUT_DIR MODULE...

writes OUTPUT_DIR/<module>.pyi for each module declared in stubs/api.py and
OUTPUT_DIR/py.typed. The modules named on the command line (the build's list
of extension modules) must be exactly the declared ones, so that a module
added to the build without its typing fails the build. Standard library
only: it runs with the build's interpreter in an isolated build.
"""
from __future__ import annotations

import os
import sys
import textwrap
from typing import List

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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

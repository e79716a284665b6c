"""Render the model contract (korva_inference/model_contract.py) as C++ data.

    python stubs/render_contract.py OUTPUT.inc

writes the names, element types and batch of the contract as constants that
the graph runtime (core/runtime.cpp) is built with, so that the contract is
written once: in korva_inference/model_contract.py, which the model check and
the benches import. Standard library only: it runs with the build's
interpreter in an isolated build, and reads the contract's module by path.
"""
from __future__ import annotations

import importlib.util
import os
import sys
from typing import List

CONTRACT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                        "korva_inference", "model_contract.py")
# The element types the runtime builds its feed with (core/arrays.hpp).
ELEMENTS = {"float32": "f32", "float64": "f64"}


def load_contract():
    spec = importlib.util.spec_from_file_location("model_contract", CONTRACT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cxx_string(text: str) -> str:
    if not text.isascii() or not text.isprintable() or '"' in text or "\\" in text:
        raise ValueError(f"the model contract's name {text!r} must be printable ASCII "
                         "without quotes or backslashes")
    return f'"{text}"'


def needle(text: str, what: str) -> str:
    """A name part, matched against lower-cased input names."""
    if not text or text != text.lower():
        raise ValueError(f"{what} must be a non-empty lower-case name part, not {text!r}")
    return cxx_string(text)


def element(dtype: str, what: str) -> str:
    if dtype not in ELEMENTS:
        raise ValueError(f"{what} must be one of {sorted(ELEMENTS)}, not {dtype!r}")
    return f"arrays::Element::{ELEMENTS[dtype]}"


def render(c) -> str:
    logits = list(c.LOGITS_OUTPUTS)
    if not logits or c.LOGITS_OUTPUT not in logits:
        raise ValueError("LOGITS_OUTPUTS must name LOGITS_OUTPUT")
    if not isinstance(c.OBSERVATION_BATCH, int) or c.OBSERVATION_BATCH < 1:
        raise ValueError(f"OBSERVATION_BATCH must be a positive int, not {c.OBSERVATION_BATCH!r}")
    lines: List[str] = [
        "// The model contract as C++ data, generated at build time from",
        "// korva_inference/model_contract.py by stubs/render_contract.py: edit that",
        "// file, not this one. Each name is kept as its C text and as its Python str",
        "// (made once).",
        "#pragma once",
        "",
        '#include "core/arrays.hpp"',
        '#include "core/py.hpp"',
        "",
        "namespace kv::contract {",
        "",
        "// The observation goes to the first input whose lower-cased name contains",
        "// this (else to the first input), as rows of this element type.",
        f"inline constexpr char observation_input[] = {needle(c.OBSERVATION_INPUT, 'OBSERVATION_INPUT')};",
        f"inline InternedName observation_input_name{{observation_input}};",
        f"inline InternedName observation_dtype{{{cxx_string(c.OBSERVATION_DTYPE)}}};",
        f"inline constexpr arrays::Element observation_element = "
        f"{element(c.OBSERVATION_DTYPE, 'OBSERVATION_DTYPE')};",
        f"inline constexpr long observation_batch = {c.OBSERVATION_BATCH};",
        "",
        "// A given mask goes to the first input whose lower-cased name contains",
        "// this, as this element type in the input's declared shape.",
        f"inline constexpr char mask_input[] = {needle(c.MASK_INPUT, 'MASK_INPUT')};",
        f"inline InternedName mask_input_name{{mask_input}};",
        f"inline InternedName mask_dtype{{{cxx_string(c.MASK_DTYPE)}}};",
        f"inline constexpr arrays::Element mask_element = {element(c.MASK_DTYPE, 'MASK_DTYPE')};",
        "",
        "// The outputs read as the logits, the first present (else the last output),",
        "// and the value estimate's output.",
        "inline InternedName logits_outputs[] = {"
        + ", ".join(f"{{{cxx_string(name)}}}" for name in logits) + "};",
        f"inline InternedName value_output{{{cxx_string(c.VALUE_OUTPUT)}}};",
        "",
        "}  // namespace kv::contract",
    ]
    return "\n".join(lines) + "\n"


def main(argv: List[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        text = render(load_contract())
    except (ValueError, AttributeError) as e:
        print(f"korva_inference/model_contract.py: {e}", file=sys.stderr)
        return 1
    with open(argv[0], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

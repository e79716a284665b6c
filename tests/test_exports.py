"""Each built module exports exactly its initialiser, all seven import as
submodules of the package, and they share one core library and one nanobind."""
from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import shutil
import os
import subprocess
import sys

import pytest

MODULES = ["agent_runner", "async_relay", "nodesmith", "node_common", "graph_runtime",
           "actor_node", "route_node"]


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_under_the_package(name):
    module = importlib.import_module("korva_inference." + name)
    assert module.__name__ == "korva_inference." + name
    assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader)


PACKAGE_DIR = os.path.dirname(importlib.util.find_spec("korva_inference").origin)
CORE_LIBRARY = os.path.join(PACKAGE_DIR, "libkorva_inference_core.so")
NANOBIND_LIBRARY = os.path.join(PACKAGE_DIR, "libkorva_nanobind.so")
needs_binutils = pytest.mark.skipif(shutil.which("nm") is None or shutil.which("readelf") is None,
                                    reason="binutils are not installed")


def module_path(name):
    return importlib.util.find_spec("korva_inference." + name).origin


def dynamic_symbols(path, *options):
    out = subprocess.run(["nm", "-D", *options, path], capture_output=True, text=True,
                         check=True).stdout
    return [line.split(maxsplit=2)[-1] for line in out.splitlines() if line.strip()]


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                          check=True).stdout


@needs_binutils
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_initialiser(name):
    assert dynamic_symbols(module_path(name), "--defined-only") == ["PyInit_" + name]


@needs_binutils
@pytest.mark.parametrize("name", MODULES)
def test_module_loads_the_core_and_nanobind_from_beside_it(name):
    section = dynamic_section(module_path(name))
    assert "[libkorva_inference_core.so]" in section
    assert "[libkorva_nanobind.so]" in section
    assert "[$ORIGIN]" in section
    # nanobind's functions come from the one shared nanobind, not a copy of its own.
    undefined = dynamic_symbols(module_path(name), "--undefined-only", "-C")
    assert any(s.startswith("nanobind::detail::") for s in undefined)


@needs_binutils
def test_core_library_exports_its_api_only():
    exported = dynamic_symbols(CORE_LIBRARY, "--defined-only", "-C")
    assert "kv::spawn(char const*, kv::Coro)" in exported
    assert all(s.startswith(("kv::", "typeinfo for kv::", "typeinfo name for kv::",
                             "vtable for kv::")) for s in exported), exported
    assert "[libkorva_nanobind.so]" in dynamic_section(CORE_LIBRARY)
    assert "[$ORIGIN]" in dynamic_section(CORE_LIBRARY)


@needs_binutils
def test_nanobind_is_defined_once():
    """nanobind's state and functions live in its shared library alone: neither
    the core nor a module carries a copy that could hold a second state."""
    assert "nanobind::detail::nb_module_init" in " ".join(
        dynamic_symbols(NANOBIND_LIBRARY, "--defined-only", "-C"))
    for path in [CORE_LIBRARY] + [module_path(name) for name in MODULES]:
        assert not [s for s in dynamic_symbols(path, "--defined-only", "-C")
                    if s.startswith("nanobind::")], path


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_first_and_alone(name):
    code = (f"import korva_inference.{name} as m\n"
            "import sys\n"
            "print(sorted(k for k in sys.modules if k.startswith('korva_inference.')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(PACKAGE_DIR)).stdout
    assert "korva_inference." + name in eval(out)


def test_one_coroutine_type_across_modules():
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.nodesmith import create_actor_node

    closing, creating = AgentRunner().close(), create_actor_node(None)
    try:
        assert type(closing) is type(creating)
    finally:
        closing.close()
        creating.close()


def test_modules_import_their_neighbours_lazily():
    """agent_runner loads async_relay but not the factory; the factory loads
    node_common but neither processor module, so no import cycle can form."""
    code = (
        "import sys\n"
        "def ours(): return sorted(m for m in sys.modules if m.startswith('korva_inference.'))\n"
        "import korva_inference.agent_runner\n"
        "print(ours())\n"
        "import korva_inference.nodesmith\n"
        "print(ours())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(os.path.dirname(importlib.util.find_spec("korva_inference").origin)))
    after_runner, after_factory = (eval(line) for line in out.stdout.splitlines())
    assert "korva_inference.async_relay" in after_runner
    assert "korva_inference.nodesmith" not in after_runner
    assert "korva_inference.node_common" in after_factory
    assert not {"korva_inference.route_node", "korva_inference.actor_node"} & set(after_factory)

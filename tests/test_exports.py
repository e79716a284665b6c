"""Each built module exports exactly its initialiser, and all seven import
as submodules of the package."""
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


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_initialiser(name):
    path = importlib.util.find_spec("korva_inference." + name).origin
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + name]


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

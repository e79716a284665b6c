"""Each built module exports exactly its initialiser, and all seven import
as submodules of the package."""
from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import shutil
import subprocess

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

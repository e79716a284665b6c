"""The installed package carries type stubs that describe the modules as they
are at run time, and a type checker picks them up."""
from __future__ import annotations

import ast
import importlib
import importlib.util
import os
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

MODULES = ["agent_runner", "async_relay", "nodesmith", "node_common", "graph_runtime",
           "actor_node", "route_node"]
MISSING = object()


@pytest.fixture(scope="module")
def package_dir():
    return os.path.dirname(importlib.util.find_spec("korva_inference.agent_runner").origin)


def test_installed_package_has_a_stub_per_module_and_the_typed_marker(package_dir):
    assert os.path.isfile(os.path.join(package_dir, "py.typed"))
    for name in MODULES:
        assert os.path.isfile(os.path.join(package_dir, name + ".pyi")), name


# --- the stubs against the runtime --------------------------------------------------

def stub_tree(package_dir, name):
    with open(os.path.join(package_dir, name + ".pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def stub_names(tree):
    """The names a stub gives its module: definitions, annotated and assigned
    names, and imports re-exported in the `import x as x` form."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.asname for alias in node.names if alias.asname == alias.name)
    return names


def stub_functions(body, owner=None):
    """name -> function definition; private names mangled as the runtime has them."""
    functions = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            name = node.name
            if owner and name.startswith("__") and not name.endswith("__"):
                name = f"_{owner}{name}"
            functions[name] = node
    return functions


def stub_params(fn):
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [MISSING] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    params = list(zip((a.arg for a in positional), defaults))
    if args.vararg:
        params.append(("*" + args.vararg.arg, MISSING))
    params += [(a.arg, MISSING if d is None else ast.literal_eval(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append(("**" + args.kwarg.arg, MISSING))
    return params


def native_function(member):
    """The native function behind a class-dict entry (plain, static or marked
    abstract), or None for anything else."""
    for attr in ("__func__", "__wrapped__"):
        member = getattr(member, attr, member)
    return member if hasattr(member, "__nb_signature__") else None


def runtime_definition(fn):
    """The function definition that the binding's signature text gives."""
    (signature, _doc, _defaults), = fn.__nb_signature__
    return ast.parse(signature + ": ...").body[0]


def runtime_signature(fn):
    """Parameter names and defaults from the binding's own signature, and
    whether the function returns a coroutine."""
    definition = runtime_definition(fn)
    return stub_params(definition), ast.unparse(definition.returns).startswith("Coroutine[")


def comparable(params):
    return [(name, MISSING if default is MISSING else (type(default), default))
            for name, default in params]


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_module_at_run_time(package_dir, name):
    """Same module attributes, the same classes with the same bases and
    methods, and every function with the same parameters and defaults, a
    coroutine function where the module has one."""
    module = importlib.import_module("korva_inference." + name)
    tree = stub_tree(package_dir, name)
    runtime_names = {k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))}
    assert stub_names(tree) == runtime_names

    scopes = [(module, None, tree.body, vars(module))]
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            assert [ast.unparse(b).rsplit(".", 1)[-1] for b in node.bases] == [
                b.__name__ for b in cls.__bases__ if b is not object], node.name
            scopes.append((cls, node.name, node.body, vars(cls)))

    for owner, owner_name, body, members in scopes:
        stubbed = stub_functions(body, owner_name)
        native = {k: native_function(v) for k, v in members.items() if native_function(v)}
        assert set(stubbed) == set(native), owner_name or name
        for member_name, fn in native.items():
            where = f"{owner_name or name}.{member_name}"
            stub = stubbed[member_name]
            params, is_coroutine = runtime_signature(fn)
            assert comparable(stub_params(stub)) == comparable(params), where
            assert isinstance(stub, ast.AsyncFunctionDef) == is_coroutine, where
            assert isinstance(members[member_name], staticmethod) == any(
                ast.unparse(d) == "staticmethod" for d in stub.decorator_list), where


# --- a type checker picks the stubs up --------------------------------------------

GOOD = """
    import asyncio
    from typing import Any, Coroutine

    import numpy as np
    from numpy.typing import NDArray
    from typing_extensions import assert_type

    from korva_inference.agent_runner import AgentRunner
    from korva_inference.async_relay import AsyncRelay
    from korva_inference.graph_runtime import GraphRuntime
    from korva_inference.node_common import BaseSkillProcessor
    from korva_inference.nodesmith import create_actor_node
    from korva_inference.route_node import RouteNode


    async def run(folder: str, observations: list[dict[str, Any]]) -> list[Any]:
        runner = AgentRunner({"target": {"local": {"address": "localhost:1337"}}})
        await runner.load_agent(folder)
        await runner.package(skill="top")
        first = assert_type(runner.execute(observations[0]), Coroutine[Any, Any, Any])
        actions = [await first] + [await runner.execute(obs, explore=True) for obs in observations]
        root = runner.skill_processor
        if isinstance(root, RouteNode):
            assert_type(root.get_child_processor_by_name("walk"), BaseSkillProcessor | None)
        await runner.close()
        return actions


    async def build(runner: AgentRunner, context: Any) -> None:
        assert_type(await create_actor_node(context), BaseSkillProcessor)
        await AsyncRelay(runner.config).stop_all()


    def infer(path: str) -> NDArray[Any]:
        runtime = GraphRuntime(path, providers=["CPUExecutionProvider"])
        assert_type(runtime.infer(np.zeros((1, 4), np.float32)), dict[str, NDArray[Any]])
        mask = BaseSkillProcessor._format_action_mask_for_combine([1, 0])
        return runtime.get_action_dist_inputs(np.zeros(4, np.float32), mask)


    print(asyncio.run(run("agent", [{}])))
"""

# Each wrong use carries the error code the checker must report on its line.
BAD = """
    import numpy as np

    from korva_inference.agent_runner import AgentRunner
    from korva_inference.graph_runtime import GraphRuntime
    from korva_inference.node_common import BaseSkillProcessor


    async def misuse(runner: AgentRunner, runtime: GraphRuntime) -> None:
        await runner.execute()  # call-arg
        await runner.package(skil="top")  # call-arg
        done: None = runner.close()  # assignment
        GraphRuntime(123)  # arg-type
        await runtime.infer(np.zeros(4))  # misc
        runtime.get_vf_preds(np.zeros(4)).shape  # union-attr
        BaseSkillProcessor._align_mask_length(np.zeros(3), "5")  # arg-type
"""


def test_type_checker_accepts_good_use_and_rejects_wrong_use(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    # The core library may ship without type information.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-korva_core.*]\nignore_missing_imports = True\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", ".cache",
         "--no-error-summary", "--show-error-codes", "good.py", "bad.py"],
        cwd=tmp_path, capture_output=True, text=True, env={**os.environ, "MYPYPATH": ""})
    reported = set(re.findall(r"^(\w+\.py):(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M))
    expected = {("bad.py", str(number), line.rsplit("# ", 1)[1])
                for number, line in enumerate(textwrap.dedent(BAD).splitlines(), 1)
                if "  # " in line}
    assert reported == expected, result.stdout + result.stderr


# --- run-time help ----------------------------------------------------------------

def all_native_functions():
    for name in MODULES:
        module = importlib.import_module("korva_inference." + name)
        for key, value in vars(module).items():
            if native_function(value):
                yield f"{name}.{key}", native_function(value)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for method, member in vars(value).items():
                    if native_function(member):
                        yield f"{name}.{key}.{method}", native_function(member)


def test_every_function_documents_its_parameters_types_and_purpose():
    functions = dict(all_native_functions())
    assert len(functions) > 50
    for where, fn in functions.items():
        signature, blank, *doc = fn.__doc__.split("\n")
        assert signature.startswith(fn.__name__ + "(") and blank == "" and doc, where
        assert "object | None" not in signature and "typing.Any, typing.Any" not in signature, where


@pytest.mark.parametrize("where, signature, doc_start", [
    ("agent_runner.AgentRunner.load_agent",
     "load_agent(self, agent: Agent | str | bytes | os.PathLike[str] | os.PathLike[bytes]) "
     "-> Coroutine[Any, Any, None]", "Adopt an agent"),
    ("agent_runner.AgentRunner.execute",
     "execute(self, obs: Any, sim_action_mask: Any | None = None, explore: bool = False, "
     "previous_action: Any | None = None) -> Coroutine[Any, Any, Any]", "The action for one"),
    ("graph_runtime.GraphRuntime.get_vf_preds",
     "get_vf_preds(self, observation: NDArray[Any], action_mask: NDArray[Any] | None = None) "
     "-> NDArray[Any] | None", "The 'vf_preds' output"),
    ("node_common.BaseSkillProcessor._align_mask_length",
     "_align_mask_length(mask: NDArray[Any], target_size: int) -> NDArray[Any]", "`mask` cut"),
    ("nodesmith.create_actor_node",
     "create_actor_node(context: SkillProcessorContext) -> Coroutine[Any, Any, "
     "BaseSkillProcessor]", "Build the skill processor"),
])
def test_help_shows_the_declared_signature_and_doc(where, signature, doc_start):
    module, *path = where.split(".")
    obj = importlib.import_module("korva_inference." + module)
    for part in path:
        obj = getattr(obj, part)
    assert obj.__doc__.split("\n")[0] == signature
    assert obj.__doc__.split("\n")[2].startswith(doc_start)
    if not path[-1].startswith("_"):  # help() leaves private names out
        owner = importlib.import_module("korva_inference." + module)
        page = pydoc.render_doc(getattr(owner, path[0]), renderer=pydoc.plaintext)
        assert signature in page


def test_class_docstrings_are_the_declared_ones():
    from korva_inference.graph_runtime import GraphRuntime
    from korva_inference.route_node import RouteNode
    assert GraphRuntime.__doc__.startswith("One ONNX Runtime session for one model file")
    assert RouteNode.__doc__.startswith("Processor of a selector")


def package_functions():
    """(module name, qualified name, object) of every function and method that
    the modules bind, read from the class or the module as Python code would."""
    found = []
    for name in MODULES:
        module = importlib.import_module("korva_inference." + name)
        for attr, value in vars(module).items():
            if type(value).__name__ == "nb_func":
                found.append((module.__name__, attr, value))
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for member in vars(value):
                    if member.startswith("__") and member != "__init__":
                        continue
                    fn = getattr(value, member)
                    if callable(fn):
                        found.append((module.__name__, f"{value.__name__}.{member}", fn))
    return found


def test_every_function_and_method_carries_its_module_and_qualified_name():
    import functools
    import pickle

    functions = package_functions()
    assert len(functions) > 40
    for module_name, qualname, fn in functions:
        assert (fn.__module__, fn.__qualname__) == (module_name, qualname)
        wrapper = functools.wraps(fn)(lambda *args, **kwargs: fn(*args, **kwargs))
        assert wrapper.__qualname__ == qualname and wrapper.__wrapped__ is fn
        # Pickled by reference, as a Python function of the class would be.
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            assert pickle.loads(pickle.dumps(fn, protocol=protocol)) is fn, qualname

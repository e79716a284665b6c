"""cmake/check_awaits.py: a plain local that may hold a Python object across a
co_await is refused (the build runs it over the package's sources)."""
from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "cmake" / "check_awaits.py"
if not SCRIPT.exists():  # a test run without the source tree
    pytest.skip("cmake/check_awaits.py is not beside the tests", allow_module_level=True)
spec = importlib.util.spec_from_file_location("check_awaits", SCRIPT)
check_awaits = importlib.util.module_from_spec(spec)
sys.modules["check_awaits"] = check_awaits  # dataclasses look their module up
spec.loader.exec_module(check_awaits)


def findings(body: str) -> list[tuple[str, int]]:
    """(name, line within the body) of each finding in a coroutine with `body`."""
    source = "Coro op(object self, object info, object flag) {\n" + body.strip("\n") + "\n}\n"
    return [(f.name, f.line - 1) for f in check_awaits.check_source(source)]


# The three leaks as they were written, and the initialisation's two resets left out.
LEAKS = {
    "the step's mask taken from info": """
    object sim_mask = info.attr(KV_ID(get))("action_mask", nb::none());
    object processing = self.attr(KV_ID(process_sim_sensors))(sim_sensors, sim_mask);
    Kept pair = co_await std::move(processing);
    co_return pair;""",
    "ActorNode.init's agent, cleared on one branch only": """
    try {
        object agent = self.attr(KV_ID(context)).attr(KV_ID(agent));
        if (!truthy(agent.attr(KV_ID(is_initialized)))) {
            object initialising = agent.attr(KV_ID(init))();
            agent.reset();
            co_await std::move(initialising);
        }
        co_await processor::init(self);
    } catch (nb::python_error &e) {
        throw;
    }
    co_return nb::none();""",
    "the selector's child step flag copied into a local": """
    object as_teacher_dict = flag ? flag : nb::bool_(false);
    if (actor::runs_own_execute(child))
        co_return co_await actor::execute(child, as_teacher_dict);
    co_return co_await method_call(child, KV_ID(_execute), as_teacher_dict);""",
    "the initialisation's teacher and controller kept": """
    object teacher = self.attr(KV_ID(teacher));
    object controller = self.attr(KV_ID(controller));
    handle chooser = !teacher.is_none() ? teacher : controller;
    if (!chooser.is_none()) {
        object choosing = chooser.attr(KV_ID(filtered_sensor_space))();
        object keys = co_await std::move(choosing);
        self.attr(KV_ID(filter_keys)) = keys;
    }
    co_return nb::none();""",
}

EXPECTED = {
    "the step's mask taken from info": [("sim_mask", 3)],
    "ActorNode.init's agent, cleared on one branch only": [("agent", 8)],
    "the selector's child step flag copied into a local": [("as_teacher_dict", 3),
                                                            ("as_teacher_dict", 4)],
    "the initialisation's teacher and controller kept": [("controller", 6), ("teacher", 6)],
}


@pytest.mark.parametrize("name", LEAKS)
def test_a_plain_local_held_across_an_await_is_refused(name):
    assert findings(LEAKS[name]) == EXPECTED[name]


SAFE = {
    "a Kept": "Kept value = self.attr(KV_ID(x));\nco_await std::move(a);\nco_return value;",
    "a parameter reassigned": "info = nb::none();\nco_await std::move(a);\nco_return info;",
    "reset before the await": "object x = f();\nx.reset();\nco_await std::move(a);",
    "moved into the await": "object x = f();\nco_await std::move(x);",
    "a null object": "object x;\nco_await std::move(a);\nx = g();",
    "its block ended": "{\n object x = f();\n use(x);\n}\nco_await std::move(a);",
    "a borrowed handle": "handle h = self;\nco_await std::move(a);\nuse(h);",
    "declared by the await": "object x = co_await std::move(a);\nco_return x;",
    "the branch returned": "object x = f();\nif (x) co_return x;\nelse x.reset();\nco_await g();",
    "a condition variable moved": "if (object t = f()) y = co_await std::move(t);",
    "a loop's item released": ("while (object item = next_item(each)) {\n"
                               "    object r = item.attr(KV_ID(reset))();\n"
                               "    item.reset();\n    co_await std::move(r);\n}"),
    "comments and strings": '// object x = f(); co_await x;\nco_return f("object y; co_await");',
}


@pytest.mark.parametrize("name", SAFE)
def test_what_the_collector_sees_passes(name):
    assert findings(SAFE[name]) == []


UNSAFE = {
    "assigned in a branch": ("object x;\nif (c) x = f();\nco_await std::move(a);", [("x", 3)]),
    "held into the next iteration": ("object last;\nfor (handle h : items) {\n"
                                     "    co_await step(h);\n    last = f(h);\n}",
                                     [("last", 3)]),
    "a dict made by default": ("nb::dict d;\nco_await std::move(a);", [("d", 2)]),
    "a structured binding": ("auto [p, q] = unpack_pair(pair);\nKept k = std::move(p);\n"
                             "co_await std::move(a);", [("q", 3)]),
    "held into a handler": ("object x = f();\ntry {\n    x.reset();\n    co_await g();\n"
                            "} catch (nb::python_error &e) {\n    co_await h();\n}",
                            [("x", 6)]),
}


@pytest.mark.parametrize("name", UNSAFE)
def test_paths_through_branches_loops_and_handlers_are_followed(name):
    body, expected = UNSAFE[name]
    assert findings(body) == expected


def test_the_package_sources_pass():
    sources = sorted((ROOT / "korva_inference").glob("*.cpp")) + sorted(
        (ROOT / "korva_inference" / "core").glob("*.cpp"))
    assert sources
    assert check_awaits.main([str(s) for s in sources]) == 0

"""The process-wide session settings of korva_inference.graph_runtime.

A session loaded after `session_settings(...)` carries its thread counts and
spinning flags; one loaded without (or after a reset) is made exactly as
before, with ONNX Runtime's defaults. Also korva-run's `--threads`.
"""
from __future__ import annotations

import glob
import os

import pytest

from korva_inference import graph_runtime as gr
from korva_inference.graph_runtime import GraphRuntime
from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT

SPIN_KEYS = ("session.intra_op.allow_spinning", "session.inter_op.allow_spinning")
DEFAULTS = {"intra_op_num_threads": None, "inter_op_num_threads": None, "allow_spinning": None}


@pytest.fixture(autouse=True)
def default_settings():
    """Every test starts and ends with ONNX Runtime's defaults in force (korva-run,
    run in-process by other tests, leaves its own in force, as a command does)."""
    gr.session_settings()
    yield
    gr.session_settings()


@pytest.fixture(scope="module")
def models():
    paths = sorted(glob.glob(os.path.join(SAMPLE_AGENT, "checkpoints", "*", "*.onnx")))
    assert len(paths) == 5
    return paths


def options_of(runtime):
    """(intra-op threads, inter-op threads, {spinning key: value or None})."""
    options = runtime.session.get_session_options()
    entries = {}
    for key in SPIN_KEYS:
        try:
            entries[key] = options.get_session_config_entry(key)
        except RuntimeError:  # no such entry: ONNX Runtime's default
            entries[key] = None
    return options.intra_op_num_threads, options.inter_op_num_threads, entries


def os_threads():
    return len(os.listdir("/proc/self/task"))


AS_TODAY = (0, 0, {key: None for key in SPIN_KEYS})


def test_without_settings_sessions_are_made_as_before(models):
    assert options_of(GraphRuntime(models[0])) == AS_TODAY


def test_sessions_loaded_after_the_setting_carry_it_and_earlier_ones_keep_theirs(models):
    before = GraphRuntime(models[0])
    in_force = gr.session_settings(intra_op_num_threads=1, inter_op_num_threads=2,
                                   allow_spinning=False)
    assert in_force == {"intra_op_num_threads": 1, "inter_op_num_threads": 2,
                        "allow_spinning": False}
    after = GraphRuntime(models[1])
    assert options_of(after) == (1, 2, {key: "0" for key in SPIN_KEYS})
    assert options_of(before) == AS_TODAY


def test_each_call_replaces_all_settings_and_no_arguments_restores_the_defaults(models):
    gr.session_settings(intra_op_num_threads=3, allow_spinning=True)
    assert gr.session_settings(allow_spinning=True) == {**DEFAULTS, "allow_spinning": True}
    assert options_of(GraphRuntime(models[0])) == (0, 0, {key: "1" for key in SPIN_KEYS})
    assert gr.session_settings() == DEFAULTS
    assert options_of(GraphRuntime(models[0])) == AS_TODAY


def test_single_threaded_sessions_start_no_thread_per_session(models):
    gr.session_settings(intra_op_num_threads=1, allow_spinning=False)
    before = os_threads()
    runtimes = [GraphRuntime(path) for path in models]
    assert os_threads() == before
    assert len(runtimes) == 5


@pytest.mark.parametrize("arguments, error, text", [
    ({"intra_op_num_threads": 0}, ValueError, "intra_op_num_threads must be a positive number"),
    ({"inter_op_num_threads": -2}, ValueError, "inter_op_num_threads must be a positive number"),
    ({"intra_op_num_threads": 2**31}, ValueError, "at most 2147483647"),
    ({"intra_op_num_threads": True}, TypeError, "expected int or None, got bool"),
    ({"inter_op_num_threads": 1.0}, TypeError, "expected int or None, got float"),
    ({"intra_op_num_threads": "1"}, TypeError, "expected int or None, got str"),
    ({"allow_spinning": 0}, TypeError, "expected bool or None, got int"),
    ({"allow_spinning": "no"}, TypeError, "expected bool or None, got str"),
])
def test_refused_arguments_change_nothing(arguments, error, text):
    gr.session_settings(intra_op_num_threads=1)
    with pytest.raises(error, match=text):
        gr.session_settings(**{"allow_spinning": False, **arguments})
    assert gr.session_settings(intra_op_num_threads=1) == {**DEFAULTS, "intra_op_num_threads": 1}


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        gr.session_settings(1)


def test_an_int_subclass_is_kept_as_a_plain_int():
    class Count(int):
        pass

    in_force = gr.session_settings(intra_op_num_threads=Count(2))
    assert type(in_force["intra_op_num_threads"]) is int


# -- korva-run ----------------------------------------------------------------

@pytest.mark.parametrize("argv, threads", [([], 1), (["--threads", "4"], 4), (["--threads", "0"], 0)])
def test_korva_run_threads_option(argv, threads):
    from korva_inference import run

    assert run.parse_args(argv).threads == threads


@pytest.mark.parametrize("tool", ["korva_inference.run", "korva_inference.serve.cli"])
@pytest.mark.parametrize("threads", ["-1", str(2**31), "two"])
def test_the_tools_refuse_a_wrong_thread_count(capsys, tool, threads):
    import importlib

    with pytest.raises(SystemExit) as exit_info:
        importlib.import_module(tool).parse_args(["agent", "--threads", threads])
    assert exit_info.value.code == 2
    assert "--threads" in capsys.readouterr().err


@pytest.mark.parametrize("threads, in_force", [
    (1, {**DEFAULTS, "intra_op_num_threads": 1, "allow_spinning": False}),
    (3, {**DEFAULTS, "intra_op_num_threads": 3, "allow_spinning": False}),
    (0, DEFAULTS),
])
def test_korva_run_quiet_sessions(models, threads, in_force):
    from korva_inference._cli import quiet_sessions

    assert quiet_sessions(threads) == in_force
    spinning = None if threads == 0 else "0"
    assert options_of(GraphRuntime(models[0])) == (threads, 0, {key: spinning for key in SPIN_KEYS})


def test_korva_run_freezes_the_loaded_objects_only_while_it_runs(monkeypatch, capsys):
    import gc

    from korva_inference import run

    frozen_during_steps = []
    real_timed_steps = run.timed_steps

    async def timed_steps(*args, **kwargs):
        frozen_during_steps.append(gc.get_freeze_count())
        return await real_timed_steps(*args, **kwargs)

    monkeypatch.setattr(run, "timed_steps", timed_steps)
    assert run.main(["--steps", "3", "--quiet"]) == 0
    assert frozen_during_steps[0] > 10_000  # the libraries, the agent and its processors
    assert gc.get_freeze_count() == 0
    assert "3 steps of mission" in capsys.readouterr().out

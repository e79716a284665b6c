"""What every tool shares (korva_inference._cli): refused outputs, outputs
that appear whole or not at all, folder copies that stay inside, and model
data that stays in the model's folder."""
from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

from korva_inference import _cli
from korva_inference._cli import (UnsafeTree, UsageError, atomic_output, check_output, copy_folder,
                                  external_data_outside)


@pytest.fixture
def inputs(tmp_path):
    """An agent folder with a model, an observations file, and links to them."""
    agent = tmp_path / "agent"
    (agent / "ckpt").mkdir(parents=True)
    (agent / "ckpt" / "m.onnx").write_bytes(b"model")
    obs = tmp_path / "obs.jsonl"
    obs.write_text("{}\n")
    os.symlink(obs, tmp_path / "obs-link")
    os.symlink(agent, tmp_path / "agent-link")
    os.link(obs, tmp_path / "obs-hard")
    return agent, obs


REFUSED = [
    # (output, relative to tmp_path; words of the message)
    ("obs.jsonl", "would overwrite an input"),
    ("obs-link", "would overwrite an input"),
    ("obs-hard", "would overwrite an input"),
    ("agent", "would overwrite an input"),
    ("agent/new.jsonl", "would overwrite an input"),  # inside the agent folder, new
    ("agent-link/ckpt/m.onnx", "would overwrite an input"),
    ("agent-link/ckpt/../x", "would overwrite an input"),
    ("out", "is a folder"),
    ("taken.jsonl", "exists; add --force"),
    ("nowhere/r.jsonl", "there is no folder"),
]


@pytest.mark.parametrize("output, words", REFUSED)
def test_check_output_refuses_inputs_folders_and_existing_files(tmp_path, inputs, output, words):
    (tmp_path / "out").mkdir()
    (tmp_path / "taken.jsonl").write_text("mine")
    with pytest.raises(UsageError) as refused:
        check_output(tmp_path / output, inputs, option="--record")
    assert str(refused.value).startswith(f"--record {tmp_path / output}")
    assert words in str(refused.value)


def test_check_output_accepts_new_files_and_forced_ones(tmp_path, inputs):
    (tmp_path / "taken.jsonl").write_text("mine")
    check_output(tmp_path / "new.jsonl", [*inputs, None], option="--record")
    check_output(tmp_path / "taken.jsonl", inputs, option="--record", force=True)
    with pytest.raises(UsageError, match="would overwrite"):  # --force never reaches an input
        check_output(tmp_path / "obs-link", inputs, option="--record", force=True)
    agent, _ = inputs
    with pytest.raises(UsageError, match="holds an input"):  # a folder around the agent
        check_output(tmp_path, [agent], option="--fix", folder=True)
    with pytest.raises(UsageError, match="new or empty folder"):
        check_output(agent.parent / "taken.jsonl", [agent], option="--fix", folder=True)
    check_output(tmp_path / "fresh", [agent], option="--fix", folder=True)


def test_atomic_output_replaces_only_when_complete(tmp_path):
    target = tmp_path / "r.html"
    target.write_text("before")
    with pytest.raises(RuntimeError):
        with atomic_output(target) as out:
            out.write("half")
            raise RuntimeError("failed while writing")
    assert target.read_text() == "before" and os.listdir(tmp_path) == ["r.html"]
    with atomic_output(target, "wb") as out:
        out.write(b"after")
        assert target.read_text() == "before"  # not yet
    assert target.read_bytes() == b"after" and os.listdir(tmp_path) == ["r.html"]
    assert oct(target.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def test_atomic_output_replaces_a_link_not_what_it_points_to(tmp_path):
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("keep")
    os.symlink(elsewhere, tmp_path / "link.txt")
    with atomic_output(tmp_path / "link.txt") as out:
        out.write("new")
    assert elsewhere.read_text() == "keep" and (tmp_path / "link.txt").read_text() == "new"
    assert not (tmp_path / "link.txt").is_symlink()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _tree(root):
    """Every entry below root: (relative path, 'link -> target' or 'file: bytes' or 'dir')."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, root)
            found[relative] = (f"link -> {os.readlink(full)}" if os.path.islink(full)
                               else "dir" if os.path.isdir(full) else open(full, "rb").read())
    return found


def test_copy_folder_keeps_inside_links_as_links_and_never_recurses(tmp_path):
    source = tmp_path / "agent"
    (source / "ckpt").mkdir(parents=True)
    (source / "ckpt" / "m.onnx").write_bytes(b"weights")
    os.symlink(".", source / "self")  # a link to the folder itself
    os.symlink("..", source / "ckpt" / "up")  # to the top, from below
    os.symlink("ckpt/m.onnx", source / "model.onnx")
    kept = copy_folder(source, tmp_path / "copy")
    copy = _tree(tmp_path / "copy")
    assert copy == {"ckpt": "dir", "ckpt/m.onnx": b"weights", "ckpt/up": "link -> ..",
                    "model.onnx": "link -> ckpt/m.onnx", "self": "link -> ."}
    assert len(kept) == 3 and all("copied as a link" in line for line in kept)
    assert (tmp_path / "copy" / "self" / "self" / "model.onnx").read_bytes() == b"weights"


@pytest.mark.parametrize("make, words", [
    (lambda src, out: os.symlink(out, src / "outside"), "outside the agent folder"),
    (lambda src, out: os.symlink(out / "secret.txt", src / "ckpt" / "w.bin"), "outside the agent folder"),
    (lambda src, out: os.symlink(src / "missing", src / "dangling"), "a link to nothing"),
    (lambda src, out: os.mkfifo(src / "pipe"), "not a file, a folder or a link"),
])
def test_copy_folder_refuses_links_out_and_dangling_ones_and_writes_nothing(tmp_path, make, words):
    source, outside = tmp_path / "agent", tmp_path / "outside"
    (source / "ckpt").mkdir(parents=True)
    outside.mkdir()
    (outside / "secret.txt").write_text("not the agent's")
    make(source, outside)
    with pytest.raises(UnsafeTree, match=words):
        copy_folder(source, tmp_path / "copy")
    assert not (tmp_path / "copy").exists()


def _model_with_external_data(folder, location):
    """A model whose one initializer says its data is at ``location``."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    weight = numpy_helper.from_array(np.ones(2, np.float32), "w")
    weight.ClearField("raw_data")
    weight.data_location = TensorProto.EXTERNAL
    weight.external_data.add(key="location", value=location)
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])],
                              initializer=[weight])
    path = folder / "m.onnx"
    onnx.save(helper.make_model(graph), str(path))
    return path


@pytest.mark.parametrize("location, outside", [
    ("w.bin", False), ("sub/../w.bin", False), ("../w.bin", True), ("sub/../../w.bin", True),
    ("/etc/passwd", True), ("link/w.bin", True), ("bad\0name", True),
])
def test_external_data_outside_the_models_folder_is_found(tmp_path, location, outside):
    folder = tmp_path / "ckpt"
    folder.mkdir()
    os.symlink(tmp_path, folder / "link")
    model = _model_with_external_data(folder, location)
    assert external_data_outside(model) == ([location] if outside else [])


@pytest.mark.parametrize("raised, status, err", [
    (UsageError("--steps must be at least 1"), 2, "tool: --steps must be at least 1\n"),
    (KeyboardInterrupt(), 130, "tool: interrupted\n"),
    (BrokenPipeError(), 141, ""),
])
def test_run_main_turns_what_ends_a_tool_into_its_status(capsys, raised, status, err):
    def body():
        raise raised
    assert _cli.run_main("tool", body) == status
    assert capsys.readouterr().err == err
    assert _cli.run_main("tool", lambda: 3) == 3


def test_a_closed_pipe_ends_a_tool_quietly_and_version_names_every_version():
    script = ("import sys; from korva_inference import _cli\n"
              "def body():\n"
              "    for i in range(100000): print('line', i)\n"
              "    return 0\n"
              "sys.exit(_cli.run_main('tool', body))\n")
    shell = f"{sys.executable} -c \"{script}\" | head -1; echo \"${{PIPESTATUS[0]}}\""
    done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["line", "0", "141"] and done.stderr == ""

    done = subprocess.run([sys.executable, "-c", "import argparse; from korva_inference import _cli; "
                           "p = argparse.ArgumentParser(prog='tool'); _cli.add_version(p); "
                           "p.parse_args(['--version'])"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    for name in ("tool (korva_inference ", "numpy ", "onnxruntime ", "Python "):
        assert name in done.stdout

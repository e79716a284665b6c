"""Build a small sample agent and run it end to end.

The agent's top skill is a selector ("navigate") over two learned skills
("move", a Box action; "turn", a Discrete action whose teacher masks one
choice) and a programmed controller ("brake"). Every learned skill and the
selector get an ONNX policy in their checkpoint directory.

    python examples/run_sample_agent.py [--steps N] [--folder DIR]
"""
import argparse
import asyncio
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # sample_skills
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # ONNX model builders

from models import linear_policy  # noqa: E402
from korva_core.spaces import Box, Discrete  # noqa: E402
from korva_core.testing import write_agent_folder  # noqa: E402

from korva_inference.agent_runner import AgentRunner  # noqa: E402

SENSORS = (
    {"name": "position", "shape": [2], "low": -10.0, "high": 10.0},
    {"name": "velocity", "shape": [2], "low": -5.0, "high": 5.0},
)
OBS_DIM = 4


# Observation: position x, y, velocity x, y. The selector prefers "move" when
# x is large, "turn" when y is, "brake" when the agent is fast along x.
WEIGHTS = {
    "navigate": [[1, 0, 0], [0, 1, 0], [0, 0, 2], [0, 0, 0]],
    # Box(2): two means, then two entries the decoding skips.
    "move": [[0.1, 0, 0, 0], [0, 0.1, 0, 0], [0.2, 0, 0, 0], [0, 0.2, 0, 0]],
    "turn": [[1, -1, 0], [0, 1, -1], [0, 0, 1], [1, 0, 0]],
}


def write_models(entry, checkpoint_dir):
    weight = np.asarray(WEIGHTS[entry["name"]], dtype=np.float32)
    bias = np.zeros(weight.shape[1])
    # The move model has no action-mask input: the onnx helper adds one sized
    # for the skill's action space when the model is loaded.
    linear_policy(os.path.join(checkpoint_dir, entry["name"] + ".onnx"), weight, bias,
                  with_mask=entry["name"] != "move")


def write_sample_agent(root):
    return write_agent_folder(
        root,
        name="sample_agent",
        agent_id="sample-agent",
        sensors=SENSORS,
        skills=[
            {"name": "move", "kind": "skill", "action_space": Box(-2.0, 2.0, (2,)),
             "checkpoint": "checkpoints/move"},
            {"name": "turn", "kind": "skill", "action_space": Discrete(3),
             "checkpoint": "checkpoints/turn", "teacher": "sample_skills:TurnTeacher"},
            {"name": "brake", "kind": "controller", "action_space": Discrete(2),
             "controller": "sample_skills:BrakeController"},
            {"name": "navigate", "kind": "selector", "children": ["move", "turn", "brake"],
             "checkpoint": "checkpoints/navigate"},
        ],
        top_skill="navigate",
        checkpoint_writer=write_models,
    )


async def run(folder, steps):
    runner = AgentRunner()
    await runner.load_agent(str(folder))
    await runner.package()
    root = runner.skill_processor
    children = [child.get_skill_name() for child in root.get_child_skill_processors()]
    print(f"packaged {type(root).__name__} {root.get_skill_name()!r} over {children}")

    rng = np.random.default_rng(0)
    for step in range(steps):
        obs = {"position": rng.uniform(-10, 10, 2), "velocity": rng.uniform(-5, 5, 2)}
        action = await runner.execute(obs)
        print(f"step {step}: action {action!r}")

    # The same step with the teacher dictionary shows which child acted.
    result = await root._execute(obs, return_as_teacher_dict=True)
    print(f"last step chose {children[result['top_selector_action']]!r}: {result['action']!r}")
    await runner.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--folder", help="where to write the agent (default: a temporary folder)")
    args = parser.parse_args()
    if args.folder:
        asyncio.run(run(write_sample_agent(args.folder), args.steps))
    else:
        with tempfile.TemporaryDirectory() as tmp:
            asyncio.run(run(write_sample_agent(tmp), args.steps))


if __name__ == "__main__":
    main()

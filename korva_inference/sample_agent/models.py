"""Write the ONNX policies of the sample agent into its checkpoint folders.

    python -m korva_inference.sample_agent.models AGENT_FOLDER

AGENT_FOLDER is a copy of the sample agent (or, in a checkout, the sample
agent itself): the models go where its agent.json's checkpoints point. The
package ships these models already written; tests/test_sample_agent.py
checks that the shipped files are what this module writes.

Every policy is one linear layer, ``logits = observation @ W + b``, with
weights chosen by hand so that the agent's behaviour can be predicted (the
rules are listed in sample_agent_skills.py beside this module). The output
is the same for every run. Each model also takes a float64 "action_mask"
input of the skill's mask length, so loading leaves the files untouched.

What a policy sees: the sensors its teacher selects (all of the agent's
sensors without one), in that order, each agent sensor scaled from its bounds
into [0, 1]; perceptor outputs ("speed") are not scaled. Box policies answer
the means in [-1, 1] followed by one log-std per dimension (unused).
"""
import json
import os
import sys

import numpy as np

SAMPLE_AGENT = os.path.dirname(os.path.abspath(__file__))

OPSET = 17
IR_VERSION = 8

# skill -> (W [inputs, outputs], b [outputs], action-mask length)
POLICIES = {
    # [heading, battery] -> [navigate, cruise, recharge]: 5*heading, -5*heading, 10.
    # "recharge" would always win; its teacher masks it unless the battery is low.
    "mission": ([[10, -10, 0], [0, 0, 0]], [-5, 5, 10], 3),
    # [position x, y, velocity x, y, heading, battery] -> [steer, signal]: x/2, -x/2.
    "navigate": ([[10, -10]] + [[0, 0]] * 5, [-5, 5], 2),
    # [position - waypoint] -> means -(position - waypoint)/10, then two log-stds.
    "steer": ([[-2, 0, 0, 0], [0, -2, 0, 0]], [1, 1, -1, -1], 2),
    # [velocity x, y] -> turn [-vx - 1, 0, vx - 1], horn [0, vy].
    "signal": ([[-10, 0, 10, 0, 0], [0, 0, 0, 0, 10]], [4, 0, -6, 0, -5], 5),
    # [speed] -> k*speed - k(k+1)/2 for gear k: the best gear rises by one per unit of speed.
    "cruise": ([[0, 1, 2, 3]], [0, -1, -3, -6], 4),
}


def linear_policy(path, weight, bias, mask_length):
    """Save ``observation @ weight + bias`` as "action_dist_inputs", with an unused mask input."""
    import onnx  # only needed when writing models
    from onnx import TensorProto, helper, numpy_helper

    w = np.asarray(weight, dtype=np.float32)
    b = np.asarray(bias, dtype=np.float32)
    n_in, n_out = w.shape
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["observation", "W"], ["obs_w"]),
            helper.make_node("Add", ["obs_w", "B"], ["action_dist_inputs"]),
        ],
        os.path.splitext(os.path.basename(path))[0],
        [
            helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, n_in]),
            helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, mask_length]),
        ],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, n_out])],
        initializer=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def model_paths(agent_folder=SAMPLE_AGENT):
    """skill name -> the model file it loads, for every skill of the folder with a checkpoint."""
    with open(os.path.join(agent_folder, "agent.json"), encoding="utf-8") as f:
        skills = json.load(f)["skills"]
    return {
        s["name"]: os.path.join(agent_folder, s["checkpoint"], s["name"] + ".onnx")
        for s in skills
        if s.get("checkpoint")
    }


def missing_sample_models(agent_folder=SAMPLE_AGENT):
    """The model files of the folder that do not exist yet."""
    return [path for path in model_paths(agent_folder).values() if not os.path.exists(path)]


def write_sample_models(agent_folder) -> None:
    """Write every checkpointed skill's policy into the agent folder."""
    for name, path in model_paths(agent_folder).items():
        if name not in POLICIES:
            raise ValueError(f"no sample policy for skill {name!r}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        linear_policy(path, *POLICIES[name])


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: " + __doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    folder = argv[0]
    try:
        write_sample_models(folder)
    except (OSError, ValueError, KeyError) as exc:
        print(f"make_sample_models: error: {folder}: {exc}", file=sys.stderr)
        return 1
    print(f"wrote {len(model_paths(folder))} models into {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

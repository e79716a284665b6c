"""Reading and editing ONNX graphs: the few operations the check and its fixes share."""
from __future__ import annotations

import numpy as np

from korva_inference import model_contract as contract

ONNX_TYPES = {"tensor(float)": np.float32, "tensor(double)": np.float64, "tensor(int64)": np.int64,
              "tensor(int32)": np.int32, "tensor(bool)": np.bool_, "tensor(float16)": np.float16,
              "tensor(int8)": np.int8, "tensor(uint8)": np.uint8, "tensor(int16)": np.int16}
FLOAT32, FLOAT64 = "tensor(float)", "tensor(double)"


def open_session(path):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3  # the check reports; ONNX Runtime's own warnings are noise here
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def is_int(dim):
    return isinstance(dim, int) and not isinstance(dim, bool)


def observation_of(inputs):
    """The input the runtime feeds the observation (the model contract's choice)."""
    return inputs[contract.observation_input([i.name for i in inputs])]


def logits_name(names):
    """The output the runtime decodes as the logits."""
    return names[contract.logits_output(names)]


def load(path):
    import onnx

    return onnx.load(path, load_external_data=False)


def walk_graphs(graph):
    yield graph
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == attr.GRAPH:
                yield from walk_graphs(attr.g)
            elif attr.type == attr.GRAPHS:
                for sub in attr.graphs:
                    yield from walk_graphs(sub)


def read_names(graph):
    """Every tensor name some node reads, and the graph's outputs (an input passed straight through)."""
    read = {name for g in walk_graphs(graph) for node in g.node for name in node.input}
    read.update(o.name for o in graph.output)
    return read


def producer(graph, name):
    """The node of the main graph that writes ``name``, or None."""
    return next((node for node in graph.node if name in node.output), None)


def constant_value(graph, name):
    """The value of ``name`` when it is an initializer or a Constant node's output, else None."""
    from onnx import numpy_helper

    for tensor in graph.initializer:
        if tensor.name == name:
            try:
                return numpy_helper.to_array(tensor)
            except Exception:  # weights in a data file not loaded here
                return None
    node = producer(graph, name)
    if node is not None and node.op_type == "Constant":
        for attribute in node.attribute:
            if attribute.name == "value":
                return numpy_helper.to_array(attribute.t)
            if attribute.name in ("value_float", "value_int"):
                return np.asarray(attribute.f if attribute.name == "value_float" else attribute.i)
    return None


def rename_uses(graph, old, new):
    """Every node that reads ``old`` reads ``new`` instead."""
    for g in walk_graphs(graph):
        for node in g.node:
            node.input[:] = [new if name == old else name for name in node.input]


def rename_tensor(graph, old, new):
    """The tensor ``old`` is called ``new`` wherever it appears: as an input,
    output, initializer, node input or output, or in shape information."""
    for g in walk_graphs(graph):
        for node in g.node:
            node.input[:] = [new if name == old else name for name in node.input]
            node.output[:] = [new if name == old else name for name in node.output]
        for info in list(g.input) + list(g.output) + list(g.value_info) + list(g.initializer):
            if info.name == old:
                info.name = new


def all_names(graph):
    names = set()
    for g in walk_graphs(graph):
        names.update(i.name for i in list(g.input) + list(g.output) + list(g.value_info))
        names.update(t.name for t in g.initializer)
        for node in g.node:
            names.update(node.input)
            names.update(node.output)
    return names


def unique(graph, base):
    names, name, k = all_names(graph), base, 1
    while name in names:
        name, k = f"{base}_{k}", k + 1
    return name


def fed_inputs(graph):
    """The graph's inputs that are not initializers: what a run must be given."""
    initializers = {t.name for t in graph.initializer}
    return [i for i in graph.input if i.name not in initializers]


def feed_shape(declared, width=None):
    """A shape to feed an input declared ``declared``: symbolic dims 1, except a
    symbolic second of two, which is ``width`` when given."""
    shape = [d if is_int(d) else 1 for d in declared]
    if len(shape) == 2 and not is_int(declared[1]) and width:
        shape[1] = width
    return shape


def input_widths(inputs, e):
    """Input name -> the width the runtime gives it (the observation's, a mask's, or None)."""
    obs = observation_of(inputs)
    return {i.name: e.mask_length if contract.names_mask(i.name) else e.obs_width if i is obs else None
            for i in inputs}


def probe_shapes(session, e):
    """Run the model once, every input fed by its declared shape (the observation
    zeros, masks ones): output name -> the shape it gives, or None if it will not run."""
    inputs = session.get_inputs()
    widths = input_widths(inputs, e)
    feed = {}
    for i in inputs:
        dtype = ONNX_TYPES.get(i.type)
        if dtype is None:
            return None
        fill = np.ones if contract.names_mask(i.name) else np.zeros
        feed[i.name] = fill(feed_shape(i.shape, widths[i.name]), dtype)
    try:
        results = session.run(None, feed)
    except Exception:
        return None
    return {o.name: tuple(np.shape(r)) for o, r in zip(session.get_outputs(), results)}

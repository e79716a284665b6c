"""Runs trained agents for inference.

The modules of this package are native extension modules:
``agent_runner``, ``async_relay``, ``nodesmith``, ``node_common``,
``graph_runtime``, ``actor_node`` and ``route_node``.
"""
# Every folder named korva_inference on sys.path serves this package: the
# sibling onnx_helper may be installed apart from it, and in a source checkout
# the built modules live in site-packages, not beside this file.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

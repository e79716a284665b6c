"""Runs trained agents for inference.

The modules of this package are native extension modules:
``agent_runner``, ``async_relay``, ``nodesmith``, ``node_common``,
``graph_runtime``, ``actor_node`` and ``route_node``.
"""

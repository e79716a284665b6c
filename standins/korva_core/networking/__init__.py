"""Networking: managers of simulators and remote skills, perceptors and controllers."""

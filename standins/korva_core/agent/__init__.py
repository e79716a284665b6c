"""Agent description: the agent, its sensors, perceptors and skills."""

"""Configuration objects."""

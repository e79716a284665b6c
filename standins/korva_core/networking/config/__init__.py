"""Contexts handed to skill processors."""

"""Class decorators."""

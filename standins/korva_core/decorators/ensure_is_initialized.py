"""Decorator marking classes that must be initialized before use."""


def ensure_cls_is_initialized(cls):
    """Return ``cls`` itself: local classes need no initialization guard."""
    return cls

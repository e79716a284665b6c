"""Networking helpers."""

BASE_URL = "http://localhost:8000"


def get_korva_url(impl_cls_or_anything) -> str:
    """URL where ``impl_cls_or_anything`` is served.

    Classes (and functions) use their ``__name__``; anything else its ``str()``.
    """
    name = getattr(impl_cls_or_anything, "__name__", None)
    if not isinstance(name, str):
        name = str(impl_cls_or_anything)
    return f"{BASE_URL}/{name}"

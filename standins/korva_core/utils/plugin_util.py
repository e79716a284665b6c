"""Plugin helpers."""

KORVA_VERSION = "1.0.0"


async def get_korva_version(impl_cls_or_url) -> str:
    """Version of the platform serving ``impl_cls_or_url`` (always the local one)."""
    return KORVA_VERSION

"""Root-cause segmentation trees."""
__all__ = []

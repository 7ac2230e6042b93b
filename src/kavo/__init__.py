"""kavo: tests for tabular classification data and the models trained on it."""

__version__ = "1.3.8b2"
__all__ = []

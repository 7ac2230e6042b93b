"""The error a dataset's build and its cell conversion raise."""


class DatasetError(Exception):
    """Base class for dataset errors"""

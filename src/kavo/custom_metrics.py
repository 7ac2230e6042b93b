"""Decorators that adapt a user's metric function to the library's keyword convention."""
from functools import wraps
from inspect import getfullargspec
from typing import Callable


def keyword_map_decorator_factory(target_keyword: str, src_keyword: str) -> Callable:
    """A decorator that hands the value of keyword ``src_keyword`` to parameter ``target_keyword``."""

    def keyword_map_decorator(f):
        @wraps(f)
        def wrapped_function(*args, **kwargs):
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            spec = getfullargspec(f)
            if spec.varkw is None:
                kwargs = {key: value for key, value in kwargs.items() if key in spec.args}
            return f(*args, **kwargs)

        return wrapped_function

    return keyword_map_decorator


def prediction_values(target_keyword: str) -> Callable:
    """Hands the predictions ("pred") to the parameter ``target_keyword``."""
    return keyword_map_decorator_factory(target_keyword, "pred")


def actual_values(akeyword: str) -> Callable:
    """Hands the actual labels ("label") to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "label")


def protected_values(akeyword: str) -> Callable:
    """Hands the protected values ("protected") to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "protected")


def data_values(akeyword: str) -> Callable:
    """Hands the feature rows ("data") to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "data")


def positive_outcome(akeyword: str) -> Callable:
    """Hands the positive outcome label to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "positive_outcome_label")


def negative_outcome(akeyword: str) -> Callable:
    """Hands the negative outcome label to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "negative_outcome_label")


def privileged_class(akeyword: str) -> Callable:
    """Hands the privileged group value(s) to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "privileged")


def unprivileged_class(akeyword: str) -> Callable:
    """Hands the unprivileged group value(s) to the parameter ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "unprivileged")


def custom_metric(custom_metric_callable: Callable) -> Callable:
    """Makes a metric that returns a bare value return {its name: value}."""

    @wraps(custom_metric_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_metric_callable.__name__
        return {name: custom_metric_callable(*args, **kwargs)}

    return wrapped_metric

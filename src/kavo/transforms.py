"""Whole-table transforms applied by the dataset loader before it splits the rows."""
import numpy as np
import pandas as pd

from kavo._lazy import DeferredNames

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "LabelEncoder": "sklearn.preprocessing.LabelEncoder",
})
__getattr__ = deferred.module_attribute

_CAT_COL_MISSING = (
    "'cat_col' must not be empty. Please pass in the"
    + " " * 30
    + "list of columns with categorical data "
)
_CONT_COL_MISSING = (
    "'cont_col' must not be empty. Please pass in the"
    + " " * 29
    + "list of columns with continuous data "
)


def text_form(values) -> np.ndarray:
    """The text of each value, missing ones included ("nan"), as the label encoders see them."""
    # Through object so that pandas' string columns do not keep their missing values as NaN.
    return np.asarray(values, dtype=object).astype(str)


class ConvertUnknownToNaN:
    @staticmethod
    def encode(data=None, unknown_symbol="?", **kwargs):
        if isinstance(data, pd.DataFrame):
            return data.replace(unknown_symbol, np.nan), None
        if isinstance(data, np.ndarray):
            if data.dtype.kind not in "OUS":
                return data.copy(), None
            converted = data.astype(object)
            converted[converted == unknown_symbol] = np.nan
            return converted, None
        return None


class Dropna:
    @staticmethod
    def encode(data=None, **kwargs):
        if isinstance(data, pd.DataFrame):
            return data.dropna(), None
        if isinstance(data, np.ndarray):
            return data[~pd.isna(data).any(axis=1)], None
        return None


class EncodeLabels:
    @staticmethod
    def encode(data=None, cont_col=None, cat_col=None, **kwargs):
        if not isinstance(data, pd.DataFrame):
            raise TypeError("'data' must be a Pandas DataFrame object")
        columns = list(data.columns)
        if cat_col is None:
            raise ValueError(_CAT_COL_MISSING)
        if cont_col is None:
            raise ValueError(_CONT_COL_MISSING)
        encoder = {}
        encoded = data[list(cont_col)].copy()
        for name in cat_col:
            encoder[name] = deferred.LabelEncoder()
            encoded[name] = encoder[name].fit_transform(text_form(data[name]))
        return encoded[columns].copy(), encoder

    @staticmethod
    def decode(encoder=None, data=None, cont_col=None, cat_col=None, **kwargs):
        if cat_col is None:
            raise ValueError(_CAT_COL_MISSING)
        if cont_col is None:
            raise ValueError(_CONT_COL_MISSING)
        decoded = data[list(cont_col)].copy()
        for name in cat_col:
            decoded[name] = encoder[name].inverse_transform(data[name])
        return decoded

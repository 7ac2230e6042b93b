"""The forms a user may hand a list of names in."""
import numpy as np
import pandas as pd

# Each makes the same names anew, as a user types them: a generator is used up once read.
NAME_FORMS = {
    "generator": lambda names: (name for name in names),
    "tuple": tuple,
    "array": np.array,
    "Index": pd.Index,
    "Series": pd.Series,
}

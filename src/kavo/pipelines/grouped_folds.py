"""Stratified folds that keep the rows of a group in one fold, as scikit-learn's ``StratifiedGroupKFold`` makes them
with shuffled groups; its greedy assignment of the groups, a loop over them in Python, runs in the engine.

scikit-learn draws the shuffle and scores the folds; the engine takes the same shuffle, drawn here with numpy's
generator as scikit-learn draws it, and scores in numpy's order of operations, so the folds are the same.
"""
import re

import numpy as np

from kavo import _engine
from kavo._lazy import DeferredNames

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "sklearn": "sklearn",
    "StratifiedGroupKFold": "sklearn.model_selection.StratifiedGroupKFold",
    "check_random_state": "sklearn.utils.check_random_state",
    "indexable": "sklearn.utils.indexable",
    "type_of_target": "sklearn.utils.multiclass.type_of_target",
})


def _shuffle_kind(version):
    """What the shuffle of scikit-learn ``version`` moves: "groups" (1.8 and 1.9), or "counts" (1.2 to 1.7: the
    class counts of the groups are shuffled while each group's rows keep the position of their group, so they take
    the fold chosen for another group's counts); None for a version whose folds are not reproduced here."""
    release = tuple(int(part) for part in re.match(r"(\d+)\.(\d+)", version).groups())
    if (1, 8) <= release <= (1, 9):
        return "groups"
    if (1, 2) <= release <= (1, 7):
        return "counts"
    return None


def _shuffled():
    """``_shuffle_kind`` of the scikit-learn installed, found on first use and kept as ``_SHUFFLED``."""
    try:
        return globals()["_SHUFFLED"]
    except KeyError:
        shuffled = globals()["_SHUFFLED"] = _shuffle_kind(deferred.sklearn.__version__)
        return shuffled


def __getattr__(name):
    if name == "_SHUFFLED":
        return _shuffled()
    return deferred.module_attribute(name)


def stratified_group_split(x, y, groups, n_splits, random_state):
    """(fitting rows, test rows) of each fold, as ``StratifiedGroupKFold(n_splits, shuffle=True,
    random_state=random_state).split(x, y, groups)`` gives them. Where scikit-learn refuses the input or warns about
    it, and with a version of it whose folds are not reproduced, scikit-learn splits."""
    shuffled_kind = _shuffled()
    splitter = deferred.StratifiedGroupKFold(n_splits, shuffle=True, random_state=random_state)
    x, y, groups = deferred.indexable(x, y, groups)
    y = np.asarray(y)
    if shuffled_kind is None or y.ndim != 1 or deferred.type_of_target(y) not in ("binary", "multiclass"):
        yield from splitter.split(x, y, groups)
        return
    _, y_codes, class_counts = np.unique(y, return_inverse=True, return_counts=True)
    _, group_codes, group_sizes = np.unique(groups, return_inverse=True, return_counts=True)
    n_groups, n_classes = len(group_sizes), len(class_counts)
    if class_counts.min() < n_splits or n_groups < n_splits:
        yield from splitter.split(x, y, groups)
        return
    group_class_counts = np.bincount(group_codes * n_classes + y_codes,
                                     minlength=n_groups * n_classes).reshape(n_groups, n_classes).astype(np.float64)
    shuffled = np.arange(n_groups)
    deferred.check_random_state(random_state).shuffle(shuffled)
    group_class_counts = group_class_counts[shuffled]
    # stable: groups of one spread of their classes keep the shuffled order
    order = np.argsort(-np.std(group_class_counts, axis=1), kind="stable")
    fold_of_position = _engine.assign_group_folds(group_class_counts, order, class_counts.astype(np.float64),
                                                  n_splits)
    if shuffled_kind == "groups":
        fold_of_group = np.empty_like(fold_of_position)
        fold_of_group[shuffled] = fold_of_position
    else:
        fold_of_group = fold_of_position
    fold_of_row = fold_of_group[group_codes]
    rows = np.arange(len(y))
    for fold in range(n_splits):
        test = fold_of_row == fold
        yield rows[~test], rows[test]

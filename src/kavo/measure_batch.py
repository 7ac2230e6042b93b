"""Association measures of column pairs over many row sets, the built-in ones in one engine call."""
from typing import Callable, Dict, List, Sequence, Tuple

import numpy as np

from kavo import _engine
from kavo.measures import _codes, _floats
from kavo.pipeline_output import segment_mask

# Which arguments of each engine measure kind are coded categories: Pearson reads two float
# columns, Cramer's V two coded ones, rank-biserial and epsilon squared a coded first one.
_CODED_ARGUMENTS = {0: (False, False), 1: (True, True), 2: (True, False), 3: (True, False)}


class MeasureBatch:
    """The values of `call(first[rows], second[rows])` for (pair, row set) tasks.

    A pair is two whole columns with a call that measures them. Pairs of a built-in measure kind
    whose columns the engine can read are measured natively, all requested tasks at once by `run`;
    any other pair is called in Python when its value is asked for, so a user's measure sees its
    calls in the order the caller asks for the values.
    """

    def __init__(self, row_sets: Sequence[np.ndarray], columns: "EngineColumns" = None):
        self.row_sets = [np.ascontiguousarray(rows, dtype=np.int64) for rows in row_sets]
        self.columns = columns if columns is not None else EngineColumns()
        self._pairs: List[Tuple[np.ndarray, np.ndarray, Callable, int]] = []  # first, second, call, engine row
        self._engine_measures: List[Tuple[int, int, int]] = []
        self._requests: List[Tuple[int, int]] = []
        self._values: Dict[Tuple[int, int], float] = {}

    def add_pair(self, first, second, call: Callable, kind: int = -1) -> int:
        """Registers a pair; `kind` is its engine measure kind, -1 to measure it in Python."""
        engine_row = -1
        if kind >= 0:
            try:
                coded_first, coded_second = _CODED_ARGUMENTS[kind]
                columns = self.columns.index(first, coded_first), self.columns.index(second, coded_second)
            except (TypeError, ValueError):
                # Values the engine cannot read go to the measure itself, which raises what it meets.
                pass
            else:
                engine_row = len(self._engine_measures)
                self._engine_measures.append((kind,) + columns)
        self._pairs.append((first, second, call, engine_row))
        return len(self._pairs) - 1

    def request(self, pair: int, row_set: int) -> None:
        """Asks for a task's value in the next `run`; tasks of Python pairs need no request."""
        if self._pairs[pair][3] >= 0:
            self._requests.append((pair, row_set))

    def run(self) -> None:
        """Measures every requested task of the native pairs in one engine call."""
        if not self._requests:
            return
        pairs, row_sets = np.array(self._requests, dtype=np.int64).T
        measures = np.array([self._pairs[p][3] for p in pairs], dtype=np.int64)
        values = _engine.measure_batch(
            columns=self.columns.arguments, measures=np.array(self._engine_measures, dtype=np.int64).reshape(-1, 3),
            row_sets=self.row_sets, task_measures=measures, task_rows=np.ascontiguousarray(row_sets))
        self._values.update(zip(self._requests, values.tolist()))
        self._requests = []

    def is_native(self, pair: int) -> bool:
        return self._pairs[pair][3] >= 0

    def value(self, pair: int, row_set: int) -> float:
        native = self._values.get((pair, row_set))
        if native is not None:
            return native
        first, second, call, _ = self._pairs[pair]
        rows = self.row_sets[row_set]
        return call(first[rows], second[rows])


def segment_rows(mask, length: int, label) -> np.ndarray:
    """The positions the mask of segment ``label`` selects among ``length`` rows."""
    return np.flatnonzero(segment_mask(mask, length, label))


class EngineColumns:
    """Columns as the engine reads them, each converted once however many batches use it."""

    def __init__(self):
        self.arguments: List[tuple] = []
        self._index: Dict[Tuple[int, bool], int] = {}
        self._kept: List[np.ndarray] = []  # the columns behind the ids stay alive

    def index(self, values: np.ndarray, coded: bool) -> int:
        key = (id(values), coded)
        if key not in self._index:
            # Coded in order of first appearance with -1 for missing, as the measures code their values;
            # the engine recodes them within each row set.
            argument = _codes(values, missing_is_category=False) if coded else (_floats(values),)
            self._index[key] = len(self.arguments)
            self.arguments.append(argument)
            self._kept.append(values)
        return self._index[key]

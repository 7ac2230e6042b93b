"""Segment parent search: packed-bit engine against plain numpy on the same segments.

Run by hand: python benchmarks/bench_segments.py [n_segments] [n_rows]
"""
import sys
import time

import numpy as np

from kavo.pipeline_output import Segment, find_segment_parents

TAGS = np.array(["accuracy", "recall", "drift"])


def make_segments(n_segments, n_rows, seed=0):
    """Conjunctions of cuts on a few features, so that many segments nest."""
    rng = np.random.default_rng(seed)
    features = rng.random((4, n_rows))
    cuts = np.linspace(0.0, 1.0, 11)
    segments = []
    for position in range(n_segments):
        mask = np.ones(n_rows, dtype=bool)
        rules = []
        for feature in rng.choice(4, rng.integers(1, 4), replace=False):
            low, high = np.sort(rng.choice(cuts, 2, replace=False))
            mask &= (features[feature] >= low) & (features[feature] < high)
            rules.append(f"{low:.1f} <= x{feature} < {high:.1f}")
        tags = set(rng.choice(TAGS, rng.integers(1, 3), replace=False))
        segments.append(Segment(f"s{position}", f"{' and '.join(rules)} #{position}", mask, tags))
    return segments


def numpy_pairwise(segments):
    """One candidate at a time, as the search reads, with the same pruning as the engine."""
    masks = [np.asarray(s.mask, dtype=bool) for s in segments]
    sizes = [np.count_nonzero(m) for m in masks]
    parents = []
    for i, asegment in enumerate(segments):
        parent, parent_size = None, 0
        for j, candidate in enumerate(segments):
            if sizes[j] <= sizes[i] or (parent is not None and sizes[j] >= parent_size):
                continue
            if not (candidate.tags & asegment.tags) or masks[j].size != masks[i].size:
                continue
            if np.count_nonzero(masks[j] & masks[i]) != sizes[i]:
                continue
            parent, parent_size = candidate, sizes[j]
        parents.append(parent)
    return parents


def numpy_matmul(segments, chunk=8192):
    """All pairwise overlaps at once as a matrix product of the masks, taken in row chunks."""
    masks = [np.asarray(s.mask, dtype=bool) for s in segments]
    sizes = np.array([np.count_nonzero(m) for m in masks])
    n_rows = masks[0].size
    overlap = np.zeros((len(masks), len(masks)), dtype=np.float32)
    for start in range(0, n_rows, chunk):
        block = np.stack([m[start : start + chunk] for m in masks]).astype(np.float32)
        overlap += block @ block.T
    tag_matrix = np.array([[tag in s.tags for tag in TAGS] for s in segments], dtype=np.float32)
    # contains[i, j]: segment j is a valid parent candidate of segment i
    contains = ((tag_matrix @ tag_matrix.T) > 0) & (sizes[None, :] > sizes[:, None])
    contains &= overlap == sizes[:, None]
    candidate_sizes = np.where(contains, sizes[None, :], np.iinfo(np.int64).max)
    best = np.argmin(candidate_sizes, axis=1)  # first among equal sizes
    return [segments[j] if contains[i, j] else None for i, j in enumerate(best)]


def best_of(function, *args, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best * 1000.0, result


def main():
    n_segments = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    n_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    segments = make_segments(n_segments, n_rows)
    engine_ms, engine_result = best_of(find_segment_parents, segments)
    linked = sum(parent is not None for parent in engine_result)
    for case, baseline in [("pairwise", numpy_pairwise), ("matmul", numpy_matmul)]:
        baseline_ms, baseline_result = best_of(baseline, segments, repeat=1)
        if baseline_result != engine_result:
            raise SystemExit(f"{case}: baseline and engine disagree")
        print(
            f"parents {case}: engine {engine_ms:.1f} ms, baseline {baseline_ms:.1f} ms, "
            f"ratio {baseline_ms / engine_ms:.1f}x"
        )
    print(f"data: {n_segments} segments over {n_rows} rows, {linked} with a parent")


if __name__ == "__main__":
    main()

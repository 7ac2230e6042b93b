import numpy as np
import pytest

from kavo import _engine
from kavo.pipeline_output import Segment, find_segment_parent, find_segment_parents


def reference_parent(asegment, segment_list):
    """The parent search written out plainly with numpy, one candidate at a time."""
    size = np.count_nonzero(asegment.mask)
    parent, parent_size = None, 0
    for candidate in segment_list:
        candidate_size = np.count_nonzero(candidate.mask)
        if not (candidate.tags & asegment.tags) or candidate_size <= size:
            continue
        if len(candidate.mask) != len(asegment.mask):
            continue
        if np.count_nonzero(np.logical_and(candidate.mask, asegment.mask)) != size:
            continue
        if parent is None or parent_size > candidate_size:
            parent, parent_size = candidate, candidate_size
    return parent


def seg(name, mask, tags=("t",), **kwargs):
    return Segment(name, f"rule {name}", mask, set(tags), **kwargs)


CHILD = seg("child", [True, True, False, False, False])

CASES = {
    "empty list": ([], None),
    "only itself": ([CHILD], None),
    "larger container": ([CHILD, seg("big", [True, True, True, False, False])], "big"),
    "no shared tag": ([seg("big", [True, True, True, False, False], tags=("u",))], None),
    "misses one row": ([seg("big", [True, False, True, True, False])], None),
    "identical mask": ([seg("twin", [True, True, False, False, False])], None),
    "equal sizes, first wins": (
        [seg("first", [True, True, True, False, False]), seg("second", [True, True, False, True, False])],
        "first",
    ),
    "later smaller replaces larger": (
        [seg("all", [True] * 5), seg("mid", [True, True, True, False, False])],
        "mid",
    ),
    "different length": ([seg("long", [True] * 6)], None),
    "one of several tags shared": ([seg("big", [True] * 4 + [False], tags=("x", "t"))], "big"),
    "global candidate with full mask": ([seg("all", [True] * 5, is_global=True, number_of_samples=5)], "all"),
}


@pytest.mark.parametrize("candidates, expected", CASES.values(), ids=CASES.keys())
def test_parent_cases(candidates, expected):
    found = find_segment_parent(CHILD, candidates)
    assert (found.name if found is not None else None) == expected
    assert found is reference_parent(CHILD, candidates)


@pytest.mark.parametrize(
    "asegment",
    [seg("global", [], is_global=True, number_of_samples=5), seg("untagged", [True, False, False, False, False], tags=())],
)
def test_global_and_untagged_segments_have_no_parent(asegment):
    assert find_segment_parent(asegment, [seg("all", [True] * 5)]) is None


def test_nested_segments_form_a_tree():
    a = seg("a", np.array([1, 0, 0, 0], bool))
    b = seg("b", np.array([1, 1, 0, 0], bool))
    c = seg("c", np.array([1, 1, 1, 0], bool))
    segments = [c, a, b]
    assert [find_segment_parent(s, segments) for s in segments] == [None, b, c]
    assert find_segment_parents(segments) == [None, b, c]
    assert find_segment_parents([]) == []


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n_rows", [1, 63, 64, 65, 200])
def test_matches_reference_on_random_nested_segments(seed, n_rows):
    rng = np.random.default_rng(seed)
    values = rng.random(n_rows)
    segments = []
    for position in range(30):
        low, high = np.sort(rng.choice([0.0, 0.2, 0.4, 0.6, 0.8, 1.0], 2, replace=False))
        mask = (values >= low) & (values <= high)
        if position % 7 == 0:
            mask = list(mask)  # plain lists are masks too
        tags = set(rng.choice(["acc", "rec", "drift"], rng.integers(0, 3), replace=False))
        segments.append(Segment(f"s{position}", f"{low} <= x <= {high}", mask, tags))
    segments.append(seg("global", [], is_global=True, number_of_samples=n_rows))

    expected = [reference_parent(s, segments) for s in segments]
    assert find_segment_parents(segments) == expected
    assert all(find_segment_parent(s, segments) is e for s, e in zip(segments, expected))
    assert any(parent is not None for parent in expected)


@pytest.mark.parametrize(
    "mask, error",
    [(None, ValueError), ([[True], [False]], ValueError), (["a", "b"], TypeError)],
)
def test_unusable_mask_fails_even_without_shared_tag(mask, error):
    odd = Segment("odd", "odd", mask, {"other"})
    with pytest.raises(error):
        find_segment_parent(CHILD, [odd])


def packed(rows, n_words=1):
    return np.zeros((rows, n_words), dtype=np.uint64)


@pytest.mark.parametrize(
    "words, lengths, offsets, tags, queries",
    [
        (packed(2), [1], [0, 0, 0], [], [0]),
        (packed(2), [1, 1], [0, 0], [], [0]),
        (packed(2), [1, 1], [0, 1, 0], [5], [0]),
        (packed(2), [1, 1], [0, 0, 1], [], [0]),
        (packed(2), [1, 65], [0, 0, 0], [], [0]),
        (packed(2), [1, 1], [0, 0, 0], [], [2]),
        (packed(2), [1, 1], [0, 0, 0], [], [-1]),
        (np.zeros((2, 2), np.uint64)[:, ::2], [1, 1], [0, 0, 0], [], [0]),
    ],
    ids=["lengths", "offsets size", "offsets decrease", "offsets span", "length too long", "query high",
         "query negative", "strided words"],
)
def test_engine_rejects_inconsistent_inputs(words, lengths, offsets, tags, queries):
    arrays = [np.asarray(a, dtype=np.int64) for a in (lengths, offsets, tags, queries)]
    with pytest.raises(ValueError):
        _engine.segment_parents(words, *arrays)


def test_engine_rejects_wrong_dtype():
    ints = np.zeros(2, np.int64)
    with pytest.raises(ValueError, match="dtype"):
        _engine.segment_parents(np.zeros((2, 1), np.int64), ints, np.zeros(3, np.int64), ints[:0], ints[:1])


def test_engine_reads_read_only_arrays():
    words = np.array([[0b01], [0b11]], dtype=np.uint64)
    arrays = [words] + [np.asarray(a, np.int64) for a in ([2, 2], [0, 1, 2], [0, 0], [0, 1])]
    for array in arrays:
        array.setflags(write=False)
    assert _engine.segment_parents(*arrays).tolist() == [1, -1]

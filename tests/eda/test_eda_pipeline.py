"""BiasEDAPipeline and its step: the planted segment, reproducibility and the pipeline's options."""
import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.pipelines import BiasEDAPipeline
from kavo.pipelines.eda_pipeline import GetEDASegmentsStep, hellinger_distance
from kavo.store import Store


def dataset_of(x, y, **options):
    return SimpleDatasetBuilder.dataset(x.assign(outcome=y), label="outcome", **options)


def test_finds_the_planted_segment_and_repeats_itself(planted):
    x, y, segment = planted
    dataset = dataset_of(x, y)
    summaries = []
    for _ in range(2):
        pipeline = BiasEDAPipeline(dataset, min_samples=50)
        assert pipeline.distance_metric is hellinger_distance
        pipeline.run()
        summaries.append(pipeline.get_EDA_summary())
    first, second = summaries
    pd.testing.assert_frame_equal(first.drop(columns="segment_mask"), second.drop(columns="segment_mask"))
    assert all(np.array_equal(a, b) for a, b in zip(first["segment_mask"], second["segment_mask"]))
    # the rows of all splits, in split order: the planted rows are found through the masks
    rows = pd.DataFrame({name: dataset.feature(name) for name in ("sex", "age")})
    planted_rows = ((rows["sex"] == "f") & (rows["age"] > 60)).to_numpy()
    # the most distant segment lies within the planted one and covers most of it
    top = first["segment_mask"][0]
    assert np.sum(top & planted_rows) / np.sum(top) > 0.95 and np.sum(top & planted_rows) / np.sum(planted_rows) > 0.6
    assert first["pvalue"][0] < 0.01 and 'sex == "f"' in first["segment"][0] and "age" in first["segment"][0]
    assert first["distance"].is_monotonic_decreasing


def test_options_reach_the_step_and_the_tree(planted):
    x, y, _ = planted
    dataset = dataset_of(x, (y == "yes").astype(float), cat_col=["sex", "region"], cont_col=["age"])
    features = ["region", "sex"]
    store = Store()
    store.dataset = "replaced"
    pipeline = BiasEDAPipeline(dataset, store=store, sensitive_features=features, distance_metric=ks_2samp,
                               min_samples=40, simplify_segments=False)
    features.append("age")
    assert pipeline.sensitive_features == ["region", "sex"] and store.dataset is dataset
    assert "Bias EDA pipeline" in store.tags
    with pytest.raises(AttributeError):
        pipeline.get_EDA_summary()
    pipeline.run()
    (step,) = pipeline.steps
    assert isinstance(step, GetEDASegmentsStep) and step.distance_metric is ks_2samp and step.min_samples == 40
    summary = pipeline.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert all("age" not in text for text in summary["segment"])
    assert (summary["sample_size"] >= 40).all() and (summary["pvalue"] < 0.05).all()
    summary.loc[0, "segment"] = "edited"
    assert pipeline.get_EDA_summary().loc[0, "segment"] != "edited"
    assert not (pipeline.issues or pipeline.segments or pipeline.aggregate_issues or pipeline.dataissues)
    pipeline.min_samples = 400
    pipeline.run()
    assert (pipeline.get_EDA_summary()["sample_size"] >= 400).all()


def test_without_a_dataset():
    with pytest.raises(ValueError, match=r"^A BiasEDAPipeline object needs a Dataset\.$"):
        BiasEDAPipeline()


class NamesOnly:
    """What the pipeline's constructor reads of a dataset."""

    feature_names = ("a", "b")

    def __init__(self, target_categorical):
        self.target_categorical = target_categorical


@pytest.mark.parametrize("target_categorical, given, metric", [
    (True, None, hellinger_distance), (False, None, ks_2samp), (True, ks_2samp, ks_2samp),
])
def test_default_features_and_metrics(target_categorical, given, metric):
    for features in (None, [], ()):
        pipeline = BiasEDAPipeline(NamesOnly(target_categorical), sensitive_features=features, distance_metric=given)
        assert pipeline.sensitive_features == ["a", "b"] and pipeline.distance_metric is metric
    assert BiasEDAPipeline(NamesOnly(True), sensitive_features=("b",)).sensitive_features == ["b"]
    assert GetEDASegmentsStep().distance_metric is ks_2samp


@pytest.mark.parametrize("form", [lambda names: (name for name in names), np.array, pd.Index, pd.Series],
                         ids=["generator", "array", "Index", "Series"])
def test_sensitive_features_of_any_iterable_are_their_list(form):
    assert BiasEDAPipeline(NamesOnly(True), sensitive_features=form(["b", "a"])).sensitive_features == ["b", "a"]


def test_sensitive_features_as_a_set_of_several_are_refused_for_their_order():
    # the summary follows the features' order; one feature has one order
    assert BiasEDAPipeline(NamesOnly(True), sensitive_features={"b"}).sensitive_features == ["b"]
    with pytest.raises(TypeError, match=r"^sensitive_features is taken in its order, and a set keeps none: give the "
                                        r"names as a list, e\.g\. \['a', 'b'\]\.$"):
        BiasEDAPipeline(NamesOnly(True), sensitive_features={"b", "a"})

from dataclasses import FrozenInstanceError

import pytest

import kavo
import kavo.kavo_dataissues as package
from kavo.kavo_dataissues import DataIssue, DataIssueBuilder


def test_builder_chain_and_independence_of_built_records():
    builder = DataIssueBuilder()
    assert builder.build() == DataIssue(None, None, None, None)
    first = builder.reset().add_issue_name("Identical values").add_feature_name("f").add_value("").add_segment(
        "all").build()
    assert (first.name, first.feature, first.value, first.segment) == ("Identical values", "f", "", "all")
    second = builder.build()
    assert second is not first and second == first and hash(second) == hash(first)
    builder.add_value("x")
    assert first.value == "" and builder.build() != first
    builder.reset()
    assert first.name == "Identical values" and builder.build() == DataIssue(None, None, None, None)
    assert builder.add_feature_name(None).build().feature is None


def test_record_is_frozen_and_compares_every_field():
    record = DataIssue(name="Missing Value", feature="f", value="a", segment="all")
    with pytest.raises(FrozenInstanceError):
        record.value = "b"
    assert record.value == "a"
    assert record != DataIssue("Missing Value", "f", "b", "all")
    assert len({record, DataIssue("Missing Value", "f", "a", "all")}) == 1
    assert repr(record) == "DataIssue(name='Missing Value', feature='f', value='a', segment='all')"


def test_package_names():
    assert package.__all__ == ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
    assert package.__version__ == "0.0.1"
    assert all(hasattr(package, name) for name in package.__all__)
    position = kavo.__all__.index("unprivileged_class")
    assert kavo.__all__[position + 1:position + 3] == ["get_data_issues", "DataIssue"]
    assert kavo.DataIssue is DataIssue and kavo.get_data_issues is package.get_data_issues

import json
import uuid

import numpy as np
import pandas as pd
import pytest

import kavo.projects
from kavo.db.events import Events
from kavo.projects import Project, get_all_projects


def unique(name="churn"):
    return f"{name}-{uuid.uuid4().hex[:8]}"


def fired(events, event):
    return [args for raised, args in events if raised == event]


def test_new_project_is_announced_once_and_gets_its_record_id(events):
    project = Project(unique())
    assert fired(events, Events.PROJECT_CREATED) == [(project,)]
    assert project.id is not None
    assert project in get_all_projects()


@pytest.mark.parametrize("given_id", ["abc", "", 0])
def test_project_with_an_id_is_not_announced(events, given_id):
    project = Project("churn", given_id)
    assert project.id == given_id
    assert fired(events, Events.PROJECT_CREATED) == []


def test_kpis_default_keys_are_added_to_the_callers_dictionary():
    given = {"nr_pipelines_run": 3}
    project = Project("churn", "x", given)
    assert project.kpis is given and given["nr_pipelines_run"] == 3
    assert list(given) == ["nr_pipelines_run", "nr_issues_found", "nr_issues_tested", "types_pipeline_run",
                           "data_pipeline_kpis", "debias_pipeline_kpis", "percentage_fn_privileged",
                           "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                           "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
                           "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers"]
    empty = {}
    assert Project("churn", "x", empty).kpis is not empty and empty == {}
    assert Project("a", "x").kpis["types_pipeline_run"] is not Project("b", "y").kpis["types_pipeline_run"]


@pytest.mark.parametrize("attribute", ["name", "selection_criteria"])
def test_setters_announce_only_changes(events, attribute):
    project = Project(unique())
    setattr(project, attribute, getattr(project, attribute))
    assert fired(events, Events.PROJECT_UPDATED) == []
    new_value = unique("renamed")
    setattr(project, attribute, new_value)
    assert fired(events, Events.PROJECT_UPDATED) == [(project,)]
    stored = [p for p in get_all_projects() if p == project]
    assert [getattr(p, attribute) for p in stored] == [new_value]


def test_text_forms_and_html_escaping():
    project = Project('<b>"x"</b>', "id&1")
    assert repr(Project("churn", "7")) == '<KAVO:Project [7] "churn">'
    html = project._repr_html_()
    assert "<b>" not in html and "&lt;b&gt;" in html and "id&amp;1" in html
    assert html.startswith("\n<h3>") and html.endswith("</p>\n")


def test_equality_is_by_id_and_projects_are_unhashable():
    assert Project("a", "1") == Project("b", "1")
    assert Project("a", "1") != Project("a", "2")
    assert Project("a", "1") != "1" and Project("a", "1") != 1
    with pytest.raises(TypeError):
        {Project("a", "1")}


def test_open_creates_once_then_finds_the_stored_project():
    name = unique()
    first = kavo.projects.open(name)
    second = kavo.projects.open(name)
    assert first == second and first is not second
    other_case = kavo.projects.open(name.upper())
    assert other_case != first


def test_open_without_creation_refuses_an_unknown_name():
    name = unique()
    with pytest.raises(FileNotFoundError) as error:
        kavo.projects.open(name, create_if_missing=False)
    assert str(error.value) == f"No existing project '{name}'"
    assert all(p.name != name for p in get_all_projects())


def test_rebuilt_project_takes_the_records_fields():
    class Record:
        id, name, selection_criteria, kpis = "x", "churn", "y", {"nr_pipelines_run": 4}

    project = Project.from_record(Record)
    assert (project.id, project.name, project.selection_criteria) == ("x", "churn", "y")
    # The stored KPIs, completed with the defaults of the keys they lack; the record's own stay as they are.
    assert project.kpis["nr_pipelines_run"] == 4 and project.kpis["nr_issues_found"] == 0
    assert Record.kpis == {"nr_pipelines_run": 4}


DATA_KPIS = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3,
             "diff_priv_unpriv_due_mislabel": 0.2, "additional_good_customers_potential_gain": 5, "only_data": 1}
DEBIAS_KPIS = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05,
               "decrease_in_nr_customers_mislabeled_due_bias": 3,
               "percentage_capture_additional_good_customers": 0.4, "nr_customers_mislabeled_due_bias": 9}


def test_update_kpis_counts_dedupes_types_and_takes_the_last_reports(events):
    project = Project(unique())
    project.update_kpis(types_pipeline_run=["data pipeline"], nr_pipelines_run=1, data_pipeline_kpis=DATA_KPIS)
    project.update_kpis(types_pipeline_run=["data pipeline"], nr_pipelines_run=1, nr_issues_found=0,
                        data_pipeline_kpis=dict(DATA_KPIS, diff_priv_unpriv_due_mislabel=0.1),
                        debias_pipeline_kpis=DEBIAS_KPIS)
    project.update_kpis(data_pipeline_kpis={})
    kpis = project.kpis
    assert kpis["types_pipeline_run"] == ["data pipeline"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"]) == (2, 0)
    assert len(kpis["data_pipeline_kpis"]) == 2 and kpis["diff_priv_unpriv_due_mislabel"] == 0.1
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 3
    assert "nr_customers_mislabeled_due_bias" not in kpis
    assert fired(events, Events.PROJECT_KPIS_UPDATED) == [(project, kpis)] * 3


def test_update_kpis_keeps_pipeline_types_in_the_order_first_reported(events):
    project = Project(unique())
    types = ["type {}".format(k) for k in (5, 2, 8, 0, 7, 3, 9, 1)]
    project.update_kpis(types_pipeline_run=types[:5])
    project.update_kpis(types_pipeline_run=types[3:] + types[:2])
    assert project.kpis["types_pipeline_run"] == types


def test_update_kpis_missing_headline_key_fails_before_the_event(events):
    project = Project(unique())
    with pytest.raises(KeyError):
        project.update_kpis(data_pipeline_kpis={"unrelated": 1})
    assert project.kpis["data_pipeline_kpis"] == [{"unrelated": 1}]
    assert fired(events, Events.PROJECT_KPIS_UPDATED) == []


def test_kpi_reports_as_json_and_table():
    project = Project(unique())
    assert project.get_kpis_dataframe().empty
    assert json.loads(project.get_kpis()) == project.kpis
    assert project.get_kpis().splitlines()[1] == '  "nr_issues_found": 0,'
    project.update_kpis(data_pipeline_kpis=DATA_KPIS, debias_pipeline_kpis=DEBIAS_KPIS)
    table = project.get_kpis_dataframe()
    assert list(table.index) == [0, 1]
    assert table.loc[0, "only_data"] == 1 and np.isnan(table.loc[1, "only_data"])


def test_submit_data_summary_builds_a_dataset_from_the_table(monkeypatch):
    seen = []
    monkeypatch.setattr(kavo.projects, "generate_summary_histograms", seen.append)
    table = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "x", "y"], "t": [0, 1, 0, 1]})
    assert Project("churn", "x").submit_data_summary(table) is None
    (dataset,) = seen
    assert dataset.target_name == "t" and set(dataset.all_feature_names) == {"a", "b"}


def test_project_record_lookup():
    from kavo.db.models import get_session

    project = Project(unique())
    assert project._get_project_record(get_session()).name == project.name
    assert Project("churn", "no such id")._get_project_record(get_session()) is None

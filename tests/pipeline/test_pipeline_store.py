import pickle
from types import SimpleNamespace

import pytest

from kavo import store as store_module
from kavo.store import Store


@pytest.fixture
def chain():
    parent = Store()
    parent.shared = ["from parent"]
    child = Store(parent_store=parent)
    return parent, child


def test_missing_name_raises_with_bare_name_and_get_gives_default(chain):
    _, child = chain
    with pytest.raises(AttributeError) as excinfo:
        child.nothing_here
    assert excinfo.value.args == ("nothing_here",)
    sentinel = object()
    assert child.get("nothing_here", sentinel) is sentinel


def test_none_entry_is_present():
    store = Store()
    store.value = None
    store.set_default("value", 5)
    assert store.value is None
    assert store.get("value", 5) is None


def test_child_writes_shadow_parent_until_deleted(chain):
    parent, child = chain
    child.shared = "own"
    assert (child.shared, parent.shared) == ("own", ["from parent"])
    del child.shared
    assert child.shared is parent.shared


def test_delete_of_parent_entry_through_child_raises_and_keeps_parent(chain):
    parent, child = chain
    with pytest.raises(AttributeError) as excinfo:
        del child.shared
    assert excinfo.value.args == ("shared",)
    assert parent.shared == ["from parent"]


def test_set_default_through_child_reuses_parent_object(chain):
    parent, child = chain
    child.set_default("shared", [])
    child.shared.append("via child")
    assert parent.shared == ["from parent", "via child"]
    assert "shared" not in child._db


@pytest.mark.parametrize("field", ["get", "set_default", "_db", "_parent_store", "bound"])
def test_set_default_writes_nothing_for_names_already_answered(field):
    store = Store()
    store.set_pipeline(SimpleNamespace(name="Bound"))
    store.set_default(field, "default")
    assert store._db == {}


def test_bound_name_answers_with_store_before_entries():
    store = Store()
    store.mypipe = "written before binding"
    store.set_pipeline(SimpleNamespace(name="MyPipe"))
    store.MyPipe = "capitals are an ordinary entry"
    assert store.mypipe is store
    assert store.MyPipe == "capitals are an ordinary entry"
    store.set_pipeline(SimpleNamespace(name="Other"))
    assert store.mypipe == "written before binding"
    assert store.other is store


def test_parent_pipeline_name_answers_with_parent_store(chain):
    parent, child = chain
    parent.set_pipeline(SimpleNamespace(name="Outer"))
    child.set_pipeline(SimpleNamespace(name="Inner"))
    assert child.outer is parent
    assert child.inner is child


def test_failed_binding_keeps_previous_name():
    store = Store()
    store.set_pipeline(SimpleNamespace(name="first"))
    with pytest.raises(AttributeError):
        store.set_pipeline(SimpleNamespace(name=3))
    assert store.first is store


def test_internal_names_written_as_entries_change_nothing(chain):
    parent, child = chain
    child._db = "entry"
    child._parent_store = None
    assert child._db == {"_db": "entry", "_parent_store": None}
    assert child._parent_store is parent
    child._pipeline_name = "direct"
    assert child.direct is child


def test_pickle_leaves_out_heavy_entries_along_the_chain(chain):
    parent, child = chain
    parent.model = "parent model"
    parent.kept = 1
    child.set_pipeline(SimpleNamespace(name="Child"))
    for name in ["first", "dataset", "model", "repaired_datasets", "dataset_loader", "last"]:
        setattr(child, name, name)

    state = child.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    restored = pickle.loads(pickle.dumps(child, protocol=4))

    assert list(restored._db) == ["first", "last"]
    assert restored.child is restored
    assert restored.kept == 1
    assert restored.shared == ["from parent"]
    for heavy in ["dataset", "model", "repaired_datasets", "dataset_loader"]:
        assert restored.get(heavy, "gone") == "gone"
    assert child.model == "model"


def test_pickle_rule_follows_runtime_changes_of_the_set():
    store = Store()
    store.secret, store.kept = 1, 2
    store_module.NO_PICKLE_ITEMS.add("secret")
    try:
        restored = pickle.loads(pickle.dumps(store))
    finally:
        store_module.NO_PICKLE_ITEMS.discard("secret")
    assert restored._db == {"kept": 2}

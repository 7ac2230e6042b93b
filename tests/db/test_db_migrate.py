import logging
import re

import pytest
from sqlalchemy import create_engine, inspect, text
from sqlalchemy.exc import IntegrityError, MultipleResultsFound
from sqlalchemy.orm import Session

import kavo.db.migrate as migrate_module
import kavo.projects
from kavo.db.models import (
    Base, Config, Contributor, Project, SchemaVersion, User, get_engine, get_session, get_session_factory,
)

from database_helpers import point_session_module_at, sqlite_only

LATEST = 13
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")

# The tables of a version-1 database, as far as the later steps touch them.
VERSION_1 = """
CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version));
CREATE TABLE "user" (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR,
    is_active BOOLEAN, created TIMESTAMP, modified TIMESTAMP, PRIMARY KEY (id));
CREATE TABLE project (id VARCHAR NOT NULL, name VARCHAR, owner_id INTEGER, created TIMESTAMP,
    modified TIMESTAMP, PRIMARY KEY (id));
CREATE TABLE model (id VARCHAR NOT NULL, architecture VARCHAR, label VARCHAR, created TIMESTAMP, PRIMARY KEY (id));
CREATE TABLE data (id INTEGER NOT NULL, name VARCHAR, hash VARCHAR, PRIMARY KEY (id));
CREATE TABLE snapshot (id VARCHAR NOT NULL, created TIMESTAMP, name VARCHAR, project_id VARCHAR,
    model_id VARCHAR, data_id INTEGER, stage VARCHAR, status VARCHAR, PRIMARY KEY (id));
CREATE TABLE scan (id VARCHAR NOT NULL, scantype_id INTEGER, name VARCHAR, created TIMESTAMP,
    modified TIMESTAMP, snapshot_id VARCHAR, start_time DATETIME, end_time DATETIME, status VARCHAR,
    log VARCHAR, PRIMARY KEY (id));
CREATE TABLE issue (id VARCHAR NOT NULL, scan_id VARCHAR, segment_id VARCHAR, issue VARCHAR, feature VARCHAR,
    metric VARCHAR, metric_value FLOAT, measure VARCHAR, measure_value FLOAT, lower_threshold FLOAT,
    upper_threshold FLOAT, PRIMARY KEY (id));
CREATE TABLE segment (id INTEGER NOT NULL, scan_id VARCHAR, name VARCHAR, business_rule VARCHAR,
    volume FLOAT, volume_percent_total FLOAT, PRIMARY KEY (id));
CREATE TABLE chartsubmission (id INTEGER NOT NULL, hash VARCHAR, submitted BOOLEAN, PRIMARY KEY (id))
"""
# What steps 2 to 7 add, to reach a later version by hand.
LATER = {
    2: ["ALTER TABLE model ADD COLUMN production BOOLEAN DEFAULT false"],
    3: ["ALTER TABLE issue ADD COLUMN value TEXT DEFAULT ''"],
    4: ["DROP TABLE chartsubmission",
        "CREATE TABLE chartsubmission (id INTEGER NOT NULL, hash VARCHAR, created TIMESTAMP, summary JSON, PRIMARY KEY (id))"],
    5: ["ALTER TABLE segment ADD COLUMN parent_id INTEGER"],
    6: ["ALTER TABLE segment ADD COLUMN metric_tag TEXT DEFAULT ''"],
    7: ["ALTER TABLE issue ADD COLUMN record TEXT DEFAULT ''"],
}


def make_old_database(url, version, extra=(), missing=()):
    engine = create_engine(url)
    with engine.begin() as connection:
        for statement in VERSION_1.split(";"):
            if not any("CREATE TABLE {} ".format(table) in statement for table in missing):
                connection.execute(text(statement))
        for step in range(2, version + 1):
            for statement in LATER.get(step, []):
                connection.execute(text(statement))
    with Session(engine) as session:
        # From version 8 on the older schemas are those our own scripts produce.
        for step in range(8, version + 1):
            migrate_module.MIGRATION_STEPS[step](session)
        session.commit()
    with engine.begin() as connection:
        connection.execute(text("INSERT INTO schema_version VALUES ({})".format(version)))
        connection.execute(text("INSERT INTO segment (id, scan_id, name, business_rule, volume, volume_percent_total) "
                                "VALUES (7, 's1', 'young', 'age < 30', 12.0, 0.25)"))
        connection.execute(text("INSERT INTO chartsubmission (id, hash) VALUES (1, 'abc')"))
        for statement in extra:
            connection.execute(text(statement))
    engine.dispose()


def assert_foreign_keys_indexed():
    inspector = inspect(get_engine())
    unindexed = []
    for table in Base.metadata.sorted_tables:
        leading = {index["column_names"][0] for index in inspector.get_indexes(table.name)}
        unindexed += [(table.name, key.parent.name) for key in table.foreign_keys if key.parent.name not in leading]
    assert unindexed == []


def stored_version():
    return [row.version for row in get_session().query(SchemaVersion)]


def test_fresh_database_is_stamped_without_migrating(fresh_db, capsys):
    assert migrate_module.LATEST_SCHEMA_VERSION == LATEST
    session = get_session()
    assert stored_version() == [LATEST]
    assert UUID_TEXT.match(Config.get(session, Config.UUID))
    assert len(inspect(get_engine()).get_table_names()) == 17
    assert_foreign_keys_indexed()
    assert capsys.readouterr().out == ""


def test_identity_is_kept_and_restored(fresh_db):
    session = get_session()
    first = Config.get(session, Config.UUID)
    migrate_module.migrate(get_engine(), get_session_factory())
    assert Config.get(session, Config.UUID) == first
    session.delete(session.get(Config, Config.UUID))
    session.commit()
    migrate_module.migrate(get_engine(), get_session_factory())
    renewed = Config.get(session, Config.UUID)
    assert UUID_TEXT.match(renewed) and renewed != first


def schema_of_the_database():
    inspector = inspect(get_engine())
    return {table: ({column["name"] for column in inspector.get_columns(table)},
                    {index["name"] for index in inspector.get_indexes(table)},
                    len(inspector.get_foreign_keys(table)))
            for table in inspector.get_table_names()}


def test_newer_database_is_left_alone_with_one_warning(fresh_db, capsys, caplog):
    """A later kavo's file is read and written as it is: nothing this version would add or remake in it."""
    session = get_session()
    session.query(SchemaVersion).update({SchemaVersion.version: LATEST + 1})
    # What the later version may have dropped or made otherwise, and this one's steps would make again.
    session.execute(text("DROP INDEX uq_user_username"))
    session.execute(text("DROP TABLE datafeatureprofile"))
    session.execute(text("ALTER TABLE snapshot ADD COLUMN later_column VARCHAR"))
    session.commit()
    before = schema_of_the_database()
    point_session_module_at(fresh_db)  # a new process opening the file
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kavo"):
        kavo.projects.open("written by an older kavo")
        kavo.projects.open("written by an older kavo", create_if_missing=False)
    warnings = [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING]
    assert len(warnings) == 1 and "newer than this kavo's" in warnings[0]
    assert "schema version {}".format(LATEST + 1) in warnings[0] and "kavo's {}".format(LATEST) in warnings[0]
    assert stored_version() == [LATEST + 1]
    assert schema_of_the_database() == before
    assert capsys.readouterr().out == ""


def test_two_version_rows_fail(fresh_db):
    session = get_session()
    session.add(SchemaVersion(version=3))
    session.commit()
    with pytest.raises(MultipleResultsFound):
        migrate_module.migrate(get_engine(), get_session_factory())


@sqlite_only
@pytest.mark.parametrize("version", [0, 1, 3, 4, 7, 10, 11])
def test_old_database_reaches_latest(fresh_db, capsys, version):
    make_old_database(fresh_db, version)
    session = get_session()
    assert capsys.readouterr().out == "Migrating Database\n"
    assert stored_version() == [LATEST]
    columns = {table: {c["name"] for c in inspect(get_engine()).get_columns(table)} for table in ("segment", "snapshot", "user", "issue")}
    assert {"parent_id", "metric_tag"} <= columns["segment"]
    assert {"significant_features", "meta", "comparison_data_id"} <= columns["snapshot"]
    assert {"value", "record"} <= columns["issue"] and "roles" in columns["user"]
    segment = session.execute(text("SELECT id, scan_id, name, business_rule, volume, volume_percent_total, parent_id FROM segment")).one()
    assert tuple(segment) == ("7", "s1", "young", "age < 30", 12.0, 0.25, None)
    charts = session.execute(text("SELECT count(*) FROM chartsubmission")).scalar()
    assert charts == (0 if version < 4 else 1)
    assert "kpis" in {c["name"] for c in inspect(get_engine()).get_columns("project")}
    assert_foreign_keys_indexed()
    assert "project_id_mapping" not in inspect(get_engine()).get_table_names()


@sqlite_only
def test_web_api_charts_follow_their_projects(fresh_db):
    make_old_database(fresh_db, 7, [
        "CREATE TABLE usercharts (id INTEGER PRIMARY KEY, project_id VARCHAR)",
        "INSERT INTO project (id, name) VALUES ('p1xyz', 'credit')",
        "INSERT INTO usercharts (project_id) VALUES ('credit')",
    ])
    assert get_session().execute(text("SELECT project_id FROM usercharts")).scalar() == "p1xyz"


@sqlite_only
def test_failed_migration_is_retried_from_scratch(fresh_db, monkeypatch):
    make_old_database(fresh_db, 1)

    def broken(session):
        raise OSError("version10.sql unreadable")

    monkeypatch.setitem(migrate_module.MIGRATION_STEPS, 10, broken)
    with pytest.raises(OSError):
        get_session()
    monkeypatch.undo()
    # Nothing of the failed run stays: the steps run again from step 2 without a duplicate column.
    session = get_session()
    assert stored_version() == [LATEST]
    assert session.execute(text("SELECT count(*) FROM segment")).scalar() == 1


def assert_latest_schema():
    inspector = inspect(get_engine())
    for table in Base.metadata.sorted_tables:
        assert {column.name for column in table.columns} <= {c["name"] for c in inspector.get_columns(table.name)}


@sqlite_only
@pytest.mark.parametrize(
    "build",
    [
        # A version-1 database without some tables: they are created in their latest form first.
        lambda url: make_old_database(url, 1, missing=('"user"', "project", "snapshot", "scan", "issue")),
        # The mapping that version 8 makes is already there.
        lambda url: make_old_database(url, 7, ["CREATE TABLE project_id_mapping (old_id VARCHAR, new_id VARCHAR)"]),
    ],
    ids=["version-1-partial", "mapping-exists"],
)
def test_old_database_with_tables_in_other_forms_migrates(fresh_db, build):
    build(fresh_db)
    get_session()
    assert stored_version() == [LATEST]
    assert_latest_schema()
    assert "project_id_mapping" not in inspect(get_engine()).get_table_names()


def test_version_10_database_holding_only_its_version_migrates(fresh_db):
    engine = create_engine(fresh_db)
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version))"))
        connection.execute(text("INSERT INTO schema_version VALUES (10)"))
    engine.dispose()
    get_session()
    assert stored_version() == [LATEST]
    assert_latest_schema()


def test_users_of_one_name_are_merged_into_the_oldest(fresh_db):
    session = get_session()
    session.execute(text("DROP INDEX uq_user_username"))
    session.commit()
    first, second, third = (User(username="demo") for _ in range(3))
    session.add_all([first, second, third, User(username="alice")])
    session.flush()
    session.add_all([Project(name="mine", owner=first), Project(name="lost", owner=second),
                     Contributor(user=third, project=Project(name="shared", owner=None))])
    session.commit()
    oldest = first.id
    migrate_module.migrate(get_engine(), get_session_factory())
    demo = User.get_current_user(session)
    assert demo.id == oldest
    assert sorted(user.username for user in session.query(User)) == ["alice", "demo"]
    assert sorted(project.name for project in Project.accessible_to(session, demo)) == ["lost", "mine", "shared"]
    session.add(User(username="demo"))
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()


@sqlite_only
def test_chart_tables_lose_their_reference_to_the_data_checksum(fresh_db):
    engine = create_engine(fresh_db)
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE data (id INTEGER NOT NULL, name VARCHAR, hash VARCHAR, PRIMARY KEY (id))"))
        connection.execute(text("CREATE TABLE datafeatureprofile (id INTEGER NOT NULL, hash VARCHAR, created TIMESTAMP, "
                                "feature VARCHAR, PRIMARY KEY (id), FOREIGN KEY(hash) REFERENCES data (hash))"))
        connection.execute(text("INSERT INTO datafeatureprofile (id, hash, feature) VALUES (3, 'abc', 'age')"))
    engine.dispose()
    session = get_session()
    assert inspect(get_engine()).get_foreign_keys("datafeatureprofile") == []
    assert session.execute(text("PRAGMA foreign_key_check")).all() == []
    assert session.execute(text("SELECT id, hash, feature FROM datafeatureprofile")).all() == [(3, "abc", "age")]

"""Schema version of the results database and the steps that bring older databases to it."""
import uuid

from sqlalchemy import text
from sqlalchemy.exc import NoResultFound

import kavo.db.models
from kavo.utils import _get_sample_data_path

LATEST_SCHEMA_VERSION = 11


def _execute_sql_file(session, filename):
    path = _get_sample_data_path("db/migrations") / filename
    with open(path) as script:
        for statement in script.read().split(";"):
            session.execute(text(statement))


def _step_8(session):
    _execute_sql_file(session, "version8.sql")
    usercharts = session.execute(
        text("SELECT name FROM sqlite_master WHERE type='table' AND name='usercharts'")
    ).fetchall()
    if usercharts:
        _execute_sql_file(session, "version8.webapi.sql")
    session.execute(text("DROP TABLE project_id_mapping"))


def _statements(*sql):
    def step(session):
        for statement in sql:
            session.execute(text(statement))

    return step


def _script(filename):
    return lambda session: _execute_sql_file(session, filename)


MIGRATION_STEPS = {
    2: _statements("ALTER TABLE model ADD COLUMN production BOOLEAN DEFAULT false"),
    3: _statements("ALTER TABLE issue ADD COLUMN value TEXT DEFAULT ''"),
    4: _statements(
        "DROP TABLE chartsubmission",
        "CREATE TABLE chartsubmission (id INTEGER NOT NULL, hash VARCHAR, created TIMESTAMP, summary JSON, "
        "PRIMARY KEY (id))",
    ),
    5: _statements(
        "PRAGMA foreign_keys=off;",
        "CREATE TABLE segment_new ( id INTEGER NOT NULL, parent_id INTEGER, scan_id INTEGER, name VARCHAR, "
        "business_rule VARCHAR, volume FLOAT, volume_percent_total FLOAT, PRIMARY KEY (id), "
        "FOREIGN KEY(scan_id) REFERENCES scan (id), FOREIGN KEY(parent_id) REFERENCES segment (id) )",
        "INSERT INTO segment_new SELECT id,NULL,scan_id,name,business_rule,volume,volume_percent_total FROM segment;",
        "DROP TABLE segment;",
        "ALTER TABLE segment_new RENAME TO segment;",
        "PRAGMA foreign_keys=on;",
    ),
    6: _statements("ALTER TABLE segment ADD COLUMN metric_tag TEXT DEFAULT ''"),
    7: _statements("ALTER TABLE issue ADD COLUMN record TEXT DEFAULT ''"),
    8: _step_8,
    9: _script("version9.sql"),
    10: _script("version10.sql"),
    11: _script("version11.sql"),
}


def migrate(engine, SessionClass):
    """Connect to the db and ensure the tables are current"""
    models = kavo.db.models
    models.Base.metadata.create_all(bind=engine)
    with SessionClass() as session:
        try:
            schema = session.query(models.SchemaVersion).one()
            schema_version = schema.version
        except NoResultFound:
            schema = models.SchemaVersion(version=LATEST_SCHEMA_VERSION)
            schema_version = LATEST_SCHEMA_VERSION
            session.add(schema)
            session.commit()

        if models.Config.get(session, models.Config.UUID) is None:
            models.Config.set(session, models.Config.UUID, str(uuid.uuid1()))
            session.commit()

        if schema_version < LATEST_SCHEMA_VERSION:
            print("Migrating Database")
            if engine.dialect.name == "sqlite":
                # The driver would run each schema statement on its own; one transaction lets a
                # failed step leave the file as it was, so the next run starts over cleanly.
                session.execute(text("BEGIN"))
            for step in range(2, LATEST_SCHEMA_VERSION + 1):
                if schema_version < step:
                    MIGRATION_STEPS[step](session)
            schema.version = LATEST_SCHEMA_VERSION
            session.add(schema)
            session.commit()

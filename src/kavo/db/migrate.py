"""Schema version of the results database and the steps that bring older databases to it."""
import logging
import re
import uuid

from sqlalchemy import delete, func, insert, inspect, select, text, update

from kavo.db.record_base import Base
from kavo.db.writing import lock_database
from kavo.utils import _get_sample_data_path

log = logging.getLogger(__name__)

LATEST_SCHEMA_VERSION = 13
# The key under which the config table holds this installation's id.
_INSTALLATION_ID = "uuid"

_ADD_COLUMN = re.compile(r'\s*ALTER\s+TABLE\s+"?(\w+)"?\s+ADD\s+COLUMN\s+(\w+)', re.IGNORECASE)
_SQL_COMMENT = re.compile(r"--[^\n]*")


def _tables(*names):
    # By table, not by record class: the records live beside the session, which runs this migration.
    return (Base.metadata.tables[name] for name in names)


def _execute(session, statement):
    # A table the old database lacked has been created in its latest form before the steps
    # run, so it may have the column a step adds already.
    added = _ADD_COLUMN.match(_SQL_COMMENT.sub("", statement))
    if added:
        table, column = added.groups()
        if column in {existing["name"] for existing in inspect(session.connection()).get_columns(table)}:
            return
    session.execute(text(statement))


def _execute_sql_file(session, filename):
    path = _get_sample_data_path("db/migrations") / filename
    with open(path) as script:
        for statement in script.read().split(";"):
            _execute(session, statement)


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
            _execute(session, statement)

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
    12: _script("version12.sql"),
    13: _script("version13.sql"),
}


def _merge_users_of_one_name(session):
    """Keep the oldest user of each name, with everything the younger ones owned or shared.

    Older versions could create one name twice when two processes started at once; the
    unique index that prevents it can only be made once the duplicates are gone.
    """
    users, projects, contributors = _tables("user", "project", "contributor")
    duplicated = select(users.c.username).group_by(users.c.username).having(func.count(users.c.id) > 1)
    for username in session.scalars(duplicated).all():
        oldest, *younger = session.scalars(select(users.c.id).where(users.c.username == username).order_by(users.c.id))
        for column in (projects.c.owner_id, contributors.c.user_id):
            session.execute(update(column.table).where(column.in_(younger)).values({column.name: oldest}))
        session.execute(delete(users).where(users.c.id.in_(younger)))
    (unique_name,) = (index for index in users.indexes if index.name == "uq_user_username")
    unique_name.create(session.connection(), checkfirst=True)


def _drop_references_to_data_hash(session):
    """Chart tables made by earlier versions on SQLite declare a foreign key to data.hash,
    which is not unique: SQLite's checks fail on it, and so does every insert while foreign
    keys are enforced. Such a table is made again without it, rows kept."""
    connection = session.connection()
    for table in _tables("chartsubmission", "datafeatureprofile"):
        inspector = inspect(connection)
        if not any(key["referred_table"] == "data" for key in inspector.get_foreign_keys(table.name)):
            continue
        kept = [column["name"] for column in inspector.get_columns(table.name) if column["name"] in table.columns]
        old = table.name + "_old"
        connection.exec_driver_sql("ALTER TABLE {} RENAME TO {}".format(table.name, old))
        table.create(connection)
        columns = ", ".join(kept)
        connection.exec_driver_sql("INSERT INTO {} ({}) SELECT {} FROM {}".format(table.name, columns, columns, old))
        connection.exec_driver_sql("DROP TABLE {}".format(old))


def _say_when_tables_of_others_are_there(engine, found_tables):
    """A database holding tables but no schema version was not made by kavo, or lost its version.

    A copy of a SQLite file taken without its write-ahead log, or a URL pointing at another
    application's database, must not be set up quietly as if it were kavo's own.
    """
    others = sorted(set(found_tables) - {"schema_version"})
    if others:
        log.warning(
            "The results database %s holds tables but no kavo schema version (%s): kavo sets up its own "
            "tables beside them. Check that KAVO_DSN names the database you meant.",
            engine.url.render_as_string(hide_password=True),
            ", ".join(others),
        )


def _say_the_file_is_newer(engine, schema_version):
    log.warning(
        "The results database %s has schema version %d, newer than this kavo's %d: it was written by a later "
        "kavo. It is read and written as it is, not migrated; a later kavo reads it fully.",
        engine.url.render_as_string(hide_password=True), schema_version, LATEST_SCHEMA_VERSION,
    )


def migrate(engine, SessionClass):
    """Connect to the db and ensure the tables are current

    Processes that open a new database at once must not each create it: the whole check runs
    in one transaction under a database-wide lock, so the later ones wait and find it done.
    A database of a newer schema version is left as it is: what this version would change in it
    may be what the later one made differently.
    """
    with SessionClass() as session:
        lock_database(session, "kavo.migrate")
        found_tables = inspect(session.connection()).get_table_names()
        versions, config = _tables("schema_version", "config")
        schema_version = None
        if versions.name in found_tables:
            schema_version = session.execute(select(versions.c.version)).scalar_one_or_none()
        newer = schema_version is not None and schema_version > LATEST_SCHEMA_VERSION
        if newer:
            _say_the_file_is_newer(engine, schema_version)
        else:
            Base.metadata.create_all(bind=session.connection())
        if schema_version is None:
            _say_when_tables_of_others_are_there(engine, found_tables)
            schema_version = LATEST_SCHEMA_VERSION
            session.execute(insert(versions).values(version=schema_version))

        has_config = not newer or config.name in found_tables
        if has_config and session.execute(select(config.c.key).where(config.c.key == _INSTALLATION_ID)).first() is None:
            session.execute(insert(config).values(key=_INSTALLATION_ID, value=str(uuid.uuid1())))

        if schema_version < LATEST_SCHEMA_VERSION:
            print("Migrating Database")
            for step in range(2, LATEST_SCHEMA_VERSION + 1):
                if schema_version < step:
                    MIGRATION_STEPS[step](session)
            session.execute(
                update(versions).where(versions.c.version == schema_version).values(version=LATEST_SCHEMA_VERSION)
            )
        if not newer:
            _merge_users_of_one_name(session)
            _drop_references_to_data_hash(session)
        session.commit()

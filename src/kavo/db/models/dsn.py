"""The results database's URL: its default, its parsing and the checks of its options, and how it is shown."""
import os
import re
import sqlite3
import unicodedata
import warnings
from typing import Optional
from urllib.parse import unquote_plus

import platformdirs
from sqlalchemy.engine import make_url
from sqlalchemy.exc import ArgumentError
from sqlalchemy.util import asbool

USER_DATA_DIR = platformdirs.user_data_dir(appname="kavo", appauthor="kavo")
SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, "kavocore.db")


def _url_of_file(path: str) -> str:
    """The SQLite URL that names the file: the URL parser would take a "?" in the path for the start of
    the options, and "%" for the start of an escape."""
    return "sqlite:///" + path.replace("%", "%25").replace("?", "%3F")


_DEFAULT_DSN = _url_of_file(SQLITE_DB_PATH)


_QUERY_PASSWORD = re.compile(r"([?&][^=&#]*pass[^=&#]*=)[^&#]*", re.IGNORECASE)


def _password_cut_at_an_at_sign(url) -> str:
    """The part of a password after an unescaped "@", which the URL parser takes for the start of the host."""
    return url.host.rpartition("@")[0] if url.host else ""


def masked_dsn(dsn: str) -> str:
    """The URL as it may be shown: with its password hidden, in the query string too."""
    try:
        url = make_url(dsn)
        if _password_cut_at_an_at_sign(url):
            url = url.set(password=url.password or "", host=url.host.rpartition("@")[2])
        shown = url.render_as_string(hide_password=True)
    except Exception:
        shown = re.sub(r"^((?:[^:/@]+://)?[^:/@]*:)(?!//)[^@]*@", r"\1***@", dsn)
    return _QUERY_PASSWORD.sub(r"\1***", shown)


def _shown_dsn(dsn: str) -> str:
    """The URL as written, a password in its options hidden."""
    return _QUERY_PASSWORD.sub(r"\1***", dsn)


def _database_source(dsn: str) -> str:
    return "KAVO_DSN" if dsn != _DEFAULT_DSN else "the default location (KAVO_DSN is not set)"


def _refused_dsn(dsn: str, url, reason) -> str:
    """The URL or one of its query options is refused by SQLAlchemy or the driver, whose reason names neither."""
    options = sorted(url.query)
    named = " with its option{} {}".format("s" if len(options) > 1 else "", ", ".join(options)) if options else ""
    return "The results database {} of {} cannot be used{} ({}).".format(
        masked_dsn(dsn), _database_source(dsn), named, " ".join(str(reason).split())
    )


def _is_blank_or_invisible(character: str) -> bool:
    # format characters such as the zero-width space and the byte order mark, and every space
    return character.isspace() or unicodedata.category(character) in ("Cf", "Zs")


def _first_and_past_last_visible(text: str):
    """Where the text begins and ends once blanks and invisible characters at either end are left out."""
    start, end = 0, len(text)
    while start < end and _is_blank_or_invisible(text[start]):
        start += 1
    while end > start and _is_blank_or_invisible(text[end - 1]):
        end -= 1
    return start, end


def _parsed_dsn(dsn: str):
    """The URL KAVO_DSN holds; refused, shown with its password hidden, where it cannot be read as one."""
    start, end = _first_and_past_last_visible(dsn)
    if (start, end) != (0, len(dsn)):
        # shown as written: the URL's own form would encode a line end
        blank = "a blank" if (dsn[:start] + dsn[end:]).isspace() else "an invisible character"
        raise ArgumentError(
            "KAVO_DSN {!r} begins or ends with {}, which would be taken as part of the database's name "
            "or address: set KAVO_DSN without it.".format(
                dsn[:start] + masked_dsn(dsn[start:end]) + dsn[end:], blank)
        )
    try:
        return make_url(dsn)
    except (ArgumentError, ValueError):
        # The parser's own message may show the DSN as given, password and all.
        hint = ": for a SQLite file write {}".format(_url_of_file(dsn)) if dsn and "://" not in dsn and "@" not in dsn else ""
        raise ArgumentError("Could not parse SQLAlchemy URL from KAVO_DSN {!r}{}".format(masked_dsn(dsn), hint)) from None


def _names_memory(url) -> bool:
    """Whether a SQLite URL names a database in memory, in any of the forms SQLite reads."""
    if url.database in (None, "", ":memory:", "file::memory:"):  # SQLite reads the last one as memory, a URI or not
        return True
    if not (url.database.startswith("file:") and _uri_option(url)):
        return False
    return url.database == "file::memory:" or url.query.get("mode") == "memory" or url.query.get("vfs") == "memdb"


def _uri_option(url) -> Optional[bool]:
    """Whether the driver hands the name to SQLite as a URI; None for a value SQLAlchemy refuses, naming the option."""
    try:
        return asbool(url.query.get("uri", False))
    except ValueError:
        return None


# The query options SQLAlchemy hands to the SQLite driver, and those SQLite itself reads from a file URI.
_SQLITE_DRIVER_OPTIONS = ("cached_statements", "check_same_thread", "detect_types", "isolation_level", "timeout", "uri")
_SQLITE_URI_OPTIONS = ("cache", "immutable", "mode", "modeof", "nolock", "psow", "vfs")


def _check_sqlite_options(dsn: str, url) -> None:
    """A query option nothing acts on is dropped without a word: a "?" in the file's name would cut the
    name there, and mode=ro without uri=true would open the file for writing. With uri=true, SQLite
    reads its own options only from a name that begins with "file:", and takes them elsewhere for a
    part of the file's name."""
    if url.username or url.password or url.host or url.port:
        return  # refused by SQLAlchemy, as not a SQLite URL
    try:  # an option of the wrong kind, such as timeout=abc, before any file is made
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # given again as the engine is made
            url.get_dialect()().create_connect_args(url)
    except ValueError as error:
        raise ValueError(_refused_dsn(dsn, url, error)) from None
    uri = _uri_option(url)
    if uri is None:
        return
    in_memory = _names_memory(url)
    # cache=shared is how SQLite's documents share a database in memory; it is the process's shared one here
    taken = _SQLITE_DRIVER_OPTIONS + (_SQLITE_URI_OPTIONS if uri else ("cache",) if in_memory else ())
    # read from the text: the URL parser leaves out an option without a value
    options = [option for option in dsn.partition("?")[2].split("&") if option]
    refused = [option for option in options if unquote_plus(option.partition("=")[0]) not in taken]
    if refused:
        hint = " A \"?\" in the file's name is written %3F." if any("=" not in option for option in refused) else ""
        raise ArgumentError(_refused_options(
            dsn, [unquote_plus(option.partition("=")[0]) for option in refused],
            ", which the SQLite driver does not act on. It takes {}, and with uri=true the SQLite options {}.{}".format(
                ", ".join(_SQLITE_DRIVER_OPTIONS), ", ".join(_SQLITE_URI_OPTIONS), hint)))
    if _converts_declared_types(url):
        raise ArgumentError(_refused_options(
            dsn, ["detect_types"], ": the SQLite driver would turn the dates kavo stores into its own before kavo "
            "reads them, and every read would fail. Leave the option out."))
    uri_options = sorted(set(url.query) & set(_SQLITE_URI_OPTIONS))
    if uri_options and not in_memory and not url.database.startswith("file:"):
        raise ArgumentError(_refused_options(
            dsn, uri_options, ": SQLite reads {} only from a name that begins with file:, as in {}.".format(
                "them" if len(uri_options) > 1 else "it", re.sub("^([^:]*:///)", r"\1file:", _shown_dsn(dsn)))))


def _refused_options(dsn: str, names, reason) -> str:
    return "The results database {} of {} cannot be used with its option{} {}{}".format(
        _shown_dsn(dsn), _database_source(dsn), "s" if len(names) > 1 else "", ", ".join(names), reason)


def _converts_declared_types(url) -> bool:
    try:
        return bool(int(url.query.get("detect_types", 0)) & sqlite3.PARSE_DECLTYPES)
    except (TypeError, ValueError):
        return False  # refused by SQLAlchemy, naming the option

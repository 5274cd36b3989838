"""COPY and the file table functions on real files that this project did not
write: a CSV shipped by Debian's ieee-data package (records with quoted line
feeds, CRLF line ends, quotes, non-ASCII text) checked against SQLite's
import of the same file through the standard library, and the JSON files of
the iso-codes package. Both packages are installed by scripts/setup."""

import collections
import csv
import json
import math
import os
import re
import sqlite3

import pytest

IEEE_CSV = "/usr/share/ieee-data/mam.csv"
ISO_JSON_DIR = "/usr/share/iso-codes/json"

needs_ieee = pytest.mark.skipif(
    not os.path.isfile(IEEE_CSV),
    reason=f"{IEEE_CSV} is missing: the Debian package ieee-data is not installed (scripts/setup installs it)")
needs_iso = pytest.mark.skipif(
    not os.path.isdir(ISO_JSON_DIR),
    reason=f"{ISO_JSON_DIR} is missing: the Debian package iso-codes is not installed (scripts/setup installs it)")


def lit(text):
    """A SQL string literal of `text`."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def python_records(path):
    with open(path, newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))
    return records[0], records[1:]


def sqlite_import(path):
    """The file loaded into SQLite the usual way: csv + executemany."""
    header, rows = python_records(path)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE mam (" + ", ".join(f'"{name}" TEXT' for name in header) + ")")
    con.executemany(f"INSERT INTO mam VALUES ({', '.join('?' * len(header))})", rows)
    return con


def counts_by_prefix(db, source):
    """Row counts per first character of Assignment, from nimbrook's GROUP BY."""
    rows = db.sql(f"SELECT LEFT(Assignment, 1) AS k, count(*) AS n FROM {source} GROUP BY LEFT(Assignment, 1)")
    return {row["k"]: row["n"] for row in rows}


@needs_ieee
def test_copy_from_of_the_ieee_csv_agrees_with_sqlites_import(db):
    header, records = python_records(IEEE_CSV)
    assert header == ["Registry", "Assignment", "Organization Name", "Organization Address"]
    assert any("\n" in field for record in records for field in record), "the file lost its multi-line records"
    assert len({r[1] for r in records}) == len(records), "Assignment is no longer a key"
    sqlite = sqlite_import(IEEE_CSV)

    db.sql("CREATE TABLE mam (Assignment TEXT PRIMARY KEY, Registry TEXT)")
    imported = db.sql(f"COPY mam FROM {lit(IEEE_CSV)}")
    assert imported["rows"] == len(records)
    [[sqlite_count]] = sqlite.execute("SELECT count(*) FROM mam").fetchall()
    assert db.sql("SELECT count(*) FROM mam") == [sqlite_count]

    expected = dict(sqlite.execute(
        "SELECT substr(Assignment, 1, 1), count(*) FROM mam GROUP BY substr(Assignment, 1, 1)").fetchall())
    assert counts_by_prefix(db, "mam") == expected

    # Counts per registry.
    expected = dict(sqlite.execute("SELECT Registry, count(*) FROM mam GROUP BY Registry").fetchall())
    grouped = db.sql("SELECT Registry, count(*) AS n FROM mam GROUP BY Registry")
    assert {row["Registry"]: row["n"] for row in grouped} == expected

    [[sqlite_private]] = sqlite.execute(
        "SELECT count(*) FROM mam WHERE Registry = 'MA-M' AND Assignment LIKE '7%'").fetchall()
    assert db.sql("SELECT count(*) FROM mam WHERE Registry = 'MA-M' AND Assignment LIKE '7%'") == [sqlite_private]

    # Every row, field by field: untrimmed text, CRLF ends dropped, quoted
    # line feeds kept.
    stored = {row["pk"]: row["doc"] for row in db.sql("SELECT pk, doc FROM mam")}
    for registry, assignment, name, address in sqlite.execute("SELECT * FROM mam"):
        expected_doc = {"Registry": registry or None, "Assignment": assignment or None,
                        "Organization Name": name or None, "Organization Address": address or None}
        assert stored[assignment] == expected_doc, assignment


def inferred(field):
    """What read_csv infers for one CSV field."""
    if field == "":
        return None
    if re.fullmatch(r"[+-]?[0-9]+", field) and -2**63 <= int(field) < 2**63:
        return int(field)
    if re.fullmatch(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|[+-]?(inf|infinity|nan)", field,
                    re.IGNORECASE):
        value = float(field)
        return value if math.isfinite(value) else field
    if field.lower() in ("true", "false"):
        return field.lower() == "true"
    return field


@needs_ieee
def test_read_csv_of_the_ieee_csv_numbers_records_and_infers_every_field(db):
    header, records = python_records(IEEE_CSV)
    rows = db.sql(f"SELECT pk, doc FROM read_csv({lit(IEEE_CSV)})")
    assert sorted(int(row["pk"]) for row in rows) == list(range(len(records)))
    by_pk = {int(row["pk"]): row["doc"] for row in rows}
    for i, record in enumerate(records):
        assert by_pk[i] == {name: inferred(field) for name, field in zip(header, record)}, record


@needs_ieee
def test_a_legacy_export_of_the_ieee_rows_reads_back_in_every_format(db, tmp_path):
    db.sql("CREATE TABLE mam (Assignment TEXT PRIMARY KEY, Registry TEXT)")
    db.sql(f"COPY mam FROM {lit(IEEE_CSV)}")
    db.sql("CREATE TABLE docs (pk TEXT PRIMARY KEY)")
    for row in db.sql("SELECT pk, doc FROM mam"):
        doc = json.dumps(row["doc"], ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        db.sql(f"INSERT INTO docs (pk, doc) VALUES ({lit(row['pk'])}, {lit(doc)})")
    source = db.sql("SELECT pk, doc FROM docs")

    exported = tmp_path / "docs.csv"
    db.sql(f"COPY docs TO {lit(str(exported))}")
    with open(exported, newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))
    assert records[0] == ["pk", "doc"]
    assert [(pk, json.loads(doc)) for pk, doc in records[1:]] == [(r["pk"], r["doc"]) for r in source]

    for form in ("csv", "json", "ndjson"):
        path = tmp_path / f"docs.{form}"
        db.sql(f"COPY docs TO {lit(str(path))} WITH FORMAT {form}")
        db.sql(f"CREATE TABLE back_{form} (pk TEXT PRIMARY KEY)")
        db.sql(f"COPY back_{form} FROM {lit(str(path))} WITH FORMAT {form}")
        assert db.sql(f"SELECT pk, doc FROM back_{form}") == source, form


def iso_files():
    if not os.path.isdir(ISO_JSON_DIR):
        return []
    return sorted(name for name in os.listdir(ISO_JSON_DIR) if re.fullmatch(r"iso_[0-9-]+\.json", name))


def array_text(path):
    """The package's file holds one object whose one member is the array of
    entries; this is that array's text, cut out byte for byte."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text[text.index("["):text.rindex("]") + 1]


@needs_iso
def test_read_json_refuses_an_iso_codes_file_whose_top_level_is_an_object(db):
    path = os.path.join(ISO_JSON_DIR, "iso_3166-1.json")
    with pytest.raises(RuntimeError) as error:
        db.sql(f"SELECT * FROM read_json({lit(path)})")
    assert str(error.value) == "json error: invalid type: a map, expected a sequence"


@needs_iso
@pytest.mark.parametrize("name", iso_files())
def test_read_json_gives_every_iso_codes_entry_in_order(db, tmp_path, name):
    entries = json.loads(array_text(os.path.join(ISO_JSON_DIR, name)))
    path = tmp_path / name
    path.write_text(array_text(os.path.join(ISO_JSON_DIR, name)), encoding="utf-8")
    rows = db.sql(f"SELECT pk, doc FROM read_json({lit(str(path))})")
    assert sorted(int(row["pk"]) for row in rows) == list(range(len(entries)))
    by_pk = {int(row["pk"]): row["doc"] for row in rows}
    assert [by_pk[i] for i in range(len(entries))] == entries


@needs_iso
def test_iso_codes_subdivisions_load_and_answer_queries(db, tmp_path):
    entries = json.loads(array_text(os.path.join(ISO_JSON_DIR, "iso_3166-2.json")))
    path = tmp_path / "subdivisions.json"
    path.write_text(array_text(os.path.join(ISO_JSON_DIR, "iso_3166-2.json")), encoding="utf-8")
    db.sql("CREATE TABLE sub (code TEXT PRIMARY KEY, name TEXT, type TEXT)")
    assert db.sql(f"COPY sub FROM {lit(str(path))} WITH FORMAT json")["rows"] == len(entries)

    paris = next(e for e in entries if e["code"] == "FR-75")
    assert db.sql("SELECT doc FROM sub WHERE pk = 'FR-75'") == [paris]
    # Per-type counts (a GROUP BY type once grouping is available).
    for kind, count in collections.Counter(e["type"] for e in entries).most_common(5):
        assert db.sql(f"SELECT count(*) FROM sub WHERE type = {lit(kind)}") == [count], kind
    assert db.sql("SELECT count(*) FROM sub WHERE parent IS NOT NULL") == [sum("parent" in e for e in entries)]

    # Through NDJSON and back, rows and keys stay the same.
    ndjson = tmp_path / "sub.ndjson"
    db.sql(f"COPY sub TO {lit(str(ndjson))} WITH FORMAT ndjson")
    assert [json.loads(line) for line in ndjson.read_text(encoding="utf-8").splitlines()] == \
        sorted(entries, key=lambda e: e["code"].encode())
    assert db.sql(f"SELECT count(*) FROM read_ndjson({lit(str(ndjson))}) WHERE name LIKE '%é%'") == \
        [sum("é" in e["name"] for e in entries)]

"""A realistic SQL session from Python: three kinds of tables, a few hundred
rows, queries by key, by filter, by full-text match and as of an earlier
commit, updates and deletes, then the same answers after reopening."""

import json

from nimbrook import PyDatabase

WORDS = ["pump", "valve", "sensor", "boiler", "filter", "motor"]
STATES = ["open", "closed", "pending"]


def ticket_doc(i):
    return {"title": f"{WORDS[i % 6]} failure number {i}", "status": STATES[i % 3],
            "priority": i % 5, "site": {"city": "Oslo" if i % 2 else "Bergen"}}


def sql_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def load(db):
    """Creates and fills the tables; returns commit timestamps to query by."""
    db.sql("CREATE TABLE tickets (pk TEXT PRIMARY KEY)")
    db.sql("CREATE FULLTEXT INDEX ft ON tickets (doc)")
    for i in range(300):
        doc = json.dumps(ticket_doc(i))
        db.sql(f"INSERT INTO tickets (pk, doc) VALUES ('t{i:03d}', {sql_text(doc)})")

    db.sql("CREATE TABLE parts (id INT PRIMARY KEY, name TEXT, price REAL, stock INT)")
    script = "BEGIN; " + "; ".join(
        f"INSERT INTO parts (id, name, price, stock) VALUES ({i}, 'part {i}', {i * 1.25}, {i % 7})"
        for i in range(200)) + "; COMMIT"
    committed = db.sql(script)
    assert committed["message"] == "COMMIT (200 writes)"

    created = db.sql("CREATE TIMESERIES TABLE readings (id TEXT PRIMARY KEY, ts INT, temp REAL) "
                     "WITH (bucket_size = '1m')")
    assert created["message"] == ("created timeseries table readings "
                                  "(bucket_size=1m, ts_column=ts, value columns: temp)")
    for i in range(240):
        db.sql(f"INSERT INTO readings (id, ts, temp) VALUES ('r{i:03d}', {1_700_000_000 + 15 * i}, "
               f"{20 + (i % 10) / 2})")

    before = db.sql("INSERT INTO tickets (pk, doc) VALUES ('special', '{\"state\":\"draft\",\"rev\":1}')")
    updated = db.sql("UPDATE tickets SET state = 'final', rev = rev + 1 WHERE pk = 'special'")
    assert updated["message"] == "updated 1 row(s)"
    assert db.sql("UPDATE tickets SET status = 'closed' WHERE status = 'pending' AND priority = 4")[
        "rows"] == 20
    assert db.sql("DELETE FROM tickets WHERE priority = 0 AND status = 'open'")["rows"] == 20
    assert db.sql("DELETE FROM parts WHERE stock = 0")["rows"] == 29
    return before["commit_ts"], updated["commit_ts"]


def answers(db, before_ts, updated_ts):
    """Every query of the session, in a form that compares across a reopen."""
    return {
        "tables": db.sql("SHOW TABLES"),
        "ticket count": db.sql("SELECT count(*) FROM tickets"),
        "by pk": db.sql("SELECT pk, doc FROM tickets WHERE pk = 't042'"),
        "by missing pk": db.sql("SELECT * FROM tickets WHERE pk = 't000'"),
        "by filter": db.sql("SELECT pk, priority FROM tickets WHERE status = 'closed' "
                            "AND site.city = 'x' OR priority = 4 AND status = 'closed' "
                            "ORDER BY pk DESC LIMIT 5"),
        "by nested field": db.sql("SELECT count(*) FROM tickets WHERE doc.site.city = 'Oslo'"),
        "by match": db.sql("SELECT pk FROM tickets WHERE MATCH(doc, 'boiler') AND status = 'open'"),
        "match count": db.sql("SELECT count(*) FROM tickets WHERE MATCH(doc, 'valve failure')"),
        "special now": db.sql("SELECT state, rev FROM tickets WHERE pk = 'special'"),
        "special before": db.sql(
            f"SELECT state, rev FROM tickets WHERE pk = 'special' AS OF {before_ts}"),
        "special at update": db.sql(
            f"SELECT doc FROM tickets WHERE pk = 'special' FOR SYSTEM_TIME AS OF {updated_ts}"),
        "parts": db.sql("SELECT name, price FROM parts WHERE price > 240 ORDER BY price DESC"),
        "part 7": db.sql("SELECT * FROM parts WHERE pk = '7'"),
        "parts count": db.sql("SELECT count(*) FROM parts"),
        "cheap parts": db.sql("WITH cheap AS (SELECT name, price FROM parts WHERE price < 5) "
                              "SELECT name FROM cheap ORDER BY price DESC"),
        "readings": db.sql("SELECT id, temp FROM readings WHERE temp >= 24.5 ORDER BY ts LIMIT 3"),
        "readings count": db.sql("SELECT count(*) FROM readings WHERE ts >= 1700003000"),
    }


def test_a_session_answers_the_same_after_reopening(db_path):
    db = PyDatabase.open(db_path)
    before_ts, updated_ts = load(db)
    first = answers(db, before_ts, updated_ts)

    assert first["tables"] == ["parts", "readings", "tickets"]
    assert first["ticket count"] == [281]
    assert first["by pk"] == [{"doc": ticket_doc(42), "pk": "t042"}]
    assert first["by missing pk"] == []
    assert first["by filter"] == [{"pk": f"t{i:03d}", "priority": 4.0} for i in (299, 289, 284, 274, 269)]
    assert first["by nested field"] == [140]
    assert first["by match"] == [{"pk": f"t{i:03d}"} for i in range(3, 300, 6) if i % 15 != 0]
    assert first["match count"] == [50]
    assert first["special now"] == [{"rev": 2.0, "state": "final"}]
    assert first["special before"] == [{"rev": 1.0, "state": "draft"}]
    assert first["special at update"] == [{"rev": 2.0, "state": "final"}]
    assert first["parts"] == [{"name": f"part {i}", "price": i * 1.25}
                              for i in range(199, 192, -1) if i % 7 != 0]
    assert first["part 7"] == []  # stock 0: deleted
    assert first["parts count"] == [171]
    assert first["cheap parts"] == [{"name": f"part {i}"} for i in (3, 2, 1)]
    assert first["readings"] == [{"id": f"r{i:03d}", "temp": 24.5} for i in (9, 19, 29)]
    assert first["readings count"] == [40]

    del db
    reopened = PyDatabase.open(db_path)
    assert answers(reopened, before_ts, updated_ts) == first

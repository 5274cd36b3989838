"""EXPLAIN, EXPLAIN ANALYZE, ANALYZE and ASK through PyDatabase.sql: each
result arrives as the Python type of its shape."""
import os
import re
import subprocess
import sys

import pytest

from nimbrook import PyDatabase

_root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_generator = os.path.join(_root, "tools", "tiny_gguf", "make_tiny_gguf.py")
_model_file = os.path.join(".local", "models", "Qwen3-0.6B-Q8_0.gguf")


@pytest.fixture
def table(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{\"x\":1}')")
    return db


def test_explain_returns_the_plan_and_storage_path_as_one_str(table):
    text = table.sql("EXPLAIN SELECT doc FROM t WHERE pk = 'a'")
    assert type(text) is str
    plan, storage = text.rsplit("\n", 1)
    assert plan == ("Query Plan:\n"
                    "  Project cols=1\n"
                    "    PointLookup table=t pk=a cost=1.0\n"
                    "Estimated cost: 1.0")
    assert re.fullmatch(r"Storage: shard_id=[0-3] bloom_hit=None sstable_block=None "
                        r"commit_ts_used=[0-9]+", storage), storage
    assert table.sql("EXPLAIN SHOW TABLES") == "No plan available for: ShowTables"


def test_explain_analyze_returns_its_report_as_a_str_and_really_runs(table):
    text = table.sql("EXPLAIN ANALYZE INSERT INTO t (pk, doc) VALUES ('b', '{}')")
    assert type(text) is str
    assert re.fullmatch(r"execution_time_us=[0-9]+ rows_returned=1 message=inserted 1 row\n"
                        r"operations: reads=[0-9]+ writes=0 bloom_negatives=0", text), text
    assert table.sql("SELECT pk FROM t") == [{"pk": "a"}, {"pk": "b"}]

    text = table.sql("EXPLAIN ANALYZE SELECT doc FROM t")
    assert re.fullmatch(r"execution_time_us=[0-9]+ rows_returned=2\n"
                        r"operations: reads=[0-9]+ writes=0 bloom_negatives=0\n"
                        r"plan_cost=1000\.0", text), text


def test_analyze_returns_an_affected_dict(table):
    result = table.sql("ANALYZE t")
    assert list(result) == ["rows", "commit_ts", "message"]
    assert result["rows"] == 1 and type(result["commit_ts"]) is int
    assert result["message"] == "ANALYZE t: 1 rows, ~7 bytes"


def write_model(path, answer):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([sys.executable, _generator, "-o", path, "--answer", answer],
                   check=True, stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("answer, expected", [
    ("SELECT * FROM t", [{"__generated_sql": "SELECT * FROM t"}, {"doc": {"x": 1}, "pk": "a"}]),
    ("SHOW TABLES", [{"__generated_sql": "SHOW TABLES"}, "t"]),
    ("EXPLAIN SHOW TABLES", "-- Generated SQL: EXPLAIN SHOW TABLES\nNo plan available for: ShowTables"),
])
def test_ask_statement_returns_the_generated_result_with_its_sql(db_path, answer, expected):
    write_model(os.path.join(db_path, _model_file), answer)
    db = PyDatabase.open(db_path)
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{\"x\":1}')")
    assert db.sql("ASK 'what is there?'") == expected


def test_ask_statement_of_a_write_returns_an_affected_dict(db_path):
    insert = "INSERT INTO t (pk, doc) VALUES ('z', '{}')"
    write_model(os.path.join(db_path, _model_file), insert)
    db = PyDatabase.open(db_path)
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    result = db.sql("ASK 'add z'")
    assert list(result) == ["rows", "commit_ts", "message"]
    assert result["rows"] == 1 and type(result["commit_ts"]) is int
    assert result["message"] == "-- Generated SQL: " + insert + "\ninserted 1 row"


def test_ask_statement_without_a_model_file_is_not_available(db):
    with pytest.raises(RuntimeError) as err:
        db.sql("ASK 'how many users?'")
    assert str(err.value) == "LLM not available (no model loaded)"

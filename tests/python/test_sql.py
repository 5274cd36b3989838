"""PyDatabase.sql: SQL results as Python objects, and errors as exceptions."""

import json

import pytest

from nimbrook import PyDatabase

FOREVER = 2**64 - 1


def put_raw(db, key, value):
    """Stores bytes under a raw key, valid forever, bypassing SQL checks."""
    return db.put(key, value, 0, FOREVER)


def test_sql_exposes_its_text_signature():
    assert PyDatabase.sql.__text_signature__ == "($self, query)"


def test_a_write_returns_rows_commit_ts_and_message_in_that_order(db):
    created = db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    assert list(created) == ["rows", "commit_ts", "message"]
    assert created["rows"] == 1 and created["message"] == "created table t"
    assert type(created["commit_ts"]) is int

    inserted = db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{\"x\":1}')")
    assert list(inserted) == ["rows", "commit_ts", "message"]
    assert (inserted["rows"], inserted["message"]) == (1, "inserted 1 row")

    rolled_back = db.sql("BEGIN; INSERT INTO t (pk, doc) VALUES ('b', '2'); ROLLBACK")
    assert rolled_back == {"rows": 1, "commit_ts": None,
                           "message": "ROLLBACK (1 staged writes discarded)"}
    assert list(rolled_back) == ["rows", "commit_ts", "message"]


def test_count_star_of_an_empty_table_is_the_int_zero(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    for query in ["SELECT count(*) FROM t", "SELECT count(*) FROM t LIMIT 0",
                  "SELECT COUNT(*) FROM t ORDER BY x"]:
        result = db.sql(query)
        assert result == [0] and type(result[0]) is int, query
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '1'); INSERT INTO t (pk, doc) VALUES ('b', '2')")
    assert db.sql("SELECT count(*) FROM t") == [2]


def test_json_values_convert_with_their_kinds_and_sorted_keys(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{\"b\":1,\"a\":[true,null,18446744073709551615]}')")
    [row] = db.sql("SELECT doc FROM t")
    assert row == {"a": [True, None, 1.8446744073709552e19], "b": 1}
    assert list(row) == ["a", "b"]
    assert type(row["b"]) is int and type(row["a"][2]) is float and row["a"][0] is True

    cases = [
        ("9223372036854775807", 9223372036854775807, int),
        ("9223372036854775808", 9.223372036854775808e18, float),
        ("-9223372036854775808", -9223372036854775808, int),
        ("-3", -3, int),
        ("0", 0, int),
        ("2.5", 2.5, float),
        ("1e2", 100.0, float),
        ('"\\u00e9t\\u00e9 \\ud83d\\ude00"', "\u00e9t\u00e9 \U0001F600", str),
        ("false", False, bool),
        ("null", None, type(None)),
        ('{"z":{"y":1,"x":[]},"\u00e9":2,"A":3}', {"A": 3, "z": {"x": [], "y": 1}, "\u00e9": 2}, dict),
    ]
    for i, (text, expected, kind) in enumerate(cases):
        put_raw(db, f"table/t/n{i:02d}".encode(), text.encode())
    rows = db.sql("SELECT doc FROM t WHERE pk <> 'a'")
    assert len(rows) == len(cases)
    for (text, expected, kind), got in zip(cases, rows):
        assert got == expected and type(got) is kind, text
    assert list(rows[-1]) == ["A", "z", "\u00e9"]  # byte order of the keys
    assert list(rows[-1]["z"]) == ["x", "y"]


def test_select_projections_reach_python_as_dicts(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY); INSERT INTO t (pk, doc) VALUES ('k', '{\"a\":3}')")
    assert db.sql("SELECT a FROM t") == [{"a": 3.0}]
    assert type(db.sql("SELECT a FROM t")[0]["a"]) is float
    both = db.sql("SELECT pk, doc FROM t")
    assert both == [{"doc": {"a": 3}, "pk": "k"}] and list(both[0]) == ["doc", "pk"]
    assert db.sql("SELECT * FROM t WHERE pk = 'k'") == both
    assert db.sql("SELECT missing, a * 2 AS twice FROM t") == [{"missing": None, "twice": 6.0}]


def test_a_row_that_is_not_json_becomes_text_with_replacement_characters(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    put_raw(db, b"table/t/a", b"plain \xff\xfe text")
    put_raw(db, b"table/t/b", b"caf\xc3\xa9")
    assert db.sql("SELECT doc FROM t") == ["plain \ufffd\ufffd text", "caf\u00e9"]
    assert db.sql("SELECT pk, doc FROM t WHERE pk = 'a'") == [
        {"doc": "plain \ufffd\ufffd text", "pk": "a"}]


def test_show_tables_rows_are_always_text(db):
    db.sql("CREATE TABLE null (pk TEXT PRIMARY KEY); CREATE TABLE true (pk TEXT PRIMARY KEY)")
    db.sql("CREATE TABLE false (pk TEXT PRIMARY KEY); CREATE TABLE plain (pk TEXT PRIMARY KEY)")
    # Names the SQL grammar cannot write, placed in the catalog directly.
    put_raw(db, b"__meta/table/123", b'{"pk":"pk"}')
    put_raw(db, b"__meta/table/-1.5e3", b'{"pk":"pk"}')
    put_raw(db, b'__meta/table/"q"', b'{"pk":"pk"}')
    put_raw(db, b"__meta/table/[1]", b'{"pk":"pk"}')
    tables = db.sql("SHOW TABLES")
    assert tables == ['"q"', "-1.5e3", "123", "[1]", "false", "null", "plain", "true"]
    assert all(type(name) is str for name in tables)
    assert db.sql("SHOW TABLES; SELECT count(*) FROM plain") == [0]
    # Beside JSON rows in a set operation, the names stay text too.
    db.sql("INSERT INTO plain (pk, doc) VALUES ('x', '1')")
    mixed = db.sql("SHOW TABLES UNION ALL SELECT pk FROM plain")
    assert mixed == tables + [{"pk": "x"}]
    assert db.sql("SHOW TABLES EXCEPT SELECT pk FROM plain") == tables


def test_deeply_nested_rows_convert_without_exhausting_the_stack(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    # 128 levels are within the reader's limit and convert as values.
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '" + "[" * 128 + "]" * 128 + "')")
    [value] = db.sql("SELECT doc FROM t WHERE pk = 'a'")
    depth = 0
    while value != []:
        assert len(value) == 1
        value = value[0]
        depth += 1
    assert depth == 127
    # A deeper document is JSON all the same and converts as its value,
    # however deep.
    deep = b'{"a":' * 200_000 + b"1" + b"}" * 200_000
    put_raw(db, b"table/t/b", deep)
    [doc] = db.sql("SELECT doc FROM t WHERE pk = 'b'")
    [row] = db.sql("SELECT pk, doc FROM t WHERE pk = 'b'")
    [star] = db.sql("SELECT * FROM t WHERE pk = 'b'")
    assert row["pk"] == star["pk"] == "b"
    for value in (doc, row["doc"], star["doc"]):
        depth = 0
        while isinstance(value, dict):
            assert list(value) == ["a"]
            value = value["a"]
            depth += 1
        assert (depth, value) == (200_000, 1)


def test_documents_the_reader_refuses_for_its_own_bounds_stay_whole_through_update(db):
    # Valid JSON all: nested past the reader's 128 levels, a number beyond a
    # double's range, a lone surrogate escape.
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    deep = "[" * 130 + "]" * 130
    put_raw(db, b"table/t/deep", ('{"keep":1,"deep":' + deep + "}").encode())
    put_raw(db, b"table/t/big", b'{"keep":2,"x":1E400}')
    put_raw(db, b"table/t/lone", b'{"keep":3,"s":"a\\ud800"}')
    assert db.sql("SELECT pk, keep FROM t") == [
        {"keep": 2.0, "pk": "big"}, {"keep": 1.0, "pk": "deep"}, {"keep": 3.0, "pk": "lone"}]
    assert db.sql("SELECT * FROM t WHERE pk = 'big'") == [
        {"doc": {"keep": 2, "x": float("inf")}, "pk": "big"}]
    assert db.sql("SELECT s FROM t WHERE pk = 'lone'") == [{"s": "a\ufffd"}]
    assert db.sql("UPDATE t SET flag = keep + 1")["message"] == "updated 3 row(s)"
    assert bytes(db.get(b"table/t/deep")) == ('{"deep":' + deep + ',"flag":2.0,"keep":1}').encode()
    assert bytes(db.get(b"table/t/big")) == b'{"flag":3.0,"keep":2,"x":1E400}'
    assert bytes(db.get(b"table/t/lone")) == b'{"flag":4.0,"keep":3,"s":"a\\ud800"}'


def test_lone_surrogates_convert_to_their_code_points_and_keys_stay_apart(db):
    # As Python's json module reads them: a lone surrogate escape is that
    # code point, in a key or in a string, so that no member is lost.
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    rows = {
        "keys": rb'{"\ud800":1,"\udc00":2,"k":9,"\ufffd":3}',
        "values": rb'{"s":"a\uDC00b","l":["\ud800",1E400,"\ud83d\ude00"]}',
        "plain": rb'{"s":"\ufffd","k":"\u00e9"}',
    }
    for pk, raw in rows.items():
        put_raw(db, f"table/t/{pk}".encode(), raw)
    expected = {pk: json.loads(raw, object_pairs_hook=lambda pairs: dict(sorted(pairs)))
                for pk, raw in rows.items()}
    assert expected["keys"] == {"k": 9, "\ud800": 1, "\udc00": 2, "\ufffd": 3}
    assert expected["values"] == {"l": ["\ud800", float("inf"), "\U0001f600"], "s": "a\udc00b"}
    for pk in rows:
        [doc] = db.sql(f"SELECT doc FROM t WHERE pk = '{pk}'")
        [star] = db.sql(f"SELECT * FROM t WHERE pk = '{pk}'")
        [pair] = db.sql(f"SELECT pk, doc FROM t WHERE pk = '{pk}'")
        for value in (doc, star["doc"], pair["doc"]):
            assert value == expected[pk] and list(value) == list(expected[pk]), (pk, value)
    # Many rows at once go through the same conversion, with keys cached.
    assert db.sql("SELECT doc FROM t") == [expected["keys"], expected["plain"], expected["values"]]


def test_several_statements_return_the_last_result(db):
    result = db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY); "
                    "INSERT INTO t (pk, doc) VALUES ('a', '1'); SELECT doc FROM t")
    assert result == [1]


@pytest.mark.parametrize(
    "query, message",
    [
        ("SELECT * FROM nosuch", "sql execution error: table or view nosuch does not exist"),
        ("SELEC 1", "sql parse error: unsupported SQL statement"),
        ("BEGIN; BEGIN", "sql execution error: nested BEGIN is not supported"),
        ("CREATE TABLE t (pk TEXT PRIMARY KEY); INSERT INTO t (pk, doc) VALUES ('a', '{')",
         "json error: parse error at line 1, column 2: syntax error while parsing object key - "
         "unexpected end of input; expected string literal"),
    ],
)
def test_engine_errors_raise_runtime_error_with_the_display_text(db, query, message):
    with pytest.raises(RuntimeError) as raised:
        db.sql(query)
    assert str(raised.value) == message


def test_writes_before_a_failing_statement_stay(db):
    with pytest.raises(RuntimeError):
        db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY); INSERT INTO t (pk, doc) VALUES ('a', '1'); "
               "SELECT * FROM nosuch")
    assert db.sql("SELECT doc FROM t") == [1]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((5,), {}, "^argument 'query': "),
        ((b"SELECT 1",), {}, "^argument 'query': "),
        ((), {}, "query"),
        (("SHOW TABLES",), {"query": "SHOW TABLES"}, "query"),
        ((), {"sql": "SHOW TABLES"}, "sql"),
    ],
)
def test_argument_errors_are_type_errors(db, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        db.sql(*args, **kwargs)


def test_query_may_be_given_by_keyword(db):
    assert db.sql(query="SHOW TABLES") == []


def test_error_texts_reach_python_whole(db):
    """Messages that quote their input keep NUL characters, and bytes that
    are not UTF-8 arrive as U+FFFD instead of emptying the message."""
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY); CREATE FULLTEXT INDEX f ON t (doc)")
    put_raw(db, b"__fts/t/word", b'["\xff')
    put_raw(db, b"__meta/table/broken", b'{"pk": \xc3}')
    cases = [
        ("CREATE TIMESERIES TABLE m (ts INT, v REAL) WITH (bucket_size = 'a\x00b')",
         "sql execution error: invalid bucket_size interval: 'a\x00b'"),
        ("SELECT \x00 FROM t", "sql parse error: unexpected character \x00"),
        ("INSERT INTO t (pk, doc) VALUES ('k', '[\u00d2]')",
         "json error: parse error at line 1, column 2: syntax error while parsing value - "
         "invalid literal; last read: '[\ufffd'"),
        ("INSERT INTO t (pk, doc) VALUES ('k', '{\"a\": \u00e9}')",
         "json error: parse error at line 1, column 7: syntax error while parsing value - "
         "invalid literal; last read: '\"a\": \ufffd'"),
        ("SELECT * FROM t WHERE MATCH(doc, 'word')",
         "sql execution error: parse error at line 1, column 3: syntax error while parsing "
         "value - invalid string: ill-formed UTF-8 byte; last read: '\"\ufffd'"),
        ("DESCRIBE broken",
         "json error: parse error at line 1, column 8: syntax error while parsing value - "
         "invalid literal; last read: '\"pk\": \ufffd'"),
    ]
    for query, message in cases:
        with pytest.raises(RuntimeError) as raised:
            db.sql(query)
        assert str(raised.value) == message, query


def test_a_document_at_the_depth_limit_comes_back_the_same_whatever_wraps_it(db):
    depth = 128
    text = '{"a":' * depth + "1" + "}" * depth
    document = json.loads(text)
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    db.sql(f"INSERT INTO t (pk, doc) VALUES ('k', '{text}')")
    with pytest.raises(RuntimeError, match="^json error: recursion limit exceeded: more than 128 "):
        db.sql(f"INSERT INTO t (pk, doc) VALUES ('deeper', '[{text}]')")
    row = {"doc": document, "pk": "k"}
    assert db.sql("SELECT doc FROM t") == [document]
    assert db.sql("SELECT * FROM t") == [row]
    assert db.sql("SELECT pk, doc FROM t") == [row]
    assert db.sql("WITH c AS (SELECT * FROM t) SELECT * FROM c") == [{"doc": row, "pk": "0"}]
    assert db.sql("SELECT * FROM (SELECT pk, doc FROM t) s") == [{"doc": row, "pk": "0"}]
    [wrapped] = db.sql("SELECT doc.doc AS d FROM (SELECT * FROM t) s")
    assert json.loads(wrapped["d"]) == document
    # Every query level wraps once more, and still comes back.
    query = "SELECT * FROM t"
    for _ in range(10):
        query = f"SELECT * FROM ({query}) s"
    [value] = db.sql(query)
    for _ in range(10):
        assert value["pk"] == "0"
        value = value["doc"]
    assert value == row


def test_generated_queries_with_long_runs_of_one_operator_run(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    for i in range(10):
        db.sql(f"INSERT INTO t (pk, doc) VALUES ('k{i}', '{{\"n\": {i}}}')")
    wanted = [f"k{i}" for i in range(1, 10, 2)]
    any_of = " OR ".join(f"pk = 'k{i}'" for i in range(1, 20000, 2))
    assert [row["pk"] for row in db.sql(f"SELECT pk FROM t WHERE {any_of} ORDER BY n")] == wanted
    listed = ", ".join(f"'k{i}'" for i in range(1, 20000, 2))
    assert [row["pk"] for row in db.sql(f"SELECT pk FROM t WHERE pk IN ({listed}) ORDER BY n")] == wanted
    total = " + ".join(["n"] * 10000)
    assert db.sql(f"SELECT {total} AS s FROM t WHERE pk = 'k3'") == [{"s": 30000.0}]


def test_parentheses_nest_to_256_levels_and_the_message_says_so(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY); INSERT INTO t (pk, doc) VALUES ('a', '{}')")
    assert db.sql("SELECT " + "(" * 256 + "1" + ")" * 256 + " AS v FROM t") == [{"v": 1.0}]
    with pytest.raises(RuntimeError) as raised:
        db.sql("SELECT " + "(" * 257 + "1" + ")" * 257 + " AS v FROM t")
    assert str(raised.value) == "sql parse error: statement nested too deeply (more than 256 levels)"

"""SQL rows reach Python exactly as the JSON reader reads them: random
documents with repeated keys, escapes and numbers of every form, checked
value for value and type for type against an independent reading of the
same text. What is JSON is decided by the grammar alone: a number beyond a
double's range reads as the infinity of its sign and a lone surrogate
escape as that code point (as Python's json module reads both), never
making the document text."""

import json
import math
import random

from nimbrook import PyDatabase  # noqa: F401  (the fixture opens it)

FOREVER = 2**64 - 1
INT64_MAX = 2**63 - 1


def _reject(text):
    raise ValueError(text)


def _integer(text):
    n = int(text)
    if text.startswith("-"):
        if text == "-0":
            return -0.0  # the reader keeps the sign of "-0"
        return n if n >= -(2**63) else float(text)
    if n > 2**64 - 1:
        return float(text)
    return n if n <= INT64_MAX else float(n)


def _sql_text(s):
    """A string as SQL reads a field: each lone surrogate as U+FFFD."""
    return s.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _object(pairs):
    return dict(sorted(dict(pairs).items()))


def expected_value(raw):
    """What a row of these bytes must become: its JSON value (repeated keys
    keep their last value, dict keys in ascending order), or its text."""
    try:
        text = raw.decode("utf-8")
        return json.loads(
            text, parse_int=_integer, parse_constant=_reject, object_pairs_hook=_object)
    except ValueError:
        return raw.decode("utf-8", errors="replace")


def same(a, b):
    """Equal in value, in type at every level, and in dict key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a == b


NUMBERS = ["0", "-0", "7", "-7", "2.5", "-0.0", "1e2", "1E-7", "6.02e+23", "0.1",
           "9223372036854775807", "9223372036854775808", "18446744073709551615",
           "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
           "123456789012345678901234567890", "1e-400", "-1e-400", "1e400", "5e-324"]
STRINGS = ['""', '"Lisbon"', '"a\\"b"', '"\\\\"', '"\\/"', '"\\u00e9t\\u00e9"',
           '"\\ud83d\\ude00"', '"\\n\\t\\b\\f\\r"', '"\u00e9\u00e8"', '"\\u0000x"', '"\\u001F"',
           '"a\\ud800"', '"\\uDC00\\ud800"', '"\\ufffd"']
KEYS = ['"a"', '"b"', '"B"', '""', '"\\u0061"', '"\u00e9"', '"z z"', '"\\ud83d\\ude00"',
        '"\\ud800"', '"\\udc00"', '"\\ufffd"']


def document(rnd, depth=0):
    kind = rnd.randrange(4 if depth > 3 else 6)
    if kind == 0:
        return rnd.choice(NUMBERS)
    if kind == 1:
        return rnd.choice(STRINGS)
    if kind == 2:
        return rnd.choice(["true", "false", "null"])
    if kind == 3:
        return rnd.choice(["[]", "{}", '"x"'])
    space = lambda: rnd.choice(["", "", " ", "\n "])  # noqa: E731
    if kind == 4:
        items = [document(rnd, depth + 1) for _ in range(rnd.randrange(4))]
        return "[" + ",".join(space() + item for item in items) + "]"
    members = [rnd.choice(KEYS) + space() + ":" + document(rnd, depth + 1)
               for _ in range(rnd.randrange(5))]
    return "{" + ",".join(members) + space() + "}"


def damaged(rnd, text):
    at = rnd.randrange(len(text) + 1)
    return text[:at] + rnd.choice(["", '"', "}", ",", "\\", "\u00ff", "x"]) + text[at + 1:]


def test_random_documents_convert_as_the_reader_reads_them(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    rnd = random.Random(2024)
    stored = []
    for i in range(600):
        text = document(rnd)
        if i % 5 == 0:
            text = damaged(rnd, text)
        raw = text.encode("utf-8") or b" "  # an empty value would be a tombstone
        if i % 50 == 0:
            raw += b"\xff"  # invalid UTF-8: text with a replacement character
        if i % 30 == 7:
            raw += b"\x00" + raw  # a NUL and more after the value: not JSON
        pk = f"r{i:04d}"
        db.put(f"table/t/{pk}".encode(), raw, 0, FOREVER)
        stored.append((pk, raw))

    docs = db.sql("SELECT doc FROM t")
    pairs = db.sql("SELECT pk, doc FROM t")
    stars = db.sql("SELECT * FROM t")
    assert len(docs) == len(pairs) == len(stars) == len(stored)
    for (pk, raw), doc, pair, star in zip(stored, docs, pairs, stars):
        want = expected_value(raw)
        assert same(doc, want), (raw, doc, want)
        assert same(pair, {"doc": want, "pk": pk}), (raw, pair)
        assert same(star, pair), (raw, star)


def test_fields_of_random_documents_read_as_the_reader_reads_them(db):
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    rnd = random.Random(7)
    stored = []
    for i in range(300):
        members = [rnd.choice(['"a"', '"b"', '"\\u0061"']) + ":" + document(rnd, 1)
                   for _ in range(rnd.randrange(4))]
        text = "{" + ",".join(members) + "}"
        if i % 7 == 0:
            text = damaged(rnd, text) or " "
        if i % 11 == 5:
            text += "\x00"  # nothing may follow the value, not even a NUL
        db.put(f"table/t/f{i:04d}".encode(), text.encode(), 0, FOREVER)
        stored.append(text)
    rows = db.sql("SELECT a, doc.a.b AS ab FROM t")
    checked = 0
    for text, row in zip(stored, rows):
        value = expected_value(text.encode())
        a = value.get("a") if isinstance(value, dict) else None
        ab = a.get("b") if isinstance(a, dict) else None
        # Arrays and objects become their compact text: compared in the
        # C++ tests, where the writer's number forms are at hand.
        if any(isinstance(v, (dict, list)) for v in (a, ab)):
            continue
        # Every SQL number is a float, and one that is not finite is null.
        def as_sql(v):
            if type(v) is int:
                v = float(v)
            if isinstance(v, str):
                v = _sql_text(v)
            return None if isinstance(v, float) and not math.isfinite(v) else v
        assert same(row, {"a": as_sql(a), "ab": as_sql(ab)}), (text, row)
        checked += 1
    assert checked > 100


def test_point_queries_and_wide_objects_convert_as_the_reader_reads_them(db):
    """One-row results (a point query by key) and objects of many members,
    unordered and with repeated keys, as the reader reads them."""
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    rnd = random.Random(99)
    stored = []
    for i in range(120):
        if i % 3 == 0:
            names = [f'"k{rnd.randrange(60):02d}"' for _ in range(rnd.randrange(30, 70))]
            text = "{" + ",".join(f"{n}:{document(rnd, 2)}" for n in names) + "}"
        else:
            text = document(rnd)
        raw = text.encode("utf-8") or b" "
        db.put(f"table/t/p{i:03d}".encode(), raw, 0, FOREVER)
        stored.append((f"p{i:03d}", raw))
    for pk, raw in stored:
        want = expected_value(raw)
        [doc] = db.sql(f"SELECT doc FROM t WHERE pk = '{pk}'")
        assert same(doc, want), (raw, doc, want)
        [pair] = db.sql(f"select pk, doc from t where pk='{pk}'")
        assert same(pair, {"doc": want, "pk": pk}), (raw, pair)
    assert len(db.sql("SELECT doc FROM t")) == len(stored)


def test_a_result_leaves_the_collector_as_the_call_found_it(db):
    """Making a large result pauses the cyclic collector; the call leaves it
    enabled or disabled, as it was."""
    import gc

    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    for i in range(2000):
        db.put(f"table/t/k{i:05d}".encode(), b'{"a":[1,{"b":2}],"c":"x"}', 0, FOREVER)
    assert gc.isenabled()
    rows = db.sql("SELECT * FROM t")
    assert gc.isenabled() and len(rows) == 2000
    gc.disable()
    try:
        rows = db.sql("SELECT pk, doc FROM t")
        assert not gc.isenabled() and len(rows) == 2000
    finally:
        gc.enable()
    assert rows[7] == {"doc": {"a": [1, {"b": 2}], "c": "x"}, "pk": "k00007"}


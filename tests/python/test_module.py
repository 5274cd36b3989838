import array
import gc
import inspect

import pytest

import nimbrook
from nimbrook import PyDatabase


def test_the_class_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for PyDatabase$"):
        PyDatabase()


@pytest.mark.parametrize(
    "method, signature",
    [
        (PyDatabase.open, "(path, shard_count=None)"),
        (PyDatabase.put, "($self, key, doc, valid_from, valid_to)"),
        (PyDatabase.get, "($self, key, as_of=None, valid_at=None)"),
    ],
)
def test_methods_expose_their_text_signatures(method, signature):
    assert method.__text_signature__ == signature


def test_signatures_are_introspectable():
    params = list(inspect.signature(PyDatabase.get).parameters.values())
    assert [p.name for p in params] == ["self", "key", "as_of", "valid_at"]
    assert [p.default for p in params[2:]] == [None, None]


def test_put_then_get_round_trips_bytes(db):
    ts = db.put(b"k", b"v", 0, 10)
    assert isinstance(ts, int)
    assert db.get(b"k") == [118]
    assert db.get(b"k", valid_at=10) is None  # the interval is half-open
    assert db.get(b"k", valid_at=9) == [118]
    assert db.get(b"missing") is None


@pytest.mark.parametrize("doc", [
    b"\x00\xff", bytearray(b"\x00\xff"), [0, 255], (0, 255),
    memoryview(b"\x00\xff"), array.array("B", [0, 255]),
    memoryview(b"\x00\x01\xff")[::2],  # not contiguous
    array.array("H", [0, 255]),  # walked: ints of another size
    range(0, 256, 255),
])
def test_doc_accepts_any_sequence_of_byte_values(db, doc):
    db.put(b"d", doc, 0, 2**64 - 1)
    assert db.get(b"d") == [0, 255]


def test_a_large_doc_is_taken_whole_from_any_byte_buffer(db):
    value = bytes(range(256)) * 4096
    for i, doc in enumerate([value, bytearray(value), memoryview(value), array.array("B", value),
                             memoryview(value)[::-1], list(value)]):
        db.put(b"big%d" % i, doc, 0, 2**64 - 1)
        assert bytes(db.get(b"big%d" % i)) == bytes(doc)


def test_empty_value_is_a_value_not_absence(db):
    db.put(b"e", b"", 0, 5)
    assert db.get(b"e") == []


def test_reads_see_versions_as_of_a_commit_timestamp(db):
    first = db.put(b"k", b"a", 0, 100)
    second = db.put(b"k", b"b", 0, 100)
    assert second > first
    assert db.get(b"k", as_of=first) == [97]
    assert db.get(b"k", as_of=second) == [98]
    assert db.get(b"k", as_of=first - 1) is None
    assert db.get(b"k", first, 50) == [97]  # positional as_of, valid_at


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.put(b"k", "v", 0, 10), "argument 'doc': Can't extract `str` to `Vec`"),
        (lambda db: db.put("k", b"v", 0, 10), "argument 'key': "),
        (lambda db: db.put(b"k", b"v", "0", 10), "argument 'valid_from': "),
        (lambda db: db.get(b"k", as_of="x"), "argument 'as_of': "),
        (lambda db: db.put(b"k", [1, "x"], 0, 1), "argument 'doc': "),
        (lambda db: db.put(b"k", b"v", 0), "valid_to"),
        (lambda db: db.get(b"k", when=1), "unexpected keyword argument 'when'"),
        (lambda db: db.get(b"k", key=b"k"), "multiple values for argument 'key'"),
        (lambda db: db.get(b"k", 1, 2, 3), "get() takes 3 positional arguments but 4 were given"),
        (lambda db: db.get(as_of=1), "get() missing required argument 'key'"),
        (lambda db: db.sql(), "sql() missing required argument 'query'"),
    ],
)
def test_wrong_argument_kinds_raise_type_error(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert message in str(info.value)
    if message.startswith("argument '"):
        assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.put(b"k", b"v", -1, 10),
        lambda db: db.put(b"k", b"v", 0, 2**64),
        lambda db: db.put(b"k", [256], 0, 1),
        lambda db: db.put(b"k", [-1], 0, 1),
        lambda db: db.put(b"k", array.array("b", [0, -1]), 0, 1),
        lambda db: db.put(b"k", memoryview(array.array("h", [256])), 0, 1),
        lambda db: db.get(b"k", as_of=-5),
    ],
)
def test_out_of_range_integers_raise_overflow_error(db, call):
    with pytest.raises(OverflowError):
        call(db)


@pytest.mark.parametrize(
    "doc, message",
    [
        (memoryview(b"ab").cast("c"), "argument 'doc': 'bytes' object cannot be interpreted as an integer"),
        (array.array("d", [1.0]), "argument 'doc': 'float' object cannot be interpreted as an integer"),
        (5, "argument 'doc': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_docs_that_are_no_byte_sequences_keep_their_type_errors(db, doc, message):
    with pytest.raises(TypeError) as info:
        db.put(b"k", doc, 0, 1)
    assert str(info.value) == message


def test_open_accepts_keywords_and_reports_config_errors(db_path):
    db = PyDatabase.open(path=db_path, shard_count=2)
    assert db.get(b"x") is None
    del db
    with pytest.raises(RuntimeError, match=r"^config error: shard_count must be > 0$"):
        PyDatabase.open(db_path + "-zero", 0)


def test_reopen_with_another_shard_count_is_refused(db_path):
    db = PyDatabase.open(db_path)
    del db
    gc.collect()
    with pytest.raises(RuntimeError) as info:
        PyDatabase.open(db_path, 8)
    assert str(info.value) == "manifest format error: manifest shard count 4 != config shard count 8"


def test_data_survives_close_and_reopen(db_path):
    db = PyDatabase.open(db_path)
    stamps = [db.put(b"key%d" % i, b"value%d" % i, 0, 2**64 - 1) for i in range(500)]
    del db
    gc.collect()
    db = PyDatabase.open(db_path)
    for i in range(500):
        assert bytes(db.get(b"key%d" % i)) == b"value%d" % i
    # each shard resumes counting above what it had handed out
    assert db.put(b"key0", b"again", 0, 1) > max(stamps[:1])


def test_a_second_open_of_the_same_directory_is_refused(db, db_path):
    with pytest.raises(RuntimeError, match=r"^io error: .*already open"):
        PyDatabase.open(db_path)
    assert db.get(b"x") is None  # the first handle is unaffected


def test_only_the_init_function_is_exported():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", nimbrook.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if " T " in line]
    assert exported == ["PyInit_nimbrook"]


@pytest.mark.parametrize(
    "path, message",
    [
        ("", "argument 'path': empty path"),
        ("d/a\x00b", "argument 'path': embedded null character"),
        ("\x00", "argument 'path': embedded null character"),
    ],
)
def test_open_refuses_an_empty_path_or_a_nul_before_creating_anything(
        tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    with pytest.raises(ValueError) as info:
        PyDatabase.open(path)
    assert str(info.value) == message
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["d"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: PyDatabase.open(5), "argument 'path': expected str, got int"),
        (lambda db: PyDatabase.open(b"/tmp/x"), "argument 'path': expected str, got bytes"),
        (lambda db: db.sql(5), "argument 'query': expected str, got int"),
        (lambda db: db.sql(None), "argument 'query': expected str, got NoneType"),
        (lambda db: db.ask(1.5), "argument 'question': expected str, got float"),
    ],
)
def test_text_arguments_of_another_kind_name_what_was_expected(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message

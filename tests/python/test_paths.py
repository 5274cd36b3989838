"""A database opened by a relative path stays in the directory that path
named when it was opened, whatever the working directory becomes later."""
import gc
import os
import subprocess
import sys

from nimbrook import PyDatabase

_root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_generator = os.path.join(_root, "tools", "tiny_gguf", "make_tiny_gguf.py")
_model_file = os.path.join(".local", "models", "Qwen3-0.6B-Q8_0.gguf")

# Values large enough that a few of them fill a memtable: every shard then
# writes table files and the manifest while the test runs.
_VALUE = b"v" * (1 << 20)
_KEYS = 24


def put_keys(db, prefix):
    for i in range(_KEYS):
        db.put(b"%s-%d" % (prefix, i), _VALUE, 0, 2**64 - 1)


def keys_in(path):
    """How many keys of each prefix the database at `path` holds."""
    db = PyDatabase.open(path)
    try:
        return {prefix: sum(db.get(b"%s-%d" % (prefix, i)) is not None for i in range(_KEYS))
                for prefix in (b"a-before", b"a-after", b"b")}
    finally:
        del db
        gc.collect()


def test_two_databases_of_one_relative_name_keep_their_own_files(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    first = PyDatabase.open("db")
    put_keys(first, b"a-before")
    monkeypatch.chdir(tmp_path / "b")
    second = PyDatabase.open("db")
    put_keys(second, b"b")
    put_keys(first, b"a-after")  # its flushes come after the change of directory
    del first, second
    gc.collect()

    assert keys_in(str(tmp_path / "a" / "db")) == {b"a-before": _KEYS, b"a-after": _KEYS, b"b": 0}
    assert keys_in(str(tmp_path / "b" / "db")) == {b"a-before": 0, b"a-after": 0, b"b": _KEYS}


def test_writes_after_a_change_to_a_directory_without_the_database_still_work(
        tmp_path, monkeypatch):
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    db = PyDatabase.open("db")
    monkeypatch.chdir(tmp_path / "elsewhere")
    put_keys(db, b"a-after")
    assert bytes(db.get(b"a-after-0")) == _VALUE
    del db
    gc.collect()
    assert os.listdir(tmp_path / "elsewhere") == []
    assert keys_in(str(tmp_path / "db")) == {b"a-before": 0, b"a-after": _KEYS, b"b": 0}


def test_the_model_is_found_where_the_open_found_it(tmp_path, monkeypatch):
    model = tmp_path / "db" / _model_file
    model.parent.mkdir(parents=True)
    subprocess.run([sys.executable, _generator, "-o", str(model), "--answer", "SHOW TABLES"],
                   check=True, stdout=subprocess.DEVNULL)
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    db = PyDatabase.open("db")
    monkeypatch.chdir(tmp_path / "elsewhere")  # the model is loaded at the first question
    assert db.ask("which tables?") == {"sql": "SHOW TABLES", "result": []}

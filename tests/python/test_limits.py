"""Inputs the process cannot afford raise Python exceptions and leave the
interpreter and the database working: nothing the engine throws ends the
process, and what cannot be served is refused before work starts."""
import os
import subprocess
import sys
import textwrap

import pytest

import nimbrook
from nimbrook import PyDatabase

_root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_generator = os.path.join(_root, "tools", "tiny_gguf", "make_tiny_gguf.py")
_model_file = os.path.join(".local", "models", "Qwen3-0.6B-Q8_0.gguf")

# AddressSanitizer reserves terabytes of address space and aborts where an
# allocation fails: an address-space limit cannot be tried under it.
_sanitized = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))


def run_limited(script, db_path):
    """Runs `script` in a child interpreter with `db` open at `db_path` and
    `limit(extra)` capping its address space at what it uses plus `extra`
    bytes. Returns the child's standard output; fails on any other exit."""
    prelude = textwrap.dedent("""\
        import resource, sys
        import nimbrook

        def limit(extra):
            with open("/proc/self/status") as f:
                size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))

        db = nimbrook.PyDatabase.open(sys.argv[1])
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbrook.__file__))
    child = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script), db_path],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    return child.stdout


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
def test_a_huge_insert_under_a_memory_limit_raises_memory_error(db_path):
    out = run_limited("""
        db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
        text = "INSERT INTO t (pk, doc) VALUES ('big', '{\\"v\\":\\"" + "x" * (300 << 20) + "\\"}')"
        limit(150 << 20)
        try:
            db.sql(text)
        except MemoryError:
            print("MemoryError")
        del text
        db.sql("INSERT INTO t (pk, doc) VALUES ('small', '{}')")
        print(db.sql("SELECT pk FROM t"))
    """, db_path)
    assert out.splitlines() == ["MemoryError", "[{'pk': 'small'}]"]


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
def test_a_huge_question_under_a_memory_limit_is_refused_before_it_is_read(db_path):
    model = os.path.join(db_path, _model_file)
    os.makedirs(os.path.dirname(model))
    subprocess.run([sys.executable, _generator, "-o", model, "--answer", "SHOW TABLES"],
                   check=True, stdout=subprocess.DEVNULL)
    out = run_limited("""
        db.ask("load the model first")
        question = "how many? " * (30 << 20)
        limit(150 << 20)
        try:
            db.ask(question)
        except RuntimeError as e:
            print(str(e)[:len("LLM error: batch add failed: ")])
        print(db.ask("which tables?"))
    """, db_path)
    assert out.splitlines() == ["LLM error: batch add failed: ",
                                "{'sql': 'SHOW TABLES', 'result': []}"]


@pytest.mark.parametrize("shard_count", [1025, 2**32, 2**64 - 1])
def test_a_shard_count_past_the_limit_is_refused_before_anything_is_created(
        db_path, shard_count):
    with pytest.raises(RuntimeError) as info:
        PyDatabase.open(db_path, shard_count)
    assert str(info.value) == "config error: shard_count must be <= 1024"
    assert not os.path.exists(db_path)


def test_a_shard_count_past_the_open_file_limit_is_refused_before_anything_is_created(tmp_path):
    script = textwrap.dedent("""\
        import resource, sys
        import nimbrook
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        try:
            nimbrook.PyDatabase.open(sys.argv[1] + "/refused", 200)
        except RuntimeError as e:
            print(e)
        db = nimbrook.PyDatabase.open(sys.argv[1] + "/served", 60)
        db.put(b"k", b"v", 0, 1)
        print(db.get(b"k"))
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbrook.__file__))
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path)],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "config error: shard_count 200 needs 264 open files, more than the process may open "
        "(RLIMIT_NOFILE 128)",
        "[118]",
    ]
    assert sorted(os.listdir(tmp_path)) == ["served"]


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
@pytest.mark.parametrize("headroom_mb", [200, 300, 400])
def test_memory_running_short_fails_only_the_calls_that_meet_it(db_path, tmp_path, headroom_mb):
    # Large puts, a large result, a large join and a large COPY under an
    # address-space limit: each call fails alone, with a MemoryError saying
    # what could not be done, or succeeds. Once the limit is lifted every
    # shard takes puts and SQL again, and everything acknowledged is there
    # after a reopen.
    out = run_limited("""
        acked = {}
        def put(key, value):
            db.put(key, value, 0, 2**64 - 1)
            acked[key] = value
        def attempt(what, call):
            # True when `call` is done, or when its write is stored anyway.
            try:
                call()
                print(what, "done")
                return True
            except MemoryError as e:
                print(what, "MemoryError", str(e) if str(e).startswith("out of memory: ") else repr(e))
                return getattr(e, "write_stored", False)
            except Exception as e:
                print(what, "failed otherwise:", type(e).__name__, e)
                return False

        for i in range(32):
            put(b"small-%d" % i, b'{"i":%d}' % i)
        pad = "x" * (2 << 20)
        for table in ("t", "u"):
            db.sql("CREATE TABLE %s (pk TEXT PRIMARY KEY)" % table)
            for i in range(12):
                db.sql("INSERT INTO %s (pk, doc) VALUES ('r%d', '{\\"pad\\":\\"%s\\"}')" % (table, i, pad))
        del pad
        big = bytes(60 << 20)
        limit(HEADROOM_MB << 20)
        refused = []  # puts that failed: never to be seen
        for i in range(6):
            key = b"big-%d" % i
            if not attempt("put", lambda: put(key, big)):
                refused.append(key)
        attempt("result", lambda: db.sql("SELECT pk, doc FROM t"))
        attempt("select", lambda: db.sql("SELECT repeat(pad, 24) AS r FROM t"))
        attempt("join", lambda: db.sql("SELECT * FROM t CROSS JOIN u"))
        attempt("copy", lambda: db.sql("COPY t TO '%s' FORMAT json" % COPY_PATH))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        del big

        for i in range(64):
            put(b"after-%d" % i, b'{"after":%d}' % i)
        for key, value in acked.items():
            if len(value) < 100:
                assert bytes(db.get(key)) == value, key
        assert [db.get(key) for key in refused] == [None] * len(refused)
        print("rows", len(db.sql("SELECT pk FROM t")), len(db.sql("SELECT pk FROM u")))
        db = None
        db = nimbrook.PyDatabase.open(sys.argv[1])
        for key, value in acked.items():
            assert bytes(db.get(key)) == value, key
        assert [db.get(key) for key in refused] == [None] * len(refused)
        print("reopened with", len(acked), "writes")
    """.replace("HEADROOM_MB", str(headroom_mb)).replace("COPY_PATH", repr(str(tmp_path / "t.json"))),
        db_path)
    lines = out.splitlines()
    attempts = [line.split(" ", 2) for line in lines[:-2]]
    assert [a[0] for a in attempts] == ["put"] * 6 + ["result", "select", "join", "copy"], out
    # The limit is tight enough that memory does run short.
    assert any(outcome == "MemoryError" for _, outcome, *_ in attempts), out
    for name, outcome, *message in attempts:
        assert outcome in ("done", "MemoryError"), out
        if outcome == "MemoryError":
            assert message and message[0].startswith("out of memory: "), out
            if name == "put":
                assert "put of a 62914560-byte value" in message[0] or "flushing" in message[0], out
    assert lines[-2] == "rows 12 12", out
    assert lines[-1].startswith("reopened with "), out


def test_a_put_whose_result_cannot_be_made_says_its_write_is_stored(db_path):
    # Each allocation of the interpreter's in turn fails once, from the call
    # on. Past the cached small ints, the returned timestamp is one of them.
    _testcapi = pytest.importorskip("_testcapi")
    db = PyDatabase.open(db_path, 1)
    for i in range(300):
        db.put(b"warm-%d" % i, b"x", 0, 1)
    stored_errors = 0
    for start in range(4):
        key = b"k%d" % start
        _testcapi.set_nomemory(start, start + 1)
        try:
            try:
                db.put(key, b"value", 0, 2**64 - 1)
                raised = None
            except MemoryError as e:
                raised = e
        finally:
            _testcapi.remove_mem_hooks()
        visible = db.get(key) is not None
        if raised is None:
            assert visible, start
        elif getattr(raised, "write_stored", False):
            stored_errors += 1
            assert visible, start
            assert str(raised).startswith("out of memory: put of a 5-byte value under a 2-byte "
                                          "key: the write is stored, at commit timestamp "), raised
        else:
            assert not visible, (start, raised)
    assert stored_errors == 1


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
def test_memory_the_system_cannot_give_is_a_memory_error(db_path):
    # A table file larger than what is left cannot be mapped: the system
    # says ENOMEM, a shortage of memory like any other.
    script = textwrap.dedent("""\
        import os, resource, sys
        import nimbrook
        path = sys.argv[1]
        db = nimbrook.PyDatabase.open(path, 1)
        db.put(b"big", os.urandom(48 << 20), 0, 2**64 - 1)
        db.put(b"small", b"x", 0, 2**64 - 1)  # the memtable is full: a flush
        db = None
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
        try:
            nimbrook.PyDatabase.open(path, 1)
        except Exception as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(nimbrook.PyDatabase.open(path, 1).get(b"big")))
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbrook.__file__))
    child = subprocess.run([sys.executable, "-c", script, db_path],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    table = os.path.join(db_path, "shard-0", "l0-1.sst")
    assert child.stdout.splitlines() == [
        f"MemoryError out of memory: mmap {table}: Cannot allocate memory (os error 12)",
        str(48 << 20),
    ]

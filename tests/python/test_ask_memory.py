"""Questions asked while memory runs short: `ask` answers or raises
MemoryError saying what it could not do, and never ends or hangs the
process; once memory is back the database and the next question work.

Each case runs in a child interpreter, the module imported as users import
it, whose address space is capped at what it uses plus a headroom. A tiny
generated model (tools/tiny_gguf) answers every question with SHOW TABLES."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import nimbrook

_root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_generator = os.path.join(_root, "tools", "tiny_gguf", "make_tiny_gguf.py")
_model_file = os.path.join(".local", "models", "Qwen3-0.6B-Q8_0.gguf")

# AddressSanitizer reserves terabytes of address space and aborts where an
# allocation fails: an address-space limit cannot be tried under it.
_sanitized = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))

# The child asks three questions under the limit, on the thread `how` names
# (made before the limit, so that its own stack is not what runs short),
# then lifts the limit and checks that everything works.
_child = textwrap.dedent("""\
    import resource, sys, threading
    import nimbrook

    db_path, how, headroom_mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
    db = nimbrook.PyDatabase.open(db_path)
    if how != "not loaded":
        db.ask("load the model and decode once on this thread")

    def ask_three_times_under_the_limit():
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (headroom_mb << 20), resource.RLIM_INFINITY))
        for _ in range(3):
            try:
                answer = db.ask("which tables?")
                print("answer" if answer == {"sql": "SHOW TABLES", "result": []} else repr(answer))
            except MemoryError as e:
                print("MemoryError", e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    if how == "loaded, asked from a new thread":
        asker = threading.Thread(target=ask_three_times_under_the_limit)
        asker.start()
        asker.join()
    else:
        ask_three_times_under_the_limit()

    print("after", db.ask("which tables?"))
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{}')")
    db.put(b"k", b"v", 0, 2**64 - 1)
    print("after", db.sql("SELECT pk FROM t"), bytes(db.get(b"k")))
""")


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("model") / "model.gguf")
    subprocess.run([sys.executable, _generator, "-o", path, "--answer", "SHOW TABLES"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def ask_under_limit(db_path, model, how, headroom_mb):
    """The child's lines: one per question under the limit, then two after."""
    path = os.path.join(db_path, _model_file)
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(model)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbrook.__file__))
    child = subprocess.run([sys.executable, "-c", _child, db_path, how, str(headroom_mb)],
                           capture_output=True, text=True, env=env, timeout=60)
    # Ended normally: no abort, no exit of the library's, no hang.
    assert child.returncode == 0, (child.returncode, child.stderr)
    lines = child.stdout.splitlines()
    assert len(lines) == 5, child.stdout
    assert lines[3:] == ["after {'sql': 'SHOW TABLES', 'result': []}",
                         "after [{'pk': 'a'}] b'v'"], child.stdout
    return lines[:3]


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
@pytest.mark.parametrize("how", ["not loaded", "loaded", "loaded, asked from a new thread"])
@pytest.mark.parametrize("headroom_mb", [10, 15, 20, 30, 40, 50, 70])
def test_a_question_short_of_memory_answers_or_raises_memory_error(db_path, model, how,
                                                                   headroom_mb):
    for line in ask_under_limit(db_path, model, how, headroom_mb):
        assert line == "answer" or line.startswith("MemoryError out of memory: ask: "), line


# The model's context alone takes more than 10 MB: such a limit refuses
# every question, saying what it needs; with 150 MB everything fits. A thread
# that has never decoded needs the library's decoding threads as well.
@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
@pytest.mark.parametrize("how, headroom_mb, refusal", [
    pytest.param("not loaded", 10, r"loading the model {path} needs \d+ bytes", id="not loaded-10"),
    pytest.param("loaded", 10,
                 r"a question needs \d+ bytes for the model's context and compute buffers",
                 id="loaded-10"),
    pytest.param("loaded, asked from a new thread", 10,
                 r"a question needs \d+ bytes for the model's context, compute buffers"
                 r" and 3 decoding threads", id="new thread-10"),
    pytest.param("not loaded", 150, None, id="not loaded-150"),
    pytest.param("loaded", 150, None, id="loaded-150"),
    pytest.param("loaded, asked from a new thread", 150, None, id="new thread-150"),
])
def test_memory_error_says_what_a_question_needs_and_ample_memory_answers(
        db_path, model, how, headroom_mb, refusal):
    lines = ask_under_limit(db_path, model, how, headroom_mb)
    if refusal is None:
        assert lines == ["answer"] * 3
    else:
        pattern = "MemoryError out of memory: ask: " + refusal.format(
            path=re.escape(os.path.join(db_path, _model_file)))
        for line in lines:
            assert re.fullmatch(pattern, line), line

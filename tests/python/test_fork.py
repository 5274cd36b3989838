"""A database and fork(): the child gets a copy of the parent's open database
but none of its engine threads. Every call on that copy must fail at once,
and the child must not keep the parent's directory locked."""

import gc
import json
import os
import select
import signal
import time

import pytest

from nimbrook import PyDatabase

CHILD_SECONDS = 30


def expected_refusal(path):
    return (f"io error: database {path} was opened by the process this one was forked "
            "from; a forked child cannot use it (it may open the directory itself once "
            "that process has closed it)")


class Child:
    """A forked child that runs `body(wait)` and reports its JSON result.
    `wait()` inside the child blocks until the parent calls `go()`."""

    def __init__(self, body):
        report_r, report_w = os.pipe()
        self._go_r, self._go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: report, then leave without cleanup
            os.close(report_r)
            os.close(self._go_w)
            try:
                result = body(self._wait_for_go)
            except BaseException as e:  # reported, never raised in the child
                result = {"child failed": repr(e)}
            os.write(report_w, json.dumps(result).encode())
            os._exit(0)
        os.close(report_w)
        os.close(self._go_r)
        self._report = report_r

    def _wait_for_go(self):
        os.read(self._go_r, 1)

    def go(self):
        os.write(self._go_w, b"g")

    def result(self):
        """The child's report; fails the test if it does not come in time."""
        chunks = []
        deadline = time.monotonic() + CHILD_SECONDS
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._report], [], [], max(left, 0))
            if not ready:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                pytest.fail(f"the child hung; it said {b''.join(chunks)!r}")
            chunk = os.read(self._report, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        _, status = os.waitpid(self.pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        return json.loads(b"".join(chunks))


def refusals(calls):
    """Runs each named call; returns what it raised (or returned)."""
    out = {}
    for name, call in calls:
        try:
            out[name] = {"returned": repr(call())}
        except RuntimeError as e:
            out[name] = {"RuntimeError": str(e)}
    return out


def test_every_call_on_the_parents_database_fails_at_once_in_a_forked_child(db_path):
    db = PyDatabase.open(db_path, shard_count=2)
    db.put(b"parent", b"p", 0, 2**64 - 1)
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")

    def child(_wait):
        nonlocal db
        calls = [
            ("put", lambda: db.put(b"child", b"c", 0, 2**64 - 1)),
            ("put of another key", lambda: db.put(b"child-2", b"c", 0, 2**64 - 1)),
            ("get", lambda: db.get(b"parent")),
            ("sql read", lambda: db.sql("SELECT * FROM t")),
            ("sql write", lambda: db.sql("INSERT INTO t (pk, doc) VALUES ('c', '{}')")),
            ("ask", lambda: db.ask("how many rows are in t?")),
        ]
        out = refusals(calls)
        out["again after the refusals"] = refusals(calls[:1])["put"]
        del db  # the copy's last reference: dropping it in the child must not hang
        gc.collect()
        return out

    report = Child(child).result()
    refusal = {"RuntimeError": expected_refusal(db_path)}
    assert report == {name: refusal for name in
                      ["put", "put of another key", "get", "sql read", "sql write", "ask",
                       "again after the refusals"]}
    # The parent's database is untouched and keeps working.
    assert db.get(b"child") is None
    assert db.get(b"parent") == list(b"p")
    db.put(b"after", b"a", 0, 2**64 - 1)
    assert db.get(b"after") == list(b"a")


def test_the_parent_closes_and_reopens_while_a_forked_child_lives(db_path):
    db = PyDatabase.open(db_path, shard_count=2)
    db.put(b"first", b"1", 0, 2**64 - 1)
    kid = Child(lambda wait: wait() or "waited")
    # The child is alive and still holds its copy; the directory lock is not
    # among what it inherited.
    del db
    gc.collect()
    again = PyDatabase.open(db_path, shard_count=2)
    assert again.get(b"first") == list(b"1")
    kid.go()
    assert kid.result() == "waited"


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer cannot start threads in a child forked from a "
                           "process with threads")
def test_a_forked_child_opens_the_directory_itself_once_the_parent_has_closed_it(db_path):
    db = PyDatabase.open(db_path, shard_count=2)
    db.put(b"first", b"1", 0, 2**64 - 1)

    def child(wait):
        wait()  # until the parent has closed its database
        own = PyDatabase.open(db_path, shard_count=2)
        seen = own.get(b"first")
        own.put(b"from the child", b"c", 0, 2**64 - 1)
        del own
        return {"seen": seen}

    kid = Child(child)
    del db
    gc.collect()
    kid.go()
    assert kid.result() == {"seen": list(b"1")}
    final = PyDatabase.open(db_path, shard_count=2)
    assert final.get(b"from the child") == list(b"c")

"""One run of test_threads_under_memory_limits.py, in its own interpreter:

    short_memory_child.py <db path> <scenario> <headroom MiB>

Prepares the scenario's data, caps the address space at what the process
uses plus the headroom, runs the scenario's calls (each may succeed or raise
MemoryError, nothing else), lifts the cap, and checks that the database
serves every call and keeps every acknowledged write, before and after a
reopen. Prints one JSON line with what happened; any other ending of the
process (an abort, an uncaught exception) is the fault under test."""
import json
import resource
import sys
import threading

import nimbrook

FOREVER = 2**64 - 1


def limit(extra):
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))


def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


# The fate of each write: asked, acknowledged, refused (MemoryError), stored
# although its put raised MemoryError.
ASKED, ACKED, REFUSED, STORED = 1, 2, 3, 4


def key_of(prefix, i):
    return b"%s-%d" % (prefix, i)


def value_of(i, size):
    return bytes([97 + i % 26]) * size


class Writes:
    """Puts and what became of them, kept in arrays made before the cap so
    that keeping them allocates nothing. A put that raised MemoryError is
    stored only when its exception says so."""

    def __init__(self, db):
        self.db = db
        self.batches = []  # (prefix, value size, bytearray of fates, indexes)

    def batch(self, prefix, count, size):
        """A batch of puts to make later with `put_all`."""
        batch = (prefix, size, bytearray(count), list(range(count)))
        self.batches.append(batch)
        return batch

    def put_all(self, batch):
        prefix, size, fates, indexes = batch
        for i in indexes:  # made beforehand: iterating allocates nothing
            try:
                key, value = key_of(prefix, i), value_of(i, size)
            except MemoryError:
                continue  # the interpreter's own shortage: nothing was asked
            fates[i] = ASKED
            try:
                self.db.put(key, value, 0, FOREVER)
                fates[i] = ACKED
            except MemoryError as e:
                fates[i] = STORED if getattr(e, "write_stored", False) else REFUSED

    def count(self, fate):
        return sum(fates.count(fate) for _, _, fates, _ in self.batches)

    def check(self, db):
        for prefix, size, fates, _ in self.batches:
            for i, fate in enumerate(fates):
                if fate in (ACKED, STORED):
                    got = db.get(key_of(prefix, i))
                    assert got is not None and bytes(got) == value_of(i, size), key_of(prefix, i)
                elif fate == REFUSED:
                    assert db.get(key_of(prefix, i)) is None, key_of(prefix, i)


def sql_attempts(db, text, times):
    """Runs `text` `times` times; returns how many raised MemoryError."""
    errors = 0
    for _ in range(times):
        try:
            db.sql(text)
        except MemoryError:
            errors += 1
    return errors


def table_rows(db, table, count, doc):
    db.sql("CREATE TABLE %s (pk TEXT PRIMARY KEY)" % table)
    for i in range(count):
        db.put(b"table/%s/r%d" % (table.encode(), i), doc(i), 0, FOREVER)


def main():
    path, scenario, headroom_mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shards = {"join": 8, "fulltext": 4}.get(scenario, 1)
    db = nimbrook.PyDatabase.open(path, shards)
    writes = Writes(db)
    sql_errors = 0
    if scenario == "puts":
        batch = writes.batch(b"p", 100_000, 200)
        limit(headroom_mb << 20)
        writes.put_all(batch)
    elif scenario == "threads":
        # Started before the cap: their stacks are not what is tried here.
        go = threading.Event()
        batches = [writes.batch(b"t%d" % n, 30_000, 150) for n in range(3)]

        def writer(batch):
            go.wait()
            writes.put_all(batch)

        threads = [threading.Thread(target=writer, args=(batch,)) for batch in batches]
        for t in threads:
            t.start()
        limit(headroom_mb << 20)
        go.set()
        for t in threads:
            t.join()
    elif scenario in ("fulltext", "fulltext-one-shard"):
        table_rows(db, "notes", 50_000,
                   lambda i: b'{"body":"word%d alpha beta %d"}' % (i % 997, i))
        limit(headroom_mb << 20)
        sql_errors = sql_attempts(db, "CREATE FULLTEXT INDEX notes_body ON notes (doc)", 1)
    elif scenario == "join":
        for table in ("a", "b"):
            table_rows(db, table, 40_000, lambda i: b'{"k":%d}' % (i % 5000))
        limit(headroom_mb << 20)
        sql_errors = sql_attempts(db, "SELECT count(*) AS n FROM a JOIN b ON a.k = b.k", 3)
    else:
        raise SystemExit("unknown scenario " + scenario)
    unlimit()

    # Served again: writes on every shard, reads, SQL; then after a reopen.
    after = writes.batch(b"after", 64 * shards, 10)
    writes.put_all(after)
    assert after[2].count(ACKED) == len(after[2]), "a put failed once memory was back"
    writes.check(db)
    db.sql("CREATE TABLE after_check (pk TEXT PRIMARY KEY)")
    db.sql("INSERT INTO after_check (pk, doc) VALUES ('k', '{\"v\":1}')")
    assert db.sql("SELECT pk FROM after_check") == [{"pk": "k"}]
    db = None
    writes.db = None
    writes.check(nimbrook.PyDatabase.open(path, shards))
    print(json.dumps({"acked": writes.count(ACKED) + writes.count(STORED),
                      "refused": writes.count(REFUSED),
                      "memory_errors": writes.count(REFUSED) + writes.count(STORED) + sql_errors}))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Single puts, random point gets and one full prefix scan: nimbrook against
LevelDB (plyvel), LMDB (no sync per commit) and SQLite (WAL mode,
synchronous=NORMAL, one statement per call), on the same
workload in one run. Prints operations per second and nimbrook's ratio.
Then point reads of a key with a long history (nimbrook keeps every
version) against a key with one version, in the same database.

usage: bench/python/compare_kv.py [--sizes 200000,1000000] [--gets 100000]
                                  [--peers leveldb,lmdb,sqlite]
                                  [--histories 5000,60000]
Run from the repository root after ./scripts/setup (imports build/python).
"""
import argparse
import os
import random
import shutil
import sqlite3
import tempfile
import time

from bench_setup import nimbrook

try:
    import plyvel
except ImportError:
    plyvel = None
try:
    import lmdb
except ImportError:
    lmdb = None

FOREVER = 2**64 - 1


def workload(n):
    keys = [b"user:%011d" % i for i in range(n)]  # 16 bytes
    value = (b'{"name":"someone","age":42,"city":"Lisbon","tags":["a","b","c"],'
             b'"active":true,"score":12.5}')
    value = value + b" " * (100 - len(value))
    return keys, value


class Nimbrook:
    name = "nimbrook"

    def __init__(self, path):
        self.db = nimbrook.PyDatabase.open(path)

    def put(self, k, v):
        self.db.put(k, v, 0, FOREVER)

    def get(self, k):
        return self.db.get(k)

    def close(self):
        del self.db


class LevelDB:
    name = "leveldb"

    def __init__(self, path):
        self.db = plyvel.DB(path, create_if_missing=True)

    def put(self, k, v):
        self.db.put(k, v)

    def get(self, k):
        return self.db.get(k)

    def scan(self):
        return sum(1 for _ in self.db.iterator(prefix=b"user:"))

    def close(self):
        self.db.close()


class Lmdb:
    name = "lmdb"

    def __init__(self, path):
        # No sync per commit, like LevelDB's default and nimbrook's group
        # commit: LMDB's default (a sync per put) measures the disk instead.
        self.env = lmdb.open(path, map_size=8 << 30, sync=False, metasync=False)

    def put(self, k, v):
        with self.env.begin(write=True) as txn:
            txn.put(k, v)

    def get(self, k):
        with self.env.begin() as txn:
            return txn.get(k)

    def scan(self):
        with self.env.begin() as txn:
            cur = txn.cursor()
            cur.set_range(b"user:")
            return sum(1 for k, _ in cur if k.startswith(b"user:"))

    def close(self):
        self.env.close()


class Sqlite:
    name = "sqlite"

    def __init__(self, path):
        self.db = sqlite3.connect(os.path.join(path, "db.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB)")

    def put(self, k, v):
        self.db.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", (k, v))

    def get(self, k):
        row = self.db.execute("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()
        return row[0] if row else None

    def scan(self):
        return sum(1 for _ in self.db.execute(
            "SELECT k, v FROM kv WHERE k >= ? AND k < ?", (b"user:", b"user;")))

    def close(self):
        self.db.close()


def measure(engine_cls, n, gets):
    keys, value = workload(n)
    path = tempfile.mkdtemp(prefix="kvbench-")
    try:
        engine = engine_cls(path)
        t = time.perf_counter()
        for k in keys:
            engine.put(k, value)
        put_rate = n / (time.perf_counter() - t)
        rnd = random.Random(7)
        probe = [keys[rnd.randrange(n)] for _ in range(gets)]
        t = time.perf_counter()
        for k in probe:
            if engine.get(k) is None:
                raise SystemExit(f"{engine.name}: lost a key")
        get_rate = gets / (time.perf_counter() - t)
        # The Python module has no prefix scan of its own (SQL scans come with
        # db.sql); nimbrook's scan is measured by bench/engine_bench.cc.
        scan_rate = None
        if engine_cls is not Nimbrook:
            t = time.perf_counter()
            count = engine.scan()
            scan_rate = count / (time.perf_counter() - t)
        engine.close()
        return put_rate, get_rate, scan_rate
    finally:
        shutil.rmtree(path, ignore_errors=True)


def measure_history(versions, gets):
    """Seconds per get of a key written `versions` times and of a fresh key."""
    path = tempfile.mkdtemp(prefix="kvbench-history-")
    try:
        db = nimbrook.PyDatabase.open(path)
        _, value = workload(1)
        for _ in range(versions):
            db.put(b"long", value, 0, FOREVER)
        db.put(b"fresh", value, 0, FOREVER)
        times = {}
        for key in (b"long", b"fresh"):
            db.get(key)  # the first read of a new table file checks its blocks once
            t = time.perf_counter()
            for _ in range(gets):
                db.get(key)
            times[key] = (time.perf_counter() - t) / gets
        del db
        return times[b"long"], times[b"fresh"]
    finally:
        shutil.rmtree(path, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="200000,1000000")
    ap.add_argument("--gets", type=int, default=100000)
    ap.add_argument("--histories", default="5000,60000")
    ap.add_argument("--peers", default="leveldb,lmdb,sqlite",
                    help="peers to measure next to nimbrook (SQLite's puts take minutes at 1M)")
    args = ap.parse_args()
    available = {"leveldb": LevelDB if plyvel else None, "lmdb": Lmdb if lmdb else None,
                 "sqlite": Sqlite}
    engines = [Nimbrook]
    engines += [available[p] for p in args.peers.split(",") if p and available[p]]
    for n in (int(s) for s in args.sizes.split(",")):
        print(f"\n== {n:,} single puts of 16-byte keys and 100-byte values; {args.gets:,} random gets")
        results = {e.name: measure(e, n, args.gets) for e in engines}
        base = results["nimbrook"]
        print(f"{'engine':10} {'puts/s':>12} {'gets/s':>12} {'scan rows/s':>14}   nimbrook put/get ratio")
        for name, (p, g, s) in results.items():
            scan = f"{s:14,.0f}" if s else f"{'-':>14}"
            print(f"{name:10} {p:12,.0f} {g:12,.0f} {scan}   {base[0] / p:6.2f}x / {base[1] / g:6.2f}x")
    print("\n== point reads of a key with a long history against a fresh key (nimbrook)")
    print(f"{'versions':>10} {'long us/get':>12} {'fresh us/get':>13}   long / fresh")
    for versions in (int(s) for s in args.histories.split(",")):
        long_s, fresh_s = measure_history(versions, 20000)
        print(f"{versions:10,} {long_s * 1e6:12.2f} {fresh_s * 1e6:13.2f}   {long_s / fresh_s:8.2f}x")


if __name__ == "__main__":
    main()

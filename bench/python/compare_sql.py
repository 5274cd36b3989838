#!/usr/bin/python3
"""SQL from Python: nimbrook's db.sql against SQLite (standard library, JSON
documents in a TEXT column read with json_extract, WAL mode,
synchronous=NORMAL), on the same workload in one run:

  - single-row INSERTs, one call each (autocommit);
  - point queries by primary key, one call each;
  - one full scan with a WHERE on a JSON field, rows returned to Python.

Prints rows per second for each engine and nimbrook's ratio (nimbrook's rate
divided by SQLite's: above 1 nimbrook is faster).

usage: bench/python/compare_sql.py [--rows 100000] [--points 10000] [--scans 3]
Run from the repository root after building into build/ (imports build/python),
or set NIMBROOK_BUILD_DIR.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import tempfile
import time

from bench_setup import CITIES, nimbrook


def workload(n):
    """Keys and JSON documents (about 110 bytes each); a fifth of them in Lisbon."""
    rows = []
    for i in range(n):
        doc = {"name": f"user {i}", "age": 20 + i % 50, "city": CITIES[i % 5],
               "tags": ["a", "b", "c"], "active": i % 2 == 0, "score": (i % 100) / 4}
        rows.append((f"user{i:09d}", json.dumps(doc, separators=(",", ":"))))
    return rows


class Nimbrook:
    name = "nimbrook"

    def __init__(self, path):
        self.db = nimbrook.PyDatabase.open(os.path.join(path, "db"))
        self.db.sql("CREATE TABLE docs (pk TEXT PRIMARY KEY)")

    def insert(self, pk, doc):
        # SQL has no parameters: the document is quoted into the text.
        self.db.sql(f"INSERT INTO docs (pk, doc) VALUES ('{pk}', '{doc}')")

    def point(self, pk):
        return self.db.sql(f"SELECT doc FROM docs WHERE pk = '{pk}'")

    def scan(self, city):
        return self.db.sql(f"SELECT pk, doc FROM docs WHERE city = '{city}'")

    def close(self):
        del self.db


class Sqlite:
    name = "sqlite"

    def __init__(self, path):
        self.db = sqlite3.connect(os.path.join(path, "db.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("CREATE TABLE docs (pk TEXT PRIMARY KEY, doc TEXT)")

    def insert(self, pk, doc):
        self.db.execute("INSERT INTO docs (pk, doc) VALUES (?, ?)", (pk, doc))

    def point(self, pk):
        return self.db.execute("SELECT doc FROM docs WHERE pk = ?", (pk,)).fetchall()

    def scan(self, city):
        return self.db.execute(
            "SELECT pk, doc FROM docs WHERE json_extract(doc, '$.city') = ?", (city,)).fetchall()

    def close(self):
        self.db.close()


def measure(engine_cls, rows, points, scans):
    path = tempfile.mkdtemp(prefix="sqlbench-")
    try:
        engine = engine_cls(path)
        t = time.perf_counter()
        for pk, doc in rows:
            engine.insert(pk, doc)
        insert_rate = len(rows) / (time.perf_counter() - t)

        rnd = random.Random(7)
        probe = [rows[rnd.randrange(len(rows))][0] for _ in range(points)]
        t = time.perf_counter()
        for pk in probe:
            if len(engine.point(pk)) != 1:
                raise SystemExit(f"{engine.name}: lost row {pk}")
        point_rate = points / (time.perf_counter() - t)

        expected = sum(1 for i in range(len(rows)) if i % 5 == 0)
        best = None
        for _ in range(scans):
            t = time.perf_counter()
            found = engine.scan("Lisbon")
            elapsed = time.perf_counter() - t
            if len(found) != expected:
                raise SystemExit(f"{engine.name}: scan found {len(found)} rows, not {expected}")
            best = elapsed if best is None else min(best, elapsed)
        scan_rate = len(rows) / best  # table rows examined per second
        engine.close()
        return insert_rate, point_rate, scan_rate
    finally:
        shutil.rmtree(path, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--points", type=int, default=10_000)
    ap.add_argument("--scans", type=int, default=3, help="scans to run; the best one counts")
    args = ap.parse_args()
    rows = workload(args.rows)
    print(f"== {args.rows:,} single-row INSERTs, {args.points:,} point queries by pk, "
          f"full scan with WHERE on a JSON field (best of {args.scans})")
    results = {e.name: measure(e, rows, args.points, args.scans) for e in (Nimbrook, Sqlite)}
    print(f"{'engine':10} {'inserts/s':>12} {'points/s':>12} {'scan rows/s':>14}")
    for name, (ins, pt, sc) in results.items():
        print(f"{name:10} {ins:12,.0f} {pt:12,.0f} {sc:14,.0f}")
    nb, sq = results["nimbrook"], results["sqlite"]
    print(f"{'ratio':10} {nb[0] / sq[0]:11.2f}x {nb[1] / sq[1]:11.2f}x {nb[2] / sq[2]:13.2f}x"
          "   (nimbrook / sqlite)")


if __name__ == "__main__":
    main()

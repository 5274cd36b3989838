#!/usr/bin/python3
"""CSV import and export: nimbrook's COPY FROM and COPY TO against SQLite
(standard library: csv.reader + executemany in one transaction, WAL mode,
synchronous=NORMAL; export with SELECT * and csv.writer), on the same
100,000-row CSV in one run.

The file has a header and seven columns per row (an integer pk, texts, some
holding commas and double quotes, integers, floats, booleans). nimbrook
loads it into a typed table whose columns give the cells their types.

Prints rows per second for each engine and direction, and nimbrook's ratio
(nimbrook's rate divided by SQLite's: above 1 nimbrook is faster).

usage: bench/python/compare_copy.py [--rows 100000] [--runs 3]
Run from the repository root after building into build/ (imports build/python),
or set NIMBROOK_BUILD_DIR.
"""
import argparse
import csv
import os
import shutil
import sqlite3
import tempfile
import time

from bench_setup import CITIES, nimbrook
HEADER = ["id", "name", "city", "age", "score", "active", "note"]


def write_csv(path, n):
    """The input file: about 75 bytes a row; every seventh note needs quotes."""
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(HEADER)
        for i in range(n):
            note = f'said "hi", then left {i}' if i % 7 == 0 else f"note {i}"
            out.writerow([i, f"user {i}", CITIES[i % 5], 20 + i % 50, (i % 100) / 4,
                          "true" if i % 2 == 0 else "false", note])


class Nimbrook:
    name = "nimbrook"

    def __init__(self, path):
        self.db = nimbrook.PyDatabase.open(os.path.join(path, "db"))
        self.db.sql("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT, "
                    "age INTEGER, score REAL, active BOOLEAN, note TEXT)")

    def load(self, csv_path):
        return self.db.sql(f"COPY people FROM '{csv_path}'")["rows"]

    def export(self, out_path):
        return self.db.sql(f"COPY people TO '{out_path}'")["rows"]

    def close(self):
        del self.db


class Sqlite:
    name = "sqlite"

    def __init__(self, path):
        self.db = sqlite3.connect(os.path.join(path, "db.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT, "
                        "age INTEGER, score REAL, active TEXT, note TEXT)")

    def load(self, csv_path):
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = csv.reader(f)
            next(rows)
            self.db.execute("BEGIN")
            cursor = self.db.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
            self.db.execute("COMMIT")
        return cursor.rowcount

    def export(self, out_path):
        with open(out_path, "w", newline="", encoding="utf-8") as f:
            out = csv.writer(f, lineterminator="\n")
            out.writerow(HEADER)
            n = 0
            for row in self.db.execute("SELECT * FROM people"):
                out.writerow(row)
                n += 1
        return n

    def close(self):
        self.db.close()


def measure(engine_cls, csv_path, n, runs):
    """Best of `runs` loads into a fresh database, and best of `runs` exports."""
    best_load = best_export = None
    for _ in range(runs):
        path = tempfile.mkdtemp(prefix="copybench-")
        try:
            engine = engine_cls(path)
            t = time.perf_counter()
            loaded = engine.load(csv_path)
            load = time.perf_counter() - t
            if loaded != n:
                raise SystemExit(f"{engine.name}: loaded {loaded} rows, not {n}")
            t = time.perf_counter()
            exported = engine.export(os.path.join(path, "out.csv"))
            export = time.perf_counter() - t
            if exported != n:
                raise SystemExit(f"{engine.name}: exported {exported} rows, not {n}")
            engine.close()
        finally:
            shutil.rmtree(path, ignore_errors=True)
        best_load = load if best_load is None else min(best_load, load)
        best_export = export if best_export is None else min(best_export, export)
    return n / best_load, n / best_export


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=3, help="runs per engine; the best one counts")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="copybench-input-")
    try:
        csv_path = os.path.join(work, "people.csv")
        write_csv(csv_path, args.rows)
        size = os.path.getsize(csv_path)
        print(f"== {args.rows:,}-row CSV ({size / 1e6:.1f} MB): COPY FROM / csv+executemany, "
              f"COPY TO / SELECT+csv.writer (best of {args.runs})")
        results = {e.name: measure(e, csv_path, args.rows, args.runs) for e in (Nimbrook, Sqlite)}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{'engine':10} {'load rows/s':>14} {'export rows/s':>14}")
    for name, (load, export) in results.items():
        print(f"{name:10} {load:14,.0f} {export:14,.0f}")
    nb, sq = results["nimbrook"], results["sqlite"]
    print(f"{'ratio':10} {nb[0] / sq[0]:13.2f}x {nb[1] / sq[1]:13.2f}x   (nimbrook / sqlite)")


if __name__ == "__main__":
    main()

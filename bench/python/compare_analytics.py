#!/usr/bin/python3
"""Analytic SQL from Python: nimbrook's db.sql against SQLite (standard
library, JSON documents in a TEXT column read with json_extract, WAL mode,
synchronous=NORMAL), on the same 100,000 documents in one run:

  - GROUP BY a field with count and avg;
  - ORDER BY a field DESC LIMIT 10;
  - ROW_NUMBER() over a partition, every row returned;
  - a 10,000 x 10,000 join on the primary key, two fields per row returned.

Each query runs --repeat times; the best time counts. Prints the seconds per
query for each engine and nimbrook's ratio (SQLite's time divided by
nimbrook's: above 1 nimbrook is faster), with the load average at the start.
Loading is not measured (nimbrook's rows are put directly under their row
keys, exactly the bytes INSERT stores).

usage: bench/python/compare_analytics.py [--rows 100000] [--join-rows 10000] [--repeat 3]
Run from the repository root after building into build/ (imports build/python),
or set NIMBROOK_BUILD_DIR.
"""
import argparse
import json
import os
import random
import sqlite3

from bench_setup import (CITIES, best_of, in_fresh_directory, load_average, nimbrook, print_ratios,
                         require_same_answers)
FOREVER = 2**64 - 1


def workload(n):
    """Keys and JSON documents (about 120 bytes each); scores mostly distinct."""
    rnd = random.Random(11)
    rows = []
    for i in range(n):
        doc = {"name": f"user {i}", "age": 20 + i % 50, "city": CITIES[i % 5],
               "tags": ["a", "b", "c"], "active": i % 2 == 0,
               "score": round(rnd.random() * 1000, 3)}
        rows.append((f"user{i:09d}", json.dumps(doc, separators=(",", ":"))))
    return rows


class Nimbrook:
    name = "nimbrook"

    def __init__(self, path, rows, join_rows):
        self.db = nimbrook.PyDatabase.open(os.path.join(path, "db"))
        self.db.sql("CREATE TABLE docs (pk TEXT PRIMARY KEY); CREATE TABLE l (pk TEXT PRIMARY KEY); "
                    "CREATE TABLE r (pk TEXT PRIMARY KEY)")
        for pk, doc in rows:
            self.db.put(f"table/docs/{pk}".encode(), doc.encode(), 0, FOREVER)
        for pk, doc in rows[:join_rows]:
            self.db.put(f"table/l/{pk}".encode(), doc.encode(), 0, FOREVER)
            self.db.put(f"table/r/{pk}".encode(), doc.encode(), 0, FOREVER)

    def group(self):
        rows = self.db.sql("SELECT city, count(*) AS n, avg(age) AS a FROM docs GROUP BY city")
        return sorted((r["city"], int(r["n"]), round(r["a"], 6)) for r in rows)

    def top(self):
        rows = self.db.sql("SELECT pk, doc FROM docs ORDER BY score DESC LIMIT 10")
        return [r["doc"]["score"] for r in rows]

    def window(self):
        rows = self.db.sql("SELECT pk, ROW_NUMBER() OVER (PARTITION BY city ORDER BY score DESC) "
                           "AS rn FROM docs")
        return len(rows), sum(r["rn"] for r in rows)

    def join(self):
        rows = self.db.sql("SELECT pk, l.age AS age, r.city AS city FROM l JOIN r ON l.pk = r.pk")
        return len(rows), sum(r["age"] for r in rows)

    def close(self):
        del self.db


class Sqlite:
    name = "sqlite"

    def __init__(self, path, rows, join_rows):
        self.db = sqlite3.connect(os.path.join(path, "db.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        for table in ("docs", "l", "r"):
            self.db.execute(f"CREATE TABLE {table} (pk TEXT PRIMARY KEY, doc TEXT)")
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO docs (pk, doc) VALUES (?, ?)", rows)
        self.db.executemany("INSERT INTO l (pk, doc) VALUES (?, ?)", rows[:join_rows])
        self.db.executemany("INSERT INTO r (pk, doc) VALUES (?, ?)", rows[:join_rows])
        self.db.execute("COMMIT")

    def group(self):
        rows = self.db.execute(
            "SELECT json_extract(doc, '$.city') AS city, count(*), "
            "avg(json_extract(doc, '$.age')) FROM docs GROUP BY city").fetchall()
        return sorted((city, n, round(a, 6)) for city, n, a in rows)

    def top(self):
        rows = self.db.execute("SELECT pk, doc FROM docs ORDER BY json_extract(doc, '$.score') DESC "
                               "LIMIT 10").fetchall()
        return [json.loads(doc)["score"] for _, doc in rows]

    def window(self):
        rows = self.db.execute(
            "SELECT pk, ROW_NUMBER() OVER (PARTITION BY json_extract(doc, '$.city') "
            "ORDER BY json_extract(doc, '$.score') DESC) AS rn FROM docs").fetchall()
        return len(rows), sum(rn for _, rn in rows)

    def join(self):
        rows = self.db.execute(
            "SELECT l.pk, json_extract(l.doc, '$.age'), json_extract(r.doc, '$.city') "
            "FROM l JOIN r ON l.pk = r.pk").fetchall()
        return len(rows), sum(age for _, age, _ in rows)

    def close(self):
        self.db.close()


QUERIES = [
    ("group", "GROUP BY city: count, avg"),
    ("top", "ORDER BY score DESC LIMIT 10"),
    ("window", "ROW_NUMBER() OVER (PARTITION BY city ...)"),
    ("join", "pk join"),
]


def best_answers(engine, keys, repeat):
    """The best time of `repeat` runs of each query named in keys, and its
    answer, by key."""
    times, answers = {}, {}
    for key in keys:
        times[key], answers[key] = best_of(repeat, getattr(engine, key))
    return times, answers


def arguments(repeat_help="runs per query; the best one counts"):
    """A parser of --rows, --join-rows and --repeat, for more to be added."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--join-rows", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=3, help=repeat_help)
    return ap


def measure(engine_cls, rows, join_rows, repeat):
    return in_fresh_directory("analyticsbench-", lambda path: engine_cls(path, rows, join_rows),
                              lambda engine: best_answers(engine, [key for key, _ in QUERIES], repeat))


def main():
    args = arguments().parse_args()
    rows = workload(args.rows)
    print(f"== {args.rows:,} documents, {args.join_rows:,} x {args.join_rows:,} pk join, "
          f"best of {args.repeat}; {load_average()}")
    results = {e.name: measure(e, rows, args.join_rows, args.repeat) for e in (Nimbrook, Sqlite)}
    (nb_times, nb_answers), (sq_times, sq_answers) = results["nimbrook"], results["sqlite"]
    require_same_answers(nb_answers, sq_answers)
    print_ratios("query", QUERIES, nb_times, sq_times, 44, 4)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The SQL shapes users feel, nimbrook's db.sql beside SQLite (standard
library, JSON documents in a TEXT column read with json_extract and written
with json_set, WAL mode, synchronous=NORMAL), on the same 100,000 documents
in one run:

  - UPDATE ... SET b = 1 WHERE pk = '...', one call each (autocommit);
  - DELETE ... WHERE pk = '...', one call each;
  - DELETE FROM t (every row);
  - UPDATE t SET c = 2 (every row);
  - ORDER BY score DESC LIMIT 10;
  - a full scan with a WHERE on a JSON field, rows returned to Python;
  - GROUP BY city with count and avg;
  - ROW_NUMBER() OVER (PARTITION BY city ORDER BY score DESC), every row;
  - a 10,000 x 10,000 join on the primary key.

Prints the seconds of each shape for both engines and nimbrook's ratio
(SQLite's time divided by nimbrook's: above 1 nimbrook is faster), then
nimbrook's UPDATE-by-pk time divided by its point-SELECT time, with the load
average at the start. Reads run --repeat times and the best run counts.
The UPDATEs by pk, point SELECTs and DELETEs by pk take turns, each on keys
of its own, so that each meets the caches as the others do. Every write
shape runs once on the state the shapes before it left (the same for both
engines), and the bulk UPDATE runs --repeat times as well. Loading
is not measured (nimbrook's rows are put directly under their row keys,
exactly the bytes INSERT stores). The answers of both engines are compared.

usage: bench/python/compare_sql_shapes.py [--rows 100000] [--join-rows 10000]
                                          [--pk-calls 2000] [--repeat 3]
Run from the repository root after building into build/ (imports build/python),
or set NIMBROOK_BUILD_DIR. On a shared machine pin it: taskset -c 6,7 ...
"""
import json
import random
import time

import compare_analytics
from bench_setup import (best_of, in_fresh_directory, load_average, print_ratios,
                         require_same_answers)
from compare_analytics import workload


class Nimbrook(compare_analytics.Nimbrook):
    """The analytics comparison's engine (same loading, same read queries),
    with the write shapes and the JSON-filtered scan."""

    def update_pk(self, pk):
        return self.db.sql(f"UPDATE docs SET b = 1 WHERE pk = '{pk}'")["rows"]

    def point(self, pk):
        return len(self.db.sql(f"SELECT doc FROM docs WHERE pk = '{pk}'"))

    def delete_pk(self, pk):
        return self.db.sql(f"DELETE FROM docs WHERE pk = '{pk}'")["rows"]

    def update_all(self):
        return self.db.sql("UPDATE docs SET c = 2")["rows"]

    def delete_all(self):
        return self.db.sql("DELETE FROM docs")["rows"]

    def scan(self):
        rows = self.db.sql("SELECT pk, doc FROM docs WHERE city = 'Lisbon'")
        return len(rows), sum(r["doc"]["age"] for r in rows)


class Sqlite(compare_analytics.Sqlite):
    def update_pk(self, pk):
        return self.db.execute("UPDATE docs SET doc = json_set(doc, '$.b', 1) WHERE pk = ?",
                               (pk,)).rowcount

    def point(self, pk):
        return len(self.db.execute("SELECT doc FROM docs WHERE pk = ?", (pk,)).fetchall())

    def delete_pk(self, pk):
        return self.db.execute("DELETE FROM docs WHERE pk = ?", (pk,)).rowcount

    def update_all(self):
        return self.db.execute("UPDATE docs SET doc = json_set(doc, '$.c', 2)").rowcount

    def delete_all(self):
        return self.db.execute("DELETE FROM docs").rowcount

    def scan(self):
        rows = self.db.execute(
            "SELECT pk, doc FROM docs WHERE json_extract(doc, '$.city') = ?", ("Lisbon",)).fetchall()
        return len(rows), sum(json.loads(doc)["age"] for _, doc in rows)


# (key, label), writes first, then reads; the per-pk shapes and the
# point SELECT are measured per call, the rest per statement.
SHAPES = [
    ("update_pk", "UPDATE t SET b = 1 WHERE pk = 'k...' (per call)"),
    ("delete_pk", "DELETE FROM t WHERE pk = 'k...' (per call)"),
    ("delete_all", "DELETE FROM t"),
    ("update_all", "UPDATE t SET c = 2 (all rows)"),
    ("top", "ORDER BY score DESC LIMIT 10"),
    ("scan", "scan, WHERE on a JSON field, rows to Python"),
    ("group", "GROUP BY city: count, avg"),
    ("window", "ROW_NUMBER() OVER (PARTITION BY city ...)"),
    ("join", "pk join, --join-rows on each side"),
]
READS = ["top", "scan", "group", "window", "join"]


def per_call_in_turn(calls):
    """Seconds per call and the sum of the answers of each (fn, keys) of
    calls, taken in turn (one call of each per round, each on a key of its
    own that no shape touched before), so that every shape meets the caches
    and the table files in the same state."""
    spent = [0.0] * len(calls)
    totals = [0] * len(calls)
    for round_keys in zip(*(keys for _, keys in calls)):
        for i, ((fn, _), key) in enumerate(zip(calls, round_keys)):
            t = time.perf_counter()
            totals[i] += fn(key)
            spent[i] += time.perf_counter() - t
    return [(s / len(keys), total) for s, total, (_, keys) in zip(spent, totals, calls)]


def measure(engine_cls, rows, join_rows, pk_calls, repeat):
    def run(engine):
        times, answers = compare_analytics.best_answers(engine, READS, repeat)
        rnd = random.Random(7)
        keys = [pk for pk, _ in rnd.sample(rows, 3 * pk_calls)]
        shapes = [("update_pk", engine.update_pk), ("point", engine.point),
                  ("delete_pk", engine.delete_pk)]
        measured = per_call_in_turn(
            [(fn, keys[i * pk_calls:(i + 1) * pk_calls]) for i, (_, fn) in enumerate(shapes)])
        for (key, _), (seconds, answer) in zip(shapes, measured):
            times[key], answers[key] = seconds, answer
        times["update_all"], answers["update_all"] = best_of(repeat, engine.update_all)
        times["delete_all"], answers["delete_all"] = best_of(1, engine.delete_all)
        return times, answers
    return in_fresh_directory("sqlshapesbench-", lambda path: engine_cls(path, rows, join_rows), run)


def main():
    ap = compare_analytics.arguments("runs per repeatable shape; the best counts")
    ap.add_argument("--pk-calls", type=int, default=2_000,
                    help="UPDATEs by pk, point SELECTs and DELETEs by pk, each")
    args = ap.parse_args()
    rows = workload(args.rows)
    print(f"== {args.rows:,} documents, {args.pk_calls:,} calls per pk shape, "
          f"{args.join_rows:,} x {args.join_rows:,} pk join, best of {args.repeat}; "
          f"{load_average()}")
    results = {e.name: measure(e, rows, args.join_rows, args.pk_calls, args.repeat)
               for e in (Nimbrook, Sqlite)}
    (nb_times, nb_answers), (sq_times, sq_answers) = results["nimbrook"], results["sqlite"]
    require_same_answers(nb_answers, sq_answers)
    print_ratios("shape", SHAPES, nb_times, sq_times, 50, 6)
    print(f"nimbrook UPDATE by pk / point SELECT by pk: "
          f"{nb_times['update_pk'] / nb_times['point']:.2f}x "
          f"({nb_times['update_pk'] * 1e6:.1f} us / {nb_times['point'] * 1e6:.1f} us per call)")


if __name__ == "__main__":
    main()

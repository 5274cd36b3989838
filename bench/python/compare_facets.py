#!/usr/bin/python3
"""Transactions, full-text and time-series upkeep and long histories, each
measured against its plain counterpart in the same run:

  - a transaction of N INSERTs (one db.sql call: BEGIN; INSERT ...; COMMIT)
    against the same N INSERTs run one call each;
  - F INSERTs into a table with a full-text index whose rows share three
    words, and F points into one time-series bucket, each against F plain
    INSERTs;
  - a point read (db.get) of a key with V stored versions against a point
    read of a key written once.

Prints the times and each ratio (the workload's time divided by its
counterpart's: lower is better), then the size on disk of the database
directory after the facet workloads next to the bytes of the rows inserted.

usage: bench/python/compare_facets.py [--txn-rows 50000] [--facet-rows 5000]
                                      [--versions 60000] [--reads 20000]
Run from the repository root after building into build/ (imports
build/python), or set NIMBROOK_BUILD_DIR.
"""
import argparse
import json
import os
import shutil
import tempfile
import time

from bench_setup import nimbrook

FOREVER = 2**64 - 1
WORDS = ["river", "stone", "lantern", "meadow", "harbor", "violet", "copper", "falcon", "orchard",
         "summit", "willow", "ember", "glacier", "thistle", "canyon", "beacon"]


def document(i):
    """About 60 bytes; every body holds the three shared words and one of 16
    others."""
    body = " ".join(["alpha", "bravo", "charlie", WORDS[i % 16]])
    return json.dumps({"body": body}, separators=(",", ":"))


def insert_text(table, i):
    return f"INSERT INTO {table} (pk, doc) VALUES ('k{i:08d}', '{document(i)}')"


def fresh_db(parent, name):
    return nimbrook.PyDatabase.open(os.path.join(parent, name))


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def one_call_each(db, table, n):
    for i in range(n):
        db.sql(insert_text(table, i))


def transaction(db, table, n):
    text = "BEGIN;\n" + ";\n".join(insert_text(table, i) for i in range(n)) + ";\nCOMMIT"
    result = db.sql(text)
    if result["rows"] != n:
        raise SystemExit(f"COMMIT applied {result['rows']} writes, not {n}")


def bench_transaction(parent, n):
    db = fresh_db(parent, "txn-single")
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    single = timed(lambda: one_call_each(db, "t", n))
    del db
    db = fresh_db(parent, "txn-batch")
    db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
    batch = timed(lambda: transaction(db, "t", n))
    if db.sql("SELECT count(*) FROM t") != [n]:
        raise SystemExit("the transaction lost rows")
    del db
    return single, batch


def dir_bytes(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(folder, name))
    return total


def bench_facets(parent, n):
    db = fresh_db(parent, "facets")
    db.sql("CREATE TABLE plain (pk TEXT PRIMARY KEY)")
    db.sql("CREATE TABLE notes (pk TEXT PRIMARY KEY)")
    db.sql("CREATE FULLTEXT INDEX notes_body ON notes (doc)")
    db.sql("CREATE TIMESERIES TABLE temps (id TEXT PRIMARY KEY, ts INT, temp REAL) "
           "WITH (bucket_size = '1h')")
    plain = timed(lambda: one_call_each(db, "plain", n))
    fts = timed(lambda: one_call_each(db, "notes", n))

    def points():
        for i in range(n):
            db.sql(f"INSERT INTO temps (id, ts, temp) VALUES ('p{i}', {i % 3600}, {20 + i % 7}.5)")
    series = timed(points)
    found = db.sql("SELECT pk FROM notes WHERE MATCH(body, 'alpha bravo charlie')")
    if len(found) != n:
        raise SystemExit(f"MATCH found {len(found)} rows, not {n}")
    row_bytes = sum(len(f"k{i:08d}") + len(document(i)) for i in range(n)) * 2
    row_bytes += sum(len(f"p{i}") + len(json.dumps({"id": f"p{i}", "temp": 20.5, "ts": 1.0}))
                     for i in range(n))
    del db
    return plain, fts, series, dir_bytes(os.path.join(parent, "facets")), row_bytes


def bench_history(parent, versions, reads):
    db = fresh_db(parent, "history")
    value = list(document(0).encode())
    for _ in range(versions):
        db.put(b"hot", value, 0, FOREVER)
    db.put(b"cold", value, 0, FOREVER)

    def read(key):
        for _ in range(reads):
            db.get(key)
    hot = timed(lambda: read(b"hot"))
    cold = timed(lambda: read(b"cold"))
    del db
    return hot, cold


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--txn-rows", type=int, default=50_000)
    ap.add_argument("--facet-rows", type=int, default=5_000)
    ap.add_argument("--versions", type=int, default=60_000)
    ap.add_argument("--reads", type=int, default=20_000)
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average at start:", " ".join(f.read().split()[:3]))
    parent = tempfile.mkdtemp(prefix="facetbench-")
    try:
        single, batch = bench_transaction(parent, args.txn_rows)
        print(f"== {args.txn_rows:,} INSERTs: one call each {single:.2f} s, "
              f"one transaction {batch:.2f} s, ratio {batch / single:.2f}x (goal <= 2)")
        plain, fts, series, disk, rows = bench_facets(parent, args.facet_rows)
        print(f"== {args.facet_rows:,} INSERTs: plain table {plain:.2f} s, "
              f"full-text table {fts:.2f} s ({fts / plain:.1f}x, goal <= 20), "
              f"one time-series bucket {series:.2f} s ({series / plain:.1f}x, goal <= 20)")
        print(f"   database directory after these: {disk / 2**20:.1f} MiB on disk "
              f"for {rows / 2**20:.2f} MiB of rows (keys and documents)")
        hot, cold = bench_history(parent, args.versions, args.reads)
        print(f"== {args.reads:,} point reads: key with {args.versions:,} versions "
              f"{hot / args.reads * 1e6:.1f} us each, fresh key {cold / args.reads * 1e6:.1f} us each, "
              f"ratio {hot / cold:.1f}x (goal <= 5)")
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print("load average at end:", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()

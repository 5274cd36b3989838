#!/usr/bin/python3
"""One large value put from each kind of Python object `put` takes: the time
to take the value in (a put whose last argument is refused after the value
was converted) and the time of the whole put, best of a few runs.

usage: bench/python/large_put.py [--mib 10] [--runs 3]
Run from the repository root after ./scripts/setup (imports build/python).
"""
import argparse
import array
import shutil
import tempfile
import time

from bench_setup import nimbrook


def best_of(runs, action):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    value = bytes(range(256)) * (args.mib * 4096)
    kinds = {
        "bytes": value,
        "bytearray": bytearray(value),
        "memoryview": memoryview(value),
        "array('B')": array.array("B", value),
        "list": list(value),
    }
    path = tempfile.mkdtemp(prefix="nimbrook-large-put-")
    try:
        db = nimbrook.PyDatabase.open(path + "/db")

        def convert_only(doc):
            try:
                db.put(b"k", doc, 0, "refused after the value")
            except TypeError:
                pass

        print(f"{args.mib} MiB value    take in   whole put")
        for i, (name, doc) in enumerate(kinds.items()):
            taken = best_of(args.runs, lambda: convert_only(doc))
            whole = best_of(args.runs, lambda: db.put(b"k%d" % i, doc, 0, 2**64 - 1))
            print(f"{name:<14} {taken * 1000:9.1f} ms {whole * 1000:9.1f} ms")
        del db
    finally:
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What a SIGKILL takes from Python writers: a child process opens a new
database (2 shards, the default settings, so group commit) and writes with 3
threads, each reporting every put that returned, with the time it returned,
through a pipe; the child is killed at a random moment (10 to 300 ms after
its first put); the database is reopened and every reported put looked up.
The loss age of a round is how long before the kill the oldest missing put
had returned. Prints the rounds, how many lost puts, the median, p99 and
maximum loss age over those and how many exceeded 10 ms, and the load
average.

usage: bench/python/kill_loss_age.py [--rounds 200] [--cpus 0,1,2] [--hogs 8]
                                     [--dir D] [--seed S]
--cpus pins the child (and the hogs) to those cores; --hogs runs that many
busy loops pinned beside it. Without --dir the databases are made in the
system's temporary directory: use the disk being asked about, not /dev/shm,
where a sync costs nothing. Run with /usr/bin/python3 from the repository
root after ./scripts/setup (imports build/python, or NIMBROOK_BUILD_DIR).
"""
import argparse
import math
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench_setup import nimbrook

SHARDS = 2
THREADS = 3
VALID_FOREVER = 2**64 - 1
VALUE = b"a value of some forty bytes, as a doc is"
ACK = struct.Struct("<IIq")  # thread, put number, monotonic ns when it returned


def key_of(thread, n):
    return f"t{thread}/{n}".encode()


def child(path, fd):
    """Writes until killed; each ack is one write of 16 bytes (atomic on a pipe)."""
    db = nimbrook.PyDatabase.open(path, SHARDS)

    def write(thread):
        for n in range(2**32):
            db.put(key_of(thread, n), VALUE, 0, VALID_FOREVER)
            os.write(fd, ACK.pack(thread, n, time.monotonic_ns()))

    threads = [threading.Thread(target=write, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def pinned(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def one_round(path, cpus, kill_after_ms):
    """(acknowledged puts, loss age in ms or None, problems) of one round."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", path,
                             str(write_end)], pass_fds=(write_end,), preexec_fn=pinned(cpus))
    os.close(write_end)
    data = bytearray()
    kill_at = None
    while True:
        timeout = None if kill_at is None else max(0.0, kill_at - time.monotonic())
        ready, _, _ = select.select([read_end], [], [], timeout)
        if not ready:
            break
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break  # the child ended by itself
        data += chunk
        if kill_at is None and len(data) >= ACK.size:
            kill_at = time.monotonic() + kill_after_ms / 1000
    killed_ns = time.monotonic_ns()
    proc.send_signal(signal.SIGKILL)
    while chunk := os.read(read_end, 1 << 16):
        data += chunk
    os.close(read_end)
    problems = [] if proc.wait() == -signal.SIGKILL else [f"the child ended with {proc.returncode}"]
    acks = [ACK.unpack_from(data, i) for i in range(0, len(data) - len(data) % ACK.size, ACK.size)]
    db = nimbrook.PyDatabase.open(path, SHARDS)
    oldest_lost = None
    for thread, n, acked_ns in acks:
        value = db.get(key_of(thread, n))
        if value is None:
            oldest_lost = acked_ns if oldest_lost is None else min(oldest_lost, acked_ns)
        elif bytes(value) != VALUE:
            problems.append(f"wrong value: {key_of(thread, n)}")
    del db
    age = None if oldest_lost is None else (killed_ns - oldest_lost) / 1e6
    return len(acks), age, problems


def percentile(sorted_values, share):
    """Nearest rank, as tools/torture reports it."""
    rank = max(1, math.ceil(share * len(sorted_values)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--cpus", default="", help="cores for the child and the hogs, e.g. 0,1,2")
    parser.add_argument("--hogs", type=int, default=0)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None
    rng = random.Random(args.seed)
    base = tempfile.mkdtemp(prefix="nimbrook-kill-loss-", dir=args.dir)
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pinned(cpus))
            for _ in range(args.hogs)]
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    acked, ages, problems = [], [], []
    try:
        for r in range(args.rounds):
            path = os.path.join(base, f"db{r}")
            count, age, wrong = one_round(path, cpus, rng.uniform(10, 300))
            shutil.rmtree(path, ignore_errors=True)
            acked.append(count)
            problems += [f"round {r}: {p}" for p in wrong]
            if age is not None:
                ages.append(age)
        load_after = os.getloadavg()[0]
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        shutil.rmtree(base, ignore_errors=True)
    acked.sort()
    ages.sort()
    print(f"{args.rounds} rounds in {time.monotonic() - started:.0f} s, {THREADS} writer threads, "
          f"{SHARDS} shards, cores {args.cpus or 'any'}, {args.hogs} busy loops beside; "
          f"acknowledged puts per round: median {acked[len(acked) // 2]}")
    print(f"load average (1 min): {load_before:.2f} at the start, {load_after:.2f} at the end")
    if ages:
        print(f"{len(ages)} rounds lost acknowledged puts; age of the oldest lost put at the kill: "
              f"median {percentile(ages, 0.5):.2f} ms, p99 {percentile(ages, 0.99):.2f} ms, "
              f"max {ages[-1]:.2f} ms; {sum(a > 10 for a in ages)} over 10 ms")
    else:
        print("no round lost an acknowledged put")
    for p in problems:
        print("PROBLEM", p)


if __name__ == "__main__":
    main()

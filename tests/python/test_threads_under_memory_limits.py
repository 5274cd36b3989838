"""Memory running short on any thread of the module, the engine's own and
the interpreter's, fails the call that met it and never the process.

The module is loaded with dlopen, as users load it: thread-local storage
that the C library would allocate at a thread's first use (a first throw,
a first thread_local object with a destructor) ends the process when that
allocation fails. Each run is a child interpreter under an address-space
cap (short_memory_child.py); the fault showed in a fraction of the runs, so
each scenario runs at several caps, several times."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

import pytest

import nimbrook

_child = os.path.join(os.path.dirname(os.path.abspath(__file__)), "short_memory_child.py")
_sanitized = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))

# scenario: (caps in MiB, runs at each)
SCENARIOS = {
    "puts": ([12, 14, 16, 20, 24], 3),           # 100,000 puts of 200 bytes, 1 shard
    "threads": ([8, 10, 12, 14, 20], 3),         # small puts from three Python threads
    "fulltext": ([10, 20, 30, 60], 2),           # CREATE FULLTEXT INDEX over 50,000 rows
    "fulltext-one-shard": ([20, 30, 60], 2),
    "join": ([10, 15, 20, 30], 3),               # a join on 8 shards, with worker threads
}


def run_child(db_path, scenario, headroom_mb):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbrook.__file__))
    try:
        child = subprocess.run([sys.executable, _child, db_path, scenario, str(headroom_mb)],
                               capture_output=True, text=True, env=env, timeout=300)
    except subprocess.TimeoutExpired:
        return None, "hung past 300 s"
    if child.returncode != 0:
        tail = "\n".join(child.stderr.strip().splitlines()[-3:])
        return None, f"exit {child.returncode}: {tail}"
    return json.loads(child.stdout), None


@pytest.mark.skipif(_sanitized, reason="address-space limits do not work under the sanitizers")
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_every_run_ends_normally_and_keeps_what_it_acknowledged(tmp_path, scenario):
    caps, runs = SCENARIOS[scenario]
    jobs = [(str(tmp_path / f"db-{cap}-{n}"), scenario, cap) for cap in caps for n in range(runs)]
    workers = max(1, min(len(jobs), len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        outcomes = list(pool.map(lambda job: run_child(*job), jobs))
    failures = [f"+{job[2]} MiB: {why}" for job, (_, why) in zip(jobs, outcomes) if why]
    assert not failures, "\n".join(failures)
    # The caps are tight enough that memory did run short: the runs test
    # something.
    assert sum(report["memory_errors"] for report, _ in outcomes) > 0


@pytest.mark.skipif(_sanitized, reason="the sanitizer builds keep the shared C++ runtime")
@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf is not installed")
def test_no_thread_local_storage_of_the_module_is_allocated_at_first_use():
    # What the runs above can only catch in a fraction of runs, stated once
    # for every thread: the module's thread-local block is static (made with
    # each thread), the C++ runtime, whose exception state is thread-local,
    # is inside it rather than a library of its own, and no thread-local
    # object has a destructor for the C library to register at first use.
    def readelf(option):
        return subprocess.run(["readelf", option, nimbrook.__file__], capture_output=True,
                              text=True, check=True).stdout
    dynamic = readelf("-dW")
    flags = [line for line in dynamic.splitlines() if "(FLAGS)" in line]
    assert flags and "STATIC_TLS" in flags[0], dynamic
    assert "libstdc++" not in dynamic, dynamic
    assert "thread_atexit" not in readelf("--dyn-syms")

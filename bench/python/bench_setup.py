"""What every comparison script shares: the nimbrook module of the build tree
(build/ under the repository root, or NIMBROOK_BUILD_DIR), the cities the
generated documents draw from, an engine run in a directory of its own, the
best of repeated runs, the machine's load, and the check that two engines
answered alike."""
import os
import shutil
import sys
import tempfile
import time

_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(os.environ.get("NIMBROOK_BUILD_DIR", os.path.join(_root, "build")),
                                "python"))
import nimbrook  # noqa: E402,F401

CITIES = ["Lisbon", "Oslo", "Kyoto", "Quito", "Perth"]


def in_fresh_directory(prefix, open_engine, run):
    """run(engine) on open_engine(path) in a new temporary directory, which
    goes when the engine is closed."""
    path = tempfile.mkdtemp(prefix=prefix)
    try:
        engine = open_engine(path)
        answer = run(engine)
        engine.close()
        return answer
    finally:
        shutil.rmtree(path, ignore_errors=True)


def load_average():
    """The load averages over 1, 5 and 15 minutes, as printed."""
    load = os.getloadavg()
    return f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def best_of(repeat, fn):
    """The shortest of `repeat` runs of fn() in seconds, and its last answer."""
    best, answer = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        answer = fn()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best, answer


def print_ratios(heading, labels, nimbrook_times, sqlite_times, width, digits):
    """One line per (key, label) of labels: the seconds of both engines and
    SQLite's time over nimbrook's."""
    print(f"{heading:{width}} {'nimbrook s':>11} {'sqlite s':>10} {'ratio':>7}")
    for key, label in labels:
        print(f"{label:{width}} {nimbrook_times[key]:11.{digits}f} {sqlite_times[key]:10.{digits}f} "
              f"{sqlite_times[key] / nimbrook_times[key]:6.2f}x")
    print("ratio: sqlite's time / nimbrook's (above 1 nimbrook is faster)")


def require_same_answers(nimbrook_answers, sqlite_answers):
    """Ends the run when the engines answered any query differently."""
    for key, answer in nimbrook_answers.items():
        if answer != sqlite_answers[key]:
            raise SystemExit(f"{key}: nimbrook answered {answer!r}, sqlite {sqlite_answers[key]!r}")

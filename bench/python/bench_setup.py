"""What every comparison script shares: the nimbrook module of the build tree
(build/ under the repository root, or NIMBROOK_BUILD_DIR), the cities the
generated documents draw from, the best of repeated runs, and the check that
two engines answered alike."""
import os
import sys
import time

_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(os.environ.get("NIMBROOK_BUILD_DIR", os.path.join(_root, "build")),
                                "python"))
import nimbrook  # noqa: E402,F401

CITIES = ["Lisbon", "Oslo", "Kyoto", "Quito", "Perth"]


def best_of(repeat, fn):
    """The shortest of `repeat` runs of fn() in seconds, and its last answer."""
    best, answer = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        answer = fn()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best, answer


def require_same_answers(nimbrook_answers, sqlite_answers):
    """Ends the run when the engines answered any query differently."""
    for key, answer in nimbrook_answers.items():
        if answer != sqlite_answers[key]:
            raise SystemExit(f"{key}: nimbrook answered {answer!r}, sqlite {sqlite_answers[key]!r}")

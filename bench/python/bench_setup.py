"""What every comparison script shares: the nimbrook module of the build tree
(build/ under the repository root, or NIMBROOK_BUILD_DIR) and the cities the
generated documents draw from."""
import os
import sys

_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(os.environ.get("NIMBROOK_BUILD_DIR", os.path.join(_root, "build")),
                                "python"))
import nimbrook  # noqa: E402,F401

CITIES = ["Lisbon", "Oslo", "Kyoto", "Quito", "Perth"]

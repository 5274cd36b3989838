import os
import sys

import pytest

# The module is built into <build>/python; ctest sets PYTHONPATH, and a plain
# `pytest tests/python` from the repository root finds ./build/python.
_here = os.path.dirname(os.path.abspath(__file__))
_build = os.environ.get("NIMBROOK_BUILD_DIR", os.path.join(_here, "..", "..", "build"))
sys.path.insert(0, os.path.join(_build, "python"))


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    import nimbrook

    handle = nimbrook.PyDatabase.open(db_path)
    yield handle
    del handle

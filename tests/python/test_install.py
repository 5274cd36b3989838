import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("NIMBROOK_BUILD_DIR", os.path.join(ROOT, "build"))


@pytest.mark.skipif(not os.path.exists(os.path.join(BUILD, "python")), reason="module not built")
def test_pip_installs_the_module_and_its_stub_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = dict(os.environ, NIMBROOK_PREBUILT=BUILD, PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    subprocess.run([str(venv / "bin" / "pip"), "install", "-q", "--no-build-isolation", ROOT],
                   check=True, env=env, cwd=tmp_path)
    script = textwrap.dedent(f"""
        import os, nimbrook
        assert os.path.exists(os.path.join(os.path.dirname(nimbrook.__file__), "nimbrook.pyi"))
        db = nimbrook.PyDatabase.open({str(tmp_path / "db")!r})
        assert db.get(b"k") is None
        db.put(b"k", b"v", 0, 10)
        assert db.get(b"k") == [118]
        print(nimbrook.__file__)
    """)
    out = subprocess.run([str(venv / "bin" / "python"), "-c", script], check=True, env=env,
                         cwd=tmp_path, capture_output=True, text=True).stdout
    assert str(venv) in out

"""The install route a user takes: `pip install --no-build-isolation <source>`
into a fresh venv that sees Debian's packages, then `import nimbrook` from
anywhere. The package is built from a clean copy of the source through
setup.py's CMake route, as on a fresh clone after ./scripts/setup."""
import os
import shutil
import subprocess
import textwrap

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SYSTEM_PYTHON = "/usr/bin/python3"


def copy_source(dest):
    """Copies the files git would put in a clone (tracked ones, and new ones
    not ignored), so that no build tree of the working copy is reused."""
    listed = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = os.path.join(ROOT, name)
        if not os.path.isfile(source):  # deleted in the working copy
            continue
        target = os.path.join(dest, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


def tree_state(root):
    """Every path under `root` with its size and modification time."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            state[os.path.relpath(path, root)] = (info.st_size, info.st_mtime_ns)
    return state


def test_pip_builds_installs_and_imports_the_module_without_touching_the_source(tmp_path):
    source = tmp_path / "source"
    copy_source(source)
    before = tree_state(source)

    venv = tmp_path / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    # Nothing points Python at the build tree's module.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "NIMBROOK_BUILD_DIR")}
    subprocess.run([str(venv / "bin" / "pip"), "install", "-q", "--no-build-isolation",
                    str(source)], check=True, env=env, cwd=tmp_path)
    assert tree_state(source) == before

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = textwrap.dedent(f"""
        import os, nimbrook
        here = os.path.dirname(nimbrook.__file__)
        assert os.path.exists(os.path.join(here, "nimbrook.pyi"))
        db = nimbrook.PyDatabase.open({str(tmp_path / "db")!r})
        db.put(b"k", b"v", 0, 10)
        assert db.get(b"k") == [118]
        db.sql("CREATE TABLE t (pk TEXT PRIMARY KEY)")
        db.sql("INSERT INTO t (pk, doc) VALUES ('a', '{{\\"n\\": 1}}')")
        assert db.sql("SELECT * FROM t") == [{{"doc": {{"n": 1}}, "pk": "a"}}]
        print(nimbrook.__file__)
    """)
    out = subprocess.run([str(venv / "bin" / "python"), "-c", script], check=True, env=env,
                         cwd=elsewhere, capture_output=True, text=True).stdout
    assert out.startswith(str(venv))

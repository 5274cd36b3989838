"""The README's promises: its Python example runs as written and its
comments state what the calls return, and the folders it says have a README
have one."""
import ast
import os
import re
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def python_example():
    [block] = re.findall(r"```python\n(.*?)```", readme(), re.S)
    return block.splitlines()


def run(lines, namespace):
    """Runs the lines one by one. A line `expr  # <literal>: words` must give
    the literal, as its comment says."""
    for line in lines:
        code, _, comment = line.partition("  # ")
        claim = re.match(r"\s*(b?'[^']*'|\S+):", comment)
        expected = None
        if claim:
            try:
                expected = ast.literal_eval(claim.group(1))
            except (ValueError, SyntaxError):
                claim = None
        if claim:
            assert eval(code, namespace) == expected, line
        else:
            exec(code, namespace)


def test_the_python_example_runs_and_its_comments_hold(tmp_path):
    lines = python_example()
    run(lines, {})
    # Its reads hold on a directory that already has data, too.
    fixed = types.SimpleNamespace(mkdtemp=lambda: str(tmp_path))
    storage_part = [line for line in lines[:next(i for i, line in enumerate(lines)
                                                 if line.startswith("db.sql("))]
                    if not line.startswith("import tempfile")]
    for _ in range(2):
        namespace = {"tempfile": fixed}
        run(storage_part, namespace)
        del namespace["db"]


def test_every_folder_said_to_have_a_readme_has_one():
    layout = readme().split("## Layout", 1)[1]
    folders = re.findall(r"`(src/[a-z_]+|python)/?`", layout)
    assert "python" in folders and "src/util" in folders
    folders += [os.path.join("src", "sql", name) for name in os.listdir(os.path.join(ROOT, "src", "sql"))
                if os.path.isdir(os.path.join(ROOT, "src", "sql", name))]
    missing = [f for f in folders if not os.path.isfile(os.path.join(ROOT, f, "README.md"))]
    assert missing == []

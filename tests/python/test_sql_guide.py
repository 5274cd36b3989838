"""The SQL guide's promises: every Python session in docs/sql.md runs, in
order and in one namespace, and prints exactly what the guide shows under
it (doctest's comparison, with `...` standing for a varying part and line
breaks free inside long results)."""
import doctest
import os
import re
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GUIDE = os.path.join(ROOT, "docs", "sql.md")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def guide():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def fences(text):
    """(language, line index of the first body line, body) of every fenced block."""
    for m in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
        yield m.group(1), text.count("\n", 0, m.start(2)), m.group(2)


def run_sessions(text):
    """Runs the python blocks as one session; returns (failures, report)."""
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    globs = {"__name__": "sql_guide"}
    try:
        for language, lineno, body in fences(text):
            if language != "python":
                continue
            test = parser.get_doctest(body, globs, "sql.md", GUIDE, lineno)
            assert test.examples, "python block without examples at line %d" % (lineno + 1)
            runner.run(test, out=report.append, clear_globs=False)
            globs = test.globs
    finally:
        globs.clear()  # drops the databases the guide opened, which closes them
    return runner.failures, "".join(report)


def test_every_session_in_the_sql_guide_prints_what_it_shows(tmp_path, monkeypatch):
    monkeypatch.chdir(ROOT)  # the ASK section runs tools/tiny_gguf by its relative path
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    failures, report = run_sessions(guide())
    assert failures == 0, report


def test_the_guide_shows_code_only_in_sessions_that_run():
    languages = {language for language, _, _ in fences(guide())}
    assert "python" in languages
    assert languages <= {"python", "text"}


def test_a_changed_result_in_the_guide_fails_the_run(tmp_path, monkeypatch):
    monkeypatch.chdir(ROOT)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    text = guide().replace("[{'pk': 'a'}]", "[{'pk': 'b'}]", 1)
    assert text != guide()
    failures, report = run_sessions(text)
    assert failures == 1, report

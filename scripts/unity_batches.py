#!/usr/bin/env python3
"""The batches of a unity build held free of names that one file leaks into
the files after it.

A unity build compiles the sources of a target in batches, each batch one
translation unit that includes its files in turn. What a file declares for
itself alone is then seen by every file after it in the batch, and nothing
reports it when the meaning of a later file changes:
  - an internal name (anonymous namespace, `static` at namespace scope) of
    one file that a later file looks up: in the namespace of the
    declaration or one inside it, through a using-directive of it, or
    qualified by its name; in the later file or in a header of the project
    it includes (which may be read for the first time after the earlier
    file). The name joins the later file's lookup: a helper of another
    signature becomes an overload candidate of an unqualified call, which
    implicit conversions may prefer to the intended one;
  - the same for a type alias or using-declaration at namespace scope of a
    .cc file, unless the later file (or its headers) declares it alike;
  - a using-directive at namespace scope of a .cc file (`using namespace`):
    it brings a whole namespace into the later files; only the standard
    literal namespaces, which hold nothing but literal suffixes, may stay;
  - a #define of a .cc file that the file does not #undef again.
A type that the later file defines itself is not reported: its own
definition hides the other one, or the compiler rejects the pair. Each leak
is listed with its batch; exits 1 if there is one. The cure is a more
specific name for the helper, or the file listed in cmake/unity.cmake to be
compiled on its own.

The batches are read from the build tree: CMake writes each one as
CMakeFiles/<target>.dir/Unity/unity_<n>_<lang>.<ext>, a list of #includes of
the batch's sources in order (those its compile_commands.json names, when
there is one: a new configure leaves older batches behind). The script only
reads sources; it needs no compiler. It reads the C++ a little like a
compiler's first pass: it tracks namespace scopes by their braces and takes
the declared name of every declaration at namespace scope; what it cannot
read as a declaration it leaves alone. Identifiers after `.` and `->` are
members, not lookups; a call of an all-capitals name at namespace scope,
TEST(Suite, Case) { ... }, is a macro's use.
Usage: unity_batches.py <build dir>
"""

import collections
import json
import pathlib
import re
import sys

# Using-directives that cannot change the meaning of another file: these
# namespaces hold only literal operators with suffixes reserved to the
# standard library.
HARMLESS_DIRECTIVES = {
    "std::literals", "std::chrono_literals", "std::string_literals",
    "std::string_view_literals", "std::literals::chrono_literals",
    "std::literals::string_literals", "std::literals::string_view_literals",
}

# Kinds of declaration that name a type.
TYPE_KINDS = {"struct", "class", "union", "enum", "alias", "using"}

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|>>|\.\.\.|[^\s\w])
""", re.VERBOSE)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^()\\\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                     r"|'(?:\\.|[^'\\\n])+'", re.DOTALL)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(\w+)[ \t]*(\w*)(.*)$")
KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "char", "class", "const", "consteval",
    "constexpr", "constinit", "decltype", "delete", "double", "enum", "explicit",
    "extern", "false", "float", "friend", "inline", "int", "long", "mutable",
    "namespace", "noexcept", "nullptr", "operator", "override", "final", "return",
    "short", "signed", "sizeof", "static", "static_assert", "struct", "template",
    "this", "thread_local", "true", "typedef", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "requires", "concept", "default",
}


def strip_comments(text):
    """The text with comments blanked (line breaks kept); literals stay."""
    def blank(m):
        s = m.group(0)
        if s.startswith("/"):
            return "".join("\n" if c == "\n" else " " for c in s)
        return s
    return COMMENT.sub(blank, text)


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)


class Source:
    """One .cc file (or header) read for what it declares and the
    identifiers it uses."""

    def __init__(self, path):
        self.path = path
        self.includes = INCLUDE.findall(path.read_text(encoding="utf-8"))
        self.internal = {}    # name -> (kind, line)
        self.introduced = {}  # alias or using-declaration name -> (text, line)
        self.header_introduced = {}  # the same in the headers it includes
        self.directives = []  # (namespace, line)
        self.macros = []      # (name, line) left defined at the end
        code = self._preprocess(strip_comments(path.read_text(encoding="utf-8")))
        self.tokens = self._tokenize(code)
        # Identifiers as looked up, with the named namespaces around the use:
        # (name, path) unqualified, or (qualifier, name) after `qualifier::`;
        # members after `.` and `->` are not looked up in namespaces.
        self.used = set()
        self.qualified = set()
        self.open_namespaces = set()  # the last components of using-directives
        paths = self._namespace_paths()
        enumerators = self._enum_bodies()
        for i, (kind, text, _) in enumerate(self.tokens):
            before = self.tokens[i - 1][1] if i else ""
            if kind != "ident" or before in (".", "->") or i in enumerators:
                continue
            if before == "::":
                self.qualified.add((self.tokens[i - 2][1] if i >= 2 else "", text))
            elif before == "namespace" and i >= 2 and self.tokens[i - 2][1] == "using":
                j = i
                while j + 2 < len(self.tokens) and self.tokens[j + 1][1] == "::":
                    j += 2
                self.open_namespaces.add(self.tokens[j][1])
            else:
                self.used.add((text, paths[i]))
        # Types this file defines itself: its own definition is found first.
        self.types = set()
        for i in range(len(self.tokens) - 1):
            if self.tokens[i][1] in ("struct", "class", "enum", "union", "using") and \
                    self.tokens[i + 1][0] == "ident":
                self.types.add(self.tokens[i + 1][1])
        self.namespace = ()
        self._read_scopes()

    def _enum_bodies(self):
        """The indexes of the tokens that declare enumerators."""
        toks = self.tokens
        inside = set()
        for i, (_, text, _) in enumerate(toks):
            if text != "enum":
                continue
            j = i + 1
            while j < len(toks) and toks[j][1] not in ("{", ";", "(", ")"):
                j += 1
            if j < len(toks) and toks[j][1] == "{":
                end = j
                while end < len(toks) and toks[end][1] != "}":
                    end += 1
                inside.update(range(j + 1, end))
        return inside

    def _namespace_paths(self):
        """The path of named namespaces around each token."""
        toks = self.tokens
        opening = {}  # index of a namespace's `{` -> its named components
        for i, (_, text, _) in enumerate(toks):
            if text != "namespace" or (i and toks[i - 1][1] == "using"):
                continue
            parts = []
            j = i + 1
            while j < len(toks) and (toks[j][0] == "ident" or toks[j][1] == "::"):
                if toks[j][0] == "ident":
                    parts.append(toks[j][1])
                j += 1
            if j < len(toks) and toks[j][1] == "{":
                opening[j] = parts
        stack = []
        path = ()
        paths = []
        for i, (_, text, _) in enumerate(toks):
            paths.append(path)
            if text == "{":
                stack.append(path)
                if i in opening:
                    path = path + tuple(opening[i])
            elif text == "}" and stack:
                path = stack.pop()
        return paths

    def take_headers(self, headers):
        """Adds the identifiers of the project headers this file includes,
        directly or not: a header first included by a later file of a batch
        is read after the earlier files' declarations as well."""
        for header in headers:
            self.used |= header.used
            self.qualified |= header.qualified
            self.open_namespaces |= header.open_namespaces
            for name, declared in header.introduced.items():
                self.header_introduced.setdefault(name, declared)
            self.types |= header.types

    def names(self, name, namespace):
        """Whether this file looks `name` up where a declaration of it in the
        namespace `namespace` (a path of names) is found: an unqualified use
        inside that namespace, or in any namespace that opens it with a
        using-directive, or a use qualified by the namespace's name."""
        last = namespace[-1] if namespace else ""
        if (last, name) in self.qualified:
            return True
        for used, path in self.used:
            if used == name and (path[:len(namespace)] == namespace or
                                 last in self.open_namespaces):
                return True
        return False

    def _preprocess(self, text):
        """Blanks the preprocessor lines after noting #define and #undef."""
        lines = text.split("\n")
        defined = {}
        i = 0
        while i < len(lines):
            m = DIRECTIVE.match(lines[i])
            if not m:
                i += 1
                continue
            start = i
            while lines[i].endswith("\\") and i + 1 < len(lines):
                i += 1
            if m.group(1) == "define":
                defined[m.group(2)] = start + 1
            elif m.group(1) == "undef":
                defined.pop(m.group(2), None)
            for j in range(start, i + 1):
                lines[j] = ""
            i += 1
        self.macros = sorted(defined.items(), key=lambda item: item[1])
        return "\n".join(lines)

    @staticmethod
    def _tokenize(code):
        tokens = []
        line = 1
        pos = 0
        for m in TOKEN.finditer(code):
            line += code.count("\n", pos, m.start())
            pos = m.start()
            kind = m.lastgroup if m.lastgroup != "delim" else "raw"
            if kind in ("raw", "string", "char"):
                kind = "literal"
            tokens.append((kind, m.group(0), line))
        return tokens

    def _read_scopes(self):
        """Walks the namespace scopes, reading each declaration in them."""
        toks = self.tokens
        scopes = []  # True for an anonymous namespace, False for a named one
        paths = []   # the path of named namespaces, as scopes
        stmt = []
        i = 0
        while i < len(toks):
            kind, text, line = toks[i]
            if text == "{":
                words = [t[1] for t in stmt]
                if words[:1] == ["inline"]:
                    words = words[1:]
                if words[:1] == ["namespace"]:
                    scopes.append(len(words) == 1)
                    outer = paths[-1] if paths else ()
                    paths.append(outer + tuple(w for w in words[1:] if w != "::"))
                    self.namespace = paths[-1]
                    stmt = []
                    i += 1
                    continue
                if words == ["extern"] or (words[:1] == ["extern"] and stmt[1][0] == "literal"):
                    scopes.append(any(scopes))  # extern "C" { ... }: same scope
                    paths.append(paths[-1] if paths else ())
                    stmt = []
                    i += 1
                    continue
                end = self._matching(i)
                body = toks[i + 1:end]
                before = stmt[-1][1] if stmt else ""
                if self._in_member_inits(stmt):
                    # `T::T(...) : a_{...}, b_{...} {`: only the brace after
                    # the last initializer opens the body
                    function_body = before in (")", "{}")
                else:
                    function_body = self._declare(stmt, any(scopes), body)
                i = end + 1
                if function_body:
                    stmt = []
                else:  # the rest of a variable's or a class's declaration
                    stmt.append(("body", "{}", line))
                continue
            if text == "}":
                if scopes:
                    scopes.pop()
                    paths.pop()
                self.namespace = paths[-1] if paths else ()
                stmt = []
                i += 1
                continue
            if text == ";":
                self._declare(stmt, any(scopes), None)
                stmt = []
                i += 1
                continue
            stmt.append(toks[i])
            i += 1

    @staticmethod
    def _in_member_inits(stmt):
        """Whether `stmt` ends inside a constructor's member initializers."""
        depth = 0
        closed = False
        for _, text, _ in stmt:
            if text == "(":
                depth += 1
            elif text == ")":
                depth -= 1
                closed = closed or depth == 0
            elif text == "=" and depth == 0 and not closed:
                return False  # a variable's initializer
            elif text == ":" and depth == 0 and closed:
                return True
        return False

    def _matching(self, i):
        depth = 0
        for j in range(i, len(self.tokens)):
            if self.tokens[j][1] == "{":
                depth += 1
            elif self.tokens[j][1] == "}":
                depth -= 1
                if depth == 0:
                    return j
        return len(self.tokens) - 1

    def _declare(self, stmt, anonymous, body):
        """Notes the name a declaration at namespace scope declares. Returns
        whether a brace after `stmt` is a function's body."""
        if any(t[0] == "body" for t in stmt):
            return False  # the tail of `T x{...}` or `struct S {...} s`
        toks = self._strip_prefix(stmt)
        if not toks:
            return False
        words = [t[1] for t in toks]
        line = toks[0][2]
        if words[0] == "using":
            if len(words) > 1 and words[1] in ("namespace", "enum"):
                self.directives.append(("".join(words[2:]) or words[1], line))
            elif "=" in words:
                name = words[1]
                self._note_introduced(name, " ".join(words), line, anonymous, "alias")
            else:
                name = words[-1]
                self._note_introduced(name, " ".join(words), line, anonymous, "using")
            return False
        if words[0] in ("static_assert", "extern", "friend"):
            return False
        if words[0] in ("struct", "class", "union", "enum"):
            scoped = words[0] == "enum" and len(words) > 1 and words[1] in ("class", "struct")
            names = [t for t in words[1:] if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
            if "(" not in words and names:
                if anonymous and "=" not in words:
                    self._note(names[0], words[0], line)
                    if words[0] == "enum" and not scoped and body is not None:
                        for name in self._enumerators(body):
                            self._note(name, "enumerator", line)
                return False
        is_static = "static" in words
        if not (anonymous or is_static):
            return self._looks_like_function(toks)
        name, function = self._declarator(toks)
        if name and re.fullmatch(r"[A-Z][A-Z0-9_]{3,}", name) and function:
            return True  # a macro's use, TEST(Suite, Case) { ... }
        if name:
            self._note(name, "function" if function else "variable", line)
        return function

    @staticmethod
    def _strip_prefix(stmt):
        """The declaration without template heads, attributes and the
        access labels of a class."""
        toks = list(stmt)
        changed = True
        while changed and toks:
            changed = False
            if toks[0][1] == "template" and len(toks) > 1 and toks[1][1] == "<":
                depth = 0
                for j in range(1, len(toks)):
                    if toks[j][1] == "<":
                        depth += 1
                    elif toks[j][1] == ">":
                        depth -= 1
                    elif toks[j][1] == ">>":
                        depth -= 2
                    if depth <= 0:
                        toks = toks[j + 1:]
                        changed = True
                        break
                else:
                    return []
            elif len(toks) > 1 and toks[0][1] == "[" and toks[1][1] == "[":
                for j in range(2, len(toks) - 1):
                    if toks[j][1] == "]" and toks[j + 1][1] == "]":
                        toks = toks[j + 2:]
                        changed = True
                        break
                else:
                    return []
        return toks

    @staticmethod
    def _enumerators(body):
        names = []
        expect = True
        depth = 0
        for kind, text, _ in body:
            if text in ("(", "{", "<"):
                depth += 1
            elif text in (")", "}", ">"):
                depth -= 1
            elif text == "," and depth == 0:
                expect = True
                continue
            if expect and kind == "ident" and depth == 0:
                names.append(text)
                expect = False
        return names

    @staticmethod
    def _declarator(toks):
        """(name, is a function) of a simple declaration, or (None, False)."""
        depth_angle = 0
        for j, (kind, text, _) in enumerate(toks):
            if text == "<":
                depth_angle += 1
            elif text == ">":
                depth_angle = max(0, depth_angle - 1)
            elif text == ">>":
                depth_angle = max(0, depth_angle - 2)
            elif depth_angle:
                continue
            elif text == "operator":
                return None, True  # operators are looked up by their types
            elif text in ("(", "=", "["):
                k = j - 1
                if text == "(" and k >= 0 and toks[k][1] == ")":
                    return None, False  # a function pointer's declarator
                if k < 0 or toks[k][0] != "ident" or toks[k][1] in KEYWORDS:
                    return None, False
                if k >= 1 and toks[k - 1][1] == "::":
                    return None, text == "("  # a member defined out of line
                return toks[k][1], text == "("
        last = [t for t in toks if t[0] == "ident" and t[1] not in KEYWORDS]
        if last and toks[-1][0] == "ident" and (len(toks) < 2 or toks[-2][1] != "::"):
            return toks[-1][1], False
        return None, False

    @staticmethod
    def _looks_like_function(toks):
        words = [t[1] for t in toks]
        if "(" not in words:
            return False
        return "=" not in words[:words.index("(")]

    def _note(self, name, kind, line):
        self.internal.setdefault(name, (kind, line, self.namespace))

    def _note_introduced(self, name, text, line, anonymous, kind):
        text = text.replace("using nimbrook :: ", "using ").replace(" :: ", "::")
        self.introduced.setdefault(name, (text, line, self.namespace))
        if anonymous:
            self.internal.setdefault(name, (kind, line, self.namespace))


class Headers:
    """The project headers a file includes, directly or not, each read once."""

    def __init__(self, roots):
        self.roots = roots
        self.read = {}

    def _resolve(self, name, including):
        for root in [including.parent] + self.roots:
            candidate = root / name
            if candidate.is_file():
                return candidate.resolve()
        return None  # a header of a library found on the include path

    def of(self, source):
        seen = {}
        todo = [(name, source.path) for name in source.includes]
        while todo:
            name, including = todo.pop()
            path = self._resolve(name, including)
            if path is None or path in seen:
                continue
            if path not in self.read:
                self.read[path] = Source(path)
            seen[path] = self.read[path]
            todo.extend((n, path) for n in self.read[path].includes)
        return seen.values()


def source_root(build):
    """The source tree of a build tree, from its CMakeCache.txt."""
    cache = (build / "CMakeCache.txt").read_text(encoding="utf-8")
    m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.MULTILINE)
    return pathlib.Path(m.group(1))


def read_batches(build):
    """{target: [[source paths of a batch, in order], ...]} from the
    unity sources CMake generated."""
    batches = collections.defaultdict(list)
    include = re.compile(r'^#include "([^"]+)"', re.MULTILINE)
    # A new configure leaves the batches of an older one behind: the build's
    # compile commands name the current ones.
    commands = build / "compile_commands.json"
    current = None
    if commands.is_file():
        current = {pathlib.Path(c["file"]).resolve()
                   for c in json.loads(commands.read_text(encoding="utf-8"))}
    for unity in sorted(build.glob("**/CMakeFiles/*.dir/Unity/unity_*")):
        if unity.suffix in (".o", ".d", ".obj"):
            continue
        if current is not None and unity.resolve() not in current:
            continue
        target = unity.parent.parent.name[:-len(".dir")]
        files = [pathlib.Path(p) for p in include.findall(unity.read_text(encoding="utf-8"))]
        if files:
            batches[target].append((unity.name, files))
    return batches


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    build = pathlib.Path(sys.argv[1])
    batches = read_batches(build)
    if not batches:
        print(f"{build}: no unity batches (a build without unity builds): nothing to check")
        return 0
    root = source_root(build)
    headers = Headers([root / "src", root / "tests", root / "tools", root / "python"])
    sources = {}
    faults = []
    checked = 0
    for target in sorted(batches):
        for unity, files in batches[target]:
            checked += 1
            for path in files:
                if path not in sources:
                    sources[path] = Source(path)
                    sources[path].take_headers(headers.of(sources[path]))
            for i, earlier in enumerate(files):
                a = sources[earlier]
                leaks = []
                for name, line in a.macros:
                    if i + 1 < len(files):
                        leaks.append(f"#define {name} (line {line}) is not #undef'd")
                for namespace, line in a.directives:
                    if i + 1 < len(files) and namespace not in HARMLESS_DIRECTIVES:
                        leaks.append(f"using namespace {namespace} (line {line})")
                for later in files[i + 1:]:
                    b = sources[later]
                    for name in sorted(set(a.internal) | set(a.introduced)):
                        kind, line, namespace = a.internal.get(name) or \
                            ("using",) + a.introduced[name][1:]
                        if not b.names(name, namespace):
                            continue
                        if name in a.introduced and a.introduced[name][0] in (
                                b.introduced.get(name, (None,))[0],
                                b.header_introduced.get(name, (None,))[0]):
                            continue  # the same alias or using-declaration
                        if kind in TYPE_KINDS and name in b.types:
                            continue  # the later file's own type hides it
                        leaks.append(f"{kind} {name} (line {line}) is named in {later.name}")
                for leak in leaks:
                    faults.append(f"{target} {unity}: {earlier}: {leak}")
    files = len(sources)
    print(f"{checked} batches of {len(batches)} targets, {files} files")
    if faults:
        print(f"{len(faults)} names leak into later files of a batch:")
        for fault in faults:
            print(f"  {fault}")
        print("Rename the helper to something specific, or list the file in "
              "cmake/unity.cmake to compile it on its own.")
        return 1
    print("No file leaks a name into the files after it in its batch.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

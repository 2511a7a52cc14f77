#!/usr/bin/env python3
"""The README names every environment variable the programs read.

Reads the programs' sources (apps/*/src, libs/*/src, libs/*/include; the test support
library and every tests/ folder aside) and finds each read of the environment:
  - getenv (std::, ::, secure_, GLib's g_getenv) with the variable's name written in
    the call, held in a constant (kRuntimeDirEnv = "..."), taken from a list the call
    loops over (for (const char* name : {"A", "B"})), or passed in by the callers of a
    small helper (env_text("VORLIX_PW_TIMEOUT_SECS")), helper of a helper included;
  - import.meta.env.NAME in the front end (apps/desktop/frontend/src), set when it is
    built.
Exits 1, naming each variable and where it is read, when README.md does not name it;
exits 1 too when a read's variable cannot be told from the sources (write the name
where the reader can see it). Run with the repository root. The table at the end checks
the reader itself on small samples first.
"""
import pathlib
import re
import sys

GETENV = re.compile(r"(?<![\w.])(?:std::|::)?(?:secure_getenv|g_getenv|getenv)\s*\(")
NAME = re.compile(r'^"([A-Za-z_][A-Za-z0-9_]*)"$')
CONSTANT = re.compile(r'\b(k[A-Z]\w*)\s*(?:\[\s*\])?\s*(?:=\s*|\{\s*)"([A-Za-z_][A-Za-z0-9_]*)"\s*[;}]')
FUNCTION = re.compile(r"\b([A-Za-z_]\w*)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{")
FRONT_END = re.compile(r"import\.meta\.env(?:\.([A-Za-z_][A-Za-z0-9_]*)|\s*\[)")
MAX_DEPTH = 4
CALL_AFTER = {"return", "co_return", "co_await", "else", "case", "not", "and", "or"}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}


def without_comments(text):
    """The source with comments blanked (strings kept: they hold the names)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def first_argument(text, open_paren):
    """The first argument of the call whose "(" is at open_paren, trimmed."""
    depth, i = 0, open_paren
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i].strip()
        elif c == "," and depth == 1:
            return text[open_paren + 1:i].strip()
        elif c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            i = j
        i += 1
    return ""


class Sources:
    def __init__(self, files):
        self.files = files  # path -> text without comments
        self.constants = {}
        for text in files.values():
            for m in CONSTANT.finditer(text):
                self.constants.setdefault(m.group(1), m.group(2))

    def line(self, path, pos):
        return f"{path}:{self.files[path].count(chr(10), 0, pos) + 1}"

    def resolve(self, argument, path, pos, depth=0):
        """The variables `argument` (an expression at pos in path) may name, or None."""
        argument = re.sub(r"\.(c_str|data)\(\)$", "", argument.strip())
        if m := NAME.match(argument):
            return {m.group(1)}
        if not re.fullmatch(r"[A-Za-z_][\w:]*", argument):
            return None
        ident = argument.split("::")[-1]
        text = self.files[path]
        start = 0
        for m in FUNCTION.finditer(text, 0, pos):
            if m.group(1) not in KEYWORDS:
                start = m.start()
        loop = None
        for loop in re.finditer(r"for\s*\([^:;()]*\b" + ident + r"\s*:\s*\{([^}]*)\}", text[start:pos]):
            pass
        if loop:
            return set(re.findall(r'"([A-Za-z_][A-Za-z0-9_]*)"', loop.group(1)))
        if depth < MAX_DEPTH and (names := self.from_callers(ident, path, pos, depth)) is not None:
            return names
        if ident in self.constants:
            return {self.constants[ident]}
        return None

    def from_callers(self, ident, path, pos, depth):
        """`ident` is a parameter of the function around pos: what its callers pass."""
        text = self.files[path]
        enclosing = None
        for m in FUNCTION.finditer(text, 0, pos):
            if m.group(1) not in KEYWORDS and re.search(r"\b" + ident + r"\b", m.group(2)):
                enclosing = m
        if enclosing is None:
            return None
        function = enclosing.group(1)
        names, calls = set(), 0
        for other, body in self.files.items():
            if other != path and any(m.group(1) == function for m in FUNCTION.finditer(body)):
                continue  # a helper of the same name of that file's own
            for call in re.finditer(r"(?<![\w.>])" + function + r"\s*\(", body):
                if other == path and call.start() == enclosing.start(1):
                    continue
                before = re.search(r"([\w>&*]+)\s+$", body[max(0, call.start() - 40):call.start()])
                if before and before.group(1) not in CALL_AFTER:
                    continue  # a declaration or definition, not a call
                got = self.resolve(first_argument(body, call.end() - 1), other, call.start(), depth + 1)
                if got is None:
                    return None
                names |= got
                calls += 1
        return names if calls else None

    def reads(self):
        """{variable: [where it is read]}, [reads whose variable cannot be told]."""
        found, unknown = {}, []
        for path, text in self.files.items():
            for m in GETENV.finditer(text):
                where = self.line(path, m.start())
                names = self.resolve(first_argument(text, m.end() - 1), path, m.start())
                if not names:
                    unknown.append(where)
                    continue
                for name in names:
                    found.setdefault(name, []).append(where)
        return found, unknown


def front_end_reads(files):
    found, unknown = {}, []
    for path, text in files.items():
        for m in FRONT_END.finditer(text):
            where = f"{path}:{text.count(chr(10), 0, m.start()) + 1}"
            if m.group(1):
                found.setdefault(m.group(1), []).append(where)
            else:
                unknown.append(where)
    return found, unknown


def product_sources(root):
    files = {}
    for pattern in ("apps/*/src/**/*", "libs/*/src/**/*", "libs/*/include/**/*"):
        for path in sorted(root.glob(pattern)):
            rel = path.relative_to(root).as_posix()
            if path.suffix not in (".cpp", ".h", ".hpp") or rel.startswith("libs/testsupport/") or "/tests/" in rel:
                continue
            files[rel] = without_comments(path.read_text(encoding="utf-8", errors="replace"))
    front = {}
    for path in sorted((root / "apps/desktop/frontend/src").rglob("*")):
        if path.suffix in (".ts", ".tsx") and ".test." not in path.name:
            front[path.relative_to(root).as_posix()] = without_comments(path.read_text(encoding="utf-8"))
    return files, front


def self_check():
    samples = {
        "a.cpp": 'void f() { getenv("LITERAL_A"); }\n'
                 'inline constexpr char kHeld[] = "HELD_B";\n'
                 'void g() { std::getenv(kHeld); }\n'
                 'void h() { for (const char* name : {"LOOP_C", "LOOP_D"}) { if (std::getenv(name)) {} } }\n'
                 'std::optional<std::string> env_text(const char* name) {\n  const char* v = ::getenv(name);\n}\n'
                 'std::optional<fs::path> absolute(const char* key) { return env_text(key); }\n'
                 'void i() { env_text("HELPER_E"); }\n'
                 'void m(int i) { std::getenv(names[i]); }\n',
        "b.cpp": 'void j(const std::string& k) { absolute(k.c_str()); }\nvoid l() { j("TWICE_F"); }\n'
                 '// getenv("COMMENTED")\nstd::string name = "not a variable";\n',
    }
    sources = Sources({p: without_comments(t) for p, t in samples.items()})
    found, unknown = sources.reads()
    expected = {"LITERAL_A", "HELD_B", "LOOP_C", "LOOP_D", "HELPER_E", "TWICE_F"}
    assert set(found) == expected, sorted(found)
    assert len(unknown) == 1, unknown  # getenv(names[i]) cannot be told
    front, dynamic = front_end_reads({"c.ts": "const a = import.meta.env.VITE_A;\nconst b = import.meta.env[key];\n"})
    assert set(front) == {"VITE_A"} and len(dynamic) == 1, (front, dynamic)


def main():
    self_check()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    native, front = product_sources(root)
    found, unknown = Sources(native).reads()
    front_found, front_unknown = front_end_reads(front)
    for name, where in front_found.items():
        found.setdefault(name, []).extend(where)
    unknown += front_unknown
    readme = (root / "README.md").read_text(encoding="utf-8")
    missing = {name: where for name, where in found.items() if not re.search(r"(?<![\w])" + name + r"(?![\w])", readme)}
    for name in sorted(missing):
        print(f"README.md does not name {name}, read at {', '.join(missing[name])}")
    for where in unknown:
        print(f"{where}: the environment variable read here cannot be told from the sources; write its name where it is read")
    if missing or unknown:
        return 1
    print(f"README.md names all {len(found)} environment variables the programs read")
    return 0


if __name__ == "__main__":
    sys.exit(main())

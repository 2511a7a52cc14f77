#!/usr/bin/env python3
"""No function in the product's code is longer than one screen.

A function that needs more than a screen to read is several steps written as one; each
step then shares every local of the others. This check reads the product's sources
(libs/*/src, libs/*/include, apps/*/src; tests, benchmarks and the
libraries only tests link are not read), finds each
function body by matching its braces (comments, strings and preprocessor lines left
out) and lists, longest first, every one over LIMIT lines, counted from the line that
names the function to the line of its closing brace. A lambda counts as part of the
function it is written in.

The front end's sources (apps/desktop/frontend/src, .ts and .tsx; its tests and
declaration files are not read) are held to the same rule. They are read by the front
end's own TypeScript parser (long_functions_ts.cjs, run by Node), which reads strings,
template literals, regular expressions, comments and JSX text as the compiler does: a
function is a function declaration or expression, an arrow function or a method, and the
functions written inside one (a component's handlers and effects) count as part of it.

Tables are the exception: a function whose body is one list of rows (TABLES, each with
its reason) reads as a table, however long.

Run with the repository root; exits 1 and lists each finding (file:line: name lines)
when one is found, 0 otherwise. With --all it lists every finding and exits 0. The
table at the end checks the reader itself on small samples first.
"""
import json
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from blocking_jobs_own import blank_comments_and_strings, matching  # noqa: E402

LIMIT = 80

# (path, function name, why it may be long)
TABLES = [
    ("apps/desktop/src/commands.cpp", "command_table",
     "the desktop's command table: one row per command with its arguments and where it runs"),
]

FRONTEND = "apps/desktop/frontend"
TS_READER = pathlib.Path(__file__).resolve().parent / "long_functions_ts.cjs"

# Libraries only the tests link: the stateful fake cloud and the helpers that start real peers.
TEST_ONLY = {"testsupport"}

SCOPE_KEYWORDS = re.compile(r"^(?:template\s*<.*>\s*)?(?:namespace|class|struct|union|enum|extern)\b", re.S)
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
           "noexcept", "requires", "static_assert", "co_return", "co_await", "co_yield"}
IDENT_BEFORE = re.compile(r"(operator\s*[^\s(]+|~?[A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^()]*>)?\s*$")


def blank_preprocessor(text):
    """Preprocessor lines (with their continuations) as blanks, lines kept."""
    out, continued = [], False
    for line in text.split("\n"):
        if continued or line.lstrip().startswith("#"):
            continued = line.rstrip().endswith("\\")
            out.append(" " * len(line))
        else:
            out.append(line)
    return "\n".join(out)


def top_parens(header):
    """Index of each '(' outside template brackets and other parentheses."""
    depth, k = 0, 0
    while k < len(header):
        c = header[k]
        if c == "<":
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif c == "(":
            if depth == 0:
                yield k
            end = matching(header, k)
            if end is None:
                return
            k = end
            continue
        k += 1


def function_name(header):
    """The name a function header declares, or None when the header declares no function."""
    head = " ".join(header.split())
    if not head or SCOPE_KEYWORDS.match(head):
        return None
    for at in top_parens(head):
        before = head[:at]
        if "=" in re.sub(r"operator\s*[^\s(]+|<[^()]*>", "", before):
            return None  # an initialiser, e.g. a lambda or a table stored in a variable
        m = IDENT_BEFORE.search(before)
        if not m:
            return None
        name = m.group(1)
        if name in CONTROL:
            continue
        qual = re.search(r"((?:[A-Za-z_][A-Za-z0-9_]*(?:<[^()]*>)?::)*)\s*" + re.escape(name) + r"\s*(?:<[^()]*>)?\s*$",
                         before)
        return (qual.group(1) if qual else "") + name
    return None


def is_member_initialiser(header):
    """A brace that opens a member's initialiser in a constructor's list (`: a_{x}`)."""
    head = " ".join(header.split())
    at = next((k for k in top_parens(head) if not re.search(r"\b(?:requires|decltype|noexcept)\s*$", head[:k])), -1)
    if at < 0:
        return False
    end = matching(head, at)
    if end is None:
        return False
    rest = head[end:]
    return bool(re.match(r"\s*(?:noexcept\b\s*)?:(?!:)", rest)) and bool(re.search(r"[A-Za-z0-9_>]\s*$", rest))


def functions(text):
    """(name, first line, line count) of each function body in one source text."""
    clean = blank_preprocessor(blank_comments_and_strings(text))
    found = []

    def scan(start, stop):
        header_from = start
        i = start
        while i < stop:
            c = clean[i]
            if c in ";}":
                header_from = i + 1
            elif c == "(":
                end = matching(clean, i)
                i = (end if end else i + 1)
                continue
            elif c == "{":
                end = matching(clean, i)
                if end is None:
                    return
                header = clean[header_from:i]
                if is_member_initialiser(header):
                    i = end
                    continue
                name = function_name(header)
                if name:
                    named_at = header_from + header.find(name.split("::")[-1]) if name else i
                    first = clean.count("\n", 0, named_at) + 1
                    last = clean.count("\n", 0, end - 1) + 1
                    found.append((name, first, last - first + 1))
                elif SCOPE_KEYWORDS.match(" ".join(header.split())):
                    scan(i + 1, end - 1)
                i = end
                header_from = i
                continue
            i += 1

    scan(0, len(clean))
    return found


def allowed(path, name):
    return any(path == p and name.split("::")[-1] == n for p, n, _ in TABLES)


class ReaderMissing(Exception):
    """The front end's sources cannot be read: no Node, or the front end's packages are not installed."""


def ts_functions(root, files):
    """(path, name, first line, line count) of each function of [(path, text)] TypeScript sources."""
    node = shutil.which("node")
    package = root / FRONTEND / "node_modules" / "typescript"
    if node is None or not package.is_dir():
        raise ReaderMissing(f"reading the front end needs node and {package} (scripts/setup.sh installs it)")
    request = json.dumps({"typescript": str(package.resolve()), "files": files})
    done = subprocess.run([node, str(TS_READER)], input=request, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise ReaderMissing(f"the front end's reader failed: {done.stderr.strip()}")
    return [tuple(row) for row in json.loads(done.stdout)]


def frontend_sources(root):
    """(path, text) of the front end's product sources."""
    src = root / FRONTEND / "src"
    return [(path.relative_to(root).as_posix(), path.read_text(errors="replace"))
            for path in sorted(src.rglob("*"))
            if path.is_file() and path.suffix in (".ts", ".tsx") and not path.name.endswith(".d.ts")]


def long_functions(root, ts_found=None):
    """(lines, path, line, name) of each function over LIMIT, and how many were read.

    ts_found: the front end's functions when they were read already (see main)."""
    rows, read = [], 0
    for rel, name, line, count in (ts_functions(root, frontend_sources(root)) if ts_found is None else ts_found):
        read += 1
        if count > LIMIT and not allowed(rel, name):
            rows.append((count, rel, line, name))
    dirs = [*root.glob("libs/*/src"), *root.glob("libs/*/include"), *root.glob("apps/*/src")]
    for d in dirs:
        if d.parent.name in TEST_ONLY:
            continue
        for path in sorted(d.rglob("*")):
            if path.suffix not in (".cpp", ".h", ".hpp") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            for name, line, count in functions(path.read_text(errors="replace")):
                read += 1
                if count > LIMIT and not allowed(rel, name):
                    rows.append((count, rel, line, name))
    return sorted(rows, key=lambda r: (-r[0], r[1], r[2])), read


# The reader on samples: (source, [(name, lines)] expected).
SAMPLES = [
    ("int f(int a) {\n  return a;\n}\n", [("f", 3)]),
    ("namespace n {\nstruct S {\n  void g() const {\n  }\n};\n}\n", [("g", 2)]),
    ("auto A::run(std::string s) -> Result<int> {\n  if (x) {\n  }\n  auto l = [&] {\n  };\n}\n", [("A::run", 6)]),
    ("A::A(int x) : a_{x}, b_(x) {\n  go();\n}\n", [("A::A", 3)]),
    ("const Table kRows[] = {\n  {1, 2},\n};\nvoid h() {}\n", [("h", 1)]),
    ("void s() {\n  const char* t = \"{\";\n  // }\n}\n", [("s", 4)]),
    ("#define X {\nvoid m() {\n}\n", [("m", 2)]),
    ("template <class T>\nrequires (sizeof(T) > 1)\nT id(T t) {\n  return t;\n}\n", [("id", 3)]),
    ("enum class K : int { a, b };\nbool operator==(K, K) {\n  return true;\n}\n", [("operator==", 3)]),
    ("asio::awaitable<void> co() {\n  co_await f();\n}\n", [("co", 3)]),
]

# The front end's reader on samples: (file name, source, [(name, first line, lines)] expected).
SAMPLE_PREFIX = "sample:"
TS_SAMPLES = [
    # Braces in strings, a template literal with a nested ${}, a regular expression and comments.
    ("a.ts", "export function f(s: string) {\n  const a = \"}\" + '{';\n  const b = `${s}}${`{${ {x: 1}.x }`}`;\n"
             "  const r = /[}{]\\}/g; // }\n  /* { */\n  return a + b + r.source;\n}\n",
     [("f", 1, 7)]),
    # JSX text with an apostrophe and a '//' that are neither a string nor a comment; the
    # handler and the effect inside the component are part of it.
    ("b.tsx", "export function Card() {\n  const go = () => {\n    run();\n  };\n  useEffect(() => {\n  }, []);\n"
              "  return (\n    <p onClick={go}>Don't stop: http://x {\"}\"} /* not a comment</p>\n  );\n}\n"
              "const Other = memo(() => <b>{'{'}</b>);\n",
     [("Card", 1, 10), ("Other", 11, 1)]),
    # An arrow stored in a variable is named by it, from the variable's line; methods of a
    # class and of an object count one by one; a signature without a body is no function.
    ("c.ts", "declare function d(): void;\ninterface I { m(): void }\nexport const g =\n  <T,>(x: T): T => {\n"
             "    return x;\n  };\nclass K {\n  constructor() {\n  }\n  get v() {\n    return 1;\n  }\n}\n"
             "const o = {\n  a() {\n  },\n  b: function () {\n  },\n};\n",
     [("g", 3, 4), ("constructor", 8, 2), ("v", 10, 3), ("a", 15, 2), ("b", 17, 2)]),
    # A regular expression after a closing parenthesis of a condition, and a division.
    ("d.ts", "function h(n: number) {\n  if (n) /{/.test('x');\n  return n / 2 / 1;\n}\n", [("h", 1, 4)]),
]


def main():
    for text, expected in SAMPLES:
        got = [(name, count) for name, _, count in functions(text)]
        if got != expected:
            print(f"reader check failed on: {text!r}: {got}")
            return 2
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    root = pathlib.Path(args[0] if args else ".")
    try:
        # One run of Node for the samples and the sources: starting it (and loading
        # TypeScript) is most of the time the reading takes.
        samples = [(SAMPLE_PREFIX + file, text) for file, text, _ in TS_SAMPLES]
        found = ts_functions(root, samples + frontend_sources(root))
    except ReaderMissing as e:
        print(e)
        return 2
    for file, text, expected in TS_SAMPLES:
        got = [(name, first, count) for path, name, first, count in found if path == SAMPLE_PREFIX + file]
        if got != expected:
            print(f"front-end reader check failed on: {text!r}: {got}")
            return 2
    rows, read = long_functions(root, [row for row in found if not row[0].startswith(SAMPLE_PREFIX)])
    for count, rel, line, name in rows:
        print(f"{rel}:{line}: {name} is {count} lines (over {LIMIT}); split it into named steps")
    if not rows:
        print(f"{read} functions read: none is longer than {LIMIT} lines")
    return 0 if "--all" in sys.argv or not rows else 1


if __name__ == "__main__":
    sys.exit(main())

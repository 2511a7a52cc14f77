#!/usr/bin/env python3
"""Coroutines are started on a strand, never on the I/O pool itself.

The run time's I/O pool has several threads. A coroutine started straight on it may
resume on any of them, and the waits it races against each other (`a || b`, a time
limit beside a read) cancel one another from whichever thread finishes first: a
cancellation can then reach a handler that another thread has already destroyed. So
every `co_spawn` onto a run time's `io` executor goes through `make_strand`.

Reads libs/*/src, libs/*/include, libs/*/tests, apps/*/src, apps/*/tests and bench/;
exits 1 naming file:line of each `co_spawn(rt.io, ...)` (or `x.rt.io`, `rt_.io`). The
table at the end checks the reader on small samples first.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from blocking_jobs_own import blank_comments_and_strings  # noqa: E402

ON_POOL = re.compile(r"\bco_spawn\s*\(\s*(?:[A-Za-z_][\w]*(?:\.|->))*rt_?\s*\.\s*io\s*[,)]")


def findings(text):
    clean = blank_comments_and_strings(text)
    return [clean.count("\n", 0, m.start()) + 1 for m in ON_POOL.finditer(clean)]


SAMPLES = [
    ("asio::co_spawn(rt.io, body(), asio::detached);", 1),
    ("boost::asio::co_spawn(runner.rt.io, f(), use_future);", 1),
    ("co_spawn(self->rt_.io,\n  f(), detached);", 1),
    ("asio::co_spawn(asio::make_strand(rt.io), body(), asio::detached);", 0),
    ("asio::co_spawn(strand, body(rt.io), asio::detached);", 0),
    ("// asio::co_spawn(rt.io, body(), asio::detached);", 0),
    ("asio::co_spawn(impl_->io, accept_loop(), asio::detached);", 0),
]


def main():
    for text, expected in SAMPLES:
        if len(findings(text)) != expected:
            print(f"reader check failed on: {text!r}")
            return 2
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    dirs = [*root.glob("libs/*/src"), *root.glob("libs/*/include"), *root.glob("libs/*/tests"),
            *root.glob("apps/*/src"), *root.glob("apps/*/tests"), root / "bench"]
    bad = []
    for d in dirs:
        for path in sorted(d.rglob("*")):
            if path.suffix not in (".cpp", ".h", ".hpp") or not path.is_file():
                continue
            for line in findings(path.read_text(errors="replace")):
                bad.append(f"{path.relative_to(root)}:{line}: co_spawn onto the I/O pool; start it on make_strand(...)")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

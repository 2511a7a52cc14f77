#!/usr/bin/env python3
"""Every job handed to runtime::on_blocking owns what it touches.

A caller awaiting on_blocking can be cancelled (a deadline, a cancelled task) while its
job still runs on the blocking pool; the job must then touch nothing of the caller's
frame. The arguments handed to on_blocking are checked by their types when the program
is built (runtime/blocking.h refuses pointers, views, spans and std::ref); what a lambda
captures has no type to check, so this check reads the program's sources (libs/*/src,
libs/*/include, apps/*/src) and refuses, naming file:line:
  - a job lambda capturing by reference ([&], [&x], [=, &x], [p = &x]) or `this`,
    written inline or named before the co_await and passed by name (the address of a
    member of the desktop program's account services excepted: see APP_LIFETIME);
  - a job handed to a helper that passes it on (FORWARDERS) by address or through
    std::ref.
Run with the repository root; exits 1 and lists each finding when one is found. The
table at the end checks the reader itself on small samples first.
"""
import pathlib
import re
import sys

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def blank_comments_and_strings(text):
    """The source with comments and string/char literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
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
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            j = text.find(")" + delim + '"', k)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


CLOSE = {"(": ")", "[": "]", "{": "}"}


def matching(text, i):
    """Index just past the bracket that closes the one at text[i]."""
    stack = [CLOSE[text[i]]]
    j = i + 1
    while j < len(text) and stack:
        c = text[j]
        if c in CLOSE:
            stack.append(CLOSE[c])
        elif c in ")]}":
            if c != stack[-1]:
                return None
            stack.pop()
        j += 1
    return j if not stack else None


def split_args(body):
    """Top-level comma-separated pieces of an argument list (without its parentheses)."""
    args, depth, start = [], 0, 0
    for k, c in enumerate(body):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(body[start:k])
            start = k + 1
    args.append(body[start:])
    return [a.strip() for a in args]


def unwrap_move(expr):
    m = re.fullmatch(r"std::move\((.*)\)", expr.strip(), re.S)
    return unwrap_move(m.group(1)) if m else expr.strip()


# The account services (the running-browser table, the owned children, the pending
# exits) are the one exception: the desktop program destroys them only after its pools
# have stopped and joined every blocking thread, so a job may hold their address.
APP_LIFETIME = re.compile(r"&\s*(ctx\s*\.\s*)?(services|account)\s*\.")


def capture_faults(captures):
    """What in a lambda's capture list (text between [ and ]) holds the caller's things."""
    faults = []
    for cap in split_args(captures):
        cap = " ".join(cap.split())
        if not cap:
            continue
        if cap.startswith("&"):
            faults.append("captures by reference (" + cap + ")")
        elif cap == "this":
            faults.append("captures this")
        elif "=" in cap:
            init = cap.split("=", 1)[1].strip()
            if (init.startswith("&") and not APP_LIFETIME.match(init)) or init == "this":
                faults.append("captures an address (" + cap + ")")
        if re.search(r"\bstd::c?ref\s*\(", cap):
            faults.append("captures through std::ref (" + cap + ")")
    return faults


def lambda_captures_at(text, i):
    """The capture list of a lambda starting at text[i] == '['."""
    end = matching(text, i)
    return None if end is None else text[i + 1:end - 1]


def named_lambda_before(text, name, before):
    """The capture list of the nearest `name = [...]` before `before`, if any."""
    found = None
    for m in re.finditer(r"(?<![A-Za-z0-9_.>])" + re.escape(name) + r"\s*=\s*\[", text[:before]):
        found = m
    if not found:
        return None
    return lambda_captures_at(text, found.end() - 1)


# Helpers that hand a job they are given on to on_blocking unchanged, where they live:
# (path prefix, call pattern, index of the job among the call's arguments).
FORWARDERS = [
    ("libs/sync-engine/src/", r"(?<![A-Za-z0-9_:.>])blocking_step\s*\(", 1),
    ("libs/launch/src/session_restore.cpp", r"(?<![A-Za-z0-9_:.>])files\s*\(", 1),
    # A remote machine's call: the job runs on the blocking pool with the session.
    ("libs/vm-ssh/src/", r"(?:->|\.)run\s*\(", 0),
]
ON_BLOCKING = r"(?<![A-Za-z0-9_])on_blocking\s*\("


def scan(text, path=""):
    """(line, message) for each fault in one source text."""
    clean = blank_comments_and_strings(text)
    faults = []
    calls = [(ON_BLOCKING, 1)] + [(pattern, job) for prefix, pattern, job in FORWARDERS if path.startswith(prefix)]
    for pattern, job_at in calls:
        faults += scan_calls(clean, pattern, job_at)
    return sorted(faults)


def scan_calls(clean, pattern, job_at):
    faults = []
    for m in re.finditer(pattern, clean):
        open_at = m.end() - 1
        end = matching(clean, open_at)
        if end is None:
            continue
        line = clean.count("\n", 0, m.start()) + 1
        args = split_args(clean[open_at + 1:end - 1])
        if len(args) < job_at + 1 or not args[job_at]:
            continue
        # A declaration or definition itself names types, not values.
        if re.match(r"(class|typename|Executor|F|const|asio::|boost::)\b", args[0]):
            continue
        job = unwrap_move(args[job_at])
        where = "job"
        captures = None
        if job.startswith("["):
            captures = lambda_captures_at(job, 0)
        elif IDENT.fullmatch(job):
            captures = named_lambda_before(clean, job, m.start())
            where = "job " + job
        elif (job.startswith("&") or job == "this") and pattern != ON_BLOCKING:
            faults.append((line, "job handed over by address (" + job + ")"))
        if re.search(r"\bstd::c?ref\s*\(", job) and captures is None and pattern != ON_BLOCKING:
            faults.append((line, "job holds a std::ref"))
        for fault in capture_faults(captures) if captures is not None else []:
            faults.append((line, where + " " + fault))
    return faults


# The reader on samples: (source, number of faults expected).
SAMPLES = [
    ("auto a = co_await runtime::on_blocking(rt.blocking, [x] { return x; });", 0),
    ("auto a = co_await runtime::on_blocking(rt.blocking, [&] { return x; });", 1),
    ("auto a = co_await runtime::on_blocking(rt.blocking, [=, &x] { return x; });", 1),
    ("auto a = co_await runtime::on_blocking(rt.blocking, [p = &x] { return *p; });", 1),
    ("auto a = co_await on_blocking(rt.blocking, [this] { return x_; });", 1),
    ("auto a = co_await on_blocking(rt.blocking, [self = *this] { return self.x_; });", 0),
    ("auto a = co_await on_blocking(rt.blocking, [x = std::ref(y)] { return x.get(); });", 1),
    # Named before the co_await, then passed.
    ("auto work = [&] { return f(x); };\nint y = 0;\nauto a = co_await on_blocking(rt.blocking, std::move(work));", 1),
    ("auto work = [&child, limits] { stop(child, limits); };\nco_await on_blocking(rt.blocking, work);", 1),
    ("auto work = [] (const Path& p) { return f(p); };\nco_await on_blocking(rt.blocking, work, home);", 0),
    # The nearest definition of the name counts.
    ("auto work = [&] { return 1; };\nauto work = [v] { return v; };\nco_await on_blocking(ex, std::move(work));", 0),
    ("auto work = [v] { return v; };\nother = [&] {};\nco_await on_blocking(ex, work);", 0),
    # Arguments and the job itself are checked by their types when the program is built.
    ("co_await on_blocking(rt.blocking, read_file, path, limit);", 0),
    ("co_await on_blocking(rt.blocking, stop_started, &child, limits);", 0),
    ("co_await on_blocking(rt.blocking, std::ref(work));", 0),
    # A helper that passes its job on is not: its job by address or std::ref is refused.
    ("co_await blocking_step(blocking, &check);", 1),
    ("co_await blocking_step(blocking, std::ref(check));", 1),
    # Comments and strings say nothing.
    ("// on_blocking(ex, [&] {})\nco_await on_blocking(ex, [v] { log(\"[&]\"); });", 0),
    ("co_await on_blocking(ex, [v, w = std::vector<int>{1, 2}] { return v + w[0]; });", 0),
    ("co_await on_blocking(ex, [v,\n &w] { return v + w; });", 1),
    # The account services outlive every blocking thread.
    ("co_await on_blocking(ex, [table = &ctx.services.running] { return list(*table); });", 0),
    ("co_await on_blocking(ex, [table = &ctx.state.running] { return list(*table); });", 1),
    # Through a helper that hands its job on.
    ("auto check = [&] { return owned(x); };\nco_await blocking_step(blocking, std::move(check));", 1),
    ("auto check = [x] { return owned(x); };\nco_await blocking_step(blocking, std::move(check));", 0),
]


def self_test():
    bad = 0
    for source, expected in SAMPLES:
        got = scan(source, "libs/sync-engine/src/x.cpp")
        if len(got) != expected:
            print(f"reader wrong on sample ({expected} expected, {len(got)} found: {got}):\n{source}\n")
            bad += 1
    return bad == 0


def main():
    if not self_test():
        return 2
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    files = []
    for pattern in ("libs/*/src/**/*", "libs/*/include/**/*", "apps/*/src/**/*"):
        files += [p for p in root.glob(pattern) if p.suffix in (".cpp", ".h", ".hpp") and p.is_file()]
    if not files:
        print(f"no sources under {root}")
        return 2
    found = 0
    for path in sorted(set(files)):
        relative = str(path.relative_to(root))
        for line, message in scan(path.read_text(encoding="utf-8", errors="replace"), relative):
            print(f"{relative}:{line}: on_blocking {message}; hand the job owned copies")
            found += 1
    if found:
        print(f"{found} job(s) given to on_blocking hold what their caller owns")
        return 1
    print(f"{len(files)} files read: every on_blocking job owns what it touches")
    return 0


if __name__ == "__main__":
    sys.exit(main())

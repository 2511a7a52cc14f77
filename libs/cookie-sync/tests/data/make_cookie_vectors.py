#!/usr/bin/env python3
"""Writes cookie_vectors.json: expected canonical texts, identity keys, deltas and set
digests, computed here with Python's own JSON writer and hashlib, apart from the C++
code they check. Run it again after changing a case:

    python3 make_cookie_vectors.py > cookie_vectors.json
"""
import decimal
import hashlib
import json

FIELDS = ["name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"]


def js(text):
    # Python escapes '"', '\\', \b \t \n \f \r and other controls as \u00xx (lower-case),
    # and with ensure_ascii off leaves '/', DEL and non-ASCII as they are.
    return json.dumps(text, ensure_ascii=False)


def number(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    # Shortest round-trip digits from repr, laid out with the decimal point inside the
    # digits up to 16 places and ".0" on integral values, exponent form outside.
    sign, digits, exp = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    d = "".join(map(str, digits))
    k = exp
    kk = len(d) + k
    out = "-" if sign else ""
    if k >= 0 and kk <= 16:
        return out + d + "0" * k + ".0"
    if 0 < kk <= 16:
        return out + d[:kk] + "." + d[kk:]
    if -5 < kk <= 0:
        return out + "0." + "0" * (-kk) + d
    mant = d[0] + ("." + d[1:] if len(d) > 1 else "")
    return out + mant + "e" + str(kk - 1)


def canonical(v):
    if v is None:
        return "null"
    if isinstance(v, (bool, int, float)):
        return number(v)
    if isinstance(v, str):
        return js(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    keys = sorted(v.keys(), key=lambda k: k.encode("utf-8"))
    return "{" + ",".join(js(k) + ":" + canonical(v[k]) for k in keys) + "}"


def record(name, value, domain, path="/", **opts):
    r = {"name": name, "value": value, "domain": domain, "path": path}
    r.update(opts)
    return r


def compact(r):
    return json.dumps({k: r[k] for k in FIELDS if k in r}, ensure_ascii=False, separators=(",", ":"))


def key(r):
    return json.dumps([r["domain"], r["path"], r["name"], None], ensure_ascii=False, separators=(",", ":"))


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def digest_input(cookies):
    texts = sorted((compact(c) for c in cookies), key=lambda t: t.encode("utf-8"))
    return json.dumps(texts, ensure_ascii=False, separators=(",", ":"))


def delta(before, after):
    b, a = {}, {}
    for side, cookies in ((b, before), (a, after)):
        for c in cookies:
            k = key(c)
            if k in side:
                return None
            side[k] = c
    entries = []
    for k in sorted(set(b) | set(a), key=lambda k: k.encode("utf-8")):
        old, new = b.get(k), a.get(k)
        if old is not None and new is not None and old == new:
            continue
        entries.append({"after": new, "beforeHash": sha(canonical(old)) if old is not None else None, "key": k})
    return canonical(entries)


A = record("a", "b", "d")
FULL = record("sid", "v1", ".example.com", "/app", expires=1767225600, httpOnly=True, secure=True, sameSite="Lax")
ESCAPES = record('q"uote', 'back\\slash/and"quote', "d")
CONTROLS = record("c", "\b\t\n\f\r\x00\x01\x1f\x7f", "d")
UNICODE = record("ü", "值=ü€😀", ".例え.jp")
NEGATIVE = record("n", "v", "d", expires=-1, sameSite="None")
HTTPONLY_FALSE = record("a", "b", "d", httpOnly=False)
CASE = record("a", "b", "D")
BIG = record("big", "x", "d", expires=9223372036854775807)

canonical_cases = [
    ("null", None), ("true", True), ("false", False),
    ("integers", [0, -1, 42, 9223372036854775807, -9223372036854775808, 18446744073709551615]),
    ("floats", [1.0, 0.25, -0.0, 0.1, 1e16, 1e15, 123456789012345680.0, 0.0001, 0.00001, 1e-7, 1.5e300, 5e-324,
                2.2250738585072014e-308, 1.7976931348623157e308, 86400.9, 3.0e-5]),
    ("escapes", ['"', "\\", "/", "\b\t\n\f\r", "\x00\x01\x0b\x1f", "\x7f", "é€😀"]),
    ("key order by bytes", {"b": 1, "a": 2, "aa": 3, "B": 4, "é": 5, "z": 6, "": 7, "a\u0000": 8}),
    ("nested", {"z": [{"y": None, "x": [True, {"k": "v"}]}], "a": {}}),
    ("empty containers", [[], {}]),
    ("cookie", {"value": "b", "name": "a", "path": "/", "domain": "d"}),
]

cookies = [("basic", A), ("all options", FULL), ("escapes", ESCAPES), ("control characters", CONTROLS),
           ("non-ASCII raw", UNICODE), ("negative expiry and SameSite None", NEGATIVE),
           ("httpOnly false", HTTPONLY_FALSE), ("largest expiry", BIG)]

digest_cases = [
    ("empty set", []),
    ("one basic cookie", [A]),
    ("mixed set", [FULL, ESCAPES, CONTROLS, UNICODE, NEGATIVE]),
    ("same set in another order", [NEGATIVE, UNICODE, CONTROLS, ESCAPES, FULL]),
    ("duplicate identities stay", [A, A]),
    ("httpOnly false differs from absent", [HTTPONLY_FALSE]),
    ("domain case is its own identity", [A, CASE]),
]

between_cases = [
    ("same sets", [A, FULL], [FULL, A]),
    ("all added", [], [A, FULL, UNICODE]),
    ("all removed", [A, FULL, UNICODE], []),
    ("changed, added and removed", [A, FULL, ESCAPES], [HTTPONLY_FALSE, dict(FULL, value="v2"), CONTROLS]),
    ("domain case is another identity", [A], [CASE]),
    ("repeated identity before", [A, dict(A, value="c")], []),
    ("repeated identity after", [], [A, dict(A, value="c")]),
]

out = {
    "canonical": [{"name": n, "input": json.dumps(v, ensure_ascii=False), "output": canonical(v)}
                  for n, v in canonical_cases],
    "cookies": [{"name": n, "record": r, "canonical": canonical(r), "key": key(r), "text": compact(r)}
                for n, r in cookies],
    "digest": [{"name": n, "cookies": cs, "input": digest_input(cs), "digest": sha(digest_input(cs))}
               for n, cs in digest_cases],
    "between": [{"name": n, "before": b, "after": a, "delta": delta(b, a)} for n, b, a in between_cases],
}
print(json.dumps(out, ensure_ascii=False, indent=1))

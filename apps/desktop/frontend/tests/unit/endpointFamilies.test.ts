// Every path of the cloud's endpoint families (endpointFamilies.json) is named by the code
// that calls it, unless the list below says why not. A path is named when the source's
// string and template literals spell it out: in one literal, or in one file as a literal
// followed by literals that start with an interpolated base (`${vmPath(id)}/health`).
// Interpolated values count as path parameters; a base of the API (API_BASE, the cloud
// origin with "/api/v1") counts as nothing; a query helper's keys count as the query's.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import FAMILIES from "./endpointFamilies.json";

const SRC = join(__dirname, "../../src");

/** Paths no code names yet, each with its reason; a path built later leaves this list. */
const NOT_CALLED: Record<string, string> = {};

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** What an interpolation stands for in a path: nothing for the API's base, a query's keys for the query helper, else a parameter. */
function interpolated(expression: string): string {
  const e = expression.trim();
  if (e === "API_BASE" || e === "CLOUD_ORIGIN") return "";
  if (/^query\(/.test(e)) return `?${e}`;
  return "{}";
}

/** The string and template literals of a source file (comments skipped), interpolations as `interpolated` says. */
export function literalsOf(source: string): string[] {
  const out: string[] = [];
  let i = 0;
  const quoted = (quote: string): string => {
    let text = "";
    for (; i < source.length; i++) {
      const c = source[i]!;
      if (c === "\\") text += source[++i] ?? "";
      else if (c === quote || c === "\n") break;
      else text += c;
    }
    i++;
    return text;
  };
  const template = (): string => {
    let text = "";
    while (i < source.length && source[i] !== "`") {
      if (source[i] === "\\") {
        text += source[i + 1] ?? "";
        i += 2;
      } else if (source[i] === "$" && source[i + 1] === "{") {
        i += 2;
        const start = i;
        for (let depth = 1; i < source.length && depth > 0; i++) {
          const c = source[i]!;
          if (c === "`" || c === "'" || c === '"') {
            i++;
            out.push(c === "`" ? template() : quoted(c));
            i--;
          } else if (c === "{") depth++;
          else if (c === "}") depth--;
        }
        text += interpolated(source.slice(start, i - 1));
      } else text += source[i++];
    }
    i++;
    return text.replace("/api/v1/", "/").replace(/^\/api\/v1$/, "");
  };
  while (i < source.length) {
    const c = source[i]!;
    if (c === "/" && source[i + 1] === "/") i = source.indexOf("\n", i) < 0 ? source.length : source.indexOf("\n", i);
    else if (c === "/" && source[i + 1] === "*") i = source.indexOf("*/", i + 2) < 0 ? source.length : source.indexOf("*/", i + 2) + 2;
    else if (c === "`") {
      i++;
      out.push(template());
    } else if (c === "'" || c === '"') {
      i++;
      out.push(quoted(c));
    } else i++;
  }
  return out;
}

/** Whether a query written in code holds every key of the family's query. */
const holdsKeys = (written: string, wanted: string) => wanted.split("&").every((kv) => new RegExp(`\\b${kv.split("=")[0]}\\b`).test(written));

/** One file's literals sorted for `spells`. */
export interface Prepared {
  pieces: string[];
  tails: string[];
  words: Set<string>;
  /** `${path}/${action}`: a base, then one of the file's words. */
  wordAfterBase: boolean;
}

export function prepared(literals: string[]): Prepared {
  // Only literals with a word of their own: `${kind}/${platform}` names no path.
  const worded = (l: string) => /[a-z]/i.test(l.replace(/\{\}/g, ""));
  return {
    pieces: literals.filter((l) => l.startsWith("/") && worded(l)),
    tails: literals.filter((l) => l.startsWith("{}/") && worded(l)).map((l) => l.slice(2)),
    words: new Set(literals.filter((l) => /^[a-z][a-z-]*$/.test(l))),
    wordAfterBase: literals.includes("{}/{}"),
  };
}

/**
 * Whether one file's literals spell out `path` ("{}" for each parameter): a literal that
 * starts the path, then literals that begin with an interpolated base and go on with it;
 * the last may go on with a query, which must hold the keys of the family's.
 */
export function spells(path: string, literals: string[] | Prepared): boolean {
  const { pieces, tails, words, wordAfterBase } = Array.isArray(literals) ? prepared(literals) : literals;
  const [stem, wanted] = path.split("?") as [string, string | undefined];
  const reached = new Set<number>();
  const ends = (piece: string, at: number): boolean => {
    const [whole, query] = piece.split("?") as [string, string | undefined];
    // A last segment interpolated from one of the file's words (`${path}/${action}`), or a
    // query interpolated right after the path (`/cloud-vms/price-quote${params}`).
    if (whole.endsWith("/{}") && stem.startsWith(whole.slice(0, -2), at) && words.has(stem.slice(at + whole.length - 2))) return true;
    const own = whole.endsWith("{}") && !whole.endsWith("/{}") && wanted === undefined ? whole.slice(0, -2) : whole;
    if (!stem.startsWith(own, at) || at + own.length !== stem.length) return false;
    if (wanted === undefined) return true;
    return query !== undefined && holdsKeys(query, wanted);
  };
  const step = (at: number, from: string[]): boolean => {
    if (from === tails && wordAfterBase && stem[at] === "/" && words.has(stem.slice(at + 1))) return true;
    for (const piece of from) {
      if (ends(piece, at)) return true;
      if (!piece.includes("?") && stem.startsWith(piece, at) && !reached.has(at + piece.length)) {
        reached.add(at + piece.length);
        if (step(at + piece.length, tails)) return true;
      }
    }
    return false;
  };
  return step(0, pieces);
}

const normal = (path: string) => path.replace(/\{[^}]*\}/g, "{}");

describe("the cloud's endpoint families", () => {
  const table = (FAMILIES as { families: { family: string; paths: string[] }[] }).families;
  const paths = table.flatMap((f) => f.paths);
  const sources = files(SRC).map((file) => prepared(literalsOf(readFileSync(file, "utf8"))));
  const named = (path: string) => sources.some((literals) => spells(normal(path), literals));

  it("reads a path from one literal, from a base and its tails in one file, and a query from its helper", () => {
    const cases: [string, string, boolean][] = [
      ["/cloud-vms/{}/diagnose", "const p = (id) => `/cloud-vms/${id}/diagnose`;", true],
      ["/platform/vm-ops/vms/{}/health", 'const P = "/platform/vm-ops"; const v = (id) => `${P}/vms/${id}`; get(`${v(id)}/health`);', true],
      ["/platform/products/{}/access", "fetch(`${API_BASE}/platform/products/${ID}/access`)", true],
      ["/browser-profiles?accountKind=seller", 'get(`/browser-profiles${query({ accountKind: "seller" })}`)', true],
      ["/email-provider/config?email=", "get(`/email-provider/config?email=${enc(e)}`)", true],
      // Named only in a comment, or as a longer path's beginning: not named.
      ["/shares", "// GET /shares lists them\nget(`/shares/${id}/x`)", false],
      ["/integrations/settings/{}/test", 'get("/integrations/settings"); post(`${base}/test`)', false],
      ["/platform/device-skus/{}", 'get("/platform/device-skus"); const id = `${kind}/${platform}`;', false],
      ["/cloud-vms/{}/proxy/events?limit=20", "get(`/cloud-vms/${id}/proxy/events`)", false],
      ["/recordings/{}/stop", 'const path = (a) => `/recordings/${id}/${a}`; post(path("stop"));', true],
      ["/recordings/{}/save-as-extension", 'const path = (a) => `/recordings/${id}/${a}`; post(path("stop"));', false],
      ["/cloud-vms/price-quote", "get(`/cloud-vms/price-quote${params}`)", true],
    ];
    for (const [path, source, expected] of cases) expect(spells(path, literalsOf(source)), path).toBe(expected);
  });

  it("every path is named by the code, or the list says why not; the list holds only such paths", { timeout: 60_000 }, () => {
    expect(paths.length).toBe(new Set(paths).size);
    const missing = paths.filter((p) => !named(p));
    expect(missing.filter((p) => !(p in NOT_CALLED))).toEqual([]);
    expect(Object.keys(NOT_CALLED).filter((p) => !paths.includes(p) || named(p))).toEqual([]);
  });
});

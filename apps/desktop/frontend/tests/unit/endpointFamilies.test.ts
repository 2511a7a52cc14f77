// Every path of the cloud's endpoint families (endpointFamilies.json) is named by code that
// runs, unless the list below says why not. A path is named when the string and template
// literals of the live code spell it out: in one literal, or in one file as a literal
// followed by literals that start with an interpolated base (`${vmPath(id)}/health`).
// Interpolated values count as path parameters; a base of the API (API_BASE, the cloud
// origin with "/api/v1") counts as nothing; a query helper's keys count as the query's.
// Live code is what the app's entry reaches (liveCode.ts): a component no page mounts, a
// path builder nobody calls or a word that is only a type's names no request.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import FAMILIES from "./endpointFamilies.json";
import { literalsOf, literalsOfNodes, liveNodes } from "./liveCode";

const SRC = join(__dirname, "../../src");

/** Paths no code names yet, each with its reason; a path built later leaves this list. */
const NOT_CALLED: Record<string, string> = {};

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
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

const FIXTURE_ENTRY = "/app/main.tsx";

/** The paths of `paths` that the live code of `files` names. */
function namedPaths(files: ReadonlyMap<string, string>, entry: string, paths: string[]): string[] {
  const sources = [...liveNodes(files, entry).values()].map((nodes) => prepared(literalsOfNodes(nodes)));
  return paths.filter((path) => sources.some((literals) => spells(normal(path), literals)));
}

describe("the cloud's endpoint families", () => {
  const table = (FAMILIES as { families: { family: string; paths: string[] }[] }).families;
  const paths = table.flatMap((f) => f.paths);
  const tree = new Map(files(SRC).map((file) => [file, readFileSync(file, "utf8")] as const));
  const ENTRY = join(SRC, "main.tsx");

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
      // A word that is only a type's names no request.
      ["/market/extensions/{}/purchase", 'type Act = "purchase" | "install"; const go = (a: Act) => post(`${path}/${a}`); go("install"); const path = `/market/extensions/${id}`;', false],
    ];
    for (const [path, source, expected] of cases) expect(spells(path, literalsOf(source)), path).toBe(expected);
  });

  it("counts only code the app's entry reaches: an unmounted component, an unused path builder and a type's words name nothing", () => {
    const app = (page: string) =>
      new Map([
        [FIXTURE_ENTRY, 'import { lazy } from "react";\nconst Page = lazy(() => import("./pages/Page"));\nrender(<Page />);'],
        ["/app/pages/Page.tsx", page],
        [
          "/app/pages/parts.tsx",
          [
            'import { api } from "../client";',
            'export function Install({ id }: { id: string }) { return <button onClick={() => api.post(`/market/extensions/${id}/install`)} />; }',
            'export function Purchase({ id }: { id: string }) { return <button onClick={() => api.post(`/market/extensions/${id}/purchase`)} />; }',
            'export const runPath = (id: string) => `/market/installs/${id}/run`;',
            'export type Act = "publish" | "submit";',
            'const act = (id: string, a: Act) => api.post(`/market/extensions/${id}/${a}`);',
            'export const publish = (id: string) => act(id, "publish");',
          ].join("\n"),
        ],
        ["/app/client.ts", 'export const api = { post: (path: string) => fetch(path) };'],
        ["/app/index.ts", 'export * from "./pages/parts";'],
      ]);
    const wanted = ["/market/extensions/{id}/install", "/market/extensions/{id}/purchase", "/market/installs/{id}/run", "/market/extensions/{id}/publish"];
    // The page mounts both buttons and runs one action (its word a type's too): what it reaches is named.
    const whole = 'import { Install, Purchase, publish } from "./parts";\nimport { runPath } from "../index";\nexport default function Page() { void publish("1"); return <><Install id="1" /><Purchase id="1" />{runPath("1")}</>; }';
    expect(namedPaths(app(whole), FIXTURE_ENTRY, wanted)).toEqual(wanted);
    // Each call deleted in turn (its literal still in the source): its path is no longer named.
    const cut: [string, string][] = [
      ["/market/extensions/{id}/purchase", whole.replace('<Purchase id="1" />', "")],
      ["/market/installs/{id}/run", whole.replace('{runPath("1")}', "")],
      ["/market/extensions/{id}/publish", whole.replace('void publish("1"); ', "")],
      ["/market/extensions/{id}/install", whole.replace('<Install id="1" />', "")],
    ];
    for (const [gone, page] of cut) expect(namedPaths(app(page), FIXTURE_ENTRY, wanted), gone).toEqual(wanted.filter((p) => p !== gone));
    // A page nothing imports names nothing.
    expect(namedPaths(new Map([...app(whole)].map(([f, s]) => [f, f === FIXTURE_ENTRY ? "render(null);" : s])), FIXTURE_ENTRY, wanted)).toEqual([]);
  });

  it("every path is named by the code, or the list says why not; the list holds only such paths", { timeout: 120_000 }, () => {
    expect(paths.length).toBe(new Set(paths).size);
    const named = new Set(namedPaths(tree, ENTRY, paths));
    const missing = paths.filter((p) => !named.has(p));
    expect(missing.filter((p) => !(p in NOT_CALLED))).toEqual([]);
    expect(Object.keys(NOT_CALLED).filter((p) => !paths.includes(p) || named.has(p))).toEqual([]);
  });

  it("a path's only call deleted from the app fails the check: the extension page's steps unmounted", { timeout: 120_000 }, () => {
    const page = join(SRC, "pages/console/ExtensionDetailPage.tsx");
    const mounted = tree.get(page)!;
    expect(mounted).toContain("<ExtensionOverview id={raw} />");
    const steps = ["/market/extensions/{id}/purchase", "/market/runs/{id}"];
    expect(namedPaths(tree, ENTRY, steps)).toEqual(steps);
    const unmounted = new Map(tree).set(page, mounted.replace("<ExtensionOverview id={raw} />", "null"));
    expect(namedPaths(unmounted, ENTRY, steps)).toEqual([]);
  });
});

// Folders of the front end import one way: when two folders of src/ import each other,
// neither can be read, changed or tested without the other. A folder is the first level
// under src/, and under src/pages the second (each page's folder); the files right under
// src/ (the app's entry and its settings) are no folder. Imports are read by TypeScript's
// own reader, so that an import written in a comment or a string is not one.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** The folder a path under src/ (written with "/") belongs to, or null for the files right under src/. */
export function folderOf(path: string): string | null {
  const parts = path.split("/");
  if (parts.length < 2) return null;
  if (parts[0] === "pages") return parts.length > 2 ? `pages/${parts[1]}` : "pages";
  return parts[0];
}

/** The file (or folder) an import names, as a path under src/, or null when it is a package. */
function importedPath(from: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const target = resolve(dirname(from), spec);
  const path = existsSync(target) && statSync(target).isDirectory() ? join(target, "index") : target;
  return relative(SRC, path).split("\\").join("/");
}

/** Each pair of folders that import each other, with one import of each way. */
export function crossedPairs(edges: Array<{ file: string; from: string; to: string }>): string[] {
  const way = new Map<string, string>();
  for (const e of edges) if (e.from !== e.to) way.set(`${e.from} -> ${e.to}`, e.file);
  const pairs: string[] = [];
  for (const e of edges) {
    const back = way.get(`${e.to} -> ${e.from}`);
    if (e.from < e.to && back) pairs.push(`${e.from} <-> ${e.to} (${way.get(`${e.from} -> ${e.to}`)}, ${back})`);
  }
  return [...new Set(pairs)].sort();
}

function edges() {
  return files(SRC).flatMap((file) => {
    const rel = relative(SRC, file).split("\\").join("/");
    const from = folderOf(rel);
    const info = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    return info.importedFiles.flatMap(({ fileName }) => {
      const path = importedPath(file, fileName);
      const to = path === null || path.startsWith("..") ? null : folderOf(path);
      return from && to ? [{ file: rel, from, to }] : [];
    });
  });
}

describe("folders of the front end", () => {
  it.each([
    ["shell/Shell.tsx", "shell"],
    ["pages/accounts/AccountsPage.tsx", "pages/accounts"],
    ["pages/LoginPage.tsx", "pages"],
    ["App.tsx", null],
    ["i18n/index", "i18n"],
  ])("%s is in the folder %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });

  it("finds a pair that imports each other, and only that pair", () => {
    const found = crossedPairs([
      { file: "a/x.ts", from: "a", to: "b" },
      { file: "b/y.ts", from: "b", to: "a" },
      { file: "b/z.ts", from: "b", to: "c" },
      { file: "a/w.ts", from: "a", to: "a" },
    ]);
    expect(found).toEqual(["a <-> b (a/x.ts, b/y.ts)"]);
  });

  it("no two folders of src/ import each other", () => {
    expect(crossedPairs(edges())).toEqual([]);
  });
});

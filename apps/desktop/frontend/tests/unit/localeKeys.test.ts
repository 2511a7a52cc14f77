// Every text key that the code names exists in both languages: the translation files, or
// the texts the app carries itself. Keys are read from the source: t("...") calls with the
// file's namespace (its useTranslation), a ListPage's title and tab labels, and the columns
// of its lists (their "fields" words, in the page's namespace or the shared one).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BUILT_IN } from "../../src/i18n/builtin";
import { SECTIONS, sectionPage, type Section } from "../../src/pages/console/EnterpriseAdminConsole";

const SRC = join(__dirname, "../../src");
const LOCALES = join(__dirname, "../../public/locales");
const LANGS = ["zh-CN", "en-US"] as const;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
function merged(under: Record<string, unknown>, over: Record<string, unknown>): Record<string, unknown> {
  const out = { ...under };
  for (const [k, v] of Object.entries(over)) out[k] = isRecord(v) && isRecord(out[k]) ? merged(out[k] as Record<string, unknown>, v) : v;
  return out;
}

const cache = new Map<string, Record<string, unknown>>();
function texts(lang: string, ns: string): Record<string, unknown> {
  const id = `${lang}/${ns}`;
  if (!cache.has(id)) {
    let fromFile: Record<string, unknown> = {};
    try {
      fromFile = JSON.parse(readFileSync(join(LOCALES, lang, `${ns}.json`), "utf8"));
    } catch {
      // a namespace of built-in texts only
    }
    const builtIn = (BUILT_IN[lang as "zh-CN"] as Record<string, Record<string, unknown>>)[ns] ?? {};
    // Laid over the file's texts key by key, as the app adds them.
    cache.set(id, merged(fromFile, builtIn));
  }
  return cache.get(id)!;
}

function has(lang: string, ns: string, key: string): boolean {
  let node: unknown = texts(lang, ns);
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object") return false;
    const record = node as Record<string, unknown>;
    node = part in record ? record[part] : (record[`${part}_one`] ?? record[`${part}_other`]);
  }
  return typeof node === "string";
}

/** [namespace, key, file] of every key the code names. */
function usedKeys(): [string, string, string][] {
  const used: [string, string, string][] = [];
  for (const file of files(SRC)) {
    const source = readFileSync(file, "utf8");
    const declared = /useTranslation\(\s*(?:"([\w]+)"|\[\s*"([\w]+)")/.exec(source);
    // A file's own translate function over one namespace.
    const own = /i18next\.t\(`(\w+):\$\{key\}`/.exec(source);
    const ns = declared?.[1] ?? declared?.[2] ?? own?.[1] ?? "common";
    const name = file.slice(SRC.length + 1);
    for (const m of source.matchAll(/\bt\(\s*"([^"$]+)"/g)) {
      const key = m[1]!;
      if (key.includes(":")) {
        const [explicit, rest] = key.split(":") as [string, string];
        used.push([explicit, rest, name]);
      } else if (/^[\w-]+(\.[\w-]+)*$/.test(key)) {
        used.push([ns, key, name]);
      }
    }
    // A list page: its title, tab labels and columns in its namespace.
    for (const page of source.matchAll(/<ListPage[^>]*\bns="(\w+)"/g)) {
      const pageNs = page[1]!;
      // A key may name its namespace: a screen's name among the built-in texts.
      for (const m of source.matchAll(/\b(?:title|label)(?:=|:\s*)"(?:(\w+):)?([\w.]+)"/g)) {
        if (m[2]!.includes(".")) used.push([m[1] ?? pageNs, m[2]!, name]);
      }
      for (const m of source.matchAll(/\bcolumns:\s*\[([^\]]*)\]/g)) {
        for (const col of m[1]!.matchAll(/"(\w+)"/g)) used.push([`fields:${pageNs}`, col[1]!, name]);
      }
    }
  }
  return used;
}

describe("text keys", () => {
  it("every key the code names exists in Chinese and in English", () => {
    const missing: string[] = [];
    const used = usedKeys();
    // The reading of the source itself works: it finds the pages' keys and columns.
    expect(used).toContainEqual(["fields:cloud", "publicIpAddress", "pages/console/CloudPage.tsx"]);
    expect(used).toContainEqual(["cloud", "tabs.exitIps", "pages/console/CloudPage.tsx"]);
    expect(used).toContainEqual(["platformAdmin", "pricing.tabs.history", "pages/console/PlatformPage.tsx"]);
    expect(used).toContainEqual(["openclawAdmin", "platform.models.tabs.souls", "pages/console/PlatformPage.tsx"]);
    expect(used).toContainEqual(["errors", "failure.details", "components/FailureDetails.tsx"]);
    for (const [ns, key, file] of used) {
      for (const lang of LANGS) {
        const found = ns.startsWith("fields:")
          ? has(lang, ns.slice(7), `fields.${key}`) || has(lang, "common", `fields.${key}`)
          : has(lang, ns, key);
        if (!found) missing.push(`${lang} ${ns}:${key} (${file})`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("the compact window, the session sync, the sign-in, single sign-on and registration pages, the members and roles, the platform pages, the administration screens' names, the AI workspace, the navigation, the bell and the words for the cloud's values exist in both languages alike", () => {
    // A text's key without its plural ending: English counts where Chinese does not.
    const leaves = (node: unknown, at = ""): string[] =>
      isRecord(node) ? Object.entries(node).flatMap(([k, v]) => leaves(v, at ? `${at}.${k}` : k)) : [at.replace(/_(one|other)$/, "")];
    const keys = (lang: string, ns: string, group?: string) => {
      const all = texts(lang, ns);
      return [...new Set(leaves(group ? all[group] : all))].sort();
    };
    for (const [ns, group] of [["compact"], ["sync"], ["auth", "login"], ["auth", "sso"], ["auth", "register"], ["members"], ["platform"], ["openclaw", "workspace"], ["openclaw", "gate"], ["openclaw", "views"], ["openclaw", "store"], ["enterpriseAdmin"], ["platformAdmin"], ["openclawAdmin"], ["adminui"], ["enterprise"], ["settings", "integrations"], ["nav"], ["notifications", "bell"], ["common", "theme"], ["common", "statuses"], ["cloud", "statuses"], ["cloud", "quote"], ["ai"], ["sharing", "permissions"], ["notifications", "categories"]] as [string, string?][]) {
      const zh = keys("zh-CN", ns, group);
      expect(zh.length, `${ns} ${group ?? ""}`).toBeGreaterThan(0);
      expect(keys("en-US", ns, group), `${ns} ${group ?? ""}`).toEqual(zh);
    }
  });

  it("each section of the enterprise console has its title and tabs in both languages, English without Chinese: in its translation file, or the agent sections' among the built-in agent administration texts", () => {
    const missing: string[] = [];
    for (const section of SECTIONS.filter((s): s is Exclude<Section, "members" | "roles"> => s !== "members" && s !== "roles")) {
      const page = sectionPage(section, "org-1");
      // The page's other texts: a file's namespace, not the texts the bundle carries.
      expect(BUILT_IN["zh-CN"][page.ns], section).toBeUndefined();
      for (const named of [page.title, ...page.lists.map((l) => l.label)]) {
        const [ns, key] = named.includes(":") ? (named.split(":") as [string, string]) : [page.ns, named];
        if (section.startsWith("ai-")) expect(ns, section).toBe("openclawAdmin");
        for (const lang of LANGS) if (!has(lang, ns, key)) missing.push(`${lang} ${ns}:${key} (${section})`);
        const english = String(key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], texts("en-US", ns)));
        if (/\p{Script=Han}/u.test(english)) missing.push(`Chinese in en-US ${ns}:${key}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("the shared column words exist in both languages alike", () => {
    const zh = Object.keys(texts("zh-CN", "common").fields as object).sort();
    const en = Object.keys(texts("en-US", "common").fields as object).sort();
    expect(zh).toEqual(en);
  });
});

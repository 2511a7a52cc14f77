// The scope catalogue of the role editor and scope picker (data in catalogue.json), the
// sets derived from it, the role templates and the team-size presets.
import data from "./catalogue.json";

export interface ScopeRow {
  name: string;
  description: string;
  category: string;
}

export interface RoleTemplate {
  key: string;
  name: string;
  category: "management" | "operation" | "support" | "readonly";
  scopes: string[];
}

export interface Preset {
  key: "compact" | "standard" | "enterprise";
  label: string;
  merge: { key: string; alias: string; roles: string[] }[];
}

export const SCOPES: ScopeRow[] = data.scopes;
export const ROLE_TEMPLATES = data.roles as RoleTemplate[];
export const PRESETS = data.presets as Preset[];
/** The key of each category's words. */
const CATEGORY_KEYS: Record<string, string> = data.categoryKeys;

// The catalogue's words live in the members texts, keyed by scope code, category key, role
// key, preset key and alias key; codes hold ":" and are looked up as one key.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;
const wordsOf = (t: Translate, key: string): string => t(key, { ns: "members", nsSeparator: false, defaultValue: "" });

/** A scope's words in the interface's language; one the texts do not know reads as a neutral word, never as its code. */
export function scopeWords(name: string, translate: unknown): string {
  const t = translate as Translate;
  return wordsOf(t, `catalogue.scopes.${name}`) || wordsOf(t, "catalogue.unknownScope");
}

/** A catalogue category's words; one without words reads as a neutral word. */
export function categoryWords(category: string, translate: unknown): string {
  const t = translate as Translate;
  const key = CATEGORY_KEYS[category];
  return (key ? wordsOf(t, `catalogue.categories.${key}`) : "") || wordsOf(t, "catalogue.unknownCategory");
}

/** A team-size preset's words, else the catalogue's own label. */
export function presetWords(preset: Preset, translate: unknown): string {
  return wordsOf(translate as Translate, `catalogue.presets.${preset.key}`) || preset.label;
}

/** A preset role's words (a merged alias or a role template), else the catalogue's own name. */
export function presetRoleWords(role: PresetRole, translate: unknown): string {
  return wordsOf(translate as Translate, role.wordsKey) || role.label;
}

/** Scopes only the platform can hold: "platform:" ones other than the agent ones. */
export const isPlatformOnly = (name: string): boolean => name.startsWith("platform:") && !name.startsWith("platform:openclaw:");

/** Scopes an enterprise may grant: everything that is not platform-only. */
export const isEnterpriseGrantable = (name: string): boolean => !isPlatformOnly(name);

const NOT_READ_ONLY = new Set(["buyer:card-secret:read", "platform:integrations:read"]);

/** Read-only scopes: ":read" or ":export" ones, without the listed two, platform-only ones and "launcher:" ones. */
export const isReadOnly = (name: string): boolean =>
  (name.endsWith(":read") || name.endsWith(":export")) && !NOT_READ_ONLY.has(name) && !isPlatformOnly(name) && !name.startsWith("launcher:");

/** Rows grouped by category in catalogue order, optionally only those `keep` accepts. */
export function byCategory(rows: ScopeRow[], keep: (name: string) => boolean = () => true): { category: string; scopes: ScopeRow[] }[] {
  const groups = new Map<string, ScopeRow[]>();
  for (const row of rows) {
    if (!keep(row.name)) continue;
    if (!groups.has(row.category)) groups.set(row.category, []);
    groups.get(row.category)!.push(row);
  }
  return [...groups.entries()].map(([category, scopes]) => ({ category, scopes }));
}

export interface PresetRole {
  label: string;
  /** Where its words are in the members texts. */
  wordsKey: string;
  roles: string[];
  scopes: string[];
}

/**
 * The roles a team-size preset offers: merged aliases first (their roles' scopes joined,
 * in catalogue order), then every role not merged, each on its own.
 */
export function presetRoles(preset: Preset, templates: RoleTemplate[] = ROLE_TEMPLATES, rows: ScopeRow[] = SCOPES): PresetRole[] {
  const byKey = new Map(templates.map((t) => [t.key, t]));
  const order = new Map(rows.map((r, i) => [r.name, i]));
  const joined = (keys: string[]) => {
    const all = new Set(keys.flatMap((k) => byKey.get(k)?.scopes ?? []));
    return [...all].sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
  };
  const merged = new Set(preset.merge.flatMap((m) => m.roles));
  return [
    ...preset.merge.map((m) => ({ label: m.alias, wordsKey: `catalogue.aliases.${m.key}`, roles: m.roles.filter((k) => byKey.has(k)), scopes: joined(m.roles) })),
    ...templates.filter((t) => !merged.has(t.key)).map((t) => ({ label: t.name, wordsKey: `catalogue.roles.${t.key}`, roles: [t.key], scopes: joined([t.key]) })),
  ];
}

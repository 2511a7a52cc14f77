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
  merge: { alias: string; roles: string[] }[];
}

export const SCOPES: ScopeRow[] = data.scopes;
export const ROLE_TEMPLATES = data.roles as RoleTemplate[];
export const PRESETS = data.presets as Preset[];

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
    ...preset.merge.map((m) => ({ label: m.alias, roles: m.roles.filter((k) => byKey.has(k)), scopes: joined(m.roles) })),
    ...templates.filter((t) => !merged.has(t.key)).map((t) => ({ label: t.name, roles: [t.key], scopes: joined([t.key]) })),
  ];
}

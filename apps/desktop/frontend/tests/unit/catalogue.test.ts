import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import { AVATAR_MENU, NAV_GROUPS } from "../../src/app/nav";
import {
  byCategory,
  categoryWords,
  isEnterpriseGrantable,
  isPlatformOnly,
  isReadOnly,
  presetRoles,
  presetRoleWords,
  presetWords,
  PRESETS,
  ROLE_TEMPLATES,
  SCOPES,
  scopeWords,
  type RoleTemplate,
} from "../../src/permissions/catalogue";
import { membersWithoutRole, rowName, unmanagedShops } from "../../src/permissions/overview";
import { scopesOf } from "../../src/permissions/RoleEditor";
import { speak } from "./texts";

describe("scope catalogue", () => {
  it.each([
    ["platform:admin", true, false, false],
    ["platform:tenant:read", true, false, false],
    ["platform:integrations:read", true, false, false],
    ["platform:openclaw:read", false, true, true],
    ["platform:openclaw:admin", false, true, false],
    ["shop:account:read", false, true, true],
    ["finance:report:export", false, true, true],
    ["shop:account:manage", false, true, false],
    ["buyer:card-secret:read", false, true, false],
    ["launcher:seller:read", false, true, false],
    ["platformer:x:read", false, true, true],
  ])("%s: platform-only %s, grantable %s, read-only %s", (name, platformOnly, grantable, readOnly) => {
    expect([isPlatformOnly(name), isEnterpriseGrantable(name), isReadOnly(name)]).toEqual([platformOnly, grantable, readOnly]);
  });

  it("holds every scope that guards a route, once, each of non-empty parts joined by colons", () => {
    const names = SCOPES.map((s) => s.name);
    expect(new Set(names).size).toBe(names.length);
    for (const name of names) {
      const parts = name.split(":");
      expect(parts.length >= 2 && parts.every((p) => /^[a-z][a-z0-9_-]*$/.test(p)), name).toBe(true);
    }
    const guarding = new Set<string>();
    for (const group of NAV_GROUPS) {
      group.scopes.forEach((s) => guarding.add(s));
      for (const entry of group.items) if (entry.kind === "item") entry.scopes.forEach((s) => guarding.add(s));
    }
    for (const item of AVATAR_MENU) (item as { scopes?: string[] }).scopes?.forEach((s) => guarding.add(s));
    expect(guarding.size).toBeGreaterThan(0);
    expect([...guarding].filter((s) => !s.includes("*") && !names.includes(s))).toEqual([]);
    expect(SCOPES.every((s) => s.description !== "" && s.category !== "")).toBe(true);
  });

  it("role templates use catalogue scopes, a known category, and an enterprise role grants nothing platform-only", () => {
    const names = new Set(SCOPES.map((s) => s.name));
    for (const role of ROLE_TEMPLATES) {
      expect(["management", "operation", "support", "readonly"]).toContain(role.category);
      expect(role.scopes.filter((s) => !names.has(s)), role.key).toEqual([]);
      if (role.key !== "platform_admin") expect(role.scopes.filter(isPlatformOnly), role.key).toEqual([]);
    }
    for (const key of ["platform_admin", "owner", "ops_director", "enterprise_admin", "ops_manager", "finance_manager", "compliance_officer", "connect_admin", "connect_agent"]) {
      expect(ROLE_TEMPLATES.map((r) => r.key)).toContain(key);
    }
  });

  it("groups by category in catalogue order and filters", () => {
    const rows = [
      { name: "a:x:read", description: "d", category: "B" },
      { name: "platform:admin", description: "d", category: "A" },
      { name: "a:y:manage", description: "d", category: "B" },
    ];
    expect(byCategory(rows).map((g) => [g.category, g.scopes.map((s) => s.name)])).toEqual([
      ["B", ["a:x:read", "a:y:manage"]],
      ["A", ["platform:admin"]],
    ]);
    expect(byCategory(rows, isEnterpriseGrantable).map((g) => g.category)).toEqual(["B"]);
  });
});

describe("team-size presets", () => {
  const rows = ["s:a:read", "s:b:read", "s:c:manage"].map((name) => ({ name, description: "d", category: "c" }));
  const t = (key: string, scopes: string[]): RoleTemplate => ({ key, name: key.toUpperCase(), category: "operation", scopes });
  const templates = [t("owner", ["s:c:manage", "s:a:read"]), t("ops_director", ["s:b:read"]), t("operator", ["s:a:read"]), t("auditor", [])];

  it("compact merges roles under their aliases and joins their scopes; the rest stay on their own", () => {
    const compact = { key: "compact" as const, label: "精简", merge: [{ key: "boss", alias: "老板", roles: ["owner", "ops_director", "enterprise_admin"] }] };
    expect(presetRoles(compact, templates, rows)).toEqual([
      { label: "老板", wordsKey: "catalogue.aliases.boss", roles: ["owner", "ops_director"], scopes: ["s:a:read", "s:b:read", "s:c:manage"] },
      { label: "OPERATOR", wordsKey: "catalogue.roles.operator", roles: ["operator"], scopes: ["s:a:read"] },
      { label: "AUDITOR", wordsKey: "catalogue.roles.auditor", roles: ["auditor"], scopes: [] },
    ]);
  });

  it("the shipped presets: compact has the three aliases, standard and enterprise merge nothing", () => {
    const [compact, standard, enterprise] = PRESETS;
    expect(PRESETS.map((p) => [p.key, p.label])).toEqual([
      ["compact", "精简模式（S型，1-3人）"],
      ["standard", "标准模式（M型，5-20人）"],
      ["enterprise", "企业模式（L型，20+人）"],
    ]);
    expect(presetRoles(compact!).slice(0, 3).map((r) => r.label)).toEqual(["老板", "运营全能", "后勤全能"]);
    expect(compact!.merge.map((m) => m.roles)).toEqual([
      ["owner", "ops_director", "enterprise_admin"],
      ["ops_manager", "operator", "ads_manager", "product_selector"],
      ["supply_chain_mgr", "purchasing_mgr", "finance_manager"],
    ]);
    for (const preset of [standard!, enterprise!]) expect(presetRoles(preset)).toHaveLength(ROLE_TEMPLATES.length);
  });
});

describe("the catalogue's words", () => {
  beforeAll(() => speak("zh-CN"));
  const zh = i18next.getFixedT("zh-CN");
  const en = i18next.getFixedT("en-US");
  const han = /\p{Script=Han}/u;

  it("every scope, category, preset and preset role has words in both languages: Chinese as the catalogue says, English without Chinese", () => {
    for (const scope of SCOPES) {
      expect(scopeWords(scope.name, zh), scope.name).toBe(scope.description);
      const english = scopeWords(scope.name, en);
      expect(english, scope.name).not.toMatch(han);
      expect(english, scope.name).not.toBe(scopeWords("no:such:scope", en));
      expect(categoryWords(scope.category, zh), scope.name).toBe(scope.category);
      expect(categoryWords(scope.category, en), scope.name).not.toMatch(han);
      expect(categoryWords(scope.category, en), scope.name).not.toBe("Other");
    }
    for (const preset of PRESETS) {
      expect(presetWords(preset, zh)).toBe(preset.label);
      expect(presetWords(preset, en)).not.toMatch(han);
      for (const role of presetRoles(preset)) {
        expect(presetRoleWords(role, zh)).toBe(role.label);
        expect(presetRoleWords(role, en), role.wordsKey).not.toMatch(han);
        expect(presetRoleWords(role, en), role.wordsKey).not.toBe(role.label);
      }
    }
    expect(scopeWords("shop:account:read", en)).toBe("View shop accounts");
    expect(categoryWords("店铺账号", en)).toBe("Shop accounts");
    expect(presetWords(PRESETS[0]!, en)).toBe("Compact (S, 1-3 people)");
    expect(presetRoles(PRESETS[0]!).map((r) => presetRoleWords(r, en)).slice(0, 3)).toEqual(["Boss", "All-round operations", "All-round back office"]);
  });

  it.each([
    ["an unknown scope", "shop:account:delete"],
    ["a scope of one part", "admin"],
    ["an empty name", ""],
  ])("%s reads as a neutral word, never as its code", (_name, code) => {
    expect(scopeWords(code, zh)).toBe("未列出的权限");
    expect(scopeWords(code, en)).toBe("Unlisted permission");
  });

  it("a category the texts do not know reads as a neutral word", () => {
    expect(categoryWords("新类别", zh)).toBe("其他");
    expect(categoryWords("新类别", en)).toBe("Other");
  });
});

describe("enterprise overview", () => {
  it.each([
    [{ id: "u1", roles: ["owner"] }, false],
    [{ id: "u2", roles: [] }, true],
    [{ id: "u3" }, true],
    [{ id: "u4", role: "operator" }, false],
    [{ id: "u5", roleId: 7 }, false],
    [{ id: "u6", roles: null, roleName: "" }, true],
  ])("member %j has no role: %s", (member, without) => {
    expect(membersWithoutRole([member]).length === 1).toBe(without);
  });

  it("a shop is unmanaged when no membership names it; trashed shops are left out", () => {
    const shops = [{ id: "a1", name: "Alpha" }, { id: "a2", name: "Beta" }, { id: 3, name: "Gamma" }, { id: "a4", name: "Old", deletedAt: "2026-01-01" }, { name: "no id" }];
    const memberships = [{ shopId: "a1", userId: "u1" }, { shop_id: 3 }, { userId: "u9" }];
    expect(unmanagedShops(shops, memberships).map(rowName)).toEqual(["Beta"]);
    expect(unmanagedShops(shops, []).map(rowName)).toEqual(["Alpha", "Beta", "Gamma"]);
    expect([rowName({ email: "x@y" }), rowName({ id: 5 }), rowName({})]).toEqual(["x@y", "5", "—"]);
  });
});

describe("scopes of a reply", () => {
  it.each([
    ["a list", ["x:other:read", "shop:account:manage", "shop:account:read", 3], ["shop:account:read", "shop:account:manage", "x:other:read"]],
    ["under scopes", { scopes: ["platform:admin", "shop:account:read", "shop:account:read"] }, ["shop:account:read", "platform:admin"]],
    ["under data", { data: ["finance:report:read"] }, ["finance:report:read"]],
    ["nothing", null, []],
  ])("%s: catalogue order, duplicates dropped, unknown ones kept", (_name, reply, want) => {
    expect(scopesOf(reply)).toEqual(want);
  });
});

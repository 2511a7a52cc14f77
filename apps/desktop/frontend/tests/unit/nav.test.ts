import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  activeGroup,
  AVATAR_MENU,
  breadcrumbs,
  FIXED_CRUMBS,
  firstItemPath,
  itemMatches,
  NAV_GROUPS,
  showsPanel,
  visibleGroups,
  type NavItem,
  type NavWords,
} from "../../src/app/nav";
import { validateRegistration } from "../../src/pages/RegisterPage";

const ALL = ["shop:account:read", "shop:share:read", "shop:account:manage", "shared:eip:read", "shared:vm:read", "platform:admin", "shared:settings:read", "shared:settings:manage"];
/** The "nav" texts of a language, looked up as the shell does; a missing key says so. */
function navWords(lang: "zh-CN" | "en-US"): NavWords {
  const texts = JSON.parse(readFileSync(join(__dirname, `../../public/locales/${lang}/nav.json`), "utf8")) as Record<string, unknown>;
  return (key) => {
    const found = key.split(".").reduce<unknown>((node, part) => (node && typeof node === "object" ? (node as Record<string, unknown>)[part] : undefined), texts);
    return typeof found === "string" ? found : `missing ${key}`;
  };
}
const zh = navWords("zh-CN");
const en = navWords("en-US");

const where = (path: string) => {
  const [pathname, search = ""] = path.split("?");
  return { pathname: pathname!, search: search ? `?${search}` : "" };
};

describe("navigation filtering", () => {
  it("a user holding only shared:eip:read sees Devices with IP Pool alone and no side panel", () => {
    const groups = visibleGroups(["shared:eip:read"]);
    expect(groups.map((g) => g.id)).toEqual(["devices"]);
    const items = groups[0]!.items.filter((e): e is NavItem => e.kind === "item");
    expect(items.map((i) => i.path)).toEqual(["/devices/ips"]);
    expect(showsPanel(groups[0]!)).toBe(false);
    expect(firstItemPath(groups[0]!)).toBe("/devices/ips");
  });

  it("signed-out or scope-less users see no group", () => {
    expect(visibleGroups([])).toEqual([]);
  });

  it("dividers stay with the items a platform admin holds", () => {
    const platform = visibleGroups(["platform:admin"]).find((g) => g.id === "platform-admin")!;
    expect(platform.items.filter((e) => e.kind === "divider").length).toBe(4);
    expect(platform.items.some((e) => e.kind === "item" && e.path === "/platform/vm-ops")).toBe(false);
  });
});

describe("matching and breadcrumbs", () => {
  const groups = visibleGroups([...ALL, "shared:team:read"]);
  const all = NAV_GROUPS[0]!.items[0] as NavItem;
  const starred = NAV_GROUPS[0]!.items[1] as NavItem;

  it.each([
    ["/accounts?tab=all", true, false],
    ["/accounts", true, false],
    ["/accounts?tab=starred", false, true],
    ["/accounts/42", false, false],
  ])("%s highlights all=%s starred=%s", (path, allHit, starredHit) => {
    expect(itemMatches(all, where(path))).toBe(allHit);
    expect(itemMatches(starred, where(path))).toBe(starredHit);
  });

  it.each([
    ["/accounts?tab=starred", "accounts", ["账号", "星标账号"]],
    ["/accounts/42", "accounts", ["账号", "全部账号 · 详情"]],
    ["/accounts/add", "accounts", ["账号", "全部账号 · 新建"]],
    ["/devices/ips", "devices", ["设备", "IP 池"]],
    ["/personal-settings", null, ["个人中心"]],
    ["/settings", "settings", ["设置", "企业设置"]],
    ["/settings/sso", "settings", ["设置", "SSO 设置"]],
    ["/settings/webhooks", "settings", ["Webhook 回调"]],
    ["/nowhere", null, ["账号"]],
    ["/enterprise-admin/members", "enterprise-admin", ["管理"]],
    ["/enterprise/buyer-mailbox-bulk-import", "enterprise-admin", ["管理"]],
    ["/seller/shops/shop-1/mailbox", "accounts", ["账号"]],
    ["/platform/device-skus", "platform-admin", ["平台"]],
    ["/notifications", null, ["通知"]],
  ])("%s", (path, group, crumbs) => {
    expect(activeGroup(groups, where(path))?.id ?? null).toBe(group);
    expect(breadcrumbs(groups, where(path), zh)).toEqual(crumbs);
  });

  it("English labels and the home crumb without groups", () => {
    expect(breadcrumbs(groups, where("/accounts/42"), en)).toEqual(["Accounts", "All Accounts · Details"]);
    expect(breadcrumbs([], where("/x"), zh)).toEqual(["首页"]);
    expect(breadcrumbs([], where("/x"), en)).toEqual(["Home"]);
  });

  it("every label of the rail, its panels, the avatar menu and the breadcrumbs has words in both languages", () => {
    const labels = [
      ...NAV_GROUPS.flatMap((g) => [g.label, ...g.items.map((e) => e.label)]),
      ...AVATAR_MENU.map((a) => a.label),
      ...Object.values(FIXED_CRUMBS),
      "crumbs.add",
      "crumbs.record",
      "crumbs.home",
    ];
    expect(labels.length).toBeGreaterThan(50);
    const missing = labels.flatMap((label) => [zh(label), en(label)]).filter((text) => text.startsWith("missing "));
    expect(missing).toEqual([]);
  });
});

describe("registration form", () => {
  const ok = { name: "Acme", adminName: "Ann", adminEmail: "ann@acme.io", adminPassword: "12345678" };
  /** The message of a failing rule, as the page shows it in a language. */
  const message = (lang: "zh-CN" | "en-US", problem: string | null) => {
    if (problem === null) return null;
    const auth = JSON.parse(readFileSync(join(__dirname, `../../public/locales/${lang}/auth.json`), "utf8")) as { register: { errors: Record<string, string> } };
    return auth.register.errors[problem] ?? `missing ${problem}`;
  };
  it.each([
    ["complete", ok, null, null],
    ["no name", { ...ok, name: " " }, "请输入企业名称", "Enter the company name"],
    ["no admin", { ...ok, adminName: "" }, "请输入管理员姓名", "Enter the administrator's name"],
    ["e-mail without a dot", { ...ok, adminEmail: "ann@acme" }, "请输入有效的邮箱地址", "Enter a valid e-mail address"],
    ["seven-character password", { ...ok, adminPassword: "1234567" }, "密码至少需要 8 位", "The password needs at least 8 characters"],
  ])("%s", (_name, form, zhWant, enWant) => {
    const problem = validateRegistration(form);
    expect(message("zh-CN", problem)).toBe(zhWant);
    expect(message("en-US", problem)).toBe(enWant);
  });
});

// The navigation rail's groups and items, which of them a user sees, which one the
// location highlights, and the breadcrumbs.
export interface Label {
  en: string;
  zh: string;
}

export interface NavItem {
  kind: "item";
  path: string;
  label: Label;
  scopes: string[];
}

export interface NavDivider {
  kind: "divider";
  label: Label;
}

export type NavEntry = NavItem | NavDivider;

export interface NavGroup {
  id: string;
  label: Label;
  scopes: string[];
  items: NavEntry[];
  hidePanel: boolean;
  /** Path prefixes of pages that belong to the group without an item of their own. */
  areas?: string[];
}

const item = (path: string, en: string, zh: string, scopes: string[]): NavItem => ({ kind: "item", path, label: { en, zh }, scopes });
const divider = (en: string, zh: string): NavDivider => ({ kind: "divider", label: { en, zh } });

export const NAV_GROUPS: NavGroup[] = [
  {
    id: "accounts",
    label: { en: "Accounts", zh: "账号" },
    scopes: ["shop:account:read"],
    hidePanel: false,
    areas: ["/seller/shops"],
    items: [
      item("/accounts", "All Accounts", "全部账号", ["shop:account:read"]),
      item("/accounts?tab=starred", "Starred", "星标账号", ["shop:account:read"]),
      item("/accounts?tab=recent", "Recent", "最近打开", ["shop:account:read"]),
      item("/share-center", "Shared", "共享账号", ["shop:share:read"]),
      item("/accounts?tab=trash", "Trash", "回收站", ["shop:account:manage"]),
    ],
  },
  {
    id: "automation",
    label: { en: "AI", zh: "AI" },
    scopes: ["platform:openclaw:read"],
    hidePanel: true,
    items: [item("/ai", "AI Assistant", "AI 助手", ["platform:openclaw:read"])],
  },
  {
    id: "devices",
    label: { en: "Devices", zh: "设备" },
    scopes: [],
    hidePanel: false,
    items: [
      item("/devices/ips", "IP Pool", "IP 池", ["shared:eip:read"]),
      item("/cloud", "Cloud Machines", "云主机", ["shared:vm:read"]),
      item("/devices/residential", "Residential Proxies", "住宅代理订阅", ["shared:credential:read"]),
      item("/devices/custom", "Custom Devices", "自有设备", ["shared:vm:read"]),
      item("/remote-access", "Remote Access", "远程访问", ["shared:remote:read"]),
    ],
  },
  {
    id: "protection",
    label: { en: "Protection", zh: "防护" },
    scopes: [],
    hidePanel: false,
    items: [
      item("/health", "Health Dashboard", "健康看板", ["shared:health:read"]),
      item("/profiles", "Browser Profiles", "浏览器环境", ["shared:profile:read"]),
      item("/fingerprint-templates", "Fingerprint Templates", "指纹模板", ["shared:profile:manage"]),
      item("/url-policies", "URL Access Control", "URL 访问控制", ["shared:url-policy:read"]),
      item("/recordings", "Recordings", "录制管理", ["shared:recording:read"]),
      item("/compliance", "Compliance Center", "合规审计中心", ["shared:audit:read"]),
      item("/audit", "Operation Logs", "操作日志", ["shared:audit:read"]),
    ],
  },
  {
    id: "market",
    label: { en: "Market", zh: "市场" },
    scopes: ["shared:extension:read"],
    hidePanel: true,
    items: [
      item("/market", "Market", "市场首页", ["shared:extension:read"]),
      item("/market/installs", "Installed", "已安装插件", ["shared:install:read"]),
      item("/market/recorder", "Script Recorder", "脚本录制", ["shared:extension:read"]),
      item("/market/developer", "Developer Portal", "开发者中心", ["shared:publisher:create", "shared:extension:manage"]),
    ],
  },
  {
    id: "enterprise-admin",
    label: { en: "Admin", zh: "管理" },
    scopes: ["shared:team:read"],
    hidePanel: true,
    areas: ["/enterprise-admin", "/enterprise"],
    items: [item("/enterprise-admin/overview", "Enterprise Admin", "企业管理", [])],
  },
  // The enterprise's settings: reached from the rail as well as from the avatar menu.
  {
    id: "settings",
    label: { en: "Settings", zh: "设置" },
    scopes: ["shared:settings:read"],
    hidePanel: false,
    items: [
      item("/settings", "Enterprise Settings", "企业设置", ["shared:settings:read"]),
      item("/settings/notifications", "Notification Channels", "通知渠道", ["shared:settings:read"]),
      item("/settings/sso", "SSO Settings", "SSO 设置", ["shared:settings:manage"]),
      item("/settings/ai-config", "AI Model Configuration", "AI 模型配置", ["shared:settings:read"]),
    ],
  },
  {
    id: "platform-admin",
    label: { en: "Platform", zh: "平台" },
    scopes: ["platform:admin"],
    hidePanel: false,
    areas: ["/platform", "/admin"],
    items: [
      item("/platform/overview", "Platform Overview", "平台概览", ["platform:admin"]),
      divider("Governance", "企业治理"),
      item("/admin/enterprises", "Enterprise List", "企业列表", ["platform:tenant:read", "platform:admin"]),
      item("/admin/developers", "Developer Review", "开发者审核", ["platform:admin"]),
      divider("Infrastructure", "基础设施"),
      item("/platform/vm-ops", "Ops Center", "运维中心", ["shared:vm-ops:manage"]),
      item("/platform/vm-filter-rules", "VM Spec Filters", "云主机规格过滤", ["platform:admin"]),
      item("/platform/browser-binaries", "Browser Binaries", "浏览器内核", ["platform:admin"]),
      item("/platform/integration-ops", "Integration Ops", "集成运维", ["platform:integrations:read"]),
      divider("Billing & Models", "计费与模型"),
      item("/platform/pricing-config", "Exchange Rate & Pricing", "汇率与定价", ["platform:admin"]),
      item("/platform/ai-configs", "AI Model Configs", "AI 模型配置", ["platform:admin"]),
      divider("AI Platform", "AI 平台治理"),
      item("/platform/marketplace-review", "Marketplace Review", "市场审核", ["platform:admin"]),
      item("/platform/openclaw", "Usage Dashboard", "用量看板", ["platform:openclaw:manage", "platform:openclaw:admin"]),
      item("/platform/openclaw/config", "Models & Personas", "模型与人设", ["platform:openclaw:manage"]),
      item("/platform/openclaw/audit", "Invocation Audit", "调用审计", ["platform:openclaw:admin"]),
      item("/platform/runtime-versions", "Runtime Versions", "运行时版本", ["platform:openclaw:manage", "platform:admin"]),
    ],
  },
];

export interface AvatarMenuItem {
  key: string;
  label: Label;
  scopes: string[];
  path: string;
}

export const AVATAR_MENU: AvatarMenuItem[] = [
  { key: "profile", label: { en: "My Profile", zh: "个人中心" }, scopes: [], path: "/personal-settings" },
  { key: "dashboard", label: { en: "Dashboard", zh: "仪表盘" }, scopes: [], path: "/dashboard" },
  { key: "billing", label: { en: "Billing", zh: "账单" }, scopes: ["finance:report:read"], path: "/finance" },
  { key: "settings", label: { en: "Enterprise Settings", zh: "企业设置" }, scopes: ["shared:settings:read"], path: "/settings" },
  { key: "api-keys", label: { en: "API Keys", zh: "API 密钥" }, scopes: ["shared:settings:manage"], path: "/settings/api-keys" },
  { key: "webhooks", label: { en: "Webhooks", zh: "Webhook 回调" }, scopes: ["shared:settings:manage"], path: "/settings/webhooks" },
  {
    key: "email-providers",
    label: { en: "Email Providers", zh: "邮箱服务商" },
    scopes: ["shared:settings:manage"],
    path: "/settings/email-providers",
  },
];

const holds = (held: readonly string[], wanted: readonly string[]) => wanted.length === 0 || wanted.some((s) => held.includes(s));

/** The groups and items a user with `held` scopes sees; dividers stay, empty groups go. */
export function visibleGroups(held: readonly string[], groups: NavGroup[] = NAV_GROUPS): NavGroup[] {
  const out: NavGroup[] = [];
  for (const group of groups) {
    if (!holds(held, group.scopes)) continue;
    const items = group.items.filter((entry) => entry.kind === "divider" || holds(held, entry.scopes));
    if (!items.some((entry) => entry.kind === "item")) continue;
    out.push({ ...group, items });
  }
  return out;
}

export function visibleAvatarItems(held: readonly string[]): AvatarMenuItem[] {
  return AVATAR_MENU.filter((entry) => holds(held, entry.scopes));
}

export interface Where {
  pathname: string;
  search: string;
}

function splitPath(path: string): { part: string; query: URLSearchParams } {
  const at = path.indexOf("?");
  return at < 0 ? { part: path, query: new URLSearchParams() } : { part: path.slice(0, at), query: new URLSearchParams(path.slice(at + 1)) };
}

export function itemMatches(entry: NavItem, where: Where): boolean {
  const { part, query } = splitPath(entry.path);
  if (where.pathname !== part) return false;
  const location = new URLSearchParams(where.search);
  const pairs = [...query.entries()];
  if (pairs.length > 0) return pairs.every(([k, v]) => location.get(k) === v);
  const tab = location.get("tab");
  return tab === null || tab === "all";
}

const items = (group: NavGroup) => group.items.filter((e): e is NavItem => e.kind === "item");

function isBelow(entry: NavItem, pathname: string): boolean {
  const { part } = splitPath(entry.path);
  return part !== "/" && (pathname === part || pathname.startsWith(`${part}/`));
}

const inArea = (group: NavGroup, pathname: string) =>
  (group.areas ?? []).some((area) => pathname === area || pathname.startsWith(`${area}/`));

export function activeGroup(groups: NavGroup[], where: Where): NavGroup | null {
  return (
    groups.find((g) => items(g).some((i) => itemMatches(i, where))) ??
    groups.find((g) => items(g).some((i) => isBelow(i, where.pathname))) ??
    groups.find((g) => inArea(g, where.pathname)) ??
    null
  );
}

export const FIXED_CRUMBS: Record<string, Label> = {
  "/personal-settings": { en: "My Profile", zh: "个人中心" },
  "/settings/api-keys": { en: "API Keys", zh: "API 密钥" },
  "/settings/webhooks": { en: "Webhooks", zh: "Webhook 回调" },
  "/settings/email-providers": { en: "Email Providers", zh: "邮箱服务商" },
  "/dashboard": { en: "Dashboard", zh: "仪表盘" },
  "/finance": { en: "Billing", zh: "账单" },
  // The bell's page.
  "/notifications": { en: "Notifications", zh: "通知" },
};

const SUB_PAGE: Record<"add" | "record", Label> = {
  add: { en: "New", zh: "新建" },
  record: { en: "Details", zh: "详情" },
};

export type Lang = "zh-CN" | "en-US";
export const labelText = (label: Label, lang: Lang) => (lang === "en-US" ? label.en : label.zh);

export function breadcrumbs(groups: NavGroup[], where: Where, lang: Lang): string[] {
  const fixed = FIXED_CRUMBS[where.pathname];
  if (fixed) return [labelText(fixed, lang)];
  for (const group of groups) {
    const hit = items(group).find((i) => itemMatches(i, where));
    if (!hit) continue;
    const groupItems = items(group);
    if (groupItems.length === 1 && splitPath(hit.path).part === "/") return [labelText(hit.label, lang)];
    return [labelText(group.label, lang), labelText(hit.label, lang)];
  }
  for (const group of groups) {
    const hit = items(group).find((i) => {
      const { part } = splitPath(i.path);
      return part !== "/" && where.pathname.startsWith(`${part}/`);
    });
    if (!hit) continue;
    // Below an item: its creation page, or one record's page (an id is no word for a person).
    const rest = where.pathname.slice(splitPath(hit.path).part.length + 1).split("/")[0] ?? "";
    return [labelText(group.label, lang), `${labelText(hit.label, lang)} · ${labelText(rest === "add" ? SUB_PAGE.add : SUB_PAGE.record, lang)}`];
  }
  // A page of a group's area names the group it lights on the rail.
  const area = groups.find((g) => inArea(g, where.pathname));
  if (area) return [labelText(area.label, lang)];
  const first = groups[0];
  return [first ? labelText(first.label, lang) : lang === "en-US" ? "Home" : "首页"];
}

/** The side panel shows for a group not marked to hide it that has more than one item. */
export function showsPanel(group: NavGroup | null): boolean {
  return !!group && !group.hidePanel && items(group).length > 1;
}

export function firstItemPath(group: NavGroup): string {
  return items(group)[0]?.path ?? "/";
}

// The navigation rail's groups and items, which of them a user sees, which one the
// location highlights, and the breadcrumbs. Labels are text keys of the "nav" namespace.

/** A key of the "nav" texts ("items.allAccounts"). */
export type Label = string;

/** Words for a key of the "nav" texts, in the interface's language. */
export type NavWords = (key: Label) => string;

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

const item = (path: string, label: Label, scopes: string[]): NavItem => ({ kind: "item", path, label, scopes });
const divider = (label: Label): NavDivider => ({ kind: "divider", label });

export const NAV_GROUPS: NavGroup[] = [
  {
    id: "accounts",
    label: "groups.accounts",
    scopes: ["shop:account:read"],
    hidePanel: false,
    areas: ["/seller/shops"],
    items: [
      item("/accounts", "items.allAccounts", ["shop:account:read"]),
      item("/accounts?tab=starred", "items.starred", ["shop:account:read"]),
      item("/accounts?tab=recent", "items.recent", ["shop:account:read"]),
      item("/share-center", "items.shared", ["shop:share:read"]),
      item("/accounts?tab=trash", "items.trash", ["shop:account:manage"]),
    ],
  },
  {
    id: "automation",
    label: "groups.automation",
    scopes: ["platform:openclaw:read"],
    hidePanel: true,
    items: [item("/ai", "items.aiAssistant", ["platform:openclaw:read"])],
  },
  {
    id: "devices",
    label: "groups.devices",
    scopes: [],
    hidePanel: false,
    items: [
      item("/devices/ips", "items.ipPool", ["shared:eip:read"]),
      item("/cloud", "items.cloudMachines", ["shared:vm:read"]),
      item("/devices/residential", "items.residentialProxies", ["shared:credential:read"]),
      item("/devices/custom", "items.customDevices", ["shared:vm:read"]),
      item("/remote-access", "items.remoteAccess", ["shared:remote:read"]),
    ],
  },
  {
    id: "protection",
    label: "groups.protection",
    scopes: [],
    hidePanel: false,
    items: [
      item("/health", "items.healthDashboard", ["shared:health:read"]),
      item("/profiles", "items.browserProfiles", ["shared:profile:read"]),
      item("/fingerprint-templates", "items.fingerprintTemplates", ["shared:profile:manage"]),
      item("/url-policies", "items.urlAccessControl", ["shared:url-policy:read"]),
      item("/recordings", "items.recordings", ["shared:recording:read"]),
      item("/compliance", "items.complianceCenter", ["shared:audit:read"]),
      item("/audit", "items.operationLogs", ["shared:audit:read"]),
    ],
  },
  {
    id: "market",
    label: "groups.market",
    scopes: ["shared:extension:read"],
    hidePanel: true,
    items: [
      item("/market", "items.market", ["shared:extension:read"]),
      item("/market/installs", "items.installed", ["shared:install:read"]),
      item("/market/recorder", "items.scriptRecorder", ["shared:extension:read"]),
      item("/market/developer", "items.developerPortal", ["shared:publisher:create", "shared:extension:manage"]),
    ],
  },
  {
    id: "enterprise-admin",
    label: "groups.enterpriseAdmin",
    scopes: ["shared:team:read"],
    hidePanel: true,
    areas: ["/enterprise-admin", "/enterprise"],
    items: [item("/enterprise-admin/overview", "items.enterpriseAdmin", [])],
  },
  // The enterprise's settings: reached from the rail as well as from the avatar menu.
  {
    id: "settings",
    label: "groups.settings",
    scopes: ["shared:settings:read"],
    hidePanel: false,
    items: [
      item("/settings", "items.enterpriseSettings", ["shared:settings:read"]),
      item("/settings/notifications", "items.notificationChannels", ["shared:settings:read"]),
      item("/settings/sso", "items.ssoSettings", ["shared:settings:manage"]),
      item("/settings/ai-config", "items.aiModelConfiguration", ["shared:settings:read"]),
    ],
  },
  {
    id: "platform-admin",
    label: "groups.platformAdmin",
    scopes: ["platform:admin"],
    hidePanel: false,
    areas: ["/platform", "/admin"],
    items: [
      item("/platform/overview", "items.platformOverview", ["platform:admin"]),
      divider("dividers.governance"),
      item("/admin/enterprises", "items.enterpriseList", ["platform:tenant:read", "platform:admin"]),
      item("/admin/developers", "items.developerReview", ["platform:admin"]),
      divider("dividers.infrastructure"),
      item("/platform/vm-ops", "items.opsCenter", ["shared:vm-ops:manage"]),
      item("/platform/vm-filter-rules", "items.vmSpecFilters", ["platform:admin"]),
      item("/platform/browser-binaries", "items.browserBinaries", ["platform:admin"]),
      item("/platform/integration-ops", "items.integrationOps", ["platform:integrations:read"]),
      divider("dividers.billingModels"),
      item("/platform/pricing-config", "items.exchangeRatePricing", ["platform:admin"]),
      item("/platform/ai-configs", "items.aiModelConfigs", ["platform:admin"]),
      divider("dividers.aiPlatform"),
      item("/platform/marketplace-review", "items.marketplaceReview", ["platform:admin"]),
      item("/platform/openclaw", "items.usageDashboard", ["platform:openclaw:manage", "platform:openclaw:admin"]),
      item("/platform/openclaw/config", "items.modelsPersonas", ["platform:openclaw:manage"]),
      item("/platform/openclaw/audit", "items.invocationAudit", ["platform:openclaw:admin"]),
      item("/platform/runtime-versions", "items.runtimeVersions", ["platform:openclaw:manage", "platform:admin"]),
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
  { key: "profile", label: "avatar.profile", scopes: [], path: "/personal-settings" },
  { key: "dashboard", label: "avatar.dashboard", scopes: [], path: "/dashboard" },
  { key: "billing", label: "avatar.billing", scopes: ["finance:report:read"], path: "/finance" },
  { key: "settings", label: "avatar.settings", scopes: ["shared:settings:read"], path: "/settings" },
  { key: "api-keys", label: "avatar.apiKeys", scopes: ["shared:settings:manage"], path: "/settings/api-keys" },
  { key: "webhooks", label: "avatar.webhooks", scopes: ["shared:settings:manage"], path: "/settings/webhooks" },
  {
    key: "email-providers",
    label: "avatar.emailProviders",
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
  "/personal-settings": "avatar.profile",
  "/settings/api-keys": "avatar.apiKeys",
  "/settings/webhooks": "avatar.webhooks",
  "/settings/email-providers": "avatar.emailProviders",
  "/dashboard": "avatar.dashboard",
  "/finance": "avatar.billing",
  // The bell's page.
  "/notifications": "crumbs.notifications",
};

const SUB_PAGE: Record<"add" | "record", Label> = {
  add: "crumbs.add",
  record: "crumbs.record",
};

export function breadcrumbs(groups: NavGroup[], where: Where, words: NavWords): string[] {
  const fixed = FIXED_CRUMBS[where.pathname];
  if (fixed) return [words(fixed)];
  for (const group of groups) {
    const hit = items(group).find((i) => itemMatches(i, where));
    if (!hit) continue;
    const groupItems = items(group);
    if (groupItems.length === 1 && splitPath(hit.path).part === "/") return [words(hit.label)];
    return [words(group.label), words(hit.label)];
  }
  for (const group of groups) {
    const hit = items(group).find((i) => {
      const { part } = splitPath(i.path);
      return part !== "/" && where.pathname.startsWith(`${part}/`);
    });
    if (!hit) continue;
    // Below an item: its creation page, or one record's page (an id is no word for a person).
    const rest = where.pathname.slice(splitPath(hit.path).part.length + 1).split("/")[0] ?? "";
    return [words(group.label), `${words(hit.label)} · ${words(rest === "add" ? SUB_PAGE.add : SUB_PAGE.record)}`];
  }
  // A page of a group's area names the group it lights on the rail.
  const area = groups.find((g) => inArea(g, where.pathname));
  if (area) return [words(area.label)];
  const first = groups[0];
  return [words(first ? first.label : "crumbs.home")];
}

/** The side panel shows for a group not marked to hide it that has more than one item. */
export function showsPanel(group: NavGroup | null): boolean {
  return !!group && !group.hidePanel && items(group).length > 1;
}

export function firstItemPath(group: NavGroup): string {
  return items(group)[0]?.path ?? "/";
}

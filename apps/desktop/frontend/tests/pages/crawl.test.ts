// Every route of the app in chromium, for a user holding every scope the routes ask for
// and for one holding a single scope: no page throws, each shows its title (or the
// forbidden view where the scope is missing), asks the cloud for its family and speaks the
// person's language; the redirects, the sign-in page and the single sign-on pages.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { BUILT_IN_COMMANDS } from "../../src/ai/rules";
import { Bridge, chineseInSight, foreignWords, openApp, outOfLanguage, pathOf, sessionFrom, waitFor } from "./harness";
import { browser, fake, gateway, servers, REDIRECTS, GATEWAY_NAMES, store, STORE, seedGateway, SINGLE, signedIn, visit, open, workspaceWords, log, useApp } from "./crawlApp";
import { ORG, ROUTES } from "./routes";

useApp();

describe("every route", () => {
  it("a user with every scope sees every page with its title and its cloud requests", { timeout: 300_000 }, async () => {
    const { page, context, errors, start } = await signedIn("all");
    const missing: string[] = [];
    for (const [path, , title, request] of ROUTES) {
      const mark = (await log(0)).next;
      expect(await visit(page, path), path).toBe("page");
      if (title !== null) {
        await waitFor(async () => (await page.getByTestId("page-title").first().textContent()) === title, `${path} titled ${title}`, 10_000).catch(() =>
          missing.push(`${path}: title ${JSON.stringify(title)}`),
        );
      }
      if (request !== null) {
        // Asked now, or earlier in the crawl by a page sharing the data (answers stay fresh for 30 s).
        const wanted = `/api/v1${request}`;
        const asked = async (since: number) => (await log(since)).requests.some((r) => r.method === "GET" && r.target.startsWith(wanted));
        await waitFor(async () => (await asked(mark)) || (await asked(start)), `${path} asking ${wanted}`, 10_000).catch(() =>
          missing.push(`${path}: request ${wanted}`),
        );
      }
    }
    expect(missing).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("every route speaks the person's words: no text key, field name or English in the Chinese interface", { timeout: 300_000 }, async () => {
    // Lists with rows, so that columns and values are read too.
    const rows = { data: [{ id: "row-1", name: "行一", status: "running", createdAt: "2026-12-01T08:00:00Z", enabled: true, region: "cn-hk" }] };
    const scripted = ["/exit-ips", "/recordings", "/audit-logs", "/fingerprint-templates", "/webhooks", "/sso", "/departments"];
    for (const path of scripted) await fake.control("script", { path, body: rows });
    for (const [path, body] of STORE) await fake.control("script", { method: "GET", path, body });
    try {
      const { page, context } = await signedIn("all");
      const foreign: string[] = [];
      for (const [path] of ROUTES) {
        await visit(page, path);
        if (path === "/ai") {
          for (const word of await workspaceWords(page)) foreign.push(`${path}: ${word}`);
          continue;
        }
        // Let the page's lists arrive (or fail) before reading it.
        await waitFor(async () => (await page.getByTestId("list-loading").count()) === 0, `${path} loaded`, 20_000).catch(() => undefined);
        await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        for (const word of await foreignWords(page)) foreign.push(`${path}: ${word}`);
      }
      expect(foreign).toEqual([]);
      await context.close();
    } finally {
      for (const path of scripted) await fake.control("script", { path, clear: true });
      for (const [path] of STORE) await fake.control("script", { method: "GET", path, clear: true });
    }
  });

  // Texts that stay Chinese in the English interface because they are fixed words of the
  // product: the AI chat's slash-command help and the language choice "简体中文" (a language
  // named in its own words). What the cloud sent as its own data is marked so and not read.
  const FIXED_CHINESE = ["简体中文", ...BUILT_IN_COMMANDS.map((command) => command.help)];
  /** What is Chinese in sight once the fixed texts are taken out. */
  const interfaceWords = (found: string[]) => {
    const known = [...FIXED_CHINESE].sort((a, b) => b.length - a.length);
    const rest = (word: string) => known.reduce((left, text) => left.split(text).join(" "), word);
    return found.filter((word) => !word.includes(": Chinese ") || /\p{Script=Han}/u.test(rest(word)));
  };

  // The English crawl's records: an account with a browser profile (the workbench at
  // "/accounts/42" and the compact window show it), a row in each scripted list, all named
  // in English, so that any Chinese in sight is the interface's own.
  const EN_SHOP = { id: "42", name: "North Store", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", browserProfileId: "p-42", status: "active" };
  const EN_ROWS = { data: [{ id: "row-1", name: "Row one", status: "running", createdAt: "2026-12-01T08:00:00Z", enabled: true, region: "cn-hk" }] };
  const EN_SCRIPTED = ["/exit-ips", "/recordings", "/audit-logs", "/fingerprint-templates", "/webhooks", "/sso", "/departments"];

  it("every route speaks English after choosing English: the rail, panel, top bar and each page's body, the compact window and the sync centre", { timeout: 600_000 }, async () => {
    for (const path of EN_SCRIPTED) await fake.control("script", { path, body: EN_ROWS });
    for (const [path, body] of store("en-US")) await fake.control("script", { method: "GET", path, body });
    await fake.control("shops", { shops: [EN_SHOP] });
    seedGateway(gateway, "en-US");
    try {
      // The native core syncs the account's browser on this computer: the sync centre and
      // the workbench's sync card show its row.
      const { page, context } = await signedIn("all", { user_lang_pref: "en-US" }, (bridge) =>
        bridge.overrides.push(({ cmd }) =>
          cmd === "cookie_sync_statuses_cmd"
            ? { ok: true, value: [{ accountId: EN_SHOP.id, accountName: EN_SHOP.name, profileId: EN_SHOP.browserProfileId, phase: "synced", running: true, updatedAt: Date.now(), version: 2, lastUploadedAt: Date.now() }] }
            : undefined,
        ),
      );
      const found: string[] = [];
      const read = async (where: string) => {
        // Let the page's lists arrive (or fail) before reading it.
        await waitFor(async () => (await page.getByTestId("list-loading").count()) === 0, `${where} loaded`, 20_000).catch(() => undefined);
        await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        for (const word of await outOfLanguage(page, "en-US", GATEWAY_NAMES)) found.push(`${where}: ${word}`);
      };
      for (const [path] of ROUTES) {
        await visit(page, path);
        if (path === "/ai") {
          for (const word of await workspaceWords(page, () => outOfLanguage(page, "en-US", GATEWAY_NAMES))) found.push(`${path}: ${word}`);
          continue;
        }
        await read(path);
      }
      expect(await page.getByTestId("rail-accounts").textContent()).toBe("Accounts");
      await visit(page, "/accounts/42");
      expect(await page.getByTestId("breadcrumbs").textContent()).toBe("AccountsAll Accounts · Details");
      await waitFor(() => page.getByTestId("detail-sync-card").isVisible(), "the workbench's sync card");
      await read("/accounts/42 with its sync card");
      // The sync centre, open on the account's row.
      await page.getByTestId("sync-button").click();
      await waitFor(async () => (await page.getByTestId("sync-row").count()) === 1, "the sync centre's row");
      await read("sync centre");
      await page.getByTestId("avatar").click();
      await waitFor(() => page.getByTestId("logout").isVisible(), "the avatar menu");
      expect(await page.getByTestId("logout").textContent()).toBe("Log out");
      await read("avatar menu");
      // The compact window is no route of the shell: each of its tabs and its menu.
      await open(page, "/compact");
      await waitFor(async () => (await page.getByTestId("compact-row").count()) === 1, "the compact window's account", 30_000);
      await read("compact accounts");
      await page.getByTestId("compact-tab-ai").click();
      await read("compact AI");
      await page.getByTestId("compact-tab-devices").click();
      await read("compact devices");
      await page.getByTestId("compact-user").click();
      await waitFor(() => page.getByTestId("compact-logout").isVisible(), "the compact window's menu");
      await read("compact menu");
      expect(interfaceWords(found)).toEqual([]);
      await context.close();
    } finally {
      seedGateway(gateway);
      await fake.control("shops", { shops: [] });
      for (const path of EN_SCRIPTED) await fake.control("script", { path, clear: true });
      for (const [path] of STORE) await fake.control("script", { method: "GET", path, clear: true });
    }
  });

  // The cloud refuses each page's first request, in one language or the other: a conflict
  // with its code and without, a refused form, throttling, something still in progress, a
  // fault, a quota. Whatever language the cloud answers in, the page speaks the interface's:
  // a reason in the other language gives way to its code's words or its status's.
  const REASONS = {
    en: ["These accounts are already linked", "an account cannot be linked to itself", "name is required for this request", "too many login attempts, try again in 5 minutes", "the machine is being prepared", "database connection lost", "Elastic IP quota exceeded in this region"],
    zh: ["这些账号已经关联", "账号不能与自身关联", "请求缺少名称", "登录尝试次数过多，请 5 分钟后再试", "云主机正在准备中", "数据库连接中断", "该地区的弹性 IP 配额已用完"],
  } as const;
  const refusal = (cloud: "en" | "zh", i: number): { status: number; body: unknown } => {
    const words = REASONS[cloud];
    const n = i % words.length;
    const bodies: { status: number; body: unknown }[] = [
      { status: 409, body: { error: { code: "ALREADY_LINKED", message: words[0] } } },
      { status: 409, body: { message: words[1] } },
      { status: 400, body: { message: words[2] } },
      { status: 429, body: { message: words[3] } },
      { status: 423, body: { error: { code: "LOCKED", message: words[4] } } },
      { status: 500, body: { message: words[5] } },
      { status: 422, body: { error: { code: "QUOTA_EXCEEDED", message: words[6] } } },
    ];
    return bodies[n]!;
  };

  it.each([
    ["zh-CN", "en"],
    ["en-US", "zh"],
  ] as const)("every route speaks the interface's language (%s) with the cloud refusing in %s; the offline and compliance banners too", { timeout: 600_000 }, async (lang, cloud) => {
    const failing = ROUTES.filter(([, , , request]) => request !== null && request !== "/notifications");
    const { page, context } = await signedIn("all", { user_lang_pref: lang });
    const found: string[] = [];
    // The reasons the pages gave: the refusals did reach them.
    const reasons = new Set<string>();
    const read = async (where: string) => {
      await waitFor(async () => (await page.getByTestId("list-loading").count()) === 0, `${where} loaded`, 20_000).catch(() => undefined);
      await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      for (const word of await outOfLanguage(page, lang, GATEWAY_NAMES)) found.push(`${where}: ${word}`);
      for (const reason of await page.getByTestId("failure-reason").allTextContents()) reasons.add(reason);
    };
    try {
      for (const [i, [path, , , request]] of failing.entries()) {
        const answer = refusal(cloud, i);
        await fake.fail(`/api/v1${request}`, { method: "GET", ...answer, times: 50 });
        try {
          const mark = (await log(0)).next;
          await visit(page, path);
          // The refusal reached the page (or the page kept data it had): then it is read.
          await waitFor(async () => (await log(mark)).requests.some((r) => r.target.startsWith(`/api/v1${request}`)), `${path} asking`, 10_000).catch(() => undefined);
          await read(`${path} (${answer.status})`);
        } finally {
          await fake.fail(`/api/v1${request}`, { method: "GET", times: 0 });
        }
      }
      // The compliance banner, and the offline banner once the cloud is away.
      await fake.control("compliance", { org: ORG, on: true });
      await open(page, "/accounts");
      await waitFor(() => page.getByTestId("compliance-banner").isVisible(), "the compliance banner");
      await read("compliance banner");
      await servers.cloudDown();
      try {
        await visit(page, "/devices/ips");
        await waitFor(() => page.getByTestId("offline-banner").isVisible(), "the offline banner", 60_000);
        await read("offline banner");
      } finally {
        await servers.cloudUp();
      }
      const shown = lang === "en-US" ? interfaceWords(found) : found;
      expect(shown).toEqual([]);
      // A conflict the cloud explained in the other language reads in its code's words.
      expect([...reasons]).toContain(lang === "zh-CN" ? "这些账号已经关联" : "These accounts are already linked.");
      await context.close();
    } finally {
      await fake.control("compliance", { org: ORG, on: false });
    }
  });

  it("a new device's registration speaks English after choosing English: registering, the first pull, its counts and a refusal", { timeout: 180_000 }, async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("all", ORG, 3600));
    const read = async (page: Page, where: string, found: string[]) => {
      for (const word of await outOfLanguage(page, "en-US")) found.push(`${where}: ${word}`);
    };
    const found: string[] = [];
    // Each step answered late, so that it is in sight long enough to be read.
    await fake.fail("/api/v1/sync/devices/register", { method: "POST", delay: 4000, times: 1 });
    await fake.fail("/api/v1/sync/snapshot", { method: "GET", delay: 4000, times: 1 });
    try {
      const { page, context } = await openApp(browser, servers, { bridge, local: { user_lang_pref: "en-US" } });
      await open(page, "/accounts");
      await waitFor(() => page.getByTestId("device-gate").isVisible(), "the registration");
      await read(page, "registering", found);
      await waitFor(() => page.locator('[data-testid="device-gate"] h4').isVisible(), "the first pull", 60_000);
      await read(page, "first pull", found);
      // The counts show briefly before the shell: read when caught.
      if (await page.getByTestId("device-gate-count").first().isVisible().catch(() => false)) await read(page, "counts", found);
      await waitFor(() => page.getByTestId("shell").isVisible(), "the shell after the registration", 60_000);
      await context.close();
    } finally {
      await fake.fail("/api/v1/sync/devices/register", { method: "POST", delay: 0, times: 0 });
      await fake.fail("/api/v1/sync/snapshot", { method: "GET", delay: 0, times: 0 });
    }
    // Refused: the cloud's reason (its own words) and the way to try again.
    await fake.fail("/api/v1/sync/devices/register", { method: "POST", status: 400, body: { code: "Y" }, times: 1 });
    try {
      const { page, context } = await openApp(browser, servers, { bridge, local: { user_lang_pref: "en-US" } });
      await open(page, "/accounts");
      await waitFor(() => page.getByTestId("device-gate-error").isVisible(), "the refused registration");
      await read(page, "refused", found);
      expect(await page.getByTestId("device-gate").getByTestId("failure-retry").textContent()).toBe("Retry");
      await context.close();
    } finally {
      await fake.fail("/api/v1/sync/devices/register", { method: "POST", status: 400, times: 0 });
    }
    expect(found).toEqual([]);
  });

  // Pages read whole in English: route, its title, a list it shows rows of, and the tabs to
  // open and read as well (by their English names).
  const ENGLISH_PAGES: [string, string, string, string[]][] = [
    ["/enterprise-admin/members", "Members & Invitations", `/enterprises/${ORG}/users`, ["Invitations"]],
    ["/enterprise-admin/roles", "Roles & Permissions", `/enterprises/${ORG}/roles`, ["Role templates"]],
    ["/platform/overview", "Platform Overview", "/enterprises", []],
    ["/admin/enterprises", "Enterprise List", "/enterprises", []],
    ["/admin/developers", "Developer Review", "/admin/certification/requests", []],
    ["/platform/ai-configs", "AI Model Configs", "/platform/ai-configs", []],
    ["/platform/device-skus", "Device SKUs", "/platform/device-skus", []],
    ["/platform/pricing-config", "Exchange Rate & Pricing", "/platform/pricing-config", ["History"]],
    ["/platform/vm-filter-rules", "VM Spec Filters", "/platform/vm-filter-rules", []],
    ["/platform/browser-binaries", "Browser Binaries", "/platform/browser-binaries", []],
    ["/platform/marketplace-review", "Marketplace Review", "/platform/marketplace/review/pending", []],
    ["/platform/vm-ops", "Ops Center", "/platform/vm-ops/vms", []],
    ["/platform/integration-ops", "Integration Ops", "/platform/integrations/health", ["Dead letters"]],
    ["/platform/openclaw", "Usage Dashboard", "/platform/openclaw/cost", []],
    ["/platform/openclaw/config", "Models & Personas", "/platform/openclaw/llm-providers", ["Personas"]],
    ["/platform/openclaw/audit", "Invocation Audit", "/platform/openclaw/audit/operation", ["LLM proxy", "Skill calls"]],
    ["/platform/runtime-versions", "Runtime Versions", "/platform/openclaw-runtime", []],
  ];

  it("pages whose own words are all in the texts speak English whole after choosing English: titles, tabs, columns, values and actions", { timeout: 300_000 }, async () => {
    const row = { id: "row-1", name: "行一", status: "running", createdAt: "2026-12-01T08:00:00Z", enabled: true };
    for (const [, , list] of ENGLISH_PAGES) await fake.control("script", { path: list, body: { data: [row] } });
    try {
      const { page, context, errors } = await signedIn("all", { user_lang_pref: "en-US" });
      const found: string[] = [];
      const read = async (where: string) => {
        await waitFor(async () => (await page.getByTestId("list-loading").count()) === 0, `${where} loaded`, 20_000).catch(() => undefined);
        await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        for (const word of await outOfLanguage(page, "en-US")) found.push(`${where}: ${word}`);
      };
      for (const [path, title, , tabs] of ENGLISH_PAGES) {
        await visit(page, path);
        await waitFor(async () => (await page.getByTestId("page-title").first().textContent()) === title, `${path} titled ${title}`);
        await waitFor(() => page.getByTestId("resource-row").first().isVisible(), `${path}: its rows`);
        await read(path);
        // A row's detail with its actions.
        await page.getByTestId("resource-row").first().click();
        await waitFor(() => page.getByTestId("resource-details").isVisible(), `${path}: a row's detail`);
        await read(`${path} row`);
        await page.keyboard.press("Escape");
        await waitFor(async () => (await page.getByTestId("resource-details").count()) === 0, `${path}: the detail closed`);
        for (const tab of tabs) {
          await page.getByRole("tab", { name: tab, exact: true }).click({ timeout: 30_000 });
          await read(`${path} ${tab}`);
        }
      }
      expect(found).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      for (const [, , list] of ENGLISH_PAGES) await fake.control("script", { path: list, clear: true });
    }
  });

  // The enterprise console's sections besides members and roles: route, English title, the
  // list it shows (scripted with a row; null: the overview, which reads the enterprise's own
  // record), and its tabs by their English names.
  const CONSOLE_SECTIONS: [string, string, string | null, string[]][] = [
    ["/enterprise-admin/overview", "Overview", null, []],
    ["/enterprise-admin/departments", "Departments", "/departments", []],
    ["/enterprise-admin/sub-admins", "Sub-admins", "/sub-admins", []],
    ["/enterprise-admin/shop-binding", "Shop Access", "/enterprise-admin/shop-membership", ["Shop groups"]],
    ["/enterprise-admin/permission-explorer", "Permission Explorer", "/role-resource-grants", []],
    ["/enterprise-admin/requests", "Permission Requests", "/enterprise-admin/permission-requests", []],
    ["/enterprise-admin/sso", "SSO", "/sso", []],
    ["/enterprise-admin/integrations", "Integrations", "/integrations/settings", []],
    ["/enterprise-admin/notifications", "Notifications", "/notifications/catalog", ["Quiet hours"]],
    ["/enterprise-admin/cloud-credentials", "Cloud Credentials", "/cloud-credentials", []],
    ["/enterprise-admin/cloud-accounts", "Cloud Accounts", "/cloud-accounts", []],
    ["/enterprise-admin/ai-overview", "AI Overview", "/market/openclaw/agents", []],
    ["/enterprise-admin/ai-permissions", "AI Permissions", "/platform/openclaw/skill-grants", ["Persona grants"]],
    ["/enterprise-admin/ai-quota", "AI Quota", "/platform/openclaw/quota/members", []],
    ["/enterprise-admin/ai-install-policy", "Install Policy", "/marketplace/enterprise-policies", []],
    ["/enterprise-admin/ai-audit", "AI Audit", "/platform/openclaw/audit/skill-invoke", []],
    ["/enterprise-admin/audit-log", "Audit Log", "/audit-logs/unified", []],
  ];

  it("the enterprise console's sections speak English after choosing English: the menu, each section's title, lists and tabs", { timeout: 300_000 }, async () => {
    const row = { id: "row-1", name: "Row one", status: "running", createdAt: "2026-12-01T08:00:00Z", enabled: true };
    const lists = CONSOLE_SECTIONS.flatMap(([, , list]) => (list ? [list] : []));
    for (const list of lists) await fake.control("script", { path: list, body: { data: [row] } });
    try {
      const { page, context, errors } = await signedIn("all", { user_lang_pref: "en-US" });
      const found: string[] = [];
      const read = async (where: string) => {
        await waitFor(async () => (await page.getByTestId("list-loading").count()) === 0, `${where} loaded`, 20_000).catch(() => undefined);
        await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        for (const word of await outOfLanguage(page, "en-US")) found.push(`${where}: ${word}`);
      };
      for (const [path, title, , tabs] of CONSOLE_SECTIONS) {
        await visit(page, path);
        await waitFor(async () => (await page.getByTestId("page-title").first().textContent()) === title, `${path} titled ${title}`);
        await read(path);
        for (const tab of tabs) {
          await page.getByRole("tab", { name: tab, exact: true }).click({ timeout: 30_000 });
          await read(`${path} ${tab}`);
        }
      }
      expect(await page.getByTestId("console-menu").textContent()).toContain("Permission Explorer");
      expect(found).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      for (const list of lists) await fake.control("script", { path: list, clear: true });
    }
  });

  it("the AI workspace's title, panels, views and conversation tools speak English after choosing English", { timeout: 180_000 }, async () => {
    // The person's own data in English too, so that any Chinese in sight is the interface's.
    seedGateway(gateway, "en-US");
    for (const [path, body] of store("en-US")) await fake.control("script", { method: "GET", path, body });
    try {
      const { page, context, errors } = await signedIn("all", { user_lang_pref: "en-US" });
      await visit(page, "/ai");
      await waitFor(async () => (await page.locator("[data-testid=ai-workspace][data-status=open]").count()) === 1, "the workspace open on the gateway", 60_000);
      await waitFor(async () => (await page.getByTestId("conversation").count()) > 0, "the conversations");
      const found: string[] = [];
      for (const part of [".ai-tabs", ".ai-views"]) for (const word of await chineseInSight(page, part)) found.push(`${part}: ${word}`);
      expect(await page.getByTestId("page-title").first().textContent()).toBe("AI Assistant");
      expect(await page.getByTestId("view-schedules").textContent()).toBe("Schedules");
      expect(await page.getByTestId("panel-conversation").textContent()).toBe("Chats");
      expect(await page.getByTestId("new-conversation").textContent()).toBe("New chat");
      // Each view and panel whole: approvals, schedules with runs and the form, usage, settings, the store.
      for (const word of await workspaceWords(page, () => outOfLanguage(page, "en-US"))) found.push(word);
      expect(found).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      seedGateway(gateway);
      for (const [path] of STORE) await fake.control("script", { method: "GET", path, clear: true });
    }
  });

  it("a user with a single scope sees the forbidden view wherever a scope is missing", { timeout: 300_000 }, async () => {
    const { page, context, errors } = await signedIn("one");
    const wrong: string[] = [];
    for (const [path, scopes] of ROUTES) {
      const want = scopes.length === 0 || scopes.includes(SINGLE) ? "page" : "forbidden";
      const got = await visit(page, path);
      if (got !== want) wrong.push(`${path}: ${got}`);
      if (got === "forbidden") {
        expect(await page.getByTestId("forbidden").first().textContent()).toContain("无权访问");
      }
    }
    expect(wrong).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("redirects end where the route table says", async () => {
    const { page, context } = await signedIn("all");
    for (const [from, to] of REDIRECTS) {
      await page.evaluate((path) => {
        history.pushState(null, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
      }, from);
      await waitFor(() => pathOf(page) === to, `${from} → ${to} (at ${pathOf(page)})`);
    }
    await context.close();
  });
});

describe("the sign-in page", () => {
  // What the page says in each language; the cloud refuses a wrong password in its own
  // (Chinese) words, shown as they are only in the Chinese interface.
  const WORDS = {
    "zh-CN": { title: "登录 Vorlix Seller", required: "请填写所有字段", refused: "公司名称、用户名或密码错误", details: "详情", save: "是否保存密码到本设备？" },
    "en-US": {
      title: "Sign in to Vorlix Seller",
      required: "Fill in every field",
      refused: "Sign-in failed. Check the company name, user name and password.",
      details: "Details",
      save: "Save the password on this device?",
    },
  } as const;

  it.each(["zh-CN", "en-US"] as const)("speaks the interface's language in each of its states; a refusal's own text only behind the details (%s)", { timeout: 120_000 }, async (lang) => {
    const words = WORDS[lang];
    // A company signed in before: its removal and the clearing of the history show too.
    const history = JSON.stringify({ records: [{ company: "Acme", username: "all" }], savedPasswords: {} });
    const { page, context, errors } = await openApp(browser, servers, { local: { user_lang_pref: lang, vorlix_login_history: history } });
    await open(page, "/login");
    await waitFor(() => page.getByTestId("login-submit").isVisible(), "the sign-in form");
    const found: string[] = [];
    const read = async (state: string) => {
      for (const word of await outOfLanguage(page, lang)) found.push(`${state}: ${word}`);
    };
    expect(await page.getByRole("heading", { level: 2 }).textContent()).toBe(words.title);
    await read("the form");

    // A field left empty is said at once.
    await page.getByTestId("login-submit").click();
    await waitFor(async () => (await page.getByTestId("login-error").textContent().catch(() => "")) === words.required, "the empty fields");
    expect(await page.getByTestId("login-error-details-toggle").count()).toBe(0);
    await read("empty fields");

    // A messaging platform without a company name.
    await page.locator('input[name="company"]').fill("");
    await page.getByTestId("sso-feishu").click();
    await waitFor(async () => (await page.getByTestId("sso-hint").count()) === 1, "the company first hint");
    await read("no company for the messaging platform");

    // A wrong password: the interface's words, the cloud's reply behind the details.
    await page.locator('input[name="company"]').fill("Acme");
    await page.locator('input[name="username"]').fill("all");
    await page.locator('input[name="password"]').fill("pw-wrong");
    await page.getByTestId("login-submit").click();
    await waitFor(async () => (await page.getByTestId("login-error").textContent().catch(() => "")) === words.refused, "the refusal");
    await read("a refusal");
    const toggle = page.getByTestId("login-error-details-toggle");
    expect(await toggle.textContent()).toBe(words.details);
    await toggle.click();
    const detail = await page.getByTestId("login-error-detail").textContent();
    expect(detail).toContain("HTTP 401");
    expect(detail).toContain("公司名称、用户名或密码错误");
    await read("a refusal's details");

    // A company that signs in only through single sign-on.
    await fake.fail("/api/v1/auth/sso/enforce-status", { status: 200, body: { enforced: true } });
    await page.locator('input[name="company"]').fill("Acme SSO");
    await waitFor(() => page.getByTestId("sso-enforced").isVisible(), "the single sign-on notice");
    await read("single sign-on only");
    expect(found).toEqual([]);

    // A sign-in that works offers to keep the password, in the same language.
    await page.locator('input[name="company"]').fill("Acme");
    await waitFor(() => page.getByTestId("login-submit").isVisible(), "the password fields again");
    await page.locator('input[name="username"]').fill("all");
    await page.locator('input[name="password"]').fill("pw-all-1");
    await page.getByTestId("login-submit").click();
    await waitFor(() => page.getByTestId("save-password").isVisible(), "the offer to save the password");
    expect(await page.getByText(words.save, { exact: true }).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("the single sign-on result and registration pages", () => {
  const WORDS = {
    "zh-CN": { back: "返回登录", linkedBack: "返回", working: "正在完成 SSO 登录...", unknown: "SSO 登录失败", details: "详情", register: "注册企业", required: "请输入企业名称" },
    "en-US": {
      back: "Back to sign-in",
      linkedBack: "Back",
      working: "Completing single sign-on...",
      unknown: "SSO sign-in failed. Go back to sign-in and try again.",
      details: "Details",
      register: "Register your company",
      required: "Enter the company name",
    },
  } as const;
  // Every reason the cloud may send back from single sign-on, and one it has no words for.
  const REASONS = ["not_found", "not_provisioned", "left", "enterprise_disabled", "no_company", "no_email", "no_binding", "provider_error", "link_failed", "unknown", "no-such-reason"];

  it.each(["zh-CN", "en-US"] as const)("speak the interface's language in each of their states; the cloud's own refusal only behind the details (%s)", { timeout: 180_000 }, async (lang) => {
    const words = WORDS[lang];
    const { page, context, errors } = await openApp(browser, servers, { local: { user_lang_pref: lang } });
    const found: string[] = [];
    // The product's name as the text for an account not set up gives it.
    const read = async (state: string) => {
      for (const word of await outOfLanguage(page, lang, ["vorlix"])) found.push(`${state}: ${word}`);
    };
    const shown = async (testId: string) => page.getByTestId(testId).textContent().catch(() => null);

    // A failure the cloud sent back by its reason: the reason's words and the way back.
    for (const reason of REASONS) {
      await open(page, `/sso/result?ok=0&reason=${reason}&email=ann%40example.com`);
      await waitFor(async () => (await shown("sso-back-to-login")) === words.back, `the result for ${reason}`);
      await read(`single sign-on ${reason}`);
    }
    expect(await shown("sso-message")).toBe(words.unknown);
    // A Feishu account linked: its words and the way back.
    await open(page, "/sso/result?ok=1&reason=linked&returnTo=%2Flogin");
    await waitFor(async () => (await shown("sso-back")) === words.linkedBack, "the linked account");
    await read("single sign-on linked");

    // A ticket being exchanged, then refused in words not written for the person.
    await fake.fail("/api/v1/auth/sso/exchange", { method: "POST", delay: 3000 });
    await open(page, "/sso/result?ok=1&ticket=unknown-ticket");
    await waitFor(async () => (await shown("sso-working")) === words.working, "the exchange under way");
    await read("single sign-on under way");
    await waitFor(async () => (await shown("sso-back-to-login")) === words.back, "the refused ticket");
    expect(await shown("sso-message")).toBe(words.unknown);
    expect(await shown("sso-message-details-toggle")).toBe(words.details);
    await read("single sign-on refused");

    // A ticket the cloud refuses in its own (Chinese) words: shown as they are only in the
    // Chinese interface; they are behind the details in either.
    await fake.fail("/api/v1/auth/sso/exchange", { method: "POST", status: 401, body: { message: "票据已失效" } });
    await open(page, "/sso/result?ok=1&ticket=stale-ticket");
    await waitFor(async () => (await shown("sso-back-to-login")) === words.back, "the ticket refused in the cloud's words");
    expect(await shown("sso-message")).toBe(lang === "zh-CN" ? "票据已失效" : words.unknown);
    await page.getByTestId("sso-message-details-toggle").click();
    expect(await shown("sso-message-detail")).toContain("票据已失效");
    await read("single sign-on refused in the cloud's words");

    // The registration form: empty, a field missing, a refusal the cloud explains.
    await open(page, "/register");
    await waitFor(async () => (await page.getByRole("heading", { level: 2 }).textContent().catch(() => null)) === words.register, "the registration form");
    await read("registration form");
    await page.getByTestId("register-submit").click();
    await waitFor(async () => (await shown("register-error")) === words.required, "the missing name");
    await read("registration without a name");
    await fake.fail("/api/v1/auth/register-enterprise", { method: "POST", status: 409, body: { error: { code: "EMAIL_TAKEN", message: "该邮箱已注册" } } });
    const inputs = page.locator("form input");
    await inputs.nth(0).fill("Acme");
    await inputs.nth(1).fill("Ann");
    await inputs.nth(2).fill("ann@example.com");
    await inputs.nth(3).fill("pw-ann-12345");
    await page.getByTestId("register-submit").click();
    const refused = lang === "zh-CN" ? "该邮箱已注册" : "Registration failed: the cloud refused it. Check what you entered and try again.";
    await waitFor(async () => (await shown("register-error")) === refused, "the refused registration");
    expect(await shown("register-error-details-toggle")).toBe(words.details);
    await page.getByTestId("register-error-details-toggle").click();
    expect(await shown("register-error-detail")).toContain("该邮箱已注册");
    await read("registration refused");
    await page.getByTestId("register-back").click();
    await waitFor(() => page.getByTestId("login-submit").isVisible(), "the sign-in form again");

    expect(found).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});


// The actions of the app's pages in chromium, against the front-end cloud: a list's error
// state, the actions that rows and lists offer, personal settings, compliance mode, the
// enterprise console, the administration pages, each page's own actions, and values from
// the cloud shown as words.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { Bridge, chineseInSight, foreignWords, openApp, outOfLanguage, pathOf, rawOnPage, sessionFrom, settled, waitFor } from "./harness";
import { browser, fake, servers, ALL_SCOPES, signedIn, visit, open, log, useApp, withEvidence, writeEvidence } from "./crawlApp";
import { ORG } from "./routes";

useApp();

describe("lists", () => {
  it("an error reply shows the error state with its message; a retry that works shows the rows as text", async () => {
    const MARKUP = `<img src=x onerror="window.__injected=1"><b>粗体</b>`;
    await fake.control("script", { path: "/recordings", status: 500, body: { message: "录制服务不可用" } });
    const { page, context } = await signedIn("all");
    await visit(page, "/recordings");
    await waitFor(() => page.getByTestId("list-error").isVisible(), "the error state", 60_000);
    // A server fault in the person's words; the cloud's own text only behind the toggle.
    expect(await page.getByTestId("list-error").textContent()).toContain("云端服务出现故障");
    expect(await page.getByTestId("list-error").textContent()).not.toContain("录制服务不可用");
    await page.getByTestId("list-error").getByTestId("failure-details-toggle").click();
    expect(await page.getByTestId("failure-detail").textContent()).toContain("录制服务不可用");
    await fake.control("script", { path: "/recordings", status: 200, body: { data: [{ id: "r1", name: MARKUP, status: "done" }], total: 1 } });
    await page.getByTestId("list-error").getByTestId("failure-retry").click();
    await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the rows");
    expect(await page.getByTestId("resource-table").getByText(MARKUP, { exact: true }).count()).toBe(1);
    expect(await page.getByTestId("resource-table").locator("img, b").count()).toBe(0);
    await page.getByTestId("resource-row").first().click();
    await waitFor(() => page.getByTestId("resource-details").isVisible(), "the detail");
    expect(await page.getByTestId("resource-details").getByText(MARKUP, { exact: true }).count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
    await fake.control("script", { path: "/recordings", clear: true });
    await context.close();
  });

  it("in English, a refusal the cloud explains in Chinese reads in English; its Chinese words only behind the toggle", async () => {
    await fake.control("script", { path: "/recordings", status: 422, body: { code: "PAUSED", message: "录制服务暂停中" } });
    try {
      const { page, context } = await signedIn("all", { user_lang_pref: "en-US" });
      await visit(page, "/recordings");
      const failure = page.getByTestId("list-error");
      await waitFor(() => failure.isVisible(), "the error state", 60_000);
      expect(await failure.getByTestId("failure-message").textContent()).toMatch(/did not complete: the cloud refused the request\.$/);
      expect(await failure.getByTestId("failure-next").textContent()).toBe("Check what you entered and try again; if the reason is unclear, ask an administrator.");
      expect(await failure.getByTestId("failure-reason").count()).toBe(0);
      expect(await chineseInSight(page, "[data-testid=list-error]")).toEqual([]);
      await failure.getByTestId("failure-details-toggle").click();
      expect(await page.getByTestId("failure-detail").textContent()).toContain("录制服务暂停中");
      await context.close();
    } finally {
      await fake.control("script", { path: "/recordings", clear: true });
    }
  });

  // route, tab to open (null: the first), list path the rows come from, action, the request it makes.
  const ROW_ACTIONS: [string, string | null, string, string, string][] = [
    ["/share-center", null, "/account-shares/incoming", "accept", "POST /account-shares/row-1/accept"],
    ["/share-center", null, "/account-shares/incoming", "reject", "POST /account-shares/row-1/reject"],
    ["/share-center", "待审批", "/account-shares/pending-approval", "approve", "POST /account-shares/row-1/approve"],
    ["/share-center", "待审批", "/account-shares/pending-approval", "deny", "POST /account-shares/row-1/deny"],
    ["/cloud", null, "/cloud-vms", "rotateIp", "POST /cloud-vms/row-1/proxy/rotate-eip"],
    ["/cloud", null, "/cloud-vms", "redeploy", "POST /cloud-vms/row-1/redeploy"],
    ["/cloud", null, "/cloud-vms", "diagnose", "POST /cloud-vms/row-1/diagnose"],
    ["/cloud", null, "/cloud-vms", "proxyStatus", "GET /cloud-vms/row-1/proxy/status"],
    ["/cloud", "云账户", "/cloud-accounts", "check", "POST /cloud-accounts/row-1/check"],
    ["/compliance", "凭证保险库", "/compliance/credentials", "checkout", "POST /compliance/credentials/row-1/checkout"],
    ["/devices/residential", null, "/residential-subscriptions", "verify", "POST /residential-subscriptions/row-1/verify"],
    ["/remote-access", null, "/remote-access/devices", "wakeOnLan", "POST /remote-access/devices/row-1/wol"],
    ["/market/installs", null, "/market/installs", "run", "POST /market/installs/row-1/run"],
    ["/admin/enterprises", null, "/enterprises", "approve", "POST /enterprises/row-1/approve"],
    ["/platform/integration-ops", "死信队列", "/platform/integrations/event-dlq", "retry", "POST /platform/integrations/event-dlq/row-1/retry"],
    ["/enterprise-admin/requests", null, "/enterprise-admin/permission-requests", "approve", "POST /enterprise-admin/permission-requests/row-1/approve"],
    ["/url-policies", null, "/url-policies", "rules", "GET /url-policies/row-1/rules"],
    ["/fingerprint-templates", null, "/fingerprint-templates", "clone", "POST /fingerprint-templates/row-1/clone"],
    ["/fingerprint-templates", null, "/fingerprint-templates", "preview", "POST /fingerprint-templates/preview"],
    ["/settings/notifications", null, "/notification-channels", "test", "POST /notification-channels/row-1/test"],
    ["/settings/sso", null, "/sso", "test", "POST /sso/row-1/test"],
    ["/settings/sso", null, "/sso", "spMetadata", "GET /sso/row-1/sp-metadata"],
    ["/settings/webhooks", null, "/webhooks", "deliveries", "GET /webhooks/row-1/deliveries"],
    ["/settings/ai-config", null, "/ai-config", "setDefault", "POST /ai-config/row-1/set-default"],
    ["/platform/ai-configs", null, "/platform/ai-configs", "setDefault", "POST /platform/ai-configs/row-1/set-default"],
    ["/platform/ai-configs", null, "/platform/ai-configs", "test", "POST /platform/ai-configs/row-1/test"],
    ["/platform/pricing-config", "历史", "/platform/pricing-config/history", "rollback", "POST /platform/pricing-config/rollback/row-1"],
    // A machine's proxy and initialisation, a credential verified or removed, an account diagnosed.
    ["/cloud", null, "/cloud-vms", "proxyHeartbeat", "GET /cloud-vms/row-1/proxy/heartbeat"],
    ["/cloud", null, "/cloud-vms", "proxyEvents", "GET /cloud-vms/row-1/proxy/events?limit=20"],
    ["/cloud", null, "/cloud-vms", "preflightInit", "POST /cloud-vms/row-1/preflight-init"],
    ["/cloud", null, "/cloud-vms", "initialize", "POST /cloud-vms/row-1/initialize"],
    ["/cloud", null, "/cloud-vms", "upgradeShadowsocks", "POST /cloud-vms/row-1/proxy/upgrade-shadowsocks"],
    ["/cloud", "云凭证", "/cloud-credentials", "verifyCredential", "POST /cloud-credentials/row-1/verify"],
    ["/cloud", "云凭证", "/cloud-credentials", "remove", "DELETE /cloud-credentials/row-1"],
    ["/cloud", "云账户", "/cloud-accounts", "diagnose", "POST /cloud-accounts/row-1/diagnose"],
    ["/devices/residential", null, "/residential-subscriptions", "remove", "DELETE /residential-subscriptions/row-1"],
    ["/share-center", "团队共享", "/shares", "revoke", "DELETE /shares/row-1"],
    // Settings: records removed, a model key rotated.
    ["/settings/webhooks", null, "/webhooks", "remove", "DELETE /webhooks/row-1"],
    ["/settings/notifications", null, "/notification-channels", "remove", "DELETE /notification-channels/row-1"],
    ["/settings/ai-config", null, "/ai-config", "remove", "DELETE /ai-config/row-1"],
    ["/settings/ai-config", "模型凭证", "/ai-config/credentials", "rotate", "POST /ai-config/credentials/row-1/rotate"],
    ["/settings/ai-config", "模型凭证", "/ai-config/credentials", "remove", "DELETE /ai-config/credentials/row-1"],
    ["/settings/email-providers", null, "/email-provider/learned", "remove", "DELETE /email-provider/learned/row-1"],
    // The enterprise console: departments, sub-admins, shop access, requests, integrations, agent grants.
    ["/enterprise-admin/departments", null, "/departments", "members", "GET /departments/row-1/members"],
    ["/enterprise-admin/departments", null, "/departments", "setLeader", "POST /departments/row-1/set-leader"],
    ["/enterprise-admin/departments", null, "/departments", "remove", "DELETE /departments/row-1"],
    ["/enterprise-admin/sub-admins", null, "/sub-admins", "remove", "DELETE /sub-admins/row-1"],
    ["/enterprise-admin/shop-binding", null, "/enterprise-admin/shop-membership", "revoke", "DELETE /enterprise-admin/shop-membership/row-1"],
    ["/enterprise-admin/shop-binding", "店铺分组", "/enterprise-admin/shop-groups", "members", "GET /enterprise-admin/shop-groups/row-1/members"],
    ["/enterprise-admin/shop-binding", "店铺分组", "/enterprise-admin/shop-groups", "remove", "DELETE /enterprise-admin/shop-groups/row-1"],
    ["/enterprise-admin/requests", null, "/enterprise-admin/permission-requests", "cancel", "POST /enterprise-admin/permission-requests/row-1/cancel"],
    ["/enterprise-admin/integrations", null, "/integrations/settings", "test", "POST /integrations/settings/row-1/test"],
    ["/enterprise-admin/integrations", null, "/integrations/settings", "remove", "DELETE /integrations/settings/row-1"],
    ["/enterprise-admin/ai-permissions", null, "/platform/openclaw/skill-grants", "revoke", "DELETE /platform/openclaw/skill-grants/row-1"],
    ["/enterprise-admin/ai-permissions", "人设授权", "/platform/openclaw/soul-grants", "revoke", "DELETE /platform/openclaw/soul-grants/row-1"],
    // Platform: records removed, a machine's operations, skill requests reviewed.
    ["/platform/device-skus", null, "/platform/device-skus", "remove", "DELETE /platform/device-skus/row-1"],
    ["/platform/vm-filter-rules", null, "/platform/vm-filter-rules", "remove", "DELETE /platform/vm-filter-rules/row-1"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "health", "GET /platform/vm-ops/vms/row-1/health"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "metrics", "GET /platform/vm-ops/vms/row-1/metrics?hours=24"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "ops", "GET /platform/vm-ops/vms/row-1/ops"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "cloudInitStatus", "GET /platform/vm-ops/vms/row-1/cloud-init-status"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "refreshCert", "POST /platform/vm-ops/vms/row-1/refresh-cert"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "redeployCloudInit", "POST /platform/vm-ops/vms/row-1/redeploy-cloud-init"],
    ["/platform/vm-ops", null, "/platform/vm-ops/vms", "reloadAgent", "POST /platform/vm-ops/vms/row-1/reload-agent"],
    ["/platform/openclaw/config", "人设", "/platform/openclaw/souls", "remove", "DELETE /platform/openclaw/souls/row-1"],
    ["/platform/openclaw/config", "技能申请", "/platform/openclaw/skill-requests", "approveRequest", "POST /platform/openclaw/skill-requests/row-1/review"],
    // A template applied to a URL policy, a supervision policy removed, a share's history, contacts synced, a member's quota.
    ["/url-policies", null, "/url-policies", "applyTemplate", "POST /url-policies/row-1/apply-template"],
    ["/url-policies", "监管策略", "/supervision/policies", "remove", "DELETE /supervision/policies/row-1"],
    ["/share-center", "发出的共享", "/account-shares/outgoing", "audit", "GET /account-shares/row-1/audit"],
    ["/enterprise-admin/integrations", null, "/integrations/settings", "syncContacts", "POST /hris/sync/feishu/contacts"],
    ["/enterprise-admin/ai-quota", null, "/platform/openclaw/quota/members", "setQuota", "PUT /platform/openclaw/quota/config/users/row-1"],
  ];

  // About a hundred rows, each a page load and a request: under a full test run's load the
  // file takes several times its time alone.
  it("a row's actions send their request, show the reply and refresh the list", { timeout: 1_500_000 }, async () => {
    // The scripted install's run (the cloud runs only installs it holds).
    await fake.control("script", { method: "POST", path: "/market/installs/row-1/run", body: { id: "run-row-1", status: "running" } });
    const { page, context, errors } = await signedIn("all");
    const wrong: string[] = [];
    for (const [route, tab, list, action, request] of ROW_ACTIONS) {
      const what = `${route} ${action}`;
      await fake.control("script", { path: list, body: { data: [{ id: "row-1", name: `行 ${action}`, provider: "feishu" }] } });
      await fake.control("script", { path: "/cloud-vms/row-1/proxy/status", body: { running: true, protocol: "shadowsocks" } });
      const since = (await log(0)).next;
      try {
        await open(page, route);
        if (tab) await page.getByRole("tab", { name: tab }).click({ timeout: 30_000 });
        await waitFor(() => page.getByTestId("resource-row").first().isVisible(), `${what}: the row`);
        await page.getByTestId("resource-row").first().click();
        await settled(page.getByTestId(`row-action-${action}`), `${what}: the action`);
        const before = (await log(0)).next;
        await page.getByTestId(`row-action-${action}`).click({ timeout: 30_000 });
        // A removal or a disruptive action is asked first; one that needs a value asks for it.
        const outcome = async () => (await page.getByTestId("row-action-reply").isVisible()) || (await page.getByTestId("row-action-done").isVisible());
        const asked = async () => (await page.getByTestId("confirm-dialog").isVisible()) || (await page.getByTestId("action-form").isVisible());
        await waitFor(async () => (await outcome()) || (await asked()), `${what}: the reply or the question`, 120_000);
        if (await page.getByTestId("confirm-dialog").isVisible()) await page.getByTestId("confirm-ok").click();
        else if (await page.getByTestId("action-form").isVisible()) {
          for (const input of await page.getByTestId("action-form").locator("input").all()) if (!(await input.inputValue())) await input.fill("7");
          await page.getByTestId("action-form-submit").click();
        }
        await waitFor(outcome, `${what}: the reply`);
        const sent = (await log(before)).requests.map((r) => `${r.method} ${r.target.replace(/^\/api\/v1/, "")}`);
        if (!sent.includes(request)) wrong.push(`${what}: sent ${JSON.stringify(sent)}`);
        if (request.startsWith("POST") && !sent.some((r) => r.startsWith(`GET ${list}`))) wrong.push(`${what}: list not refreshed`);
      } catch (error) {
        wrong.push(`${what}: ${String(error)}`);
        await writeEvidence(page, what, since);
      } finally {
        await fake.control("script", { path: list, clear: true });
      }
    }
    await fake.control("script", { method: "POST", path: "/market/installs/row-1/run", clear: true });
    expect(wrong).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a list's own actions post or save their file; a refused one shows its message", { timeout: 300_000 }, async () => {
    const { page, context } = await signedIn("all");
    for (const [route, tab, action, request] of [
      ["/cloud", "云账户", "checkAll", "POST /cloud-accounts/check-all"],
      ["/health", null, "recalculate", "POST /health/recalculate"],
      ["/platform/vm-ops", null, "rotateCerts", "POST /platform/vm-ops/rotate-certs"],
      ["/market/ext-1", null, "install", "POST /market/extensions/ext-1/install"],
      ["/market/ext-1", null, "purchase", "POST /market/extensions/ext-1/purchase"],
      ["/cloud", null, "sync", "POST /cloud-vms/sync"],
      ["/enterprise-admin/ai-install-policy", null, "clear", "POST /marketplace/enterprise-policies/clear"],
      ["/settings/email-providers", null, "learn", "POST /email-provider/learn"],
    ] as const) {
      await open(page, route);
      if (tab) await page.getByRole("tab", { name: tab }).click({ timeout: 30_000 });
      const button = page.getByTestId(`list-action-${action}`);
      await waitFor(() => button.isVisible(), `${route} ${action}`);
      const before = (await log(0)).next;
      await button.click();
      // Clearing every policy is asked first; a cancel sends nothing.
      if (action === "clear") {
        await page.getByTestId("confirm-cancel").click();
        expect((await log(before)).requests.filter((r) => r.method === "POST")).toEqual([]);
        await button.click();
        await page.getByTestId("confirm-ok").click();
      }
      // Learning a provider asks for its servers first.
      if (action === "learn") {
        for (const input of await page.getByTestId("action-form").locator("input").all()) if (!(await input.inputValue())) await input.fill("mail.example.com");
        await page.getByTestId("action-form-submit").click();
      }
      await waitFor(async () => (await log(before)).requests.some((r) => `${r.method} ${r.target}` === request.replace(" ", " /api/v1")), `${route}: ${request}`);
    }
    for (const [route, action, file, path] of [
      ["/audit", "export", "audit-logs.csv", "/api/v1/audit-logs/export"],
      ["/finance", "pdfReport", "cloud-cost-report.pdf", "/api/v1/finance/cloud-cost/report/pdf"],
      ["/enterprise-admin/audit-log", "export", "audit-logs.csv", "/api/v1/audit-logs/export"],
    ] as const) {
      await open(page, route);
      const button = page.getByTestId(`list-action-${action}`);
      await waitFor(() => button.isVisible(), `${route} ${action}`);
      const [download] = await Promise.all([page.waitForEvent("download"), button.click()]);
      expect(download.suggestedFilename()).toBe(file);
      expect((await fake.requests(path)).length).toBeGreaterThan(0);
    }
    await fake.fail("/api/v1/health/recalculate", { method: "POST", status: 409, body: { message: "正在计算中" } });
    await open(page, "/health");
    await waitFor(() => page.getByTestId("list-action-recalculate").isVisible(), "the recalculation");
    await page.getByTestId("list-action-recalculate").click();
    await waitFor(() => page.getByTestId("list-action-error").isVisible(), "the refusal");
    // The cloud's reason for a refusal is the person's business; what to do follows it.
    const refusal = (await page.getByTestId("list-action-error").textContent()) ?? "";
    expect(refusal).toContain("正在计算中");
    expect(refusal).toContain("重新计算没有完成");
    await context.close();
  });

  it("English texts after choosing English", async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("all", ORG, 3600));
    const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true, local: { user_lang_pref: "en-US" } });
    for (const [path, title] of [
      ["/cloud", "Cloud Machines"],
      ["/enterprise-admin/members", "Members & Invitations"],
      ["/platform/vm-ops", "Ops Center"],
      ["/enterprise/buyer-mailbox-bulk-import", "Buyer Mailbox Bulk Import"],
    ] as const) {
      await open(page, path);
      await waitFor(async () => (await page.getByTestId("page-title").first().textContent().catch(() => "")) === title, `${path} in English`);
    }
    await context.close();
  });
});

describe("personal settings", () => {
  it("shows and saves the profile name, switches notifications, collapses the sidebar, and binds a messaging account", async () => {
    const { page, context, errors } = await signedIn("all");
    await open(page, "/personal-settings");
    const name = page.getByTestId("personal-name");
    await waitFor(async () => (await name.inputValue()) === "测试用户", "the profile name");
    expect(await page.getByTestId("personal-email").textContent()).toContain("me@example.com");
    await name.fill("新名字");
    await page.getByTestId("personal-save").click();
    await waitFor(() => page.getByTestId("personal-message").isVisible(), "the saved profile");
    const patched = (await fake.requests("/api/v1/users/me/profile")).filter((r) => r.method === "PATCH").at(-1)!;
    expect(JSON.parse(patched.body)).toEqual({ displayName: "新名字" });

    // Nine switches, all on until saved otherwise; one change saves the whole set.
    const budget = page.getByTestId("personal-notify-budget_alert");
    await waitFor(async () => (await budget.count()) === 1, "the notification switches");
    expect(await page.locator('input[type="checkbox"][data-testid^="personal-notify-"]:checked').count()).toBe(9);
    await budget.click({ force: true });
    await waitFor(async () => (await fake.requests("/api/v1/users/me/notifications")).some((r) => r.method === "PUT"), "the saved switches");
    const put = (await fake.requests("/api/v1/users/me/notifications")).filter((r) => r.method === "PUT").at(-1)!;
    const saved = JSON.parse(put.body) as Record<string, boolean>;
    expect(Object.keys(saved)).toHaveLength(9);
    expect(Object.entries(saved).filter(([, on]) => !on)).toEqual([["budget_alert", false]]);

    // The sidebar preference hides the side panel and is kept on this device.
    await open(page, "/accounts");
    await waitFor(() => page.getByTestId("side-panel").isVisible(), "the side panel");
    await open(page, "/personal-settings");
    // On a loaded machine the page may still be settling when the switch first shows, and
    // a click then lost; it is clicked again only while the switch shows it off.
    const sidebar = page.getByTestId("personal-sidebar");
    await waitFor(async () => {
      if ((await page.evaluate(() => localStorage.getItem("user_sidebar_collapsed"))) === "true") return true;
      if ((await sidebar.count()) === 1 && !(await sidebar.isChecked())) await sidebar.click({ force: true });
      return false;
    }, "the kept sidebar preference");
    expect(await sidebar.isChecked()).toBe(true);
    await open(page, "/accounts");
    await waitFor(() => page.getByTestId("page-title").first().isVisible(), "the account page");
    expect(await page.getByTestId("side-panel").count()).toBe(0);
    await open(page, "/personal-settings");
    expect(await page.getByTestId("personal-timezone").textContent()).toMatch(/: \S+/);

    // A refused binding is told; an accepted one leaves for the provider's page.
    await fake.fail("/api/v1/auth/sso/dingtalk/link/init", { method: "POST", status: 403, body: { message: "no" } });
    await page.getByTestId("personal-bind-dingtalk").click();
    await waitFor(() => page.getByTestId("personal-bind-error").isVisible(), "the refusal");
    expect(await page.getByTestId("personal-bind-error").textContent()).toBe("发起企业 IM 绑定失败:link init failed: 403");
    await page.getByTestId("personal-bind-feishu").click();
    await waitFor(() => page.url().includes("/im-authorize/feishu"), "the provider's page");
    const init = (await fake.requests("/api/v1/auth/sso/feishu/link/init")).at(-1)!;
    expect(JSON.parse(init.body)).toEqual({ app: "seller", returnTo: "/sso/result" });
    expect(init.headers.authorization).toMatch(/^Bearer /);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("compliance mode", () => {
  it("is switched on in the compliance centre, shows its banner, and is switched off again in the enterprise settings", async () => {
    const { page, context, errors } = await signedIn("all");
    const path = `/api/v1/enterprises/${ORG}/compliance-mode`;
    const saved = async () => (await fake.requests(path)).filter((r) => r.method === "PATCH").map((r) => JSON.parse(r.body));
    const before = (await saved()).length;
    await open(page, "/compliance");
    const toggle = page.getByTestId("compliance-switch");
    await waitFor(async () => (await toggle.count()) === 1, "the compliance switch");
    expect(await toggle.isChecked()).toBe(false);
    await toggle.click({ force: true });
    await waitFor(() => page.getByText("合规模式已开启").first().isVisible(), "the compliance banner");
    // The switch and banner follow at once; the save reaches the cloud after.
    await waitFor(async () => (await saved()).length === before + 1, "the save");
    expect((await saved()).slice(before)).toEqual([{ complianceMode: true }]);
    await open(page, "/settings");
    await waitFor(async () => (await toggle.count()) === 1 && (await toggle.isChecked()), "the switch on in the settings");
    await toggle.click({ force: true });
    await waitFor(async () => (await saved()).length === before + 2, "the second save");
    expect((await saved()).at(-1)).toEqual({ complianceMode: false });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("enterprise console", () => {
  it("the overview names members without a role, shops nobody manages, and counts waiting approvals", async () => {
    await fake.control("shops", {
      shops: [
        { id: "a1", name: "Alpha Store", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend" },
        { id: "a2", name: "Beta Store", platform: "amazon", marketplace: "DE", accountType: "ecommerce_backend" },
      ],
    });
    const scripted = [
      [`/enterprises/${ORG}/users`, { data: [{ id: "u1", name: "有角色", roles: ["owner"] }, { id: "u2", name: "无角色成员", roles: [] }] }],
      ["/enterprise-admin/shop-membership", { data: [{ shopId: "a1", userId: "u1" }] }],
      ["/enterprise-admin/permission-requests", { data: [{ id: "p1" }] }],
      ["/account-shares/pending-approval", { data: [{ id: "s1" }, { id: "s2" }] }],
    ] as const;
    for (const [path, body] of scripted) await fake.control("script", { path, body });
    try {
      const { page, context, errors } = await signedIn("all");
      await open(page, "/enterprise-admin/overview");
      await waitFor(async () => (await page.getByTestId("overview-pending-count").textContent().catch(() => null)) === "3", "the pending approvals");
      await waitFor(async () => (await page.getByTestId("overview-unmanaged-item").allTextContents()).join() === "Beta Store", "the unmanaged shop");
      expect(await page.getByTestId("overview-without-role-item").allTextContents()).toEqual(["无角色成员"]);
      expect(await page.getByTestId("overview-without-role-count").textContent()).toBe("1");
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      for (const [path] of scripted) await fake.control("script", { path, clear: true });
      await fake.control("shops", { shops: [] });
    }
  });


  it("a member's direct scopes are edited with the picker; scopes outside the catalogue are kept", async () => {
    const users = `/enterprises/${ORG}/users`;
    const direct = `/enterprises/${ORG}/members/u-7/direct-scopes`;
    await fake.control("script", { path: users, body: { data: [{ id: "u-7", name: "直接授权成员" }] } });
    await fake.control("script", { path: direct, body: { scopes: ["x:legacy:read", "shop:account:read"] } });
    try {
      const { page, context, errors } = await signedIn("all");
      await open(page, "/enterprise-admin/members");
      await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the members");
      // The first reading fails (the query cache tries three times): what happened, what to
      // do, and a retry that reads them.
      await fake.fail(`/api/v1${direct}`, { method: "GET", status: 500, body: { message: "pq: relation \"member_scopes\" does not exist" }, times: 3 });
      await page.getByTestId("resource-row").first().click();
      await page.getByTestId("row-action-directScopes").click({ timeout: 30_000 });
      const failure = page.getByTestId("direct-scopes-failure");
      await waitFor(() => failure.isVisible(), "the failed reading");
      expect(await failure.getByTestId("failure-message").textContent()).toBe("读取直接权限没有完成：云端服务出现故障。");
      expect(await failure.getByTestId("failure-next").textContent()).toBe("请稍后重试；若反复出现，请联系技术支持。");
      expect(await failure.textContent()).not.toContain("pq:");
      await failure.getByTestId("failure-retry").click();
      await waitFor(() => page.getByTestId("direct-scopes").isVisible(), "the direct scopes");
      const box = (scope: string) => page.getByTestId("direct-scopes").locator(`[data-scope="${scope}"]`);
      await waitFor(() => box("shop:account:read").isChecked(), "the member's scope checked");
      await box("shop:account:manage").check();
      // A failed save: the cloud's reason for a refusal it explains, else the kind's words.
      // A save that gets no answer (every attempt of the browser's dropped) is not sent
      // again by itself: the person is told to send it again.
      const refusals: [unknown, string, string | null, string][] = [
        [{ status: 403, body: {} }, "保存直接权限没有完成：当前账号没有此项权限。", null, "请联系企业管理员开通权限。"],
        [{ status: 400, body: { message: "不能授予平台权限" } }, "保存直接权限没有完成：云端拒绝了这次请求。", "不能授予平台权限", "请检查填写的内容后重试；若不清楚原因，请联系管理员。"],
        [{ drop: true, times: 1000 }, "保存直接权限没有完成：无法连接到云端。", null, "请检查网络连接，连接恢复后再提交一次。"],
      ];
      for (const [refusal, message, reason, next] of refusals) {
        await fake.fail(`/api/v1${direct}`, { method: "PUT", ...(refusal as object) });
        await page.getByTestId("direct-scopes-save").click();
        const saved = page.getByTestId("direct-scopes").getByTestId("direct-scopes-failure");
        await waitFor(async () => (await saved.getByTestId("failure-message").textContent().catch(() => null)) === message, message);
        expect(await saved.getByTestId("failure-reason").textContent().catch(() => null)).toBe(reason);
        expect(await saved.getByTestId("failure-next").textContent()).toBe(next);
        await fake.fail(`/api/v1${direct}`, { method: "PUT", times: 0 });
      }
      await page.getByTestId("direct-scopes-save").click();
      await waitFor(() => page.getByTestId("direct-scopes-message").isVisible(), "the saved scopes");
      const put = (await fake.requests(`/api/v1${direct}`)).filter((r) => r.method === "PUT").at(-1)!;
      expect(JSON.parse(put.body)).toEqual({ scopes: ["shop:account:read", "shop:account:manage", "x:legacy:read"] });
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.fail(`/api/v1${direct}`, { method: "PUT", times: 0 });
      await fake.control("script", { path: users, clear: true });
      await fake.control("script", { path: direct, clear: true });
    }
  });

  it("a reading of the direct scopes that gets no answer says so, and loads by itself once the cloud answers", { timeout: 180_000 }, async () => {
    const users = `/enterprises/${ORG}/users`;
    const direct = `/enterprises/${ORG}/members/u-8/direct-scopes`;
    await fake.control("script", { path: users, body: { data: [{ id: "u-8", name: "断网成员" }] } });
    await fake.control("script", { path: direct, body: { scopes: ["shop:account:read"] } });
    try {
      const { page, context, errors } = await signedIn("all");
      await open(page, "/enterprise-admin/members");
      await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the members");
      // Every attempt is dropped (the browser's own ones and the query cache's) until the
      // failure has shown; the cloud itself still answers, and so the client's own check.
      await fake.fail(`/api/v1${direct}`, { method: "GET", drop: true, times: 1000 });
      await page.getByTestId("resource-row").first().click();
      await page.getByTestId("row-action-directScopes").click({ timeout: 30_000 });
      // Read at once: while the cloud answers other requests the page reloads the reading
      // again and again, and each attempt shows the spinner in its place for a while.
      let shown: string[] = [];
      await waitFor(async () => {
        shown = await page
          .getByTestId("direct-scopes-failure")
          .evaluate((notice) => ["failure-message", "failure-next"].map((id) => notice.querySelector(`[data-testid="${id}"]`)?.textContent ?? ""))
          .catch(() => []);
        return shown.length > 0;
      }, "the failed reading", 60_000);
      expect(shown).toEqual(["读取直接权限没有完成：无法连接到云端。", "请检查网络连接；连接恢复后页面会自动重新加载。"]);
      // The cloud answers again: the scopes load without the person pressing anything.
      await fake.fail(`/api/v1${direct}`, { method: "GET", times: 0 });
      await waitFor(() => page.getByTestId("direct-scopes").isVisible(), "the direct scopes loaded by themselves", 60_000);
      await waitFor(() => page.getByTestId("direct-scopes").locator('[data-scope="shop:account:read"]').isChecked(), "the member's scope checked");
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.fail(`/api/v1${direct}`, { method: "GET", times: 0 });
      await fake.control("script", { path: users, clear: true });
      await fake.control("script", { path: direct, clear: true });
    }
  });

  it("starts from a preset's merged role, offers only grantable scopes, and saves the role", async () => {
    const { page, context, errors } = await signedIn("all");
    await open(page, "/enterprise-admin/roles");
    await page.getByRole("tab", { name: "新建角色" }).click({ timeout: 30_000 });
    await waitFor(() => page.getByTestId("role-editor").isVisible(), "the role editor");
    const offered = await page.locator('[data-testid="role-scope"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-scope")));
    expect(offered).toContain("shop:account:manage");
    expect(offered).toContain("platform:openclaw:read");
    expect(offered.filter((s) => s?.startsWith("platform:") && !s.startsWith("platform:openclaw:"))).toEqual([]);

    // The compact preset's "老板" joins the owner's, the director's and the administrator's scopes.
    await page.getByTestId("role-preset-role").filter({ hasText: "老板" }).click();
    expect(await page.getByTestId("role-name").inputValue()).toBe("老板");
    const checked = async () =>
      page.locator('[data-testid="role-scope"]:checked').evaluateAll((els) => els.map((e) => e.getAttribute("data-scope")));
    const boss = await checked();
    expect(boss).toContain("shop:account:manage");
    expect(boss).toContain("shared:settings:manage");
    await page.getByTestId("role-read-only").click();
    const readOnly = await checked();
    expect(readOnly.every((s) => s!.endsWith(":read") && !s!.startsWith("launcher:"))).toBe(true);
    expect(readOnly).not.toContain("buyer:card-secret:read");
    await page.locator('[data-scope="shop:account:manage"]').check();
    await page.getByTestId("role-name").fill("巡检员");
    // A refused save: the cloud's reason, what happened and what to do; the detail behind the toggle.
    await fake.fail(`/api/v1/enterprises/${ORG}/roles`, { method: "POST", status: 409, body: { error: { code: "ROLE_EXISTS", message: "角色名称已存在" } } });
    await page.getByTestId("role-save").click();
    const refused = page.getByTestId("role-failure");
    await waitFor(() => refused.isVisible(), "the refused role");
    // What conflicts, and no advice to wait: waiting does not free a taken name.
    expect(await refused.getByTestId("failure-message").textContent()).toBe("保存角色没有完成：与现有的内容或当前状态冲突。");
    expect(await refused.getByTestId("failure-reason").textContent()).toBe("角色名称已存在");
    expect(await refused.textContent()).not.toContain("稍等");
    await refused.getByTestId("failure-details-toggle").click();
    expect(await refused.getByTestId("failure-detail").textContent()).toBe("HTTP 409 ROLE_EXISTS: 角色名称已存在");
    await page.getByTestId("role-save").click();
    await waitFor(() => page.getByTestId("role-message").isVisible(), "the saved role");
    expect(await page.getByTestId("role-message").textContent()).toBe("角色已保存");
    const sent = (await fake.requests(`/api/v1/enterprises/${ORG}/roles`)).filter((r) => r.method === "POST").at(-1)!;
    const body = JSON.parse(sent.body) as { name: string; scopes: string[] };
    expect(body.name).toBe("巡检员");
    expect(new Set(body.scopes)).toEqual(new Set([...readOnly, "shop:account:manage"]));
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the role editor and a member's scope picker speak English after choosing English: categories, scopes, presets and their roles", async () => {
    const users = `/enterprises/${ORG}/users`;
    const direct = `/enterprises/${ORG}/members/u-8/direct-scopes`;
    await fake.control("script", { path: users, body: { data: [{ id: "u-8", name: "Member Eight" }] } });
    await fake.control("script", { path: direct, body: { scopes: ["x:legacy:read", "shop:account:read"] } });
    try {
      const { page, context, errors } = await signedIn("all", { user_lang_pref: "en-US" });
      await open(page, "/enterprise-admin/roles");
      await page.getByRole("tab", { name: "New role" }).click({ timeout: 30_000 });
      await waitFor(() => page.getByTestId("role-editor").isVisible(), "the role editor");
      expect(await page.getByTestId("scope-category").first().textContent()).toBe("App access");
      await page.getByTestId("role-preset-role").filter({ hasText: "Boss" }).click();
      expect(await page.getByTestId("role-name").inputValue()).toBe("Boss");
      const found = (await outOfLanguage(page, "en-US")).map((w) => `role editor: ${w}`);
      expect(await page.getByTestId("role-editor").textContent()).toContain("View shop accounts");

      await open(page, "/enterprise-admin/members");
      await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the members");
      await page.getByTestId("resource-row").first().click();
      await page.getByTestId("row-action-directScopes").click({ timeout: 30_000 });
      await waitFor(() => page.getByTestId("direct-scopes").isVisible(), "the direct scopes");
      for (const word of await outOfLanguage(page, "en-US")) found.push(`direct scopes: ${word}`);
      expect(await page.getByTestId("direct-scopes").textContent()).toContain("View shop accounts");
      expect(found).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.control("script", { path: users, clear: true });
      await fake.control("script", { path: direct, clear: true });
    }
  });
});

describe("administration pages", () => {
  it("browser profiles: a group, batch moves and fingerprint edits, an assignment, reports, session status and a forced release reach the cloud", { timeout: 300_000 }, async () => {
    await fake.control("profiles", { profiles: [{ id: "p-adm-1", name: "管理环境一" }, { id: "p-adm-2", name: "管理环境二" }] });
    const users = `/enterprises/${ORG}/users`;
    await fake.control("script", { path: users, body: { data: [{ id: "u-9", name: "成员九" }] } });
    try {
      const { page, context, errors } = await signedIn("all");
      const sent = async (since: number, method: string, path: string) =>
        (await fake.requests(`/api/v1${path}`)).filter((r) => r.method === method).slice(since).map((r) => JSON.parse(r.body || "null"));
      const count = async (method: string, path: string) => (await fake.requests(`/api/v1${path}`)).filter((r) => r.method === method).length;
      await open(page, "/profiles");

      // A new group.
      await page.getByRole("tab", { name: "分组" }).click({ timeout: 30_000 });
      await page.getByTestId("group-name").fill("华东组");
      await page.getByTestId("group-create").click();
      await waitFor(() => page.getByTestId("resource-table").getByText("华东组").isVisible(), "the new group listed");

      // Both profiles chosen: moved into the group, their fingerprints edited, assigned to a member.
      await page.getByRole("tab", { name: "环境列表" }).click();
      const rows = page.getByTestId("profile-row");
      await waitFor(async () => (await rows.count()) >= 2, "the profiles");
      expect(await page.getByTestId("profiles-table").locator("th").allTextContents()).toEqual(["", "名称", "分组", "运行状态", "操作"]);
      for (const id of ["p-adm-1", "p-adm-2"]) await page.locator(`[data-profile="${id}"]`).getByTestId("profile-choose").check({ force: true });
      const done = page.getByTestId("profiles-batch-done");
      const steps: [string, () => Promise<void>, string, unknown][] = [
        [
          "move",
          async () => {
            await waitFor(async () => (await page.getByTestId("profiles-batch-group").locator("option", { hasText: "华东组" }).count()) === 1, "the group offered");
            await page.getByTestId("profiles-batch-group").selectOption({ label: "华东组" });
            await page.getByTestId("profiles-move").click();
          },
          "/browser-profiles/batch-move-group",
          { profileIds: ["p-adm-1", "p-adm-2"], groupId: expect.stringMatching(/^grp-/) },
        ],
        [
          "fingerprint",
          async () => {
            await page.getByTestId("profiles-fp-timezone").fill("Asia/Tokyo");
            await page.getByTestId("profiles-edit-fingerprint").click();
          },
          "/browser-profiles/batch-edit-fingerprint",
          { profileIds: ["p-adm-1", "p-adm-2"], fingerprint: { timezone: "Asia/Tokyo" } },
        ],
        [
          "assign",
          async () => {
            await waitFor(async () => (await page.getByTestId("profiles-batch-member").locator("option", { hasText: "成员九" }).count()) === 1, "the member offered");
            await page.getByTestId("profiles-batch-member").selectOption({ label: "成员九" });
            await page.getByTestId("profiles-assign").click();
          },
          "/profile-assignments/bulk",
          { profileIds: ["p-adm-1", "p-adm-2"], memberId: "u-9" },
        ],
      ];
      for (const [what, act, path, body] of steps) {
        const before = await count("POST", path);
        await act();
        await waitFor(async () => (await count("POST", path)) > before && (await done.isVisible()), `${what} done`);
        expect(await sent(before, "POST", path), what).toEqual([body]);
      }
      // The list follows the move.
      await waitFor(async () => (await page.locator('[data-profile="p-adm-1"]').textContent())?.includes("华东组") ?? false, "the moved profile");
      await page.getByRole("tab", { name: "成员分配" }).click();
      await waitFor(async () => (await page.getByTestId("resource-row").filter({ hasText: "管理环境一" }).count()) === 1, "the assignment listed");

      // One profile: its session status, drift and fingerprint reports, and its forced release.
      await page.getByRole("tab", { name: "环境列表" }).click();
      const session = await page.evaluate(async (api) => {
        const token = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}").accessToken;
        const reply = await fetch(`${api}/browser-sessions`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify({ profileId: "p-adm-1" }) });
        return ((await reply.json()) as { id: string }).id;
      }, servers.api);
      await page.locator('[data-profile="p-adm-1"]').getByTestId("profile-details").click();
      await waitFor(() => page.getByTestId("profile-status").isVisible(), "the session status");
      expect(await count("GET", "/profiles/p-adm-1/cdp/status")).toBeGreaterThan(0);
      await page.getByTestId("profile-drift").click();
      await waitFor(async () => (await page.getByTestId("profile-drift-table").textContent().catch(() => ""))?.includes("Asia/Tokyo") ?? false, "the drift of the edit");
      await page.getByTestId("profile-check").click();
      await waitFor(async () => (await page.getByTestId("profile-reports-table").locator("tbody tr").count().catch(() => 0)) === 1, "the report of the check");
      expect(await count("POST", "/profiles/p-adm-1/fingerprint/check")).toBe(1);
      expect(await foreignWords(page)).toEqual([]);
      await page.getByTestId("profile-release").click();
      await waitFor(() => page.getByTestId("profile-released").isVisible(), "the release");
      expect((await fake.requests(`/api/v1/browser-sessions/${session}/end`)).map((r) => r.method)).toEqual(["PATCH"]);

      // An assignment: the member's others read, then this one removed after a question.
      await open(page, "/profiles");
      await page.getByRole("tab", { name: "成员分配" }).click({ timeout: 30_000 });
      const assignments = page.getByTestId("resource-row");
      await waitFor(async () => (await assignments.count()) === 2, "both assignments");
      await assignments.filter({ hasText: "管理环境一" }).first().click();
      await page.getByTestId("row-action-memberAssignments").click();
      await waitFor(() => page.getByTestId("row-action-reply").isVisible(), "the member's assignments");
      expect(await count("GET", "/profile-assignments/member/u-9")).toBe(1);
      await page.getByTestId("row-action-unassign").click();
      await page.getByTestId("confirm-ok").click();
      await waitFor(async () => (await assignments.count()) === 1, "the assignment removed");
      await page.keyboard.press("Escape");
      // The group: renamed, moved to the top, removed after a question.
      await page.getByRole("tab", { name: "分组" }).click();
      const groups = page.getByTestId("resource-row");
      await groups.filter({ hasText: "华东组" }).first().click();
      await page.getByTestId("row-action-renameGroup").click();
      await page.getByTestId("form-name").fill("华东一组");
      await page.getByTestId("action-form-submit").click();
      await waitFor(async () => (await groups.filter({ hasText: "华东一组" }).count()) === 1, "the renamed group");
      const mark = (await log(0)).next;
      await page.getByTestId("row-action-moveGroup").click();
      await page.getByTestId("action-form-submit").click();
      await waitFor(async () => (await log(mark)).requests.some((r) => r.method === "POST" && /^\/api\/v1\/profile-groups\/[^/]+\/move$/.test(r.target)), "the group moved");
      await page.getByTestId("row-action-remove").click();
      expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定删除「华东一组」吗？");
      await page.getByTestId("confirm-ok").click();
      await waitFor(async () => (await groups.filter({ hasText: "华东一组" }).count()) === 0, "the group removed");
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.control("script", { path: users, clear: true });
    }
  });

  it("fingerprint templates, recordings and the pages opened from one account: each action reaches the cloud", { timeout: 300_000 }, async () => {
    await fake.control("profiles", { profiles: [{ id: "p-tpl-1", name: "模板环境一" }, { id: "p-tpl-2", name: "模板环境二" }] });
    const scripted: [string, unknown][] = [["/fingerprint-templates", { data: [{ id: "tpl-7", name: "日本站模板" }] }]];
    for (const [path, body] of scripted) await fake.control("script", { path, body });
    await fake.control("script", { path: "/recordings", clear: true });
    await fake.control("recordings", { recordings: [{ id: "rec-1", name: "录制一" }, { id: "rec-2", name: "录制二" }] });
    try {
      const { page, context, errors } = await signedIn("all");
      const posted = async (path: string) => (await fake.requests(`/api/v1${path}`)).filter((r) => r.method === "POST").map((r) => JSON.parse(r.body || "null"));
      const template = async () => {
        await open(page, "/fingerprint-templates");
        await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the template");
        await page.getByTestId("resource-row").first().click();
      };

      // Preview: the cloud's preview shown with its labels.
      await template();
      await page.getByTestId("row-action-preview").click({ timeout: 30_000 });
      await waitFor(() => page.getByTestId("row-action-reply").isVisible(), "the preview");
      expect(await posted("/fingerprint-templates/preview")).toContainEqual({ templateId: "tpl-7" });

      // Applied to the two profiles chosen.
      await page.getByTestId("row-action-applyBatch").click();
      for (const id of ["p-tpl-1", "p-tpl-2"]) {
        const box = page.locator(`[data-testid="template-apply-profile"][data-profile="${id}"]`);
        await waitFor(() => box.isVisible(), `profile ${id} offered`);
        await box.check({ force: true });
      }
      await page.getByTestId("template-apply-submit").click();
      await waitFor(() => page.getByTestId("template-applied").isVisible(), "the template applied");
      expect(await posted("/fingerprint-templates/tpl-7/apply-batch")).toEqual([{ profileIds: ["p-tpl-1", "p-tpl-2"] }]);

      // Exported as a file, which imports again; a file that is not a template is refused here.
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("row-action-export").click()]);
      expect(download.suggestedFilename()).toBe("fingerprint-template-tpl-7.json");
      const exported = await new Promise<string>((resolve, reject) => {
        void download.createReadStream().then((stream) => {
          let text = "";
          stream.on("data", (chunk: Buffer) => (text += chunk.toString()));
          stream.on("end", () => resolve(text));
          stream.on("error", reject);
        }, reject);
      });
      await page.keyboard.press("Escape");
      const choose = async (contents: string) => {
        const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByTestId("template-import").click()]);
        await chooser.setFiles({ name: "template.json", mimeType: "application/json", buffer: Buffer.from(contents) });
      };
      await choose("not json");
      await waitFor(() => page.getByTestId("template-import-unreadable").isVisible(), "the unreadable file");
      expect(await posted("/fingerprint-templates/import")).toEqual([]);
      await choose(exported);
      await waitFor(() => page.getByTestId("template-imported").isVisible(), "the imported template");
      expect(await posted("/fingerprint-templates/import")).toEqual([JSON.parse(exported)]);

      // Recordings: two chosen and deleted at once.
      await open(page, "/recordings");
      await waitFor(async () => (await page.getByTestId("row-choose").count()) === 2, "the recordings");
      for (const box of await page.getByTestId("row-choose").all()) await box.check({ force: true });
      await page.getByTestId("batch-action-batchDelete").click();
      await page.getByTestId("confirm-ok").click();
      await waitFor(async () => (await posted("/recordings/batch-delete")).length === 1, "the batch delete");
      expect(await posted("/recordings/batch-delete")).toEqual([{ ids: ["rec-1", "rec-2"] }]);

      // Opened from one account: the lists ask for that account only; the note clears it.
      for (const [route, wanted] of [
        ["/recordings?accountId=a-9", "/recordings?accountId=a-9"],
        ["/health?accountId=a-9", "/health/dashboard?kind=seller&accountId=a-9"],
        ["/url-policies?accountId=a-9", "/url-policies?accountId=a-9"],
        ["/audit?accountId=a-9", "/audit-logs?accountId=a-9"],
        ["/ai?accountId=a-9", "/agent-tasks?accountId=a-9"],
      ] as const) {
        const mark = (await log(0)).next;
        await open(page, route);
        await waitFor(() => page.getByTestId("account-filter").isVisible(), `${route}: the note`);
        await waitFor(async () => (await log(mark)).requests.some((r) => r.method === "GET" && r.target === `/api/v1${wanted}`), `${route}: ${wanted}`);
        expect(await foreignWords(page)).toEqual([]);
        await page.getByTestId("account-filter-clear").click();
        await waitFor(async () => (await page.getByTestId("account-filter").count()) === 0 && !pathOf(page).includes("accountId"), `${route}: cleared`);
      }
      // The account's fingerprint link opens its profile with the fingerprint reports.
      await open(page, "/profiles?profileId=p-tpl-1&tab=fingerprint");
      await waitFor(() => page.getByTestId("profile-detail").isVisible(), "the linked profile");
      await waitFor(async () => (await page.getByTestId("profile-report").getAttribute("data-kind").catch(() => null)) === "reports", "its fingerprint reports");
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      for (const [path] of scripted) await fake.control("script", { path, clear: true });
      await fake.control("recordings", { recordings: [] });
    }
  });
});

// ---- The pages' own actions, one row per page: each finds its actions on the page, runs
// them against the fake cloud, and reads the change back from the cloud.
describe("page actions", () => {
  // The fake cloud's accounts as it starts, measured by the five health factors.
  const HEALTH_ACCOUNTS = [
    { accountId: "h-acc-1", accountName: "美国站主店", factors: { fingerprint: 95, network: 90, session: 88, activity: 70, association: 100 } },
    { accountId: "h-acc-2", accountName: "欧洲站分店", factors: { fingerprint: 60, network: 40, session: 75, activity: 50, association: 30 } },
  ];
  // The market's catalogue: a paid extension not bought yet.
  const MARKET = [
    { id: "ext-paid", name: "差评预警", description: "发现差评后立即提醒", category: "运营", publisher: "Vorlix 官方", version: "1.0.0", price: 49, currency: "CNY", purchased: false, private: false },
  ];
  // The publisher's own extensions: a draft, and one the review approved.
  const OWN_EXTENSIONS = [
    { id: "ext-mine-1", name: "库存同步", version: "1.0.0", status: "draft", mine: true, private: true },
    { id: "ext-mine-2", name: "售后助手", version: "2.0.0", status: "approved", mine: true, private: true },
  ];
  const bodies = async (method: string, path: string) =>
    (await fake.requests(`/api/v1${path}`)).filter((r) => r.method === method).map((r) => JSON.parse(r.body || "null"));

  type Kept = { id?: string; kind?: string; platform?: string; version?: string; status?: string; current?: boolean };
  /** The platform records as the fake cloud keeps them. */
  const platformState = () => fake.control<Record<"enterprises" | "certifications" | "binaries" | "review" | "runtime", Kept[]>>("platform", {});
  /** Opens the detail of the row that shows `text`. */
  const openRow = async (page: Page, text: string) => {
    await page.getByTestId("resource-row").filter({ hasText: text }).first().click();
    const detail = page.getByTestId("resource-details").filter({ hasText: text }).first();
    await waitFor(() => detail.isVisible(), `${text}: its detail`);
    await settled(detail, `${text}: its detail`);
  };
  /** The platform pages' records, named in `lang`. */
  const platformRecords = (lang: "zh-CN" | "en-US") => {
    const zh = lang === "zh-CN";
    const history = (versions: string[]) =>
      versions.map((version, i) => ({ version, publishedAt: `2026-1${1 - Math.min(i, 1)}-0${i + 1}T08:00:00Z`, url: `https://dl.example.com/morvane-${version}.zip`, sha256: `${i}`.repeat(64) }));
    return {
      enterprises: [
        { id: "e-a1", name: zh ? "华东贸易" : "Eastern Trading", status: "active", memberCount: 12, createdAt: "2026-10-01T08:00:00Z" },
        { id: "e-a2", name: zh ? "华南电商" : "Southern Retail", status: "suspended", memberCount: 4, createdAt: "2026-10-02T08:00:00Z" },
        { id: "e-a3", name: zh ? "西部供应链" : "Western Supply", status: "pending", memberCount: 1, createdAt: "2026-10-03T08:00:00Z" },
      ],
      certifications: [
        { id: "c-1", applicant: zh ? "李开发" : "Lee Dev", company: zh ? "星河科技" : "Galaxy Tech", email: "lee@example.com", status: "pending", submittedAt: "2026-11-01T08:00:00Z" },
        { id: "c-2", applicant: zh ? "赵申请" : "Zhao Apply", company: zh ? "云帆" : "Cloud Sail", email: "zhao@example.com", status: "pending", submittedAt: "2026-11-02T08:00:00Z" },
      ],
      binaries: [
        { kind: "morvane", platform: "mac_arm", ...history(["131.0.6778"])[0], history: history(["131.0.6778", "130.0.6723", "129.0.6668"]) },
        { kind: "lightpanda", platform: "ubuntu", version: "0.2.1", publishedAt: "2026-11-05T08:00:00Z", history: [{ version: "0.2.1" }] },
      ],
      review: [
        { id: "ext-r1", kind: "extension", name: zh ? "订单助手" : "Order Helper", publisher: zh ? "星河科技" : "Galaxy Tech", version: "1.2.0", status: "pending", submittedAt: "2026-11-10T08:00:00Z" },
        { id: "skill-r2", kind: "skill", name: zh ? "库存预警" : "Stock Alert", publisher: zh ? "云帆" : "Cloud Sail", version: "0.9.0", status: "pending", submittedAt: "2026-11-11T08:00:00Z" },
        { id: "ext-old", kind: "extension", name: zh ? "旧扩展" : "Old Extension", publisher: "-", version: "0.1.0", status: "approved" },
      ],
      runtime: [
        { platform: "mac_arm", version: "2026.9.6", current: true, publishedAt: "2026-12-01T08:00:00Z" },
        { platform: "mac_arm", version: "2026.8.20", current: false, publishedAt: "2026-11-20T08:00:00Z" },
      ],
    };
  };

  // The paths each page reaches beyond its lists: a profile's checks, new fingerprint and
  // batch deletion; machine sizing; exit IPs from a machine and a proxy preview; a false
  // positive; a policy's rules; a share's target; a streamed run; a member's roles and a
  // department's members; a provider's settings by address; a machine's operations.
  /** Opens a question of the page, fills it and sends it; answers the question's box. */
  const ask = async (page: Page, label: string, values: Record<string, string>) => {
    const box = page.getByTestId(`ask-${label}`);
    await box.getByTestId(`list-action-${label}`).click({ timeout: 30_000 });
    for (const [key, value] of Object.entries(values)) await box.getByTestId(`form-${key}`).fill(value);
    await box.getByTestId("action-form-submit").click();
    return box;
  };
  const stored = (path: string) => fake.control<Record<string, unknown>[]>("stored", { path });
  const FAMILY_PAGES: [string, (page: Page) => Promise<void>][] = [
    [
      "/profiles",
      async (page) => {
        await fake.control("profiles", { profiles: [{ id: "p-fam-1", name: "检查环境一" }, { id: "p-fam-2", name: "检查环境二" }] });
        await open(page, "/profiles");
        const row = (id: string) => page.locator(`[data-profile="${id}"]`);
        await waitFor(() => row("p-fam-2").isVisible(), "the profiles");
        await row("p-fam-1").getByTestId("profile-details").click();
        const report = (kind: string) => page.locator(`[data-testid=profile-report][data-kind=${kind}]`);
        await page.getByTestId("profile-preflight").click();
        await waitFor(() => report("preflight").isVisible(), "the pre-launch check");
        expect(await report("preflight").textContent()).toContain("可以启动");
        await page.getByTestId("profile-health").click();
        await waitFor(() => report("health").isVisible(), "the recalculated health");
        expect(await report("health").textContent()).toContain("70");
        // A new fingerprint is asked first; a cancel sends nothing.
        await page.getByTestId("profile-regenerate").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("「检查环境一」将换成一套新的浏览器指纹");
        await page.getByTestId("confirm-cancel").click();
        expect(await bodies("POST", "/browser-profiles/p-fam-1/regenerate-fingerprint")).toEqual([]);
        await page.getByTestId("profile-regenerate").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(() => report("regenerate").isVisible(), "the new fingerprint");
        expect(await report("regenerate").textContent()).toContain("p-fam-1-seed-1");
        await page.keyboard.press("Escape");
        // Both chosen and deleted after a question that counts them.
        for (const id of ["p-fam-1", "p-fam-2"]) await row(id).getByTestId("profile-choose").check({ force: true });
        await page.getByTestId("profiles-delete").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("将删除所选的 2 个环境");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await row("p-fam-1").count()) + (await row("p-fam-2").count()) === 0, "the deleted profiles off the list");
        expect(await bodies("POST", "/browser-profiles/batch-delete")).toEqual([{ profileIds: ["p-fam-1", "p-fam-2"] }]);
        expect(await page.getByTestId("profiles-batch").count()).toBe(0);
      },
    ],
    [
      "/cloud",
      async (page) => {
        await page.getByRole("tab", { name: "选型" }).click({ timeout: 30_000 });
        const types = await ask(page, "instanceTypes", { credentialId: "cred-rain", region: "cn-hk" });
        await waitFor(async () => (await types.getByTestId("ask-reply").textContent().catch(() => ""))?.includes("增强型") ?? false, "the machine types");
        const advice = await ask(page, "recommend", { region: "cn-hk", accountCount: "12" });
        await waitFor(async () => (await advice.getByTestId("ask-reply").textContent().catch(() => ""))?.includes("big-4c8g") ?? false, "the recommendation");
        expect(await bodies("POST", "/vm-recommendation/recommend")).toEqual([{ region: "cn-hk", accountCount: 12 }]);
        expect((await fake.requests("/api/v1/cloud-vms/instance-types")).map((r) => r.target)).toContain("/api/v1/cloud-vms/instance-types?credentialId=cred-rain&region=cn-hk");
      },
    ],
    [
      "/devices/ips",
      async (page) => {
        // The machine the cloud already has becomes an exit IP, once.
        const reuse = async () => {
          await page.getByTestId("list-action-reuseVm").click({ timeout: 30_000 });
          await page.getByTestId("form-vmId").fill("vm-1");
          await page.getByTestId("action-form-submit").click();
        };
        await reuse();
        await waitFor(() => page.getByTestId("list-action-done").isVisible(), "the reused machine");
        await waitFor(() => page.getByTestId("resource-table").getByText("203.0.113.10").isVisible(), "the new exit IP listed");
        await reuse();
        await waitFor(() => page.getByTestId("list-action-error").isVisible(), "the second reuse refused");
        await page.getByRole("tab", { name: "代理 IP" }).click();
        const preview = await ask(page, "preview", { region: "cn-hk", quantity: "3" });
        await waitFor(async () => (await preview.getByTestId("ask-reply").textContent().catch(() => ""))?.includes("45") ?? false, "the priced preview");
        expect(await bodies("POST", "/proxy-ips/preview")).toEqual([{ region: "cn-hk", quantity: 3 }]);
      },
    ],
    [
      "/health",
      async (page) => {
        await fake.control("stored", { path: "/health/associations", rows: [{ id: "as-1", name: "两店共用出口", riskScore: 80 }] });
        await open(page, "/health");
        await page.getByRole("tab", { name: "关联" }).click({ timeout: 30_000 });
        await openRow(page, "两店共用出口");
        await page.getByTestId("row-action-markFalsePositive").click();
        // The only association leaves the list, and the list shows it empty.
        await waitFor(() => page.getByTestId("empty-state").isVisible(), "the association off the list");
        expect((await stored("/health/associations"))[0]).toMatchObject({ id: "as-1", falsePositive: true });
      },
    ],
    [
      "/url-policies",
      async (page) => {
        const rules = "/url-policies/pol-1/rules";
        await fake.control("script", { path: "/url-policies", body: { data: [{ id: "pol-1", name: "禁止比价站" }] } });
        await fake.control("stored", { path: rules, rows: [{ id: "rule-1", pattern: "*.compare.example", action: "block" }] });
        try {
          await open(page, "/url-policies");
          await openRow(page, "禁止比价站");
          await page.getByTestId("row-action-editRules").click();
          const rule = page.getByTestId("resource-row").filter({ hasText: "*.compare.example" });
          await waitFor(() => rule.isVisible(), "the policy's rule");
          // The rule's action reads in words, and is picked from the actions there are.
          expect(await rule.textContent()).toContain("阻止访问");
          expect(await rule.textContent()).not.toMatch(/\bblock\b/);
          await rule.click();
          await page.getByTestId("row-action-editRule").click();
          await page.getByTestId("form-pattern").fill("*.prices.example");
          expect(await page.getByTestId("form-action").inputValue()).toBe("阻止访问");
          await page.getByTestId("form-action").click();
          await page.getByRole("option", { name: "允许访问" }).click();
          await page.getByTestId("action-form-submit").click();
          await waitFor(async () => (await stored(rules))[0]?.pattern === "*.prices.example", "the changed rule kept");
          expect(await bodies("PATCH", `${rules}/rule-1`)).toEqual([{ pattern: "*.prices.example", action: "allow" }]);
          // Asked by what the rule matches, not by its id.
          await page.getByTestId("row-action-remove").click();
          expect(await page.getByTestId("confirm-text").textContent()).toContain("「*.prices.example」");
          expect(await page.getByTestId("confirm-text").textContent()).not.toContain("rule-1");
          await page.getByTestId("confirm-ok").click();
          await waitFor(async () => (await stored(rules)).length === 0, "the rule removed");
        } finally {
          await fake.control("script", { path: "/url-policies", clear: true });
        }
      },
    ],
    [
      "/share-center",
      async (page) => {
        await fake.control("stored", { path: `/enterprises/${ORG}/users`, rows: [{ id: "u-share", name: "共享对象", email: "share@example.com" }] });
        await page.getByRole("tab", { name: "发出的共享" }).click({ timeout: 30_000 });
        const found = await ask(page, "lookupTarget", { target: "share@example.com" });
        // Found by name, the record's id left to its details.
        await waitFor(async () => (await found.getByTestId("ask-reply").textContent().catch(() => ""))?.includes("共享对象") ?? false, "the person found");
        expect(await found.getByTestId("ask-reply").textContent()).not.toContain("u-share");
        await found.getByTestId("form-target").fill("nobody@example.com");
        await found.getByTestId("action-form-submit").click();
        await waitFor(() => found.getByTestId("list-action-error").isVisible(), "no such person");
      },
    ],
    [
      "/enterprise-admin/members",
      async (page) => {
        const e = `/enterprises/${ORG}`;
        await fake.control("stored", { path: `${e}/users`, rows: [{ id: "u-roles", name: "角色成员", roles: ["role-ops"] }] });
        await fake.control("script", { path: `${e}/roles`, body: { data: [{ id: "role-ops", name: "运营" }, { id: "role-fin", name: "财务" }] } });
        try {
          await open(page, "/enterprise-admin/members");
          await openRow(page, "角色成员");
          await page.getByTestId("row-action-memberRoles").click();
          await waitFor(() => page.getByTestId("member-roles").isVisible(), "the roles");
          expect(await page.locator("[data-role=role-ops] input").isChecked()).toBe(true);
          await page.locator("[data-role=role-fin] input").check({ force: true });
          await page.getByTestId("member-roles-save").click();
          await waitFor(() => page.getByTestId("member-roles-message").isVisible(), "the saved roles");
          expect(await bodies("PUT", `${e}/members/u-roles/roles`)).toEqual([{ roles: ["role-ops", "role-fin"] }]);
          expect((await stored(`${e}/users`))[0]?.roles).toEqual(["role-ops", "role-fin"]);
        } finally {
          await fake.control("script", { path: `${e}/roles`, clear: true });
        }
      },
    ],
    [
      "/enterprise-admin/departments",
      async (page) => {
        const members = "/departments/dep-1/members";
        await fake.control("stored", { path: "/departments", rows: [{ id: "dep-1", name: "华东运营部" }] });
        await fake.control("stored", { path: members, rows: [{ id: "u-dep", userId: "u-dep", name: "部门成员" }] });
        await open(page, "/enterprise-admin/departments");
        await openRow(page, "华东运营部");
        await page.getByTestId("row-action-memberList").click();
        const member = page.getByTestId("resource-row").filter({ hasText: "部门成员" });
        await waitFor(() => member.isVisible(), "the department's member");
        await member.click();
        await page.getByTestId("row-action-removeFromDepartment").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定将「部门成员」移出该部门吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await stored(members)).length === 0, "the member out of the department");
        expect((await fake.requests(`/api/v1${members}/u-dep`)).map((r) => r.method)).toEqual(["DELETE"]);
      },
    ],
    [
      "/settings/email-providers",
      async (page) => {
        await page.getByTestId("list-action-learn").click({ timeout: 30_000 });
        await page.getByTestId("form-domain").fill("corp.example");
        await page.getByTestId("form-imapHost").fill("imap.corp.example");
        await page.getByTestId("action-form-submit").click();
        await waitFor(() => page.getByTestId("resource-table").getByText("corp.example").first().isVisible(), "the learned provider");
        const config = await ask(page, "providerConfig", { email: "buyer@corp.example" });
        await waitFor(async () => (await config.getByTestId("ask-reply").textContent().catch(() => ""))?.includes("imap.corp.example") ?? false, "the settings for the address");
        await config.getByTestId("form-email").fill("buyer@unknown.example");
        await config.getByTestId("action-form-submit").click();
        await waitFor(() => config.getByTestId("list-action-error").isVisible(), "no settings known");
      },
    ],
    [
      "/platform/vm-ops",
      async (page) => {
        await openRow(page, "香港出口 1");
        await page.getByTestId("row-action-refreshCert").click();
        await waitFor(() => page.getByTestId("row-action-reply").isVisible(), "the renewal");
        await page.getByTestId("row-action-opList").click();
        const op = page.getByTestId("resource-row").filter({ hasText: "refresh-cert" });
        await waitFor(() => op.isVisible(), "the renewal among the operations");
        await op.click();
        const before = (await log(0)).next;
        await page.getByTestId("row-action-opDetail").click();
        await waitFor(async () => (await page.getByTestId("row-action-reply").count()) > 0, "the operation's record");
        const sent = (await log(before)).requests.map((r) => `${r.method} ${r.target}`);
        expect(sent.some((r) => /^GET \/api\/v1\/platform\/vm-ops\/vms\/vm-1\/ops\/vmop-\d+$/.test(r))).toBe(true);
      },
    ],
    [
      "/market/ext-2",
      async (page) => {
        // The free extension picked in the market's list, its page opened from there, installed,
        // and run while its progress is watched.
        await fake.control("market-extensions", { extensions: [{ id: "ext-free", name: "免费助手", version: "1.0.0", price: 0, currency: "CNY", purchased: false, private: false }] });
        await open(page, "/market");
        await openRow(page, "免费助手");
        await page.getByTestId("extension-open").click();
        await waitFor(async () => (await page.getByTestId("ext-name").textContent().catch(() => "")) === "免费助手", "the extension's page");
        expect(page.url().endsWith("/market/ext-free")).toBe(true);
        await page.getByTestId("list-action-install").click({ timeout: 30_000 });
        await waitFor(() => page.getByTestId("ext-installed").isVisible(), "the install shown");
        await waitFor(async () => (await bodies("POST", "/market/extensions/ext-free/install")).length === 1, "the install");
        await open(page, "/market/installs");
        await openRow(page, "免费助手");
        await page.getByTestId("row-action-runStream").click();
        await waitFor(() => page.getByTestId("run-stream-end").isVisible(), "the run's end");
        expect(await page.getByTestId("run-stream-end").getAttribute("data-status")).toBe("succeeded");
        expect(await page.getByTestId("run-stream-end").textContent()).toBe("运行成功。");
        expect(await page.getByTestId("run-stream-lines").textContent()).toContain("打开店铺后台");
        const market = await fake.control<{ runs: { status: string }[] }>("market", {});
        expect(market.runs.map((r) => r.status)).toEqual(["succeeded"]);
      },
    ],
  ];

  const PAGES: [string, (page: Page) => Promise<void>][] = [
    [
      "/accounts/a-rec-1",
      async (page) => {
        const detail = "/seller/shops/a-rec-1/detail";
        await waitFor(async () => (await page.getByTestId("store-field-sellerId").inputValue().catch(() => "")) === "A1B2C3", "the store profile");
        // The status: saved at once, kept by the cloud; a refused change goes back.
        const pick = async (status: string) => {
          await page.getByTestId("shop-status").click();
          await page.getByRole("option", { name: status }).click();
        };
        await pick("暂停运营");
        await waitFor(() => page.getByTestId("shop-status-saved").isVisible(), "the status saved");
        expect(await bodies("PATCH", "/seller/shops/a-rec-1")).toEqual([{ status: "paused" }]);
        await fake.fail("/api/v1/seller/shops/a-rec-1", { method: "PATCH", status: 403, body: { message: "no" } });
        await pick("已关店");
        await waitFor(() => page.getByTestId("shop-status-error").isVisible(), "the refused status");
        expect(await page.getByTestId("shop-status-error").getByTestId("failure-message").textContent()).toContain("更新账号状态没有完成");
        expect(await page.getByTestId("shop-status-badge").getAttribute("data-status")).toBe("paused");
        expect(await page.getByTestId("shop-status").inputValue()).toBe("暂停运营");

        // The store profile: a wrong e-mail is told beside its field and nothing is sent.
        await page.getByTestId("store-field-contactEmail").fill("ops-at-example");
        await page.getByTestId("store-save").click();
        await waitFor(() => page.getByText("邮箱格式不正确").isVisible(), "the e-mail refused");
        expect(await bodies("PATCH", detail)).toEqual([]);
        await page.getByTestId("store-field-contactEmail").fill("ops@example.com");
        await page.getByTestId("store-field-companyName").fill("示例贸易有限公司");
        await page.getByTestId("store-save").click();
        await waitFor(async () => (await page.getByTestId("store-saved").textContent().catch(() => "")) === "店铺资料已保存", "the store profile saved");
        expect(await bodies("PATCH", detail)).toEqual([{ companyName: "示例贸易有限公司", contactEmail: "ops@example.com" }]);

        // Notes: an empty one is refused here; one added, changed, and its earlier version read.
        await page.getByTestId("note-add").click();
        await waitFor(() => page.getByText("请填写备注内容").isVisible(), "the empty note refused");
        expect(await bodies("POST", "/seller/shops/a-rec-1/notes")).toEqual([]);
        await page.getByTestId("note-input").fill("周五前补齐发票");
        await page.getByTestId("note-add").click();
        await waitFor(async () => (await page.getByTestId("note-content").allTextContents()).join() === "周五前补齐发票", "the note listed");
        await page.getByTestId("note-edit").click();
        await page.getByTestId("note-edit-input").fill("周五前补齐发票和报关单");
        await page.getByTestId("note-edit-save").click();
        await waitFor(async () => (await page.getByTestId("note-content").allTextContents()).join() === "周五前补齐发票和报关单", "the note changed");
        await page.getByTestId("note-history").click();
        await waitFor(async () => (await page.getByTestId("note-history-row").allTextContents()).some((t) => t.includes("周五前补齐发票")), "the earlier version");

        // All of it read back from the cloud by a new visit.
        await open(page, "/accounts/a-rec-1");
        await waitFor(async () => (await page.getByTestId("store-field-companyName").inputValue().catch(() => "")) === "示例贸易有限公司", "the saved profile");
        expect(await page.getByTestId("shop-status-badge").getAttribute("data-status")).toBe("paused");
        expect(await page.getByTestId("note-content").allTextContents()).toEqual(["周五前补齐发票和报关单"]);

        // The mailbox card says the store has none bound, binds one, and reads the binding back.
        await waitFor(() => page.getByTestId("mailbox-unbound").isVisible(), "no mailbox bound");
        await page.getByTestId("mail-email").fill("support@example.com");
        await page.getByTestId("mail-password").fill("app-password");
        await page.getByTestId("mail-imap-host").fill("imap.example.com");
        await page.getByTestId("mail-save").click();
        await waitFor(async () => (await page.getByTestId("mailbox-bound").textContent().catch(() => "")) === "已绑定邮箱：support@example.com（IMAP imap.example.com:993）", "the binding shown");
        await open(page, "/accounts/a-rec-1");
        await waitFor(() => page.getByTestId("mailbox-bound").isVisible(), "the binding read by a new visit");
      },
    ],
    [
      "/devices/custom",
      async (page) => {
        await page.getByTestId("device-add").click({ timeout: 30_000 });
        await waitFor(() => pathOf(page) === "/devices/custom/add", "the add form");
        // Nothing is sent while a field is wrong; each says what to change.
        const field = (name: string) => page.getByTestId(`device-${name}`);
        await field("save").click();
        await waitFor(() => page.getByTestId("device-invalid").isVisible(), "the missing fields");
        for (const text of ["请填写设备名称", "请填写设备地址", "请填写端口"]) expect(await page.getByText(text).count(), text).toBe(1);
        await field("name").fill("办公室代理");
        await field("host").fill("203.0.113.300");
        await field("port").fill("70000");
        await field("password").fill("secret-pw");
        await field("save").click();
        for (const text of ["地址格式不正确", "端口应为 1 到 65535 之间的整数", "填写了密码时，请同时填写用户名"]) {
          await waitFor(async () => (await page.getByText(text).count()) === 1, text);
        }
        expect(await bodies("POST", "/custom-devices")).toEqual([]);
        expect(await bodies("POST", "/custom-devices/test")).toEqual([]);

        // The connection test: a dead device fails in the person's words, the cloud's own behind 详情.
        await field("host").fill("192.0.2.10");
        await field("port").fill("1080");
        await field("username").fill("ops");
        await field("test").click();
        await waitFor(() => page.getByTestId("device-test-failed").isVisible(), "the failed test");
        expect(await page.getByTestId("device-test-failed").textContent()).toContain("连接测试没有通过");
        expect(await page.getByTestId("device-test-failed").textContent()).not.toContain("i/o timeout");
        await page.getByTestId("device-test-details").click();
        expect(await page.getByTestId("device-test-failed").textContent()).toContain("i/o timeout");
        await field("host").fill("203.0.113.8");
        await field("test").click();
        await waitFor(() => page.getByTestId("device-test-ok").isVisible(), "the passed test");
        expect(await page.getByTestId("device-test-ok").textContent()).toContain("198.51.100.7");

        // Created, and listed from the cloud without its password.
        await field("save").click();
        await waitFor(() => page.getByTestId("device-created").isVisible(), "the device created");
        expect(pathOf(page)).toBe("/devices/custom");
        const connection = { protocol: "socks5", host: "203.0.113.8", port: 1080, username: "ops", password: "secret-pw" };
        expect(await bodies("POST", "/custom-devices")).toEqual([{ name: "办公室代理", ...connection }]);
        await waitFor(async () => (await page.getByTestId("resource-row").filter({ hasText: "办公室代理" }).count()) === 1, "the device listed");
        expect(await page.getByTestId("resource-table").textContent()).not.toContain("secret-pw");

        // A second device of the same name: the cloud's reason is told, the form keeps what was typed.
        await field("add").click();
        await field("name").fill("办公室代理");
        await field("host").fill("proxy.example.com");
        await field("port").fill("8080");
        await field("protocol").selectOption("http");
        await field("save").click();
        await waitFor(() => page.getByTestId("device-error").isVisible(), "the refused device");
        expect(await page.getByTestId("device-error").getByTestId("failure-reason").textContent()).toBe("已有同名设备");
        expect(await field("host").inputValue()).toBe("proxy.example.com");
        expect((await fake.control<unknown[]>("custom-devices")).length).toBe(1);

        // Edited from its row: the kept values are shown (never the password), tested, saved.
        await open(page, "/devices/custom");
        await openRow(page, "办公室代理");
        await page.getByTestId("device-edit").click();
        await waitFor(async () => (await field("host").inputValue()) === "203.0.113.8", "the kept values");
        expect(await field("password").inputValue()).toBe("");
        await field("port").fill("1081");
        await field("test").click();
        await waitFor(() => page.getByTestId("device-test-ok").isVisible(), "the edited device tested");
        await field("save").click();
        await waitFor(() => page.getByTestId("device-saved").isVisible(), "the device saved");
        const deviceId = (await fake.control<{ id: string }[]>("custom-devices"))[0]!.id;
        expect(await bodies("PATCH", `/custom-devices/${deviceId}`)).toEqual([{ name: "办公室代理", protocol: "socks5", host: "203.0.113.8", port: 1081, username: "ops", note: "" }]);
        const kept = (await fake.control<{ port: number; password?: string }[]>("custom-devices"))[0]!;
        expect([kept.port, kept.password]).toEqual([1081, "secret-pw"]);
      },
    ],
    [
      "/dashboard",
      async (page) => {
        // Only the profiles and sessions in use are counted: those the cloud marks active.
        await fake.control("profiles", { profiles: [{ id: "bp-dash-1", name: "仪表盘环境一", status: "active" }, { id: "bp-dash-2", name: "仪表盘环境二", status: "idle" }] });
        const held = await page.evaluate(async (api) => {
          const token = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}").accessToken;
          const call = (path: string, method = "GET") =>
            fetch(`${api}${path}`, { method, headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: method === "GET" ? undefined : "{}" }).then((r) => r.json());
          await call("/browser-sessions", "POST");
          const ended = (await call("/browser-sessions", "POST")) as { id: string };
          await call(`/browser-sessions/${ended.id}/end`, "POST");
          const rows = async (path: string) => ((await call(path)) as { data: { status?: string }[] }).data;
          const active = (list: { status?: string }[]) => list.filter((r) => r.status === "active").length;
          const [profiles, sessions] = [await rows("/browser-profiles"), await rows("/browser-sessions")];
          return { profiles: [active(profiles), profiles.length], sessions: [active(sessions), sessions.length] };
        }, servers.api);
        expect(held.profiles[0]).toBeLessThan(held.profiles[1]!);
        expect(held.sessions[0]).toBeLessThan(held.sessions[1]!);
        await open(page, "/dashboard");
        const stat = (path: string) => page.locator(`[data-testid=stat][data-path="${path}"]`).getByTestId("stat-value");
        await waitFor(
          async () => (await stat("/browser-profiles").textContent()) === String(held.profiles[0]) && (await stat("/browser-sessions").textContent()) === String(held.sessions[0]),
          "the active counts",
        );
        // An invitation sent from the quick action; an empty address is refused here, and the
        // role is one of the organisation's.
        const roles = `/enterprises/${ORG}/roles`;
        await fake.control("script", { path: roles, body: { data: [{ id: "role-ops", name: "运营" }, { id: "role-fin", name: "财务" }] } });
        await page.getByTestId("dashboard-invite").click();
        await page.getByTestId("action-form-submit").click();
        await waitFor(() => page.getByText("此项必填，请填写后再提交").isVisible(), "the address asked for");
        expect(await bodies("POST", `/enterprises/${ORG}/invitations`)).toEqual([]);
        await page.getByTestId("form-email").fill("new.member@example.com");
        await waitFor(async () => !(await page.getByTestId("form-role").isDisabled()), "the organisation's roles read");
        await page.getByTestId("form-role").click();
        await waitFor(async () => (await page.getByRole("option").allTextContents()).join() === "运营,财务", "the organisation's roles offered");
        await page.getByRole("option", { name: "运营" }).click();
        await page.getByTestId("action-form-submit").click();
        await waitFor(() => page.getByTestId("invite-sent").isVisible(), "the invitation sent");
        await fake.control("script", { path: roles, clear: true });
        expect(await bodies("POST", `/enterprises/${ORG}/invitations`)).toEqual([{ email: "new.member@example.com", role: "运营" }]);
        await page.getByTestId("invite-to-members").click();
        await waitFor(() => pathOf(page) === "/enterprise-admin/members", "the members page");
      },
    ],
    [
      "/enterprise-admin/members",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        const invitations = `/enterprises/${ORG}/invitations`;
        // The dashboard's invitation is pending; a second one is sent from the invitations tab.
        await page.getByRole("tab", { name: "邀请", exact: true }).click({ timeout: 30_000 });
        await waitFor(async () => (await rows.filter({ hasText: "new.member@example.com" }).textContent())?.includes("待接受") ?? false, "the pending invitation");
        await page.getByTestId("list-action-invite").click();
        await page.getByTestId("form-email").fill("second@example.com");
        await page.getByTestId("action-form-submit").click();
        await waitFor(async () => (await rows.count()) === 2, "the second invitation listed");
        await openRow(page, "second@example.com");
        await page.getByTestId("row-action-resendInvitation").click();
        await waitFor(() => page.getByTestId("row-action-done").isVisible(), "sent again");
        const kept = await fake.control<{ email: string; sentCount: number }[]>("stored", { path: invitations });
        expect(kept.map((i) => [i.email, i.sentCount])).toEqual([["new.member@example.com", 1], ["second@example.com", 2]]);
        await page.keyboard.press("Escape");
        // A pending invitee is withdrawn from the members tab, after a question; a cancel sends nothing.
        await page.getByRole("tab", { name: "成员", exact: true }).click();
        await openRow(page, "second@example.com");
        await page.getByTestId("row-action-removeMember").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定撤回发给「second@example.com」的邀请吗？");
        await page.getByTestId("confirm-cancel").click();
        expect((await fake.control<unknown[]>("stored", { path: invitations })).length).toBe(2);
        await page.getByTestId("row-action-removeMember").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await rows.filter({ hasText: "second@example.com" }).count()) === 0, "the invitation withdrawn");
        expect((await fake.control<{ email: string }[]>("stored", { path: invitations })).map((i) => i.email)).toEqual(["new.member@example.com"]);
      },
    ],
    [
      "/market/developer",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await page.getByRole("tab", { name: "我的插件" }).click({ timeout: 30_000 });
        await waitFor(async () => (await rows.count()) === 2, "the publisher's extensions");
        const state = async (id: string) => (await fake.control<{ extensions: { id: string; status: string; version: string }[] }>("market")).extensions.find((e) => e.id === id);
        // A new version, then submitted for review.
        await openRow(page, "库存同步");
        await page.getByTestId("row-action-addVersion").click();
        await page.getByTestId("form-version").fill("1.1.0");
        await page.getByTestId("form-changelog").fill("支持多站点");
        await page.getByTestId("action-form-submit").click();
        await waitFor(() => page.getByTestId("row-action-done").isVisible(), "the new version");
        await page.getByTestId("row-action-versions").click();
        await waitFor(async () => (await page.getByTestId("row-actions").getByTestId("resource-table").textContent())?.includes("支持多站点") ?? false, "the versions");
        await page.getByTestId("row-action-submitReview").click();
        await waitFor(async () => (await state("ext-mine-1"))?.status === "pending_review", "submitted");
        await waitFor(async () => (await rows.filter({ hasText: "库存同步" }).textContent())?.includes("审核中") ?? false, "in review");
        await page.keyboard.press("Escape");
        // An approved one is published after a question.
        await openRow(page, "售后助手");
        await page.getByTestId("row-action-publish").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定发布「售后助手」吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await state("ext-mine-2"))?.status === "published", "published");
        await waitFor(async () => (await rows.filter({ hasText: "售后助手" }).textContent())?.includes("已发布") ?? false, "the published row");
      },
    ],
    [
      "/recordings",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        const choose = (name: string) => rows.filter({ hasText: name }).getByTestId("row-choose").check({ force: true });
        await waitFor(async () => (await rows.count()) === 3, "the recordings");
        // Archived after a confirmation in the page; a cancelled one sends nothing.
        await choose("登录录制");
        await page.getByTestId("batch-action-archive").click();
        await waitFor(() => page.getByTestId("confirm-dialog").isVisible(), "the confirmation");
        expect(await page.getByTestId("confirm-text").textContent()).toContain("1 条录制");
        await page.getByTestId("confirm-cancel").click();
        await page.getByTestId("batch-action-archive").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await rows.count()) === 2, "the archived recording gone from the list");
        expect(await bodies("PATCH", "/recordings/rec-a1")).toEqual([{ archived: true }]);
        await page.getByRole("tab", { name: "已归档" }).click();
        await waitFor(async () => (await rows.allTextContents()).join().includes("登录录制"), "the archived recording");

        // A refused delete is told and changes nothing; an accepted one empties the list.
        await fake.fail("/api/v1/recordings/batch-delete", { method: "POST", status: 409, body: { message: "录制正在导出" } });
        await choose("登录录制");
        await page.getByTestId("batch-action-batchDelete").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(() => page.getByTestId("batch-action-error").isVisible(), "the refused delete");
        expect(await page.getByTestId("batch-action-error").textContent()).toContain("录制正在导出");
        await page.getByRole("tab", { name: "录制", exact: true }).click();
        await waitFor(async () => (await rows.count()) === 2, "the other recordings");
        await choose("下单录制");
        await choose("退款录制");
        await page.getByTestId("batch-action-batchDelete").click();
        expect(await page.getByTestId("confirm-text").textContent()).toContain("2 条录制");
        await page.getByTestId("confirm-ok").click();
        await waitFor(() => page.getByTestId("empty-state").isVisible(), "the deleted recordings gone");
        expect((await bodies("POST", "/recordings/batch-delete")).at(-1)).toEqual({ ids: ["rec-a2", "rec-a3"] });
      },
    ],
    [
      "/compliance",
      async (page) => {
        await page.getByRole("tab", { name: "证据包导出" }).click({ timeout: 30_000 });
        const exports = async () => (await fake.requests("/api/v1/audit-logs/export")).filter((r) => r.target.includes("format=evidence"));
        await page.getByTestId("evidence-from").fill("2026-12-05");
        await page.getByTestId("evidence-to").fill("2026-12-01");
        await page.getByTestId("evidence-export-run").click();
        await waitFor(async () => (await page.getByTestId("evidence-invalid").textContent().catch(() => "")) === "开始日期不能晚于结束日期", "the period refused");
        expect(await exports()).toEqual([]);
        await page.getByTestId("evidence-from").fill("2026-11-01");
        await page.getByTestId("evidence-to").fill("2026-11-30");
        const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("evidence-export-run").click()]);
        expect(download.suggestedFilename()).toBe("evidence-package-2026-11-01_2026-11-30.zip");
        const bytes = await new Promise<Buffer>((resolve, reject) => {
          void download.createReadStream().then((stream) => {
            const chunks: Buffer[] = [];
            stream.on("data", (chunk: Buffer) => chunks.push(chunk));
            stream.on("end", () => resolve(Buffer.concat(chunks)));
            stream.on("error", reject);
          }, reject);
        });
        expect(bytes.subarray(0, 2).toString()).toBe("PK");
        expect(bytes.includes(Buffer.from("manifest.json"))).toBe(true);
        expect((await exports()).map((r) => r.target)).toEqual(["/api/v1/audit-logs/export?format=evidence&from=2026-11-01&to=2026-11-30"]);
        await waitFor(() => page.getByTestId("evidence-saved").isVisible(), "the saved file named");
        // A failed export: what happened and what to do; the cloud's own words behind 详情.
        await fake.fail("/api/v1/audit-logs/export", { method: "GET", status: 500, body: { message: "packer: no space left" } });
        await page.getByTestId("evidence-export-run").click();
        await waitFor(() => page.getByTestId("evidence-error").isVisible(), "the failed export");
        expect(await page.getByTestId("evidence-error").getByTestId("failure-message").textContent()).toContain("导出证据包没有完成");
        expect(await page.getByTestId("evidence-error").textContent()).not.toContain("packer");
      },
    ],
    [
      "/health",
      async (page) => {
        // The five factors in words, each with its weight and value (averaged over the accounts).
        const names = page.getByTestId("health-factor-name");
        await waitFor(async () => (await names.count()) === 5, "the five factors");
        expect(await names.allTextContents()).toEqual(["指纹一致性", "网络与出口 IP", "会话稳定性", "登录活跃度", "账号隔离"]);
        expect(await page.getByTestId("health-factor-weight").allTextContents()).toEqual(["权重 25%", "权重 25%", "权重 20%", "权重 15%", "权重 15%"]);
        expect(await page.getByTestId("health-factor-score").allTextContents()).toEqual(["78 分", "65 分", "82 分", "60 分", "65 分"]);
        const account = (id: string) => page.locator(`[data-testid=health-account][data-account=${id}]`);
        expect(await account("h-acc-2").getByTestId("health-account-score").textContent()).toBe("52");
        expect(await account("h-acc-2").getByTestId("status-chip").textContent()).toBe("严重");

        // New measurements count once recalculated.
        await fake.control("health-accounts", { accounts: [HEALTH_ACCOUNTS[0], { ...HEALTH_ACCOUNTS[1], factors: { fingerprint: 90, network: 90, session: 90, activity: 90, association: 90 } }] });
        await open(page, "/health");
        await waitFor(async () => (await account("h-acc-2").count()) === 1, "the accounts");
        expect(await account("h-acc-2").getByTestId("health-account-score").textContent()).toBe("52");
        await page.getByTestId("list-action-recalculate").click();
        await waitFor(() => page.getByTestId("health-recalculated").isVisible(), "the recalculation");
        await waitFor(async () => (await account("h-acc-2").getByTestId("health-account-score").textContent()) === "90", "the new score");
        expect(await account("h-acc-2").getByTestId("status-chip").textContent()).toBe("健康");
        expect(await account("h-acc-2").getByTestId("health-account-network").textContent()).toBe("90");

        // The probes: each named in words with its state; a failed reading in the page's words.
        await page.getByRole("tab", { name: "服务探针" }).click();
        await waitFor(async () => (await page.getByTestId("health-probe").count()) === 5, "the probes");
        expect(await page.getByTestId("health-probe-name").allTextContents()).toEqual(["接口服务", "数据库", "缓存", "任务队列", "文件存储"]);
        expect(await page.getByTestId("health-probe-status").allTextContents()).toEqual(["正常", "正常", "正常", "警告", "正常"]);
        await fake.fail("/api/v1/health", { method: "GET", status: 502, body: { message: "probe runner unreachable" }, times: 10 });
        await page.getByTestId("health-probes-refresh").click();
        await waitFor(() => page.getByTestId("list-error").isVisible(), "the failed reading", 60_000);
        expect(await page.getByTestId("list-error").getByTestId("failure-message").textContent()).toContain("加载服务探针没有完成");
        expect(await page.getByTestId("list-error").textContent()).not.toContain("probe runner");
        await page.getByTestId("failure-details-toggle").click();
        expect(await page.getByTestId("failure-detail").textContent()).toContain("probe runner unreachable");
        await fake.fail("/api/v1/health", { method: "GET", times: 0 });

        // The same factors and probes in English.
        await page.evaluate(() => localStorage.setItem("user_lang_pref", "en-US"));
        await open(page, "/health");
        await waitFor(async () => (await names.count()) === 5, "the factors in English");
        expect(await names.allTextContents()).toEqual(["Fingerprint consistency", "Network & exit IP", "Session stability", "Sign-in activity", "Account isolation"]);
        expect(await page.getByTestId("health-factor-weight").first().textContent()).toBe("Weight 25%");
        await page.getByRole("tab", { name: "Service probes" }).click();
        await waitFor(async () => (await page.getByTestId("health-probe").count()) === 5, "the probes in English");
        expect(await page.getByTestId("health-probe-name").allTextContents()).toEqual(["API service", "Database", "Cache", "Task queue", "File storage"]);
        expect(await chineseInSight(page, "[data-testid=page]")).toEqual([]);
        await page.evaluate(() => localStorage.setItem("user_lang_pref", "zh-CN"));
        await open(page, "/health");
        await waitFor(async () => (await names.count()) === 5, "the factors in Chinese again");
      },
    ],
    [
      "/market/recorder",
      async (page) => {
        await fake.control("recordings", {
          recordings: [
            { id: "rec-m1", name: "上架录制", accountName: "记录店铺", status: "recording", startedAt: "2026-12-01T08:00:00Z" },
            { id: "rec-m2", name: "改价录制", accountName: "记录店铺", status: "completed", startedAt: "2026-12-01T07:00:00Z" },
          ],
        });
        await open(page, "/market/recorder");
        const rows = page.getByTestId("resource-row");
        const row = (name: string) => rows.filter({ hasText: name });
        await waitFor(async () => (await rows.count()) === 2, "the recordings");
        expect(await row("上架录制").getByTestId("status-chip").textContent()).toBe("录制中");
        const closed = () => waitFor(async () => (await page.getByTestId("resource-details").count()) === 0, "the detail closed");

        // A recording still being made is stopped.
        await row("上架录制").click();
        await page.getByTestId("recorder-stop").click();
        await closed();
        await waitFor(async () => (await row("上架录制").getByTestId("status-chip").textContent()) === "已完成", "the recording stopped");
        expect((await fake.requests("/api/v1/recordings/rec-m1/stop")).filter((r) => r.method === "POST").length).toBe(1);

        // Saved as a script: an empty name is refused here; a new one is saved.
        await row("上架录制").click();
        await page.getByTestId("recorder-name").fill("");
        await page.getByTestId("recorder-save").click();
        await waitFor(() => page.getByText("请填写脚本名称").isVisible(), "the empty name refused");
        expect(await bodies("POST", "/recordings/rec-m1/save-as-extension")).toEqual([]);
        await page.getByTestId("recorder-name").fill("上架脚本");
        await page.getByTestId("recorder-save").click();
        await waitFor(() => page.getByTestId("recorder-saved").isVisible(), "the script saved");
        expect(await bodies("POST", "/recordings/rec-m1/save-as-extension")).toEqual([{ name: "上架脚本", description: "" }]);
        await page.keyboard.press("Escape");
        await closed();

        // The same name for the other recording: the cloud's reason, the interface's words.
        await row("改价录制").click();
        await page.getByTestId("recorder-name").fill("上架脚本");
        await page.getByTestId("recorder-save").click();
        await waitFor(() => page.getByTestId("recorder-error").isVisible(), "the taken name");
        expect(await page.getByTestId("recorder-error").getByTestId("failure-message").textContent()).toContain("保存为脚本没有完成");
        expect(await page.getByTestId("recorder-error").getByTestId("failure-reason").textContent()).toBe("已有同名脚本");
        await page.keyboard.press("Escape");
        await closed();

        // The script is listed among the private scripts and opens its page, where it runs.
        await page.getByRole("tab", { name: "私有脚本" }).click();
        await waitFor(async () => (await row("上架脚本").count()) === 1, "the script listed");
        await row("上架脚本").click();
        await page.getByTestId("script-open").click();
        await waitFor(async () => (await page.getByTestId("ext-name").textContent().catch(() => "")) === "上架脚本", "the script's page");
        await page.getByTestId("list-action-install").click();
        await page.getByTestId("ext-run").click({ timeout: 30_000 });
        await waitFor(() => page.getByTestId("ext-run-done").isVisible(), "the script's run done");
      },
    ],
    [
      "/market/developer",
      async (page) => {
        await waitFor(() => page.getByTestId("cert-form").isVisible(), "the application");
        expect(await page.getByTestId("cert-status").textContent()).toBe("未申请");
        const field = (name: string) => page.getByTestId(`cert-field-${name}`);
        const applications = () => bodies("POST", "/market/publisher/certification/apply");
        // Nothing is sent while a field is wrong; each says what to change.
        await page.getByTestId("cert-apply").click();
        await waitFor(() => page.getByText("请填写开发者名称").isVisible(), "the missing name");
        expect(await page.getByText("请填写联系邮箱").count()).toBe(1);
        await field("developerName").fill("星河工作室");
        await field("contactEmail").fill("dev-at-example");
        await page.getByTestId("cert-apply").click();
        await waitFor(() => page.getByText("邮箱格式不正确").isVisible(), "the wrong e-mail");
        expect(await applications()).toEqual([]);

        // A failed application: the interface's words; the cloud's reply only behind 详情.
        await fake.fail("/api/v1/market/publisher/certification/apply", { method: "POST", status: 500, body: { message: "review queue unavailable" } });
        await field("contactEmail").fill("dev@example.com");
        await page.getByTestId("cert-apply").click();
        await waitFor(() => page.getByTestId("cert-error").isVisible(), "the failed application");
        expect(await page.getByTestId("cert-error").getByTestId("failure-message").textContent()).toContain("提交认证申请没有完成");
        expect(await page.getByTestId("cert-error").textContent()).not.toContain("review queue");
        await page.getByTestId("cert-error").getByTestId("failure-details-toggle").click();
        expect(await page.getByTestId("cert-error").getByTestId("failure-detail").textContent()).toContain("review queue unavailable");

        // Sent again with the company: under review, the form gone.
        await field("companyName").fill("星河贸易有限公司");
        await page.getByTestId("cert-apply").click();
        await waitFor(() => page.getByTestId("cert-pending").isVisible(), "under review");
        expect(await page.getByTestId("cert-status").textContent()).toBe("审核中");
        expect(await page.getByTestId("cert-form").count()).toBe(0);
        expect((await applications()).at(-1)).toEqual({ developerName: "星河工作室", contactEmail: "dev@example.com", companyName: "星河贸易有限公司" });

        // Refused by the platform: the reason shows and a new application can be made.
        await fake.control("certification", { status: "rejected", reason: "请补充公司营业执照" });
        await open(page, "/market/developer");
        await waitFor(() => page.getByTestId("cert-rejected").isVisible(), "the refusal");
        expect(await page.getByTestId("cert-status").textContent()).toBe("未通过");
        expect(await page.getByTestId("cert-panel").getByTestId("resource-details").textContent()).toContain("请补充公司营业执照");
        expect(await page.getByTestId("cert-form").isVisible()).toBe(true);
      },
    ],
    [
      "/market/ext-paid",
      async (page) => {
        await waitFor(async () => (await page.getByTestId("ext-name").textContent().catch(() => "")) === "差评预警", "the extension");
        // Paid and not bought: installing is refused with the cloud's reason; bought, then installed.
        await page.getByTestId("list-action-install").click();
        await waitFor(() => page.getByTestId("list-action-error").isVisible(), "the refused install");
        expect(await page.getByTestId("list-action-error").getByTestId("failure-reason").textContent()).toBe("请先购买此插件");
        await page.getByTestId("list-action-purchase").click();
        await waitFor(async () => (await page.getByTestId("list-action-purchase").count()) === 0, "the purchase");
        await page.getByTestId("list-action-install").click();
        await waitFor(() => page.getByTestId("ext-installed").isVisible(), "the install");

        // A run that fails reads in the interface's words, the script's own error behind 详情.
        await fake.control("market-run-outcome", { status: "failed", error: "TypeError: cannot read properties of undefined" });
        await page.getByTestId("ext-run").click();
        await waitFor(async () => (await page.getByTestId("ext-run-result").getAttribute("data-status")) === "failed", "the failed run");
        expect(await page.getByTestId("ext-run-failed").textContent()).toContain("运行没有成功");
        expect(await page.getByTestId("ext-run-failed").textContent()).not.toContain("TypeError");
        await page.getByTestId("ext-run-details-toggle").click();
        expect(await page.getByTestId("ext-run-detail").textContent()).toContain("cannot read properties of undefined");

        // The next run succeeds; the cloud holds both.
        await fake.control("market-run-outcome", {});
        await page.getByTestId("ext-run").click();
        await waitFor(() => page.getByTestId("ext-run-done").isVisible(), "the run done");
        expect(await page.getByTestId("ext-run-result").textContent()).toContain("已处理 12 条记录");
        const market = await fake.control<{ runs: { extensionId: string; status: string }[] }>("market");
        expect(market.runs.filter((r) => r.extensionId === "ext-paid").map((r) => [r.extensionId, r.status])).toEqual([
          ["ext-paid", "failed"],
          ["ext-paid", "succeeded"],
        ]);
      },
    ],
    [
      "/admin/enterprises",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await waitFor(async () => (await rows.count()) === 3, "the enterprises");
        await openRow(page, "华东贸易");
        // An active enterprise is suspended, not restored; asked first, and a cancel sends nothing.
        expect(await page.getByTestId("row-action-restore").count()).toBe(0);
        await page.getByTestId("row-action-suspend").click();
        await waitFor(() => page.getByTestId("confirm-dialog").isVisible(), "the confirmation");
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定暂停「华东贸易」吗？");
        await page.getByTestId("confirm-cancel").click();
        expect(await bodies("POST", "/enterprises/e-a1/suspend")).toEqual([]);
        await page.getByTestId("row-action-suspend").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await page.getByTestId("row-action-done").textContent().catch(() => "")) === "企业已暂停。", "the suspension");
        expect((await platformState()).enterprises.find((e) => e.id === "e-a1")?.status).toBe("suspended");
        // The list read again: the row and its detail show the new state and offer the restore.
        await waitFor(async () => (await rows.filter({ hasText: "华东贸易" }).textContent())?.includes("已暂停") ?? false, "the suspended row");
        await waitFor(() => page.getByTestId("row-action-restore").isVisible(), "the restore offered");
        expect(await page.getByTestId("row-action-suspend").count()).toBe(0);
        await page.getByTestId("row-action-restore").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定恢复「华东贸易」吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await page.getByTestId("row-action-done").textContent().catch(() => "")) === "企业已恢复。", "the restoration");
        expect((await platformState()).enterprises.find((e) => e.id === "e-a1")?.status).toBe("active");
        await waitFor(() => page.getByTestId("row-action-suspend").isVisible(), "the suspension offered again");
        // A failure in the interface's words; the cloud's own reply only behind 详情; nothing changed.
        await fake.fail("/api/v1/enterprises/e-a1/suspend", { method: "POST", status: 503, body: { message: "tenant store unavailable" } });
        await page.getByTestId("row-action-suspend").click();
        await page.getByTestId("confirm-ok").click();
        const error = page.getByTestId("row-action-error");
        await waitFor(() => error.isVisible(), "the failed suspension");
        expect(await error.getByTestId("failure-message").textContent()).toContain("暂停企业没有完成");
        expect(await error.textContent()).not.toContain("tenant store");
        await error.getByTestId("failure-details-toggle").click();
        expect(await error.getByTestId("failure-detail").textContent()).toContain("tenant store unavailable");
        await error.getByTestId("failure-details-toggle").click();
        expect((await platformState()).enterprises.find((e) => e.id === "e-a1")?.status).toBe("active");
      },
    ],
    [
      "/admin/developers",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await waitFor(async () => (await rows.count()) === 2, "the certification requests");
        await openRow(page, "李开发");
        await page.getByTestId("row-action-rejectCertification").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定驳回「李开发」的开发者认证申请吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await page.getByTestId("row-action-done").textContent().catch(() => "")) === "已驳回认证申请。", "the rejection");
        expect(await bodies("POST", "/admin/certification/c-1/review")).toEqual([{ decision: "reject" }]);
        expect((await platformState()).certifications.find((c) => c.id === "c-1")?.status).toBe("rejected");
        // Reviewed once: the request shows its outcome and offers no review again.
        await waitFor(async () => (await rows.filter({ hasText: "李开发" }).textContent())?.includes("已驳回") ?? false, "the rejected request");
        expect(await page.getByTestId("row-action-approveCertification").count()).toBe(0);
        await page.keyboard.press("Escape");
        await openRow(page, "赵申请");
        await page.getByTestId("row-action-approveCertification").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await rows.filter({ hasText: "赵申请" }).textContent())?.includes("已通过") ?? false, "the approved request");
        expect((await platformState()).certifications.find((c) => c.id === "c-2")?.status).toBe("approved");
      },
    ],
    [
      "/platform/browser-binaries",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await waitFor(async () => (await rows.count()) === 2, "the binaries");
        expect(await rows.first().textContent()).toContain("Morvane 指纹浏览器");
        expect(await rows.first().textContent()).toContain("Mac（Apple 芯片）");
        await openRow(page, "Morvane");
        await page.getByTestId("row-action-history").click();
        const versions = page.getByTestId("binary-version");
        await waitFor(async () => (await versions.count()) === 3, "the version history");
        const version = (v: string) => page.locator(`[data-testid=binary-version][data-version="${v}"]`);
        expect(await version("131.0.6778").getByTestId("binary-current").count()).toBe(1);
        await version("130.0.6723").getByTestId("binary-rollback").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定将 Mac（Apple 芯片）版 Morvane 指纹浏览器回滚到 130.0.6723 吗？");
        await page.getByTestId("confirm-cancel").click();
        expect(await bodies("POST", "/platform/browser-binaries/morvane/mac_arm/rollback/130.0.6723")).toEqual([]);
        await version("130.0.6723").getByTestId("binary-rollback").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await page.getByTestId("binary-rollback-done").textContent().catch(() => "")) === "已回滚到 130.0.6723。", "the rollback");
        expect((await platformState()).binaries.find((b) => b.kind === "morvane")?.version).toBe("130.0.6723");
        // The history and the list read again: the version rolled back to is the current one.
        await waitFor(async () => (await version("130.0.6723").getByTestId("binary-current").count()) === 1, "the new current version");
        await waitFor(async () => (await rows.first().textContent())?.includes("130.0.6723") ?? false, "the list's version");
        // A failed rollback is told in the interface's words; the binary stays as it was.
        await fake.fail("/api/v1/platform/browser-binaries/morvane/mac_arm/rollback/129.0.6668", { method: "POST", status: 502, body: { message: "cdn purge failed" } });
        await version("129.0.6668").getByTestId("binary-rollback").click();
        await page.getByTestId("confirm-ok").click();
        const error = page.getByTestId("binary-rollback-error");
        await waitFor(() => error.isVisible(), "the failed rollback");
        expect(await error.getByTestId("failure-message").textContent()).toContain("回滚浏览器内核没有完成");
        expect(await error.textContent()).not.toContain("cdn purge");
        expect((await platformState()).binaries.find((b) => b.kind === "morvane")?.version).toBe("130.0.6723");
      },
    ],
    [
      "/platform/marketplace-review",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await waitFor(async () => (await rows.count()) === 2, "the items waiting for review");
        expect(await rows.filter({ hasText: "订单助手" }).textContent()).toContain("浏览器扩展");
        await openRow(page, "订单助手");
        await page.getByTestId("row-action-approveItem").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定通过「订单助手」的审核吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await rows.count()) === 1, "the approved item off the list");
        await waitFor(async () => (await page.getByTestId("row-action-done").textContent().catch(() => "")) === "已通过审核，已移出待审核列表。", "the approval told");
        // Gone from the list: nothing more is offered on it.
        expect(await page.getByTestId("row-action-rejectItem").count()).toBe(0);
        expect(await bodies("POST", "/platform/marketplace/review/extension/ext-r1")).toEqual([{ decision: "approve" }]);
        expect((await platformState()).review.find((i) => i.id === "ext-r1")?.status).toBe("approved");
        await page.keyboard.press("Escape");
        await openRow(page, "库存预警");
        await page.getByTestId("row-action-rejectItem").click();
        await page.getByTestId("confirm-cancel").click();
        expect(await bodies("POST", "/platform/marketplace/review/skill/skill-r2")).toEqual([]);
        await page.getByTestId("row-action-rejectItem").click();
        await page.getByTestId("confirm-ok").click();
        await waitFor(() => page.getByTestId("empty-state").isVisible(), "the review list emptied");
        expect((await platformState()).review.find((i) => i.id === "skill-r2")?.status).toBe("rejected");
      },
    ],
    [
      "/platform/runtime-versions",
      async (page) => {
        const rows = page.getByTestId("resource-row");
        await waitFor(async () => (await rows.count()) === 2, "the runtime versions");
        await openRow(page, "2026.8.20");
        await page.getByTestId("row-action-rollbackRuntime").click();
        expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确定将 Mac（Apple 芯片）的 AI 助手运行时回滚到 2026.8.20 吗？");
        await page.getByTestId("confirm-ok").click();
        await waitFor(async () => (await page.getByTestId("row-action-done").textContent().catch(() => "")) === "运行时已回滚。", "the rollback");
        expect(await bodies("POST", "/platform/openclaw-runtime/rollback")).toEqual([{ platform: "mac_arm", version: "2026.8.20" }]);
        const current = (await platformState()).runtime.filter((v) => v.current).map((v) => v.version);
        expect(current).toEqual(["2026.8.20"]);
        // The version in use now offers no rollback; the list shows it in use.
        await waitFor(async () => (await page.getByTestId("row-action-rollbackRuntime").count()) === 0, "the rollback no longer offered");
        await waitFor(async () => (await rows.filter({ hasText: "2026.8.20" }).textContent())?.includes("使用中") ?? false, "the version in use");
      },
    ],
    ...FAMILY_PAGES,
    // An account's workbench beyond its own records: who is in it and its protection, the
    // provisioning, the support inbox, linked seller accounts, a site account created through a
    // link (once, though its first answer was lost) with its grants, the organisation's elastic
    // IPs, and a section the workbench capabilities leave out.
    [
      "/accounts/a-rec-1",
      async (page) => {
        const shop = "/seller/shops/a-rec-1";
        await fake.control("seller-workbench", {
          accountId: "a-rec-1",
          inbox: [{ id: "m-1", subject: "退货申请 #1001", fromName: "买家小王", receivedAt: "2026-12-01T08:30:00Z", unread: true }],
          onlineMembers: [{ userId: "u-2", displayName: "李运营", deviceName: "办公室电脑", since: "2026-12-01T08:00:00Z" }],
          sessionPolicy: { loginFieldProtection: true, version: 3 },
        });
        await fake.control("eips", {
          eips: [
            { id: "eip-a", ip: "198.51.100.21", region: "us-east", status: "in_use", managed: true },
            { id: "eip-b", ip: "198.51.100.22", region: "hk", status: "available", managed: false },
          ],
        });
        await fake.control("script", { path: "/proxy-ips/provision-regions", body: { data: [{ code: "jp-tokyo", name: "日本东京" }] } });
        // A second account of the organisation to link to.
        const other = await page.evaluate(async (api) => {
          const token = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}").accessToken;
          const body = JSON.stringify({ name: "关联分店", platformId: "amazon", marketplace: "DE", accountType: "ecommerce_backend" });
          const reply = await fetch(`${api}/seller/shops`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body });
          return ((await reply.json()) as { id: string }).id;
        }, servers.api);
        try {
          await open(page, "/accounts/a-rec-1");
          // The platform by the cloud's name; who is in the account, its protection and policy.
          await waitFor(async () => (await page.getByTestId("detail-platform").textContent().catch(() => "")) === "Amazon", "the platform's name");
          await waitFor(async () => (await page.getByTestId("online-member").textContent().catch(() => "")) === "李运营 · 办公室电脑", "the member online");
          expect(await page.getByTestId("protection-status").textContent()).toBe("保护状态：已保护 · 登录字段保护当前开启");
          await waitFor(async () => (await page.getByTestId("session-policy").textContent().catch(() => "")) === "会话策略：登录字段保护开启 · 策略版本 3", "the session policy");
          await waitFor(() => page.getByTestId("provision-profile-card").getByText("开通状态").isVisible(), "the provisioning");
          expect(await page.getByTestId("inbox-message").textContent()).toContain("退货申请 #1001");

          // Another seller account linked, read whole, and unlinked after a question; both show in the activity.
          await page.getByTestId("linked-choose").click();
          await page.getByRole("option", { name: "关联分店" }).click();
          await page.getByTestId("linked-add").click();
          await waitFor(async () => (await page.getByTestId("linked-account").textContent().catch(() => ""))?.includes("关联分店") ?? false, "the linked account");
          const kept = await fake.control<{ linked: Record<string, { id: string; accountId: string }[]> }>("seller-workbench", { read: true });
          expect([kept.linked["a-rec-1"]?.map((l) => l.accountId), kept.linked[other]?.map((l) => l.accountId)]).toEqual([[other], ["a-rec-1"]]);
          await page.getByTestId("linked-detail").click();
          await waitFor(() => page.getByTestId("linked-account").getByText("关联方式").isVisible(), "the link read whole");
          await page.getByTestId("linked-unlink").click();
          expect(await page.getByTestId("confirm-text").textContent()).toContain("关联分店");
          await page.getByTestId("confirm-ok").click();
          await waitFor(() => page.getByTestId("linked-empty").isVisible(), "the link removed");
          expect((await bodies("DELETE", `${shop}/linked-accounts/${kept.linked["a-rec-1"]![0]!.id}`)).length).toBe(1);
          await waitFor(async () => (await page.getByTestId("activity-action").allTextContents()).join() === "账号 · 解除关联,账号 · 关联", "the activity");

          // A site account created through a link: the first answer is lost, the second press is
          // the same attempt even with the name changed meanwhile, and the window names what the
          // cloud created (the first name), not the changed draft.
          await page.getByTestId("link-create").click();
          await page.getByTestId("link-create-platform").click();
          await page.getByRole("option", { name: "Shopify" }).click();
          await page.getByTestId("link-create-name").fill("独立站后台");
          await page.getByTestId("link-create-login").fill("ops@shop.example");
          await page.getByTestId("link-create-password").fill("site-pw");
          // Every attempt reaches the cloud and none is answered (the browser tries again on its own).
          const creation = `/api/v1${shop}/account-links/create-account`;
          await fake.fail(creation, { method: "POST", lose: true, times: 1000 });
          await page.getByTestId("link-create-submit").click();
          await waitFor(() => page.getByTestId("link-create-error").isVisible(), "the lost answer");
          await fake.fail(creation, { method: "POST", lose: true, times: 0 });
          await page.getByTestId("link-create-name").fill("独立站后台二");
          await waitFor(() => page.getByTestId("link-create-lost-hint").isVisible(), "the lost answer's hint");
          expect(await page.getByTestId("link-create-lost-hint").textContent()).toContain("“独立站后台”");
          await page.getByTestId("link-create-submit").click();
          await waitFor(async () => (await page.getByTestId("account-link").filter({ hasText: "独立站后台" }).count()) === 1, "the site account attached");
          const told = page.locator(".mantine-Notification-root").filter({ hasText: "第一次提交已创建站点账号“独立站后台”" });
          await waitFor(() => told.first().isVisible(), "the toast naming what the cloud holds");
          expect(await told.first().textContent()).toContain("“独立站后台二”没有用上");
          expect(await page.locator(".mantine-Notification-root").filter({ hasText: "已创建站点账号“独立站后台二”" }).count()).toBe(0);
          expect(await page.getByTestId("account-link").filter({ hasText: "独立站后台二" }).count()).toBe(0);
          const sent = (await fake.requests(creation)).map((r) => r.headers["idempotency-key"]);
          expect(sent.length).toBeGreaterThan(1);
          expect(sent[0]).toMatch(/^[0-9a-f-]{36}$/);
          expect(new Set(sent)).toEqual(new Set([sent[0]]));
          expect(Object.keys((await fake.control<{ created: object }>("seller-workbench", { read: true })).created)).toEqual([sent[0]]);
          await page.getByTestId("account-link").filter({ hasText: "独立站后台" }).getByTestId("link-grants-toggle").click();
          await waitFor(async () => (await page.getByTestId("link-grant").textContent().catch(() => ""))?.includes("测试用户") ?? false, "the creator's grant");

          // Elastic IPs: only the managed ones, one read whole, one allocated, one retired after a question.
          await page.getByTestId("detail-eips").click();
          const eipRows = page.getByTestId("eip-row");
          await waitFor(async () => (await eipRows.count()) === 2, "the elastic IPs");
          await page.getByTestId("eip-only-managed").click();
          await waitFor(async () => (await eipRows.count()) === 1, "only the managed one");
          expect((await fake.requests("/api/v1/seller/infra/eip")).some((r) => r.target.endsWith("?onlyManaged=1"))).toBe(true);
          await page.getByTestId("eip-only-managed").click();
          await waitFor(async () => (await eipRows.count()) === 2, "all again");
          await eipRows.filter({ hasText: "198.51.100.21" }).getByTestId("eip-detail").click();
          await waitFor(() => page.getByTestId("eip-dialog").getByTestId("resource-details").isVisible(), "the elastic IP read whole");
          await page.getByTestId("eip-region").click();
          await page.getByRole("option", { name: "日本东京" }).click();
          await page.getByTestId("eip-allocate").click();
          await waitFor(async () => (await eipRows.count()) === 3, "the new elastic IP listed");
          expect(await bodies("POST", "/seller/infra/eip/allocate")).toEqual([{ region: "jp-tokyo" }]);
          await eipRows.filter({ hasText: "198.51.100.22" }).getByTestId("eip-retire").click();
          expect(await page.getByTestId("confirm-text").textContent()).toContain("198.51.100.22");
          await page.getByTestId("confirm-ok").click();
          await waitFor(async () => (await eipRows.filter({ hasText: "198.51.100.22" }).getAttribute("data-status")) === "retired", "the elastic IP retired");
          const eips = await fake.control<{ id: string; status: string }[]>("eips", {});
          expect(eips.find((e) => e.id === "eip-b")?.status).toBe("retired");
          await page.keyboard.press("Escape");

          // A section the organisation's workbench does not offer is left out.
          await fake.control("seller-workbench", { capabilities: { inbox: false } });
          await open(page, "/accounts/a-rec-1");
          await waitFor(() => page.getByTestId("presence-card").isVisible(), "the workbench again");
          await waitFor(async () => (await page.getByTestId("inbox-card").count()) === 0, "the inbox left out");
        } finally {
          await fake.control("seller-workbench", { capabilities: {} });
          await fake.control("script", { path: "/proxy-ips/provision-regions", clear: true });
        }
      },
    ],
  ];

  it("each page's actions reach the cloud, refuse bad input here, and show the cloud's state afterwards", { timeout: 1_700_000 }, async () => {
    await fake.control("platform", platformRecords("zh-CN"));
    await fake.control("shops", {
      shops: [{ id: "a-rec-1", name: "记录店铺", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", status: "active" }],
    });
    await fake.control("shop-detail", { accountId: "a-rec-1", detail: { sellerId: "A1B2C3" } });
    await fake.control("script", { path: "/recordings", clear: true });
    await fake.control("recordings", {
      recordings: [
        { id: "rec-a1", name: "登录录制", accountId: "a-rec-1", accountName: "记录店铺", status: "completed", startedAt: "2026-12-01T08:00:00Z", sizeBytes: 1048576 },
        { id: "rec-a2", name: "下单录制", accountId: "a-rec-1", accountName: "记录店铺", status: "completed", startedAt: "2026-12-01T09:00:00Z", sizeBytes: 2097152 },
        { id: "rec-a3", name: "退款录制", accountId: "a-rec-1", accountName: "记录店铺", status: "completed", startedAt: "2026-12-01T10:00:00Z", sizeBytes: 524288 },
      ],
    });
    await fake.control("market-extensions", { extensions: [...MARKET, ...OWN_EXTENSIONS] });
    try {
      const { page, context, errors } = await signedIn("all");
      for (const [route, run] of PAGES) {
        await withEvidence(page, route, async () => {
          await open(page, route);
          await run(page);
        });
        expect(await foreignWords(page), route).toEqual([]);
      }
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.control("shops", { shops: [] });
      await fake.control("recordings", { recordings: [] });
      await fake.control("custom-devices", { clear: true });
      await fake.control("health-accounts", { accounts: HEALTH_ACCOUNTS, calculated: true });
      await fake.control("market-run-outcome", {});
      await fake.control("platform", { clear: true });
      await fake.control("stored", { clear: true });
    }
  });

  // The platform pages' actions in English: route, the row to open, and what each action asks first.
  const PLATFORM_EN: [string, string, string[]][] = [
    ["/admin/enterprises", "Eastern Trading", ["suspend"]],
    ["/admin/enterprises", "Southern Retail", ["restore"]],
    ["/admin/developers", "Lee Dev", ["approveCertification", "rejectCertification"]],
    ["/platform/marketplace-review", "Order Helper", ["approveItem", "rejectItem"]],
    ["/platform/runtime-versions", "2026.8.20", ["rollbackRuntime"]],
  ];

  it("the platform pages' actions, their questions and the binary history speak English after choosing English", { timeout: 300_000 }, async () => {
    await fake.control("platform", platformRecords("en-US"));
    try {
      const { page, context, errors } = await signedIn("all", { user_lang_pref: "en-US" });
      const found: string[] = [];
      const read = async (where: string) => {
        for (const word of await outOfLanguage(page, "en-US")) found.push(`${where}: ${word}`);
      };
      for (const [route, row, actions] of PLATFORM_EN) {
        await open(page, route);
        await openRow(page, row);
        await read(`${route} ${row}`);
        for (const action of actions) {
          await page.getByTestId(`row-action-${action}`).click();
          await waitFor(() => page.getByTestId("confirm-dialog").isVisible(), `${route} ${action}: the question`);
          await read(`${route} ${action}`);
          await page.getByTestId("confirm-cancel").click();
        }
      }
      await open(page, "/platform/browser-binaries");
      await openRow(page, "Morvane fingerprint browser");
      await page.getByTestId("row-action-history").click();
      await waitFor(async () => (await page.getByTestId("binary-version").count()) === 3, "the version history");
      await page.getByTestId("binary-rollback").first().click();
      await waitFor(() => page.getByTestId("confirm-dialog").isVisible(), "the rollback's question");
      expect(await page.getByTestId("confirm-dialog").textContent()).toContain("Roll Morvane fingerprint browser for Mac (Apple silicon) back to 130.0.6723?");
      await read("browser binary history");
      await page.getByTestId("confirm-cancel").click();
      // Nothing was asked of the cloud to change: every question was cancelled.
      const kept = await platformState();
      expect(kept.enterprises.map((e) => e.status)).toEqual(["active", "suspended", "pending"]);
      expect(kept.binaries[0]?.version).toBe("131.0.6778");
      expect(found).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await fake.control("platform", { clear: true });
    }
  });
});

describe("the cloud's values", () => {
  // Values the cloud sends where a page shows a status, a permission or a category, and
  // the words each must read as; null: a value the app has no words for, which reads as
  // the unknown words. None may show as the cloud sent it, in either language.
  const RAW: [string, string, { "zh-CN": string; "en-US": string } | null][] = [
    ["an AI task", "timed_out", { "zh-CN": "已超时", "en-US": "Timed out" }],
    ["an AI task", "zz_task_state", null],
    ["a device", "sleeping", { "zh-CN": "休眠中", "en-US": "Asleep" }],
    ["a device", "zz_device_state", null],
    ["an exit IP", "allocating", { "zh-CN": "分配中", "en-US": "Allocating" }],
    ["a share", "pending_approval", { "zh-CN": "待审批", "en-US": "Awaiting approval" }],
    ["a share", "zz_share_state", null],
    ["a share's permission", "admin", { "zh-CN": "可管理", "en-US": "Can manage" }],
    ["a share's permission", "zz_permission", null],
    ["a passkey", "revoked", { "zh-CN": "已撤销", "en-US": "Revoked" }],
    ["a machine", "rebooting", { "zh-CN": "重启中", "en-US": "Restarting" }],
    ["a machine", "zz_vm_state", null],
    ["a notification's category", "ops", { "zh-CN": "运营", "en-US": "Operations" }],
    ["a notification's category", "zz_category", null],
    ["an audit entry's action", "account.launch", { "zh-CN": "账号 · 启动浏览器", "en-US": "Account · browser launched" }],
    ["an audit entry's action", "member.created", { "zh-CN": "成员 · 新建", "en-US": "Member · created" }],
    ["an audit entry's action", "zz_area.zz_deed", null],
    // Ids in a notification's data: the name when the notification gives one, else no line.
    ["an account id in a notification", "shop-raw-9", null],
    ["a machine id in a notification", "vm-raw-9", null],
    // Regions by their names; a record's ids (its own, its profile's, an allocation's) nowhere.
    ["a machine's region", "cn-hk", { "zh-CN": "中国香港", "en-US": "Hong Kong" }],
    ["an elastic IP's region", "us-east", { "zh-CN": "美国东部", "en-US": "US East" }],
    ["an elastic IP's allocation", "alloc-raw-61", null],
    ["an account's browser profile", "p-raw", null],
  ];
  const EIP_HEADS = { "zh-CN": ["IP 地址", "地域", "状态", "平台托管", "操作"], "en-US": ["IP address", "Region", "Status", "Managed by the platform", "Action"] };
  const UNKNOWN = {
    "zh-CN": { status: "未知状态", permission: "其他权限", category: "其他", action: "其他操作" },
    "en-US": { status: "Unknown status", permission: "Other permission", category: "Other", action: "Other action" },
  };
  const AUDIT = { data: [
    { id: "au-1", createdAt: "2026-12-01T08:00:00Z", actor: "ann", action: "account.launch", target: "原值店铺", result: "success" },
    { id: "au-2", createdAt: "2026-12-01T08:01:00Z", actor: "ann", action: "member.created", target: "成员甲", result: "success" },
    { id: "au-3", createdAt: "2026-12-01T08:02:00Z", actor: "ann", action: "zz_area.zz_deed", target: "原值店铺", result: "success" },
  ] };
  const NOTHING_TO_SHOW = { "zh-CN": "暂无可展示的内容", "en-US": "Nothing to show" };
  const raw = RAW.map(([, value]) => value);
  const words = (value: string, lang: "zh-CN" | "en-US") => RAW.find(([, v]) => v === value)![2]![lang];
  const SHOP = "raw-shop";
  const scripted: [string, unknown][] = [
    ["/agent-tasks", { data: [{ id: "t-1", title: "整理订单", status: "timed_out" }, { id: "t-2", title: "回复买家", status: "zz_task_state" }] }],
    ["/custom-devices", { data: [{ id: "d-1", name: "仓库电脑", host: "10.0.0.8", status: "sleeping" }, { id: "d-2", name: "办公电脑", host: "10.0.0.9", status: "zz_device_state" }] }],
    [
      `/account-shares/account/${SHOP}`,
      { data: [{ id: "s-1", targetName: "成员甲", permission: "admin", status: "pending_approval" }, { id: "s-2", targetName: "成员乙", permission: "zz_permission", status: "zz_share_state" }] },
    ],
    ["/cloud-vms", { data: [{ id: "vm-raw-1", name: "原值主机一", status: "rebooting", region: "cn-hk" }, { id: "vm-raw-2", name: "原值主机二", status: "zz_vm_state", region: "cn-hk" }] }],
    ["/audit-logs", AUDIT],
  ];

  it.each(["zh-CN", "en-US"] as const)("read in words on the compact window, an account's workbench, the machines and the notifications (%s)", { timeout: 300_000 }, async (lang) => {
    const sub = `raw-${lang}`;
    await fake.user({ sub, company: "Acme", username: sub, password: `pw-${sub}-1`, orgs: [{ id: ORG, name: "Acme" }], scopes: ALL_SCOPES });
    const now = new Date().toISOString();
    for (const [id, category] of [["n-ops", "ops"], ["n-zz", "zz_category"]]) {
      await fake.control("notify", { sub, notification: { id, title: `通知 ${id}`, body: "", type: category, category, isRead: false, createdAt: now } });
    }
    // A notification whose data names records by id only, one whose data gives the name as
    // well, and one whose body says it all (its data has nothing with words of its own).
    await fake.control("notify", { sub, notification: { id: "n-ids", title: "通知 n-ids", body: "", type: "ops", isRead: false, createdAt: now, data: { accountId: "shop-raw-9", vmId: "vm-raw-9" } } });
    await fake.control("notify", { sub, notification: { id: "n-named", title: "通知 n-named", body: "", type: "ops", isRead: false, createdAt: now, data: { accountId: "shop-raw-9", accountName: "命名店铺" } } });
    await fake.control("notify", { sub, notification: { id: "n-body", title: "通知 n-body", body: "店铺已恢复正常", type: "ops", isRead: false, createdAt: now, data: { traceId: "t-raw-1" } } });
    await fake.control("shops", { shops: [{ id: SHOP, name: "原值店铺", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", browserProfileId: "p-raw" }] });
    await fake.control("passkeys", { shopId: SHOP, card: { enabled: true, canManage: true, canUse: true, allowLocalPasskeys: false, items: [{ id: "pk-1", name: "钥匙一", rpId: "amazon.com", status: "revoked" }] } });
    await fake.control("exit-ips", { exitIps: [{ id: "ip-raw", ip: "203.0.113.7", region: "cn-hk", status: "allocating", boundAccountIds: [] }] });
    await fake.control("eips", { eips: [{ id: "alloc-raw-61", allocationId: "alloc-raw-61", ip: "198.51.100.61", region: "us-east", status: "in_use", managed: true }] });
    for (const [path, body] of scripted) await fake.control("script", { path, body });
    try {
      const bridge = new Bridge();
      bridge.session = sessionFrom(await fake.issue(sub, ORG, 3600));
      const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true, local: { user_lang_pref: lang } });
      const unknown = UNKNOWN[lang];
      const found: string[] = [];
      const read = async (where: string) => {
        for (const word of await rawOnPage(page, raw)) found.push(`${where}: ${word}`);
      };
      const texts = async (testId: string) => (await page.getByTestId(testId).allTextContents()).map((t) => t.trim());

      // The compact window: AI tasks, devices and exit IPs.
      await open(page, "/compact");
      await page.getByTestId("compact-tab-ai").click({ timeout: 30_000 });
      await waitFor(async () => (await page.getByTestId("compact-task").count()) === 2, "the AI tasks");
      await read("compact AI tasks");
      expect(found).toEqual([]);
      expect(await texts("compact-task-status")).toEqual([words("timed_out", lang), unknown.status]);
      await page.getByTestId("compact-tab-devices").click();
      await waitFor(async () => (await page.getByTestId("compact-device").count()) === 2 && (await page.getByTestId("compact-exit-ip").count()) === 1, "the devices");
      await read("compact devices");
      // The compact window is no route of the shell: its words are read here.
      if (lang === "zh-CN") for (const word of await foreignWords(page)) found.push(`compact: ${word}`);
      expect(found).toEqual([]);
      expect(await texts("compact-device-status")).toEqual([words("sleeping", lang), unknown.status]);
      expect(await texts("compact-exit-ip-status")).toEqual([words("allocating", lang)]);

      // The account's workbench: its shares and passkeys.
      await open(page, `/accounts/${SHOP}`);
      await waitFor(async () => (await page.getByTestId("share-row").count()) === 2 && (await page.getByTestId("passkey-card").locator("tbody tr").count()) === 1, "the shares and passkeys");
      await read("account workbench");
      expect(await texts("share-status")).toEqual([words("pending_approval", lang), unknown.status]);
      expect(await texts("share-permission")).toEqual([words("admin", lang), unknown.permission]);
      expect(await texts("passkey-status")).toEqual([words("revoked", lang)]);
      // Its elastic IPs: a table with headers, the region by name, one read whole without its ids.
      await page.getByTestId("detail-eips").click();
      await waitFor(async () => (await page.getByTestId("eip-row").count()) === 1, "the elastic IP");
      expect(await page.getByTestId("eip-table").locator("th").allTextContents()).toEqual(EIP_HEADS[lang]);
      expect(await page.getByTestId("eip-row").textContent()).toContain(words("us-east", lang));
      await page.getByTestId("eip-detail").click();
      await waitFor(() => page.getByTestId("eip-dialog").getByTestId("resource-details").isVisible(), "the elastic IP read whole");
      expect(await page.getByTestId("eip-dialog").getByTestId("resource-details").textContent()).toContain(words("us-east", lang));
      await read("elastic IPs");
      await page.keyboard.press("Escape");

      // The machines: the list's chips and the open machine's badge.
      await open(page, "/cloud");
      await waitFor(async () => (await page.getByTestId("status-chip").count()) === 2, "the machines");
      await read("machines");
      expect(await texts("status-chip")).toEqual([words("rebooting", lang), unknown.status]);
      expect(await page.getByTestId("resource-row").first().textContent()).toContain(words("cn-hk", lang));
      await page.getByTestId("resource-row").filter({ hasText: "原值主机一" }).click();
      await page.getByTestId("vm-open-sheet").click({ timeout: 30_000 });
      await waitFor(() => page.getByTestId("vm-sheet-status").isVisible(), "the machine's sheet");
      expect(await page.getByTestId("vm-sheet-status").textContent()).toBe(words("rebooting", lang));
      await page.getByTestId("vm-sheet-close").click();

      // Recent activity on the dashboard and the operation logs: each action in words.
      for (const path of ["/dashboard", "/audit"]) {
        await open(page, path);
        await waitFor(async () => (await page.locator("[data-testid=resource-row]").filter({ hasText: "原值店铺" }).count()) === 2, `${path}: the audit entries`);
        await read(path);
        const rows = (await page.getByTestId("resource-row").allInnerTexts()).join(" ");
        for (const value of ["account.launch", "member.created"]) expect(rows).toContain(words(value, lang));
        expect(rows).toContain(unknown.action);
      }

      // The notifications: the list's category column and the bell's badges.
      await open(page, "/notifications");
      await waitFor(async () => (await page.getByTestId("resource-row").count()) === 5, "the notifications");
      await read("notification list");
      const rows = (await page.getByTestId("resource-row").allInnerTexts()).join(" ");
      expect(rows).toContain(words("ops", lang));
      expect(rows).toContain(unknown.category);
      await page.getByTestId("bell").click();
      await waitFor(async () => (await page.getByTestId("notification").count()) === 5, "the bell's notifications");
      expect(await texts("notification-category")).toEqual(Array(4).fill(words("ops", lang)));
      await read("notification drawer");
      const drawerItem = (id: string) => page.getByTestId("notification").filter({ hasText: `通知 ${id}` });
      expect(await drawerItem("n-ids").getByTestId("resource-details").count()).toBe(0);
      expect((await drawerItem("n-named").innerText()).replace(/\s+/g, " ")).toMatch(lang === "zh-CN" ? /账号 命名店铺/ : /Account 命名店铺/);
      expect(await drawerItem("n-body").innerText()).not.toContain(NOTHING_TO_SHOW[lang]);
      // The bell and its drawer in the interface's language, its label for screen readers too.
      expect(await page.getByTestId("bell").getAttribute("aria-label")).toBe(lang === "zh-CN" ? "通知" : "Notifications");
      if (lang === "en-US") for (const word of await chineseInSight(page, ".mantine-Drawer-content")) found.push(`notification drawer: ${word}`);

      expect(found).toEqual([]);
      await context.close();
    } finally {
      for (const [path] of scripted) await fake.control("script", { path, clear: true });
      await fake.control("shops", { shops: [] });
      await fake.control("exit-ips", { exitIps: [] });
      await fake.control("eips", { eips: [] });
    }
  });
});

// The signed-in shell in chromium against the front-end cloud: banners, the update chip,
// the background task list, guards and breadcrumbs, window modes, languages, texts from
// the cloud, outside links, the notification stream and error texts.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { Bridge, closeOpened, Fake, foreignWords, openApp, pathOf, SELLER_SCOPES, SHELL_OPEN_RULE, sessionFrom, signInWithPassword, signOutFromShell, startBrowser, startServers, waitFor, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const ACME = [{ id: ORG, name: "Acme 贸易" }];
const PRODUCT = "launcher:seller:read";
// Markup that would run or show if a text were read as HTML.
const MARKUP = `<img src=x onerror="window.__injected=1"><b>粗体</b>`;

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  const user = (sub: string, scopes: string[], extra: { orgs?: { id: string; name: string }[]; displayName?: string } = {}) =>
    fake.user({ sub, company: "Acme", username: sub, password: `pw-${sub}-1`, orgs: extra.orgs ?? ACME, scopes, displayName: extra.displayName });
  await user("ann", SELLER_SCOPES);
  await user("ops", [...SELLER_SCOPES, "shared:vm:manage"]);
  await user("ipo", [PRODUCT, "shared:eip:read"]);
  await user("mal", SELLER_SCOPES, { orgs: [{ id: "org-mal", name: MARKUP }], displayName: MARKUP });
  await user("nia", SELLER_SCOPES);
  await user("cut", SELLER_SCOPES);
  await user("gap", SELLER_SCOPES);
  await user("wds", SELLER_SCOPES);
});

// Whatever a case left open (a failed case never reaches its own close) goes with it: a
// page still signed in would answer the next case's pushes too.
afterEach(async () => {
  await closeOpened();
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

const shellShown = (page: Page) => page.getByTestId("shell").isVisible().catch(() => false);
/** Lets the page finish what it was doing: two animation frames. */
const settled = (page: Page) => page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
const streamsOf = async (sub: string) => (await fake.control<{ count: number }>("streams", { sub })).count;
const injected = (page: Page) => page.evaluate(() => (window as unknown as { __injected?: number }).__injected);
const markupElements = (page: Page) => page.locator("img[src='x'], b").filter({ hasText: /^(粗体)?$/ }).count();

/** A page already signed in as `sub` (in the native store) on a device that registered before. */
async function signedIn(sub: string, path: string, options: { bridge?: Bridge; org?: string; local?: Record<string, string> } = {}) {
  const bridge = options.bridge ?? new Bridge();
  bridge.session = sessionFrom(await fake.issue(sub, options.org ?? ORG, 3600));
  const opened = await openApp(browser, servers, { bridge, knownDevice: true, local: options.local });
  await opened.page.goto(`${servers.pages}${path}`);
  return { ...opened, bridge };
}

describe("banners and error texts", () => {
  it("a request that gets no answer turns the offline banner on; the next answered one turns it off", async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", ORG, 3600));
    // The browser sends a request again on its own (twice here) when a connection closes
    // unanswered, so every attempt is dropped until the page has given up. The company's
    // settings are asked for beside the registration: answered after the registration's
    // failure (a busy machine), that answer alone would turn the banner off again.
    const unanswered: [string, string][] = [
      ["/api/v1/sync/devices/register", "POST"],
      [`/api/v1/enterprises/${ORG}`, "GET"],
    ];
    for (const [path, method] of unanswered) await fake.fail(path, { method, drop: true, times: 1000 });
    try {
      const { page } = await openApp(browser, servers, { bridge });
      await page.goto(`${servers.pages}/accounts`);
      // Read as it shows: the cloud still answers other requests, and the client's own
      // check of the cloud turns the banner off again soon.
      await waitFor(
        async () => ((await page.getByTestId("offline-banner").textContent({ timeout: 100 }).catch(() => "")) ?? "").includes("离线模式 — 数据可能不是最新的"),
        "the offline banner",
      );
      // The banner can come from the company's settings while the browser still sends the
      // registration again: the drops are lifted only once the registration has failed
      // (its retry button shows), else its next attempt would be answered and pass the gate.
      const retry = page.getByTestId("device-gate").getByRole("button", { name: "重试" });
      await waitFor(() => retry.isVisible(), "the registration's retry", 60_000);
      for (const [path, method] of unanswered) await fake.fail(path, { method, drop: true, times: 0 });
      await retry.click({ timeout: 60_000 });
      await waitFor(() => shellShown(page), "the shell", 60_000);
      expect(await page.getByTestId("offline-banner").count()).toBe(0);
    } finally {
      for (const [path, method] of unanswered) await fake.fail(path, { method, drop: true, times: 0 });
    }
  });

  it("the cloud stopped mid-session: the banner and the failed list clear on their own once it is back", { timeout: 180_000 }, async () => {
    const { page, context, errors } = await signedIn("ann", "/cloud");
    await waitFor(() => page.getByTestId("resource-row").first().isVisible(), "the machine list", 60_000);
    await servers.cloudDown();
    try {
      // A list that was not loaded yet fails while the cloud is away.
      await page.evaluate(() => {
        history.pushState(null, "", "/devices/ips");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await waitFor(() => page.getByTestId("offline-banner").isVisible(), "the offline banner", 60_000);
      // The banner takes its own room: the avatar (the way to sign out) stays in the window,
      // and nothing lies over the banner's close button or the avatar.
      const reachable = await page.evaluate(() => {
        const onTop = (e: Element | null) => {
          if (!e) return "missing";
          const r = e.getBoundingClientRect();
          if (r.bottom > innerHeight || r.right > innerWidth || r.top < 0) return "outside the window";
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return hit && (hit === e || e.contains(hit)) ? "ok" : `covered by ${hit?.className}`;
        };
        return {
          avatar: onTop(document.querySelector('[data-testid="avatar"]')),
          close: onTop(document.querySelector('[data-testid="offline-banner"] button')),
        };
      });
      expect(reachable).toEqual({ avatar: "ok", close: "ok" });
      const failed = page.getByTestId("list-error");
      await waitFor(() => failed.isVisible(), "the failed list", 60_000);
      // The person's words, what to do next, and the technical detail only behind the toggle.
      const words = (await failed.textContent()) ?? "";
      expect(words).toContain("无法连接到云端");
      expect(words).toContain("请检查网络连接");
      expect(words).not.toMatch(/Failed to fetch|TypeError|http:\/\//);
      await failed.getByTestId("failure-details-toggle").click();
      expect(await failed.getByTestId("failure-detail").textContent()).toMatch(/NetworkError/);
    } finally {
      await servers.cloudUp();
    }
    // No click from here on: the client finds the cloud again and loads what failed.
    await waitFor(
      async () =>
        (await page.getByTestId("offline-banner").count()) === 0 &&
        (await page.getByTestId("list-error").count()) === 0 &&
        ((await page.getByTestId("empty-state").count()) > 0 || (await page.getByTestId("resource-table").count()) > 0),
      "the banner and the failed list cleared",
      60_000,
    );
    expect(errors).toEqual([]);
    await context.close();
  });

  // The registration gate speaks in the failure words: what failed and what to do, the
  // cloud's reason when it explained the refusal in the interface's language, and the reply
  // itself only behind 详情.
  it.each([
    ["a list of messages", { message: ["名称不能为空", "端口无效"] }, "名称不能为空; 端口无效", "HTTP 400 UNKNOWN: 名称不能为空; 端口无效"],
    ["a nested error", { error: { code: "X", message: "设备数量已达上限" } }, "设备数量已达上限", "HTTP 400 X: 设备数量已达上限"],
    ["a list of messages in English, with no words for its code", { message: ["a", "b"] }, null, "HTTP 400 UNKNOWN: a; b"],
    ["no message at all", { code: "Y" }, null, "HTTP 400 Y: Bad Request"],
  ])("an error reply with %s reads in the failure words, the reply behind the details", async (_name, body, reason, detail) => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", ORG, 3600));
    await fake.fail("/api/v1/sync/devices/register", { method: "POST", status: 400, body });
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/accounts`);
    const failed = page.getByTestId("device-gate").getByTestId("device-gate-error");
    await waitFor(() => failed.isVisible(), "the registration's failure");
    expect(await failed.getByTestId("failure-message").textContent()).toBe("设备注册没有完成：云端拒绝了这次请求。");
    expect(await failed.getByTestId("failure-next").textContent()).toBe("请检查填写的内容后重试；若不清楚原因，请联系管理员。");
    if (reason) expect(await failed.getByTestId("failure-reason").textContent()).toBe(reason);
    else expect(await failed.getByTestId("failure-reason").count()).toBe(0);
    // The reply's status text and code are not the person's words.
    const shown = (await failed.textContent()) ?? "";
    expect(shown).not.toMatch(/Bad Request|HTTP 400|UNKNOWN/);
    await failed.getByTestId("failure-details-toggle").click({ timeout: 15_000 });
    expect(await failed.getByTestId("failure-detail").textContent()).toBe(detail);
    // A client error is not a lost connection.
    expect(await page.getByTestId("offline-banner").count()).toBe(0);
    await context.close();
  });

  it("the compliance banner shows while the mode is on and stays closed for the session", async () => {
    await fake.control("compliance", { org: ORG, on: true });
    try {
      const { page, context } = await signedIn("ann", "/accounts");
      const banner = page.getByTestId("compliance-banner");
      await waitFor(() => banner.isVisible(), "the compliance banner");
      expect(await banner.textContent()).toContain("合规模式已开启 — 所有账号使用合规直连代理，穿透功能暂停");
      await banner.getByRole("button", { name: "关闭" }).click({ timeout: 15_000 });
      expect(await page.evaluate(() => sessionStorage.getItem("compliance_banner_dismissed"))).toBe("1");
      await page.reload();
      await waitFor(() => shellShown(page), "the shell");
      expect(await banner.count()).toBe(0);
      await context.close();
    } finally {
      await fake.control("compliance", { org: ORG, on: false });
    }
  });
});

describe("update chip", () => {
  const train = (seller: Record<string, unknown>) => ({
    train: "stable",
    components: [
      { component: "seller", componentType: "service", version: "9.9.9", enforcement: "forced" },
      { component: "seller", componentType: "desktop", ...seller },
    ],
  });
  it.each([
    ["a newer release whose minimum is above the app", train({ version: "0.1.31", minVersion: "0.1.31" }), "升级必需 0.1.31", "forced"],
    ["a recommended newer release", train({ version: "0.1.31", enforcement: "recommended" }), "可升级 0.1.31", "recommended"],
    ["a newer release of another kind", train({ version: "v0.2.0-beta+7", enforcement: "soon" }), "可升级 v0.2.0-beta+7", "optional"],
    ["a forced release", train({ version: "0.1.31", enforcement: "forced" }), "升级必需 0.1.31", "forced"],
    ["the app's own version", train({ version: "0.1.30", minVersion: "0.1.30", enforcement: "forced" }), null, null],
  ])("%s", async (_name, releases, text, level) => {
    await fake.control("release-train", releases);
    const { page, context, bridge } = await signedIn("ann", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    // The version is asked once the release train is in.
    await waitFor(async () => bridge.named("plugin:app|version").length > 0, "the version question");
    const chip = page.getByTestId("update-chip");
    if (text) {
      await waitFor(() => chip.isVisible(), "the chip");
      expect((await chip.textContent())?.replace(/\s+/g, " ").trim()).toBe(text);
      expect(await chip.getAttribute("data-level")).toBe(level);
      expect(await chip.getAttribute("title")).toBe(`升级到 ${text.split(" ")[1]}`);
    } else {
      await settled(page);
      expect(await chip.count()).toBe(0);
    }
    // The check asked for the stable channel with the user's token.
    const asked = (await fake.requests("/api/v1/platform/release-train/current")).at(-1)!;
    expect(asked.target).toContain("channel=stable");
    expect(asked.headers.authorization).toMatch(/^Bearer /);
    await context.close();
  });
});

describe("background tasks", () => {
  it.each([
    ["follows the cursor to the last page", [{ data: [{ id: "t1", name: "机器一" }], nextCursor: "c1" }, { data: [{ id: "t2", name: "机器二" }] }], ["机器一", "机器二"], null],
    // The person reads what went wrong and what to do; the load's own message is behind the toggle.
    ["stops at a cursor seen twice", [{ data: [{ id: "t1", name: "机器一" }], nextCursor: "c1" }, { data: [{ id: "t2", name: "机器二" }], nextCursor: "c1" }], [], ["加载后台任务没有完成。", "Repeated task cursor"]],
  ])("%s", async (_name, pages, names, error) => {
    await fake.control("task-pages", { pages });
    const before = await fake.count("/api/v1/cloud-vm-create/operations");
    const { page, context } = await signedIn("ops", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await fake.count("/api/v1/cloud-vm-create/operations")) - before >= 2, "two pages asked");
    await page.getByTestId("tasks").click({ timeout: 15_000 });
    const view = page.getByTestId("task-view");
    if (error) await taskFailure(view, ...(error as [string, string]));
    else for (const name of names) await waitFor(() => view.getByText(name).isVisible(), name);
    const asked = (await fake.requests("/api/v1/cloud-vm-create/operations")).slice(before, before + 2).map((r) => r.target);
    expect(asked).toEqual(["/api/v1/cloud-vm-create/operations?background=true", "/api/v1/cloud-vm-create/operations?background=true&cursor=c1"]);
    await context.close();
  });

  /** The task view's failure: its words, no technical text outside the toggle, the detail behind it. */
  async function taskFailure(view: Locator, message: string, detail: string, reason?: string, readWords = true) {
    const failure = view.getByTestId("task-error");
    await waitFor(() => failure.isVisible(), "the task error");
    expect(await failure.getByTestId("failure-message").textContent()).toBe(message);
    expect(await failure.getByTestId("failure-next").textContent()).toBeTruthy();
    expect(await failure.getByTestId("failure-reason").evaluateAll((list) => list.map((e) => e.textContent))).toEqual(reason ? [reason] : []);
    expect(await failure.textContent()).not.toContain(detail);
    if (readWords) expect(await foreignWords(view.page())).toEqual([]);
    await failure.getByTestId("failure-details-toggle").click();
    await waitFor(async () => ((await failure.getByTestId("failure-detail").textContent().catch(() => "")) ?? "").includes(detail), "the detail");
  }

  it.each<[string, number, unknown, string, string, string | undefined]>([
    ["a missing right", 403, { message: "无权查看云主机任务" }, "加载后台任务没有完成：当前账号没有此项权限。", "HTTP 403", "无权查看云主机任务"],
    ["a server fault", 500, { message: "pq: relation missing" }, "加载后台任务没有完成：云端服务出现故障。", "pq: relation missing", undefined],
  ])("a task list refused with %s reads by its kind", async (_name, status, body, message, detail, reason) => {
    await fake.control("script", { method: "GET", path: "/cloud-vm-create/operations", status, body });
    try {
      const { page, context } = await signedIn("ops", "/accounts");
      await waitFor(() => shellShown(page), "the shell");
      await page.getByTestId("tasks").click({ timeout: 15_000 });
      // A server fault also raises the client's own toast with the cloud's words ("服务器错误：…").
      await taskFailure(page.getByTestId("task-view"), message, detail, reason, status < 500);
      await context.close();
    } finally {
      await fake.control("script", { method: "GET", path: "/cloud-vm-create/operations", clear: true });
    }
  });

  it("a task's own failure text reads as the person's words unless it was written for the person", async () => {
    for (const [error, shown] of [
      ["InsufficientBalance: account balance too low (code 4031)", "这个任务没有完成。请点击重试；若反复出现，请联系技术支持并附上任务编号。"],
      ["云账户余额不足，请充值后重试", "云账户余额不足，请充值后重试"],
    ]) {
      const path = "/cloud-vm-create/operations/op-failed";
      await fake.control("script", { method: "GET", path, body: { id: "op-failed", name: "香港出口 2", state: "failed", error } });
      try {
        const { page, context } = await signedIn("ops", "/accounts?operationId=op-failed");
        const line = page.getByTestId("task-detail-error");
        await waitFor(() => line.isVisible(), "the task's failure");
        expect(await line.textContent()).toBe(shown);
        expect(await page.getByTestId("task-detail-state").textContent()).toBe("状态失败");
        await context.close();
      } finally {
        await fake.control("script", { method: "GET", path, clear: true });
      }
    }
  });

  it("a task's state reads as a chip in the person's words; a state the app has no words for reads as such", async () => {
    // States of a machine's creation, a shared status word, and a state this app does not know.
    const states: [string, string][] = [
      ["network-review", "公网需要处理"],
      ["creating", "创建实例中"],
      ["running", "运行中"],
      ["awaiting_payment", "其他状态"],
    ];
    await fake.control("task-pages", { pages: [{ data: states.map(([state], i) => ({ id: `st-${i}`, name: `状态机 ${i}`, state })) }] });
    const path = "/cloud-vm-create/operations/st-3";
    await fake.control("script", { method: "GET", path, body: { id: "st-3", name: "状态机 3", state: "awaiting_payment" } });
    try {
      const listed = await signedIn("ops", "/accounts");
      await waitFor(() => shellShown(listed.page), "the shell");
      await listed.page.getByTestId("tasks").click({ timeout: 15_000 });
      const chips = listed.page.getByTestId("task-view").getByTestId("task-state");
      await waitFor(async () => (await chips.count()) === states.length, "the tasks' states");
      expect(await chips.allTextContents()).toEqual(states.map(([, words]) => words));
      expect(await foreignWords(listed.page)).toEqual([]);
      await listed.context.close();

      const opened = await signedIn("ops", "/accounts?operationId=st-3");
      const state = opened.page.getByTestId("task-detail-state");
      await waitFor(() => state.isVisible(), "the task's state");
      expect(await state.textContent()).toBe("状态其他状态");
      expect(await foreignWords(opened.page)).toEqual([]);
      await opened.context.close();
    } finally {
      await fake.control("script", { method: "GET", path, clear: true });
      await fake.control("task-pages", { pages: [] });
    }
  });

  it("a user without a machine-management scope loads no tasks", async () => {
    const before = await fake.count("/api/v1/cloud-vm-create/operations");
    const streams = await streamsOf("ann");
    const { page, context } = await signedIn("ann", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    // The top bar's feeds started together: the stream is open, so a task load would have been sent.
    await waitFor(async () => (await streamsOf("ann")) > streams, "the notification stream");
    await settled(page);
    expect(await page.getByTestId("tasks").count()).toBe(0);
    expect(await fake.count("/api/v1/cloud-vm-create/operations")).toBe(before);
    await context.close();
  });
});

describe("guards, redirects and breadcrumbs", () => {
  it.each([
    // user, path asked, where it ends, breadcrumbs (null: not in the shell), active group, highlighted item
    ["ann", "/accounts?tab=all", "/accounts?tab=all", ["账号", "全部账号"], "accounts", "全部账号"],
    ["ann", "/accounts?tab=starred", "/accounts?tab=starred", ["账号", "星标账号"], "accounts", "星标账号"],
    ["ann", "/accounts/42", "/accounts/42", ["账号", "全部账号 · 详情"], "accounts", null],
    ["ann", "/personal-settings", "/personal-settings", ["个人中心"], null, null],
    ["ann", "/", "/accounts", ["账号", "全部账号"], "accounts", "全部账号"],
    ["ann", "/no/such/page", "/accounts", ["账号", "全部账号"], "accounts", "全部账号"],
    ["ann", "/permissions", "/enterprise-admin/shop-binding", ["账号"], null, null],
    ["ann", "/pipelines", "/ai", ["账号"], null, null],
    ["ipo", "/", "/", ["设备"], null, null],
  ])("%s at %s ends at %s", async (sub, path, end, crumbs, group, item) => {
    const { page, context } = await signedIn(sub, path);
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => pathOf(page) === end, end);
    await waitFor(async () => JSON.stringify(await page.getByTestId("breadcrumbs").locator(".crumb").allTextContents()) === JSON.stringify(crumbs), `crumbs ${crumbs}`);
    const active = await page.locator('.rail-group[data-active="true"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")));
    expect(active).toEqual(group ? [`rail-${group}`] : []);
    const highlighted = await page.locator('.side-item[data-active="true"]').allTextContents();
    expect(highlighted).toEqual(item ? [item] : []);
    // Redirects replace the entry: going back does not return to the path asked.
    if (end !== path) expect(await page.evaluate(() => history.length)).toBe(2);
    await context.close();
  });

  it("a page outside the user's scopes shows the forbidden view, whose button goes home", async () => {
    const { page, context } = await signedIn("ann", "/accounts/add");
    await waitFor(() => page.getByTestId("forbidden").isVisible(), "the forbidden view");
    expect(await page.getByTestId("forbidden").locator("h3").textContent()).toBeTruthy();
    await page.getByTestId("forbidden").getByRole("button").click({ timeout: 15_000 });
    await waitFor(async () => pathOf(page) === "/accounts", "/accounts");
    await context.close();
  });

  it("the Devices group of an IP-pool-only user has no side panel and opens the IP pool", async () => {
    const { page, context } = await signedIn("ipo", "/dashboard");
    await waitFor(() => shellShown(page), "the shell");
    expect(await page.locator(".rail-group").evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")))).toEqual(["rail-devices"]);
    await page.getByTestId("rail-devices").click({ timeout: 15_000 });
    await waitFor(async () => pathOf(page) === "/devices/ips", "/devices/ips");
    expect(await page.getByTestId("side-panel").count()).toBe(0);
    await waitFor(async () => (await page.getByTestId("page-title").textContent()) === "IP 池", "the IP pool page");
    await context.close();
  });

  it.each([
    ["signed out", false, "/accounts", "/login"],
    ["signed in without an organisation", true, "/accounts", "/org-select"],
  ])("%s: the shell sends the user to the sign-in steps", async (_name, withoutOrg, path, end) => {
    const { page, context } = await openApp(browser, servers, { web: withoutOrg, knownDevice: true });
    if (withoutOrg) {
      const issued = await fake.issue("ann", ORG, 3600);
      await page.goto(`${servers.pages}/login`);
      await page.evaluate((issued) => {
        sessionStorage.setItem(
          "vorlix_tokens",
          JSON.stringify({ accessToken: issued.access_token, refreshToken: issued.refresh_token, idToken: "", expiresAt: issued.expires_at, orgId: null, scopes: issued.scopes }),
        );
      }, issued);
    }
    await page.goto(`${servers.pages}${path}`);
    await waitFor(async () => pathOf(page) === end, end);
    expect(await page.getByTestId("shell").count()).toBe(0);
    await context.close();
  });
});

describe("window modes", () => {
  it.each([
    ["a maximised window", true],
    ["a normal window", false],
  ])("compact mode from %s un-maximises through the granted toggle", async (_name, maximized) => {
    const bridge = new Bridge();
    bridge.maximized = maximized;
    const { page, context } = await signedIn("ann", "/accounts", { bridge });
    await waitFor(() => shellShown(page), "the shell");
    const from = bridge.calls.length;
    await page.getByTestId("compact-button").click({ timeout: 15_000 });
    await waitFor(async () => pathOf(page) === "/compact", "the compact page");
    await waitFor(() => bridge.named("set_compact_mode").length > 0, "the compact mode call");
    const windowSteps = (calls: { cmd: string }[]) =>
      calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("plugin:window|") || cmd === "resize_main_window" || cmd === "set_compact_mode");
    const steps = windowSteps(bridge.calls.slice(from));
    expect(steps).toEqual([
      "plugin:window|set_decorations",
      "plugin:window|unminimize",
      "plugin:window|is_maximized",
      ...(maximized ? ["plugin:window|internal_toggle_maximize"] : []),
      "resize_main_window",
      "plugin:window|set_always_on_top",
      "set_compact_mode",
    ]);
    expect(bridge.maximized).toBe(false);
    expect(bridge.named("resize_main_window")[0]!.args).toEqual({ width: 420, height: 780 });
    expect(bridge.named("set_compact_mode")[0]!.args).toEqual({ compact: true });
    expect(await page.evaluate(() => localStorage.getItem("vorlix_window_mode"))).toBe("compact");

    // Leaving for the full window goes back to 1280 × 800 first.
    const back = bridge.calls.length;
    await page.getByTestId("leave-compact").click({ timeout: 15_000 });
    await waitFor(() => shellShown(page), "the shell again");
    const leaving = bridge.calls.slice(back);
    expect(leaving.find((c) => c.cmd === "set_compact_mode")!.args).toEqual({ compact: false });
    expect(leaving.find((c) => c.cmd === "resize_main_window")!.args).toEqual({ width: 1280, height: 800 });
    expect(bridge.named("plugin:window|unmaximize")).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem("vorlix_window_mode"))).toBe("normal");
    await context.close();
  });

  it("a start with the compact mode stored lands on the compact page", async () => {
    const { page, context } = await signedIn("ann", "/accounts", { local: { vorlix_window_mode: "compact" } });
    await waitFor(() => page.getByTestId("compact-page").isVisible(), "the compact page");
    expect(pathOf(page)).toBe("/compact");
    await context.close();
  });
});

describe("languages", () => {
  it("a first start is Chinese; English once chosen, also after a restart", async () => {
    const { page, context } = await signedIn("ann", "/personal-settings");
    await waitFor(() => shellShown(page), "the shell");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
    expect(await page.getByTestId("rail-accounts").textContent()).toBe("账号");
    await page.getByTestId("language-switch").getByText("English").click({ timeout: 15_000 });
    await waitFor(async () => (await page.getByTestId("rail-accounts").textContent()) === "Accounts", "English labels");
    expect(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem("user_lang_pref")])).toEqual(["en-US", "en-US"]);
    expect(await page.getByTestId("page-title").textContent()).toBe("My Profile");
    await page.reload();
    await waitFor(() => shellShown(page), "the shell after the restart");
    expect(await page.getByTestId("rail-accounts").textContent()).toBe("Accounts");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en-US");
    await context.close();
  });
});

describe("the first paint", () => {
  // Every state of the window's root from the app's first render until `done` shows, as a
  // person would see it: recorded as the page changes it, before it is painted. The state
  // in which `done` first shows is marked.
  const RECORDER = (done: string) => {
    const paints: string[] = [];
    (window as unknown as { __paints: string[] }).__paints = paints;
    document.addEventListener("DOMContentLoaded", () => {
      const root = document.getElementById("root");
      if (!root) return;
      new MutationObserver(() => {
        if (document.getElementById("boot-fallback") || paints.some((p) => p.startsWith("done:"))) return;
        paints.push(`${document.querySelector(done) ? "done:" : ""}${root.innerText}`);
      }).observe(root, { childList: true, subtree: true, characterData: true });
    });
  };
  const KEY = /(?<![\w.])[a-z][a-zA-Z0-9]*(?:\.[a-zA-Z0-9_-]+)+(?![\w.])|(?<![\w])[a-z]+:[a-z][\w.]+/;
  const OTHER = { "zh-CN": [/[A-Za-z]{4,}/, "English"], "en-US": [/[\u4e00-\u9fff]/, "Chinese"] } as const;

  it.each([
    ["zh-CN", "/personal-settings", '[data-testid="shell"]'],
    ["en-US", "/personal-settings", '[data-testid="shell"]'],
  ] as const)("is in the chosen language from the start, without a text key (%s, %s)", async (lang, path, done) => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", ORG, 3600));
    const { page, context, errors } = await openApp(browser, servers, { bridge, knownDevice: true, local: { user_lang_pref: lang } });
    await page.addInitScript(RECORDER, done);
    await page.goto(`${servers.pages}${path}`);
    await waitFor(() => page.locator(done).first().isVisible().catch(() => false), "the page");
    const paints = await page.evaluate(() => (window as unknown as { __paints: string[] }).__paints);
    expect(paints.length).toBeGreaterThan(0);
    // No state has a text key; none before the page's own data arrives has the other
    // language either ("Vorlix Seller" is the product's name in both).
    const [other, otherName] = OTHER[lang];
    for (const paint of paints) {
      const text = paint.replace(/^done:/, "").replace(/Vorlix Seller/g, "");
      expect(KEY.exec(text)?.[0] ?? null, `a key in ${JSON.stringify(text)}`).toBeNull();
      if (!paint.startsWith("done:")) expect(other.exec(text)?.[0] ?? null, `${otherName} in ${JSON.stringify(text)}`).toBeNull();
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("texts from the cloud are shown as text", () => {
  it("names, notifications and error messages holding markup", async () => {
    const streams = await streamsOf("mal");
    const { page, context } = await signedIn("mal", "/accounts", { org: "org-mal" });
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await streamsOf("mal")) > streams, "the notification stream");
    await fake.control("notify", { sub: "mal", notification: { id: "n-markup", title: MARKUP, body: MARKUP, type: "system", isRead: false, createdAt: new Date().toISOString(), data: { note: MARKUP } } });
    await waitFor(() => page.getByTestId("org-name").isVisible(), "the organisation name");
    expect(await page.getByTestId("org-name").textContent()).toBe(MARKUP);
    await page.getByTestId("avatar").click({ timeout: 15_000 });
    await waitFor(() => page.getByText(MARKUP, { exact: true }).first().isVisible(), "the display name");
    await page.keyboard.press("Escape");
    await page.getByTestId("bell").click({ timeout: 15_000 });
    const item = page.getByTestId("notification").first();
    await waitFor(() => item.isVisible(), "the pushed notification");
    expect(await item.getByText(MARKUP, { exact: true }).count()).toBe(3);
    expect(await markupElements(page)).toBe(0);
    expect(await injected(page)).toBeUndefined();
    await context.close();
  });

  it("a sign-in refusal holding markup", async () => {
    await fake.fail("/api/v1/auth/headless-login", { method: "POST", status: 401, body: { message: MARKUP } });
    const { page, context } = await openApp(browser, servers, { knownDevice: true });
    await signInWithPassword(page, servers.pages, "Acme", "ann", "pw-ann-1");
    await waitFor(() => page.getByTestId("login-error").isVisible(), "the error");
    expect(await page.getByTestId("login-error").textContent()).toBe(MARKUP);
    expect(await markupElements(page)).toBe(0);
    expect(await injected(page)).toBeUndefined();
    await context.close();
  });
});

describe("notifications", () => {
  it("the stream carries the token in a header, never in its address, and delivers pushed notifications", async () => {
    const before = await streamsOf("ann");
    const { page, context, bridge } = await signedIn("ann", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await streamsOf("ann")) > before, "the stream");
    const stream = (await fake.requests("/api/v1/notifications/stream")).at(-1)!;
    expect(stream.target).toBe("/api/v1/notifications/stream");
    expect(stream.target).not.toContain("access_token");
    expect(stream.headers.authorization).toBe(`Bearer ${bridge.session!.accessToken}`);
    await fake.control("notify", { sub: "ann", notification: { id: "n-1", title: "店铺健康度下降", body: "请查看", type: "health.drop", severity: "warning", isRead: false, createdAt: new Date().toISOString() } });
    await page.getByTestId("bell").click({ timeout: 15_000 });
    await waitFor(() => page.getByText("店铺健康度下降").isVisible(), "the pushed notification");
    await context.close();
  });

  it("the stream opens again after the cloud was cut, and the next notification arrives", { timeout: 180_000 }, async () => {
    const before = await streamsOf("cut");
    const { page, context, errors } = await signedIn("cut", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await streamsOf("cut")) > before, "the stream");
    await page.getByTestId("bell").click({ timeout: 15_000 });
    // The cloud goes away and comes back once the page has seen its open stream end.
    const isStream = (r: { url: () => string }) => r.url().includes("/notifications/stream");
    const ended = Promise.race([page.waitForEvent("requestfinished", { predicate: isStream, timeout: 60_000 }), page.waitForEvent("requestfailed", { predicate: isStream, timeout: 60_000 })]);
    await servers.cloudDown();
    try {
      await ended;
    } finally {
      await servers.cloudUp();
    }
    const opened = await streamsOf("cut");
    await waitFor(async () => (await streamsOf("cut")) > opened, "the stream opened again", 120_000);
    await fake.control("notify", { sub: "cut", notification: { id: "n-cut", title: "断线后的通知", body: "", type: "system", isRead: false, createdAt: new Date().toISOString() } });
    await waitFor(() => page.getByTestId("notification").filter({ hasText: "断线后的通知" }).isVisible(), "the notification after the cut", 60_000);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("what the cloud pushed during a cut reaches the bell once the cloud answers again, and the bell's count is the cloud's", { timeout: 180_000 }, async () => {
    const before = await streamsOf("gap");
    const { page, context, errors } = await signedIn("gap", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await streamsOf("gap")) > before, "the stream");
    await page.getByTestId("bell").click({ timeout: 15_000 });
    // The cloud goes away; it comes back once the page has seen its stream end and a new
    // connection refused, and pushes while the page has no stream open.
    const isStream = (r: { url: () => string }) => r.url().includes("/notifications/stream");
    const ended = Promise.race([page.waitForEvent("requestfinished", { predicate: isStream, timeout: 60_000 }), page.waitForEvent("requestfailed", { predicate: isStream, timeout: 60_000 })]);
    await servers.cloudDown();
    try {
      await ended;
      await page.waitForEvent("requestfailed", { predicate: isStream, timeout: 60_000 });
    } finally {
      await servers.cloudUp();
    }
    // The push is made while the stream is still shut (its requests left unanswered), as it
    // would be had the cloud pushed it during the cut.
    await fake.fail("/api/v1/notifications/stream", { method: "GET", drop: true, times: 1000 });
    try {
      await fake.control("notify", { sub: "gap", notification: { id: "n-gap", title: "断线期间的通知", body: "", type: "system", isRead: false, createdAt: new Date().toISOString() } });
    } finally {
      await fake.fail("/api/v1/notifications/stream", { method: "GET", drop: true, times: 0 });
    }
    await waitFor(() => page.getByTestId("notification").filter({ hasText: "断线期间的通知" }).isVisible(), "the notification pushed during the cut, in the bell", 60_000);
    const counted = await page.evaluate(async (api) => {
      const token = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}").accessToken;
      return ((await (await fetch(`${api}/notifications/unread-count`, { headers: { Authorization: `Bearer ${token}` } })).json()) as { count: number }).count;
    }, servers.api);
    expect(counted).toBe(1);
    await waitFor(async () => (await page.getByTestId("bell-unread").getAttribute("data-count")) === String(counted), "the bell's count", 30_000);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a notification reads in the interface's words in the drawer and on the notification page; its target is a button", { timeout: 180_000 }, async () => {
    const pushed = {
      id: "n-words",
      title: "店铺健康度下降",
      body: "请查看",
      type: "account.health",
      severity: "warning",
      isRead: false,
      createdAt: new Date().toISOString(),
      data: { accountId: "a1", accountName: "北区店铺", vmId: "vm-1", action: "/health?accountId=a1", link: "https://example.com/case/1", enterpriseId: ORG },
    };
    await fake.control("notify", { sub: "wds", notification: pushed });
    const { page, context, errors } = await signedIn("wds", "/accounts");
    await page.getByTestId("bell").click({ timeout: 15_000 });
    const item = page.getByTestId("notification").filter({ hasText: "店铺健康度下降" });
    await waitFor(() => item.isVisible(), "the notification in the drawer");
    expect(await item.getByTestId("notification-type").textContent()).toBe("账号健康度变化");
    expect(await item.getByTestId("notification-category").textContent()).toBe("账号");
    expect(await item.getByTestId("notification-level").textContent()).toBe("警告");
    // The data as labelled lines, a record by its name (one the notification does not name
    // has no line); its addresses are buttons, never lines.
    const shown = (await item.innerText()).replace(/\s+/g, " ");
    for (const raw of ["accountId", "vmId", "action", "/health", "example.com", "enterpriseId", "ACCOUNT", "account.health", "warning", "a1", "vm-1", "云主机"]) expect(shown).not.toContain(raw);
    expect(shown).toMatch(/账号 北区店铺/);
    expect(await item.getByTestId("notification-link").textContent()).toBe("前往处理");
    expect(await foreignWords(page)).toEqual([]);
    await item.getByTestId("notification-action").click();
    await waitFor(() => pathOf(page) === "/health?accountId=a1", "the in-app target");

    // The notification page: type, category and level in words, the detail as in the drawer.
    await page.goto(`${servers.pages}/notifications`);
    const row = page.getByTestId("resource-row").filter({ hasText: "店铺健康度下降" });
    await waitFor(() => row.isVisible(), "the notification listed");
    const cells = (await row.innerText()).replace(/\s+/g, " ");
    expect(cells).toContain("账号健康度变化");
    expect(cells).toContain("警告");
    for (const raw of ["n-words", "account.health", "warning"]) expect(cells).not.toContain(raw);
    expect(await foreignWords(page)).toEqual([]);
    await row.click();
    await waitFor(() => page.getByTestId("resource-details").first().isVisible(), "the detail");
    const drawer = page.locator(".mantine-Drawer-content");
    expect(await drawer.getByTestId("notification-link").textContent()).toBe("前往处理");
    const detail = (await drawer.innerText()).replace(/\s+/g, " ");
    for (const raw of ["accountId", "account.health", "/health?"]) expect(detail).not.toContain(raw);
    expect(await foreignWords(page)).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the centre marks all read, deletes one and clears the read ones, then all after a confirmation", async () => {
    const now = new Date().toISOString();
    for (const [id, isRead] of [["n-a", false], ["n-b", false], ["n-c", true]] as const) {
      await fake.control("notify", { sub: "nia", notification: { id, title: `通知 ${id}`, body: "", type: "ops", isRead, createdAt: now } });
    }
    const bridge = new Bridge();
    // The native confirmation, with buttons in the interface's language; it answers with the
    // label pressed: declined once, then accepted.
    let confirmations = 0;
    bridge.overrides.push((call) => (call.cmd === "plugin:dialog|message" ? { ok: true, value: ++confirmations === 1 ? "取消" : "确定" } : undefined));
    const { page, context, errors } = await signedIn("nia", "/accounts", { bridge });
    await waitFor(async () => (await page.getByTestId("bell-unread").getAttribute("data-count")) === "2", "two unread");
    await page.getByTestId("bell").click({ timeout: 15_000 });
    const items = page.getByTestId("notification");
    await waitFor(async () => (await items.count()) === 3, "the three notifications");
    // The centre asks for a hundred; the count is read from its own endpoint.
    expect((await fake.requests("/api/v1/notifications")).some((r) => r.method === "GET" && new URL(r.target, servers.origin).searchParams.get("limit") === "100")).toBe(true);
    expect((await fake.requests("/api/v1/notifications/unread-count")).length).toBeGreaterThan(0);
    // The category in its words and colour; a type without words of its own adds no second badge.
    const first = items.filter({ hasText: "通知 n-a" });
    expect(await first.getByTestId("notification-category").textContent()).toBe("运营");
    expect(await first.getByTestId("notification-category").getAttribute("data-colour")).toBe("blue");
    expect(await first.getByTestId("notification-type").count()).toBe(0);

    await page.getByTestId("notifications-mark-all").click();
    await waitFor(async () => (await page.getByTestId("bell-unread").getAttribute("data-count")) === "0", "none unread");
    expect((await fake.requests("/api/v1/notifications/read-all")).map((r) => r.method)).toEqual(["POST"]);

    await items.filter({ hasText: "通知 n-a" }).getByTestId("notification-delete").click();
    await waitFor(async () => (await items.count()) === 2, "one deleted");
    expect((await fake.requests("/api/v1/notifications/n-a")).map((r) => r.method)).toEqual(["DELETE"]);

    // Clearing everything asks first: declined, nothing is sent.
    await page.getByTestId("notifications-clear").click();
    await waitFor(() => confirmations === 1, "the first confirmation");
    expect(bridge.named("plugin:dialog|message")[0]!.args.buttons).toEqual({ ok: "确定", cancel: "取消" });
    await settled(page);
    expect(await fake.requests("/api/v1/notifications/clear")).toEqual([]);
    await page.getByTestId("notifications-clear-read").click();
    await waitFor(async () => (await items.count()) === 0, "the read ones cleared");
    expect((await fake.requests("/api/v1/notifications/clear")).map((r) => r.target)).toEqual(["/api/v1/notifications/clear?onlyRead=true"]);

    // What the cloud kept is what the centre shows after a new page load.
    await fake.control("notify", { sub: "nia", notification: { id: "n-d", title: "通知 n-d", body: "", type: "ops", isRead: false, createdAt: now } });
    await page.getByTestId("notifications-clear").click();
    await waitFor(async () => (await fake.requests("/api/v1/notifications/clear")).length === 2, "the clear after the confirmation");
    await waitFor(async () => (await items.count()) === 0, "everything cleared");
    const listed = await page.evaluate(async (api) => {
      const token = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}").accessToken;
      return (await (await fetch(`${api}/notifications`, { headers: { Authorization: `Bearer ${token}` } })).json()) as { data: unknown[] };
    }, servers.api);
    expect(listed.data).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the avatar dialog saves a preset and uploads a picture as a square PNG, which the window shows", async () => {
    const { page, context, errors, violations } = await signedIn("nia", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await page.getByTestId("avatar").click();
    await page.getByTestId("avatar-change").click();
    await waitFor(() => page.getByTestId("avatar-preset").first().isVisible(), "the presets");
    const preset = await page.getByTestId("avatar-preset").nth(2).getAttribute("data-url");
    await page.getByTestId("avatar-preset").nth(2).click();
    await page.getByTestId("avatar-save").click();
    await waitFor(async () => (await page.getByTestId("avatar-preset").count()) === 0, "the dialog closed");
    const saved = (await fake.requests("/api/v1/users/me/avatar/preset")).at(-1)!;
    expect(JSON.parse(saved.body)).toEqual({ presetUrl: preset });
    // The address the shell shows now.
    await waitFor(async () => (await page.getByTestId("avatar").getAttribute("data-avatar")) === preset, "the new avatar shown");

    // An uploaded picture: a 3 x 2 image becomes a square PNG in the form field "file".
    await page.getByTestId("avatar").click();
    await page.getByTestId("avatar-change").click();
    const chooser = page.waitForEvent("filechooser");
    await page.getByTestId("avatar-upload").click();
    const png = await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 3;
      canvas.height = 2;
      const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), "image/png"));
      return [...new Uint8Array(await blob.arrayBuffer())];
    });
    await (await chooser).setFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(png) });
    await waitFor(async () => (await fake.requests("/api/v1/users/me/avatar")).some((r) => r.method === "POST"), "the upload");
    const upload = (await fake.requests("/api/v1/users/me/avatar")).filter((r) => r.method === "POST").at(-1)!;
    expect(upload.headers["content-type"]).toMatch(/^multipart\/form-data/);
    expect(upload.body).toContain('name="file"; filename="avatar.png"');
    expect(upload.body).toContain("Content-Type: image/png");
    await waitFor(
      async () => ((await page.getByTestId("avatar").getAttribute("data-avatar")) ?? "").includes("/static/avatars/uploaded-nia.png"),
      "the uploaded avatar shown",
    );
    // The picture itself lies on the cloud: the window's image policy lets the cloud's
    // origin in, and the square the upload made is drawn.
    await waitFor(
      () =>
        page.evaluate(() => {
          const img = document.querySelector<HTMLImageElement>('[data-testid="avatar"] img');
          return !!img && img.complete && img.naturalWidth > 0 && img.naturalWidth === img.naturalHeight;
        }),
      "the uploaded picture drawn",
    );
    expect(violations.filter((v) => v.startsWith("img-src"))).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a notification pushed while the first list is on its way stays on top of that older list", async () => {
    await fake.control("notify", { sub: "ann", notification: { id: "n-older", title: "更早的通知", body: "", type: "ops", isRead: true, createdAt: new Date().toISOString() } });
    await fake.fail("/api/v1/notifications", { delay: 2_000 });
    const listed = await fake.count("/api/v1/notifications");
    const before = await streamsOf("ann");
    const { page, context } = await signedIn("ann", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await streamsOf("ann")) > before && (await fake.count("/api/v1/notifications")) > listed, "the stream and the list request");
    await fake.control("notify", { sub: "ann", notification: { id: "n-race", title: "列表之后的通知", body: "", type: "ops", isRead: false, createdAt: new Date().toISOString() } });
    await page.getByTestId("bell").click({ timeout: 15_000 });
    const item = page.getByTestId("notification").filter({ hasText: "列表之后的通知" });
    await waitFor(() => item.isVisible(), "the pushed notification");
    // The late list arrives and is shown below it.
    await waitFor(() => page.getByTestId("notification").filter({ hasText: "更早的通知" }).isVisible(), "the list");
    expect(await page.getByTestId("notification").first().textContent()).toContain("列表之后的通知");
    await context.close();
  });

  it.each([
    ["a bare host", "shop.example.com/orders/7", "https://shop.example.com/orders/7", null],
    ["a protocol-relative link", "//shop.example.com/a", "https://shop.example.com/a", null],
    ["a script address", "javascript:alert(1)", null, "链接无效"],
    ["a file address", "file:///etc/passwd", null, "链接无效"],
  ])("an outside link of %s opens through the shell's open rule", async (_name, link, opened, refusal) => {
    const before = await streamsOf("ann");
    const { page, context, bridge } = await signedIn("ann", "/accounts");
    await waitFor(() => shellShown(page), "the shell");
    const id = `n-link-${Math.random().toString(36).slice(2)}`;
    await waitFor(async () => (await streamsOf("ann")) > before, "the stream");
    await fake.control("notify", { sub: "ann", notification: { id, title: `链接 ${id}`, body: "", type: "ops", isRead: false, createdAt: new Date().toISOString(), data: { link } } });
    await page.getByTestId("bell").click({ timeout: 15_000 });
    const item = page.getByTestId("notification").filter({ hasText: id });
    await waitFor(() => item.isVisible(), "the notification");
    await item.getByTestId("notification-link").click({ timeout: 15_000 });
    if (opened) {
      await waitFor(() => bridge.named("plugin:shell|open").length > 0, "the open call");
      expect(bridge.named("plugin:shell|open").map((c) => c.args)).toEqual([{ path: opened }]);
      expect(SHELL_OPEN_RULE.test(opened)).toBe(true);
      expect(bridge.named("open_external_url")).toEqual([]);
    } else {
      await waitFor(() => page.getByText(refusal!).isVisible(), refusal!);
      expect(bridge.named("plugin:shell|open")).toEqual([]);
    }
    await context.close();
  });
});

describe("tool calls pushed by the cloud", () => {
  it.each([
    ["answered", { callId: "call-1", accountId: "acc-1", cmd: "page_url", args: { tab: 2 } }, { ok: true, value: { url: "https://x.test/" } }, { tab: 2 }, { callId: "call-1", ok: true, data: { url: "https://x.test/" } }],
    ["without arguments and refused", { callId: "call-2", accountId: "acc-1", cmd: "click" }, { ok: false, value: "账号浏览器未运行" }, {}, { callId: "call-2", ok: false, error: "账号浏览器未运行" }],
  ] as const)("%s", async (_name, request, answer, args, result) => {
    const bridge = new Bridge();
    bridge.overrides.push((call) => (call.cmd === "execute_agent_tool_call" ? answer : undefined));
    const sockets = async () => (await fake.control<{ count: number }>("sockets", { sub: "ann" })).count;
    const before = await sockets();
    const { page, context } = await signedIn("ann", "/accounts", { bridge });
    await waitFor(() => shellShown(page), "the shell");
    // The page listens on the channel from the moment it asks for it, before the cloud sees it connect.
    await waitFor(async () => (await sockets()) > before, "the real-time channel");
    await fake.control("emit", { sub: "ann", event: "agent:tool-call-request", payload: request });
    const replies = async () =>
      (await fake.control<[string, { callId?: string }][]>("socket-messages")).filter(([event, body]) => event === "agent:tool-call-result" && body?.callId === request.callId);
    await waitFor(async () => (await replies()).length > 0, "the result");
    expect((await replies()).map(([, body]) => body)).toEqual([result]);
    expect(bridge.named("execute_agent_tool_call").map((c) => c.args)).toEqual([{ accountId: "acc-1", cmd: request.cmd, args }]);
    await context.close();
  });

  it("an app that starts signed out answers once a user signs in, and again for the next user after a sign-out", { timeout: 180_000 }, async () => {
    const bridge = new Bridge();
    bridge.overrides.push((call) => (call.cmd === "execute_agent_tool_call" ? { ok: true, value: { by: bridge.session?.userKey ?? null } } : undefined));
    const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true });
    for (const [sub, callId] of [["ann", "call-later-1"], ["ops", "call-later-2"]] as const) {
      const sockets = async () => (await fake.control<{ count: number }>("sockets", { sub })).count;
      const before = await sockets();
      await signInWithPassword(page, servers.pages, "Acme", sub, `pw-${sub}-1`);
      await waitFor(() => shellShown(page), `the shell of ${sub}`);
      await waitFor(async () => (await sockets()) > before, `the real-time channel of ${sub}`);
      await fake.control("emit", { sub, event: "agent:tool-call-request", payload: { callId, accountId: "acc-1", cmd: "page_url", args: {} } });
      const replies = async () =>
        (await fake.control<[string, { callId?: string }][]>("socket-messages")).filter(([event, body]) => event === "agent:tool-call-result" && body?.callId === callId);
      await waitFor(async () => (await replies()).length > 0, `the answer to ${sub}`);
      expect((await replies()).map(([, body]) => body)).toEqual([{ callId, ok: true, data: { by: `${sub}:${ORG}` } }]);
      await signOutFromShell(page);
    }
    await context.close();
  });
});

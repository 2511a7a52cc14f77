// Account browser control and the session sync centre in chromium, with a recording bridge
// standing in for the native launch engine and the stateful front-end cloud behind the page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { Bridge, Fake, openApp, SELLER_SCOPES, sessionFrom, startBrowser, startServers, waitFor, type Call, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const MANAGER_SCOPES = [...SELLER_SCOPES, "shop:account:manage", "shared:profile:read"];
const SHOPS = [
  { id: "a1", name: "Alpha Store", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", browserProfileId: "p-a1" },
  { id: "a2", name: "Beta Store", platform: "amazon", marketplace: "DE", accountType: "ecommerce_backend", browserProfileId: "p-a2" },
  { id: "a3", name: "Gamma Store", platform: "amazon", marketplace: "JP", accountType: "payment", browserProfileId: null },
];
const PAUSED = { code: "ACCOUNT_SYNC_PAUSED", message: "管理员已暂停同步", retryable: false };

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({ sub: "ann", company: "Acme", username: "ann", password: "pw-ann-1", orgs: [{ id: ORG, name: "Acme" }], scopes: MANAGER_SCOPES });
  await fake.user({ sub: "bob", company: "Acme", username: "bob", password: "pw-bob-1", orgs: [{ id: ORG, name: "Acme" }], scopes: SELLER_SCOPES });
  await fake.control("shops", { shops: SHOPS });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

type Deferred = { promise: Promise<{ ok: boolean; value: unknown }>; resolve: (a: { ok: boolean; value: unknown }) => void };
const deferred = (): Deferred => {
  let resolve!: Deferred["resolve"];
  const promise = new Promise<{ ok: boolean; value: unknown }>((r) => (resolve = r));
  return { promise, resolve };
};

/** The native launch engine as the page sees it: running browsers, sync rows, launches. */
class Native {
  running: { accountId: string; profileId: string; pid: number; cdpUrl: string; cdpPort: number }[] = [];
  rows: Record<string, unknown>[] = [];
  statusesFail = false;
  /** While set, native status reads answer only once it settles (a refresh held under way). */
  statusesHeld: Promise<void> | null = null;
  statusesWaiting = 0;
  preflight: { ok: boolean; value: unknown } = { ok: true, value: null };
  launchAnswer: () => { ok: boolean; value: unknown } | Promise<{ ok: boolean; value: unknown }> = () => ({ ok: true, value: { pid: 4242, syncWarning: null, extensionResults: [] } });
  installed = true;
  constructor(readonly bridge: Bridge) {
    bridge.overrides.push((call) => this.answer(call) as ReturnType<Parameters<typeof bridge.overrides.push>[0]>);
  }
  answer(call: Call): { ok: boolean; value: unknown } | Promise<{ ok: boolean; value: unknown }> | undefined {
    switch (call.cmd) {
      case "get_running_browsers":
        return { ok: true, value: this.running };
      case "cookie_sync_statuses_cmd": {
        const rows = () => (this.statusesFail ? { ok: false, value: "statuses unavailable" } : { ok: true, value: this.rows });
        if (!this.statusesHeld) return rows();
        this.statusesWaiting += 1;
        return this.statusesHeld.then(rows);
      }
      case "account_runtime_device_id_cmd":
        return { ok: true, value: "device-1" };
      case "check_browser_installed":
        return { ok: true, value: { installed: this.installed, kind: "vorlix_browser" } };
      case "preflight_account_login_cmd":
        return this.preflight;
      case "launch_browser":
        return this.launchAnswer();
      default:
        return undefined;
    }
  }
}

/** A page signed in as `sub`, on a device that registered before. */
async function signedIn(path: string, options: { sub?: string; native?: (n: Native) => void; local?: Record<string, string> } = {}) {
  const bridge = new Bridge();
  const native = new Native(bridge);
  options.native?.(native);
  bridge.session = sessionFrom(await fake.issue(options.sub ?? "ann", ORG, 3600));
  const opened = await openApp(browser, servers, { bridge, knownDevice: true, local: options.local });
  await opened.page.goto(`${servers.pages}${path}`);
  return { ...opened, bridge, native };
}

const row = (page: Page, id: string) => page.locator(`[data-testid="account-row"][data-account="${id}"]`);
const toastText = (page: Page, text: string) => page.locator(".mantine-Notification-root").filter({ hasText: text });
const shownToast = (page: Page, text: string) => waitFor(() => toastText(page, text).first().isVisible(), `the toast "${text}"`);
const sessionsOf = async (profileId: string) =>
  (await fake.control<{ id: string; profileId: string; heartbeats: number; ended: boolean; ends?: number; endedBy: string | null }[]>("sessions")).filter((s) => s.profileId === profileId);
const launchCount = (profileId: string) => fake.count(`/api/v1/browser-profiles/${profileId}/launch`);

/** The cloud shows the account's claim live on this device (as after a real launch). */
async function liveHere<T>(accountId: string, body: () => Promise<T>): Promise<T> {
  await fake.control("runtime-status", { accountId, fields: { epoch: 1, live: true, onThisDevice: true } });
  try {
    return await body();
  } finally {
    await fake.control("runtime-status", { accountId, fields: {} });
  }
}

async function accountsShown(page: Page) {
  await waitFor(() => row(page, "a1").isVisible(), "the account list");
}

describe("launching from the account list", () => {
  it("launches with the package's parameters, shows it running and the row's sync, and stops it", () => liveHere("a1", async () => {
    await fake.control("launch-package", {
      profileId: "p-a1",
      fields: { homePageUrl: `${servers.origin}/welcome?tab=home`, userAgent: "UA-1", fingerprintConfig: null, loginAssistMode: "manual" },
    });
    const { page, context, bridge, native, violations, errors } = await signedIn("/accounts", {
      native: (n) => {
        n.launchAnswer = () => {
          n.running = [{ accountId: "a1", profileId: "p-a1", pid: 4242, cdpUrl: "ws://127.0.0.1:9333/devtools/browser/x", cdpPort: 9333 }];
          n.rows = [{ accountId: "a1", accountName: "Alpha Store", profileId: "p-a1", phase: "synced", running: true, updatedAt: Date.now(), version: 3, cookieCount: 4, lastUploadedAt: Date.now(), browserBound: true, assistance: "running" }];
          return { ok: true, value: { pid: 4242, syncWarning: null, extensionResults: [] } };
        };
      },
    });
    await accountsShown(page);
    const before = (await sessionsOf("p-a1")).length;
    await row(page, "a1").getByTestId("launch-browser").click();
    await waitFor(() => row(page, "a1").getByTestId("running-state").textContent().then((t) => t === "运行中 · PID 4242"), "the running mark");
    await shownToast(page, "浏览器已启动（PID 4242）");

    const preflight = bridge.named("preflight_account_login_cmd")[0]!;
    expect(preflight.args).toMatchObject({ shopId: "a1", profileId: "p-a1", base: servers.api });
    const params = bridge.named("launch_browser")[0]!.args.params as Record<string, unknown>;
    expect(Object.keys(params)).toEqual([
      "accountId", "profileId", "fingerprintConfig", "apiBase", "apiToken", "enterpriseId", "homePageUrl", "marketExtensions",
      "installedExtensions", "browserKind", "accountDisplayName", "urlPolicy", "lockHomeTab", "temporary", "manualLogin", "launchSession",
    ]);
    expect(params).toMatchObject({ accountId: "a1", profileId: "p-a1", fingerprintConfig: { userAgent: "UA-1" }, apiBase: servers.api, enterpriseId: ORG, installedExtensions: [] });
    // The home page is the cloud's own: the token goes along as a parameter, the query stays.
    const home = new URL(String(params.homePageUrl));
    expect(home.searchParams.get("tab")).toBe("home");
    expect(home.searchParams.get("token")).toBe(params.apiToken);
    // The pre-launch heartbeat went out; the session stays open after a success.
    const session = (await sessionsOf("p-a1"))[before]!;
    expect(session.heartbeats).toBeGreaterThanOrEqual(1);
    expect(session.ended).toBe(false);
    // Login assist after a manual-mode launch, with the browser's DevTools address.
    await waitFor(() => bridge.named("start_login_assist_cmd").length > 0, "login assist");
    expect(bridge.named("start_login_assist_cmd")[0]!.args).toMatchObject({ shopId: "a1", cdpUrl: "ws://127.0.0.1:9333/devtools/browser/x", base: servers.api });
    await waitFor(() => bridge.named("start_account_guard_cmd").length > 0, "the account guard");
    // Recent accounts remember it.
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("vorlix_recent_accounts"))) ?? "[]")[0].id).toBe("a1");
    // The row's sync badge follows the native row.
    await waitFor(() => row(page, "a1").getByTestId("sync-badge").textContent().then((t) => t === "上传成功"), "the sync badge");

    // Stop: the native stop, the running mark gone, the profile's active session ended.
    native.running = [];
    await row(page, "a1").getByTestId("stop-browser").click();
    await waitFor(() => row(page, "a1").getByTestId("running-state").textContent().then((t) => t === "未运行"), "the stopped mark");
    expect(bridge.named("terminate_browser_agent")[0]!.args).toEqual({ accountId: "a1" });
    await waitFor(async () => (await sessionsOf("p-a1"))[before]!.endedBy === "PATCH", "the session's end");
    // The list, its badges and the sync centre keep to the production policy and raise nothing.
    await page.getByTestId("sync-button").click();
    await waitFor(() => page.getByTestId("sync-panel").isVisible(), "the panel");
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  }));

  it("a launch that ends while a status refresh is under way shows the new claim's row, not the old claim's", async () => {
    // Before the launch the account's claim is at epoch 1 and idle; the launch takes epoch 2.
    await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 1, live: false } });
    try {
      let release = () => {};
      const { page, context, native } = await signedIn("/accounts", {
        native: (n) => {
          n.launchAnswer = async () => {
            await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 2, live: true, onThisDevice: true } });
            n.running = [{ accountId: "a1", profileId: "p-a1", pid: 4242, cdpUrl: "ws://127.0.0.1:9333/devtools/browser/x", cdpPort: 9333 }];
            n.rows = [{ accountId: "a1", accountName: "Alpha Store", profileId: "p-a1", phase: "synced", running: true, updatedAt: Date.now(), version: 3, cookieCount: 4, lastUploadedAt: Date.now(), browserBound: true, runtimeEpoch: 2 }];
            // The centre's next native read stays under way until the page has the launch's answer.
            n.statusesHeld = new Promise<void>((resolve) => (release = resolve));
            await waitFor(() => n.statusesWaiting > 0, "a status refresh under way");
            return { ok: true, value: { pid: 4242, syncWarning: null, extensionResults: [] } };
          };
        },
      });
      await accountsShown(page);
      await waitFor(async () => (await fake.requests("/api/v1/seller/accounts/a1/runtime/status")).length > 0, "the cloud status before the launch");
      await row(page, "a1").getByTestId("launch-browser").click();
      // The success toast comes with the launch's forced refresh; only then does the held read end.
      await shownToast(page, "浏览器已启动（PID 4242）");
      const readsBefore = (await fake.requests("/api/v1/seller/accounts/a1/runtime/status")).length;
      native.statusesHeld = null;
      release();
      const badge = row(page, "a1").getByTestId("sync-badge");
      await waitFor(() => badge.textContent().then((t) => t === "上传成功"), "the running row's label").catch(async (e) => {
        throw new Error(`${e} (shown: ${await badge.textContent()})`);
      });
      expect((await fake.requests("/api/v1/seller/accounts/a1/runtime/status")).length).toBeGreaterThan(readsBefore);
      await context.close();
    } finally {
      await fake.control("runtime-status", { accountId: "a1", fields: {} });
    }
  });

  it("a home page outside the cloud's site gets no token", async () => {
    await fake.control("launch-package", { profileId: "p-a2", fields: { homePageUrl: "https://sellercentral.amazon.com/home?x=1" } });
    const { page, context, bridge } = await signedIn("/accounts");
    await accountsShown(page);
    await row(page, "a2").getByTestId("launch-browser").click();
    await waitFor(() => bridge.named("launch_browser").length > 0, "the launch");
    const params = bridge.named("launch_browser")[0]!.args.params as Record<string, unknown>;
    expect(params.homePageUrl).toBe("https://sellercentral.amazon.com/home?x=1");
    await fake.control("launch-package", { profileId: "p-a2", fields: {} });
    await context.close();
  });

  it("in English, focusing a running browser says so in English", async () => {
    const { page, context, bridge } = await signedIn("/accounts/a1", {
      local: { user_lang_pref: "en-US" },
      native: (n) => (n.running = [{ accountId: "a1", profileId: "p-a1", pid: 77, cdpUrl: "ws://x", cdpPort: 1 }]),
    });
    await waitFor(() => page.getByTestId("detail-launch").isVisible(), "the workbench's launch");
    await page.getByTestId("detail-launch").click();
    await shownToast(page, "Switched to the running browser");
    expect(bridge.named("focus_account_browser_cmd")).toHaveLength(1);
    await context.close();
  });

  it("an account whose browser runs is focused, not launched", async () => {
    const { page, context, bridge } = await signedIn("/accounts", {
      native: (n) => (n.running = [{ accountId: "a1", profileId: "p-a1", pid: 77, cdpUrl: "ws://x", cdpPort: 1 }]),
    });
    await accountsShown(page);
    await waitFor(() => row(page, "a1").getByTestId("running-state").textContent().then((t) => t === "运行中 · PID 77"), "the mark from the running list");
    // The row shows stop; the account detail page's launch focuses the running browser.
    await page.goto(`${servers.pages}/accounts/a1`);
    const packages = await launchCount("p-a1");
    await page.getByTestId("detail-launch").click();
    await shownToast(page, "已切换到正在运行的浏览器");
    expect(bridge.named("focus_account_browser_cmd")[0]!.args).toEqual({ parentId: "a1" });
    expect(bridge.named("launch_browser")).toHaveLength(0);
    expect(await launchCount("p-a1")).toBe(packages);
    // A temporary launch of the running account is refused.
    await page.getByTestId("detail-temporary").click();
    await shownToast(page, "请先关闭当前浏览器，再启动临时模式");
    expect(bridge.named("launch_browser")).toHaveLength(0);
    // A stop the native side refuses in a library's own words: the person reads what to do.
    await page.goto(`${servers.pages}/accounts`);
    await accountsShown(page);
    bridge.overrides.unshift((call) => (call.cmd === "terminate_browser_agent" ? { ok: false, value: { code: "FAILED", message: "kill(77): No such process" } } : undefined));
    await row(page, "a1").getByTestId("stop-browser").click();
    await shownToast(page, "停止 Alpha Store 失败：操作没有完成，请重试；若重复发生请查看诊断日志");
    expect(await toastText(page, "No such process").count()).toBe(0);
    bridge.overrides.shift();
    await context.close();
  });

  it("a second launch of the profile while the first runs is refused as launching", async () => {
    const held = deferred();
    const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.launchAnswer = () => held.promise) });
    await accountsShown(page);
    // The command line starts the account; a click on the page while that launch runs.
    await bridge.emit("seller:cli-launch-request", { opId: 11, accountId: "a1" });
    await waitFor(() => bridge.named("launch_browser").length === 1, "the first launch");
    await row(page, "a1").getByTestId("launch-browser").click();
    await shownToast(page, "该账号正在启动，请稍候");
    expect(bridge.named("preflight_account_login_cmd")).toHaveLength(1);
    held.resolve({ ok: true, value: { pid: 9, syncWarning: null, extensionResults: [], localServerPort: 39001, localServerToken: "tok-secret" } });
    await waitFor(() => bridge.named("report_cli_op_result").length > 0, "the command line's report");
    // The launch's fields, without the local server's token.
    expect(bridge.named("report_cli_op_result")[0]!.args).toEqual({
      opId: 11,
      ok: true,
      data: { pid: 9, syncWarning: null, extensionResults: [], localServerPort: 39001 },
      error: null,
      code: null,
    });
    expect(bridge.named("launch_browser")).toHaveLength(1);
    await context.close();
  });

  it("a preflight refusal for a paused account stops before the launch package", async () => {
    const packages = await launchCount("p-a2");
    const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.preflight = { ok: false, value: PAUSED }) });
    await accountsShown(page);
    await row(page, "a2").getByTestId("launch-browser").click();
    await shownToast(page, "启动失败：管理员已暂停此账号同步，请联系管理员确认");
    await waitFor(() => row(page, "a2").getByTestId("row-error").isVisible(), "the row's error");
    expect(await launchCount("p-a2")).toBe(packages);
    expect(bridge.named("launch_browser")).toHaveLength(0);
    await context.close();
  });

  // The native launch rejects with its code beside its own sentence; the code decides.
  it.each<[unknown, string]>([
    [{ code: "NETWORK_UNAVAILABLE", message: "Failed to fetch" }, "网络连接失败，请检查网络后再启动"],
    [{ code: "BROWSER_BINARY_UNAVAILABLE", message: "binary sha256 mismatch" }, "浏览器组件尚未就绪，请检查下载或更新后重试"],
    [{ code: "COOKIE_COMMIT_CONFLICT", message: "x" }, "云端会话已更新，本机未上传内容已保留，请在会话同步中心处理冲突"],
    ["chromium crashed", "浏览器启动失败，请重试；若重复发生请查看诊断日志"],
  ])("a launch refused with %j shows its fixed message and ends the cloud session once", async (refusal, shown) => {
    const { page, context } = await signedIn("/accounts", { native: (n) => (n.launchAnswer = () => ({ ok: false, value: refusal })) });
    await accountsShown(page);
    const before = (await sessionsOf("p-a2")).length;
    await row(page, "a2").getByTestId("launch-browser").click();
    await shownToast(page, `启动失败：${shown}`);
    await waitFor(async () => (await sessionsOf("p-a2")).length > before && (await sessionsOf("p-a2"))[before]!.ended, "the session's end");
    const session = (await sessionsOf("p-a2"))[before]!;
    expect([session.ends, session.endedBy]).toEqual([1, "POST"]);
    await context.close();
  });

  it("a launch whose session cleanup fails says so", async () => {
    const { page, context } = await signedIn("/accounts", { native: (n) => (n.launchAnswer = () => ({ ok: false, value: "boom" })) });
    await accountsShown(page);
    // Every session end of this launch is refused.
    const before = (await sessionsOf("p-a2")).length;
    await page.route("**/api/v1/browser-sessions/*/end", (route) => route.fulfill({ status: 503, body: "{}" }));
    await row(page, "a2").getByTestId("launch-browser").click();
    await shownToast(page, "启动未完成，服务器会话清理失败，请刷新运行状态");
    expect((await sessionsOf("p-a2"))[before]!.ended).toBe(false);
    await context.close();
  });

  it("the detail of a failed launch goes into the app's log file, and an object passed along only by its kind", async () => {
    const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.launchAnswer = () => ({ ok: false, value: "spawn failed: exit 127" })) });
    await accountsShown(page);
    await row(page, "a2").getByTestId("launch-browser").click();
    await waitFor(() => bridge.named("append_page_log").some((c) => String(c.args.message).includes("spawn failed: exit 127")), "the log line");
    const line = bridge.named("append_page_log").find((c) => String(c.args.message).includes("spawn failed"))!;
    expect(line.args).toEqual({ level: "warn", message: "[launch] launch failed: spawn failed: exit 127 [FAILED]" });
    // An object the page passes along is named, never written out.
    await page.evaluate(() => console.error("[login] sent", { user: "bob", password: "hunter2" }, [1, 2]));
    await waitFor(() => bridge.named("append_page_log").some((c) => String(c.args.message).startsWith("[login] sent")), "the object's line");
    const sent = bridge.named("append_page_log").find((c) => String(c.args.message).startsWith("[login] sent"))!;
    expect(sent.args).toEqual({ level: "error", message: "[login] sent [object] [list of 2]" });
    await context.close();
  });

  it("a missing browser binary is downloaded with progress before launching", async () => {
    const { page, context, bridge, native } = await signedIn("/accounts", {
      native: (n) => {
        n.installed = false;
      },
    });
    const held = deferred();
    bridge.overrides.unshift((call) => (call.cmd === "download_browser" ? (held.promise as never) : undefined));
    await accountsShown(page);
    const button = row(page, "a1").getByTestId("download-browser");
    await waitFor(() => button.textContent().then((t) => t === "下载浏览器"), "the download button");
    await button.click();
    await waitFor(() => button.textContent().then((t) => t === "下载中…"), "the download at 0%");
    await bridge.emit("browser-download-progress", { kind: "vorlix_browser", percent: 42.4, phase: "downloading" });
    await waitFor(() => button.textContent().then((t) => t === "42%"), "the percentage");
    await bridge.emit("browser-download-progress", { kind: "morvane", percent: 90 });
    expect(await button.textContent()).toBe("42%");
    native.installed = true;
    held.resolve({ ok: true, value: "/path" });
    await shownToast(page, "浏览器下载完成");
    await waitFor(() => row(page, "a1").getByTestId("launch-browser").isVisible(), "the launch button");
    expect(bridge.named("download_browser")[0]!.args.params).toMatchObject({ browserKind: "vorlix_browser", apiBase: servers.api });
    // An account without a browser profile is sent to complete its set-up.
    await row(page, "a3").getByTestId("complete-config").click();
    await waitFor(() => page.getByTestId("account-detail").isVisible(), "the detail page");
    await context.close();
  });
});

describe("first run without a browser", () => {
  it("a failed download says what happened by its cause, not always the network", async () => {
    const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.installed = false) });
    const causes: [string, string][] = [
      ["not_published", "服务器上还没有适用于本机系统的浏览器内核。请联系管理员上传，或在账号设置中换用其他浏览器内核。"],
      ["no_connection", "浏览器内核下载失败：连不上服务器。请检查网络连接后重试。"],
      ["checksum", "下载的浏览器内核没有通过完整性校验，已丢弃。"],
      ["disk", "浏览器内核无法写入本机磁盘。"],
      ["unpack", "浏览器内核安装包无法解压或不完整。"],
      ["something new", "请联系技术支持，并附上日志文件 ~/.vorlix/logs/vorlix-seller.log。"],
    ];
    let cause = "";
    bridge.overrides.unshift((call) => (call.cmd === "download_browser" ? { ok: false, value: { message: "vorlix_browser 暂未发布到 ubuntu 平台。", cause } } : undefined));
    await accountsShown(page);
    const button = row(page, "a1").getByTestId("download-browser");
    for (const [next, words] of causes) {
      cause = next;
      await waitFor(() => button.textContent().then((t) => t === "下载浏览器"), "the download button");
      await button.click();
      await shownToast(page, words);
      expect(await toastText(page, "请检查网络连接").count()).toBe(next === "no_connection" ? 1 : 0);
      await page.evaluate(() => document.querySelectorAll(".mantine-Notification-root .mantine-CloseButton-root").forEach((b) => (b as HTMLElement).click()));
      await waitFor(() => toastText(page, words).count().then((n) => n === 0), "the toast closed");
    }
    // The native text stays in the log.
    expect(bridge.named("append_page_log").some((c) => String(c.args.message).includes("暂未发布到"))).toBe(true);
    await context.close();
  });

  it("the workbench says no browser is installed and offers the download; a launch that fails for it says so", async () => {
    const { page, context, bridge, native } = await signedIn("/accounts/a1", {
      native: (n) => {
        n.installed = false;
        n.launchAnswer = () => ({ ok: false, value: "无法连接到 vorlix-core 拉取 vorlix_browser (ubuntu) 的二进制 manifest: Couldn't connect" });
      },
    });
    const missing = page.getByTestId("detail-browser-missing");
    await waitFor(() => missing.isVisible(), "the missing-browser notice");
    expect(await missing.textContent()).toContain("本机还没有浏览器内核，启动前需要先下载。");
    await page.getByTestId("detail-launch").click();
    await shownToast(page, "浏览器组件尚未就绪，请检查下载或更新后重试");
    expect(await toastText(page, "请重试；若重复发生").count()).toBe(0);
    // The offered download runs and the notice goes once the browser is there.
    const held = deferred();
    bridge.overrides.unshift((call) => (call.cmd === "download_browser" ? (held.promise as never) : undefined));
    await page.getByTestId("detail-download-browser").click();
    await waitFor(() => bridge.named("download_browser").length === 1, "the download");
    native.installed = true;
    held.resolve({ ok: true, value: "/path" });
    await shownToast(page, "浏览器下载完成");
    await waitFor(() => missing.count().then((n) => n === 0), "the notice gone");
    await context.close();
  });
});

describe("a browser kind downloaded at launch", () => {
  it("with Morvane chosen and none on this computer, the workbench offers Morvane's download, says why one failed, and launches after", async () => {
    let morvane = false;
    const { page, context, bridge } = await signedIn("/accounts/a1", {
      native: (n) => {
        // Nothing valid on the server for Morvane: the launch ends as the native launch ends it.
        n.launchAnswer = () => (morvane ? { ok: true, value: { pid: 4343, syncWarning: null, extensionResults: [] } } : { ok: false, value: { message: "morvane 暂未发布到 ubuntu 平台", code: "BROWSER_BINARY_UNAVAILABLE" } });
      },
    });
    bridge.overrides.unshift((call) =>
      call.cmd === "check_browser_installed" ? { ok: true, value: { installed: call.args.browserKind === "morvane" ? morvane : true, kind: call.args.browserKind } } : undefined,
    );
    try {
      // Morvane chosen in the kernel switch, as a person chooses it.
      await waitFor(() => page.getByTestId("kernel-select").isVisible(), "the kernel switch");
      await page.getByTestId("kernel-select").click();
      await page.getByRole("option", { name: /^Morvane 内核/ }).click();
      await shownToast(page, "Morvane 内核");
      const missing = page.getByTestId("detail-browser-missing");
      await waitFor(async () => (await missing.getAttribute("data-kind").catch(() => null)) === "morvane", "Morvane's download offered");
      expect(await missing.textContent()).toContain("本机还没有此账号使用的 Morvane 内核，启动前需要先下载。");
      await page.getByTestId("detail-launch").click();
      await shownToast(page, "浏览器组件尚未就绪，请检查下载或更新后重试");
      // After the failed launch the offer is still Morvane's.
      await waitFor(async () => (await missing.getAttribute("data-kind").catch(() => null)) === "morvane", "Morvane's download still offered");
      expect(await page.getByTestId("detail-download-browser").textContent()).toBe("下载 Morvane 内核");

      // The first download finds nothing published: the offer stays, with that cause's words.
      bridge.overrides.unshift((call) => (call.cmd === "download_browser" && bridge.named("download_browser").length === 1 ? { ok: false, value: { message: "morvane 暂未发布到 ubuntu 平台", cause: "not_published" } } : undefined));
      await page.getByTestId("detail-download-browser").click();
      const cause = page.getByTestId("detail-download-cause");
      await waitFor(() => cause.isVisible(), "the cause of the failed download");
      expect(await cause.textContent()).toBe("服务器上还没有适用于本机系统的浏览器内核。请联系管理员上传，或在账号设置中换用其他浏览器内核。");
      // Published now: the second download brings Morvane, and the account launches.
      const held = deferred();
      bridge.overrides.unshift((call) => (call.cmd === "download_browser" && bridge.named("download_browser").length === 2 ? (held.promise as never) : undefined));
      await page.getByTestId("detail-download-browser").click();
      await waitFor(() => bridge.named("download_browser").length === 2, "the second download");
      morvane = true;
      held.resolve({ ok: true, value: "/path/morvane" });
      await shownToast(page, "浏览器下载完成");
      await waitFor(() => missing.count().then((n) => n === 0), "the offer gone");
      expect(bridge.named("download_browser").map((c) => (c.args.params as { browserKind: string }).browserKind)).toEqual(["morvane", "morvane"]);
      await page.getByTestId("detail-launch").click();
      await waitFor(() => bridge.named("launch_browser").length === 2, "the launch after the download");
    } finally {
      await context.close();
      const issued = await fake.issue("ann", ORG, 3600);
      const headers = { Authorization: `Bearer ${issued.access_token}`, "X-Enterprise-Id": ORG, "Content-Type": "application/json" };
      await fetch(`${servers.api}/browser-profiles/p-a1`, { method: "PATCH", headers, body: JSON.stringify({ browserKind: "vorlix_browser" }) });
    }
  });
});

describe("launch toasts", () => {
  it("the extension toast follows the download and ends with the failed extension", async () => {
    const extensions = [
      { extensionId: "e1", name: "Helper" },
      { extensionId: "e2", name: "Cached One" },
    ];
    await fake.control("installed-extensions", { profileId: "p-a2", extensions });
    try {
      const held = deferred();
      const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.launchAnswer = () => held.promise) });
      await accountsShown(page);
      await row(page, "a2").getByTestId("launch-browser").click();
      await waitFor(() => bridge.named("launch_browser").length === 1, "the launch");
      expect((bridge.named("launch_browser")[0]!.args.params as { installedExtensions: unknown }).installedExtensions).toEqual(extensions);
      await bridge.emit("extension-sync-progress", { profileId: "p-other", action: "plan", toDownload: 5, total: 5 });
      await bridge.emit("extension-sync-progress", { profileId: "p-a2", action: "plan", toDownload: 1, total: 2 });
      await bridge.emit("extension-sync-progress", { profileId: "p-a2", action: "downloading", extensionName: "Helper", bytesDone: 512, bytesTotal: 2048 });
      await shownToast(page, "下载插件 0/1");
      const toast = toastText(page, "下载插件");
      expect(await toast.textContent()).toContain("共 2 个，1 个已缓存");
      expect(await toast.textContent()).toContain("512 B / 2.0 KB (25%)");
      held.resolve({ ok: true, value: { pid: 31, syncWarning: null, extensionResults: [{ extensionId: "e1", action: "failed", error: "bad package" }, { extensionId: "e2", action: "cached", localPath: "/x" }] } });
      await shownToast(page, "部分插件未同步");
      // The extension's failure in the person's words; the native side's English stays in the log.
      expect(await toastText(page, "部分插件未同步").textContent()).toContain(
        "1 个同步失败，将跳过后继续启动 Helper: 出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。",
      );
      await context.close();
    } finally {
      await fake.control("installed-extensions", { profileId: "p-a2", extensions: [] });
    }
  });

  it("each automatic login phase replaces the account's last one", async () => {
    const { page, context, bridge } = await signedIn("/accounts");
    await accountsShown(page);
    await bridge.emit("auto-login-phase", { shopId: "a1", phase: "waiting-otp" });
    await shownToast(page, "📨 等待验证码…");
    await bridge.emit("auto-login-phase", { shopId: "a2", phase: "already" });
    await bridge.emit("auto-login-phase", { shopId: "a1", phase: "done" });
    await shownToast(page, "自动登录完成");
    await waitFor(async () => (await toastText(page, "等待验证码").count()) === 0, "the replaced phase gone");
    expect(await toastText(page, "✅ 已是登录状态").count()).toBe(1);
    await bridge.emit("auto-login-phase", { shopId: "a1", phase: "error" });
    await shownToast(page, "自动登录失败: 未知错误");
    // The native side's words for the person stand; a library's own words do not.
    await bridge.emit("auto-login-phase", { shopId: "a1", phase: "error", error: "验证码已过期，请重新登录" });
    await shownToast(page, "自动登录失败: 验证码已过期，请重新登录");
    await bridge.emit("auto-login-phase", { shopId: "a1", phase: "error", error: "cdp: Target closed (Runtime.evaluate)" });
    await shownToast(page, "自动登录失败: 出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。");
    expect(await toastText(page, "Target closed").count()).toBe(0);
    await context.close();
  });
});

describe("command-line requests and shop links", () => {
  it("a command-line launch of a running account focuses it and reports ok; a close stops it", async () => {
    const { page, context, bridge } = await signedIn("/accounts", {
      native: (n) => (n.running = [{ accountId: "a1", profileId: "p-a1", pid: 5, cdpUrl: "ws://x", cdpPort: 1 }]),
    });
    await accountsShown(page);
    await bridge.emit("seller:cli-launch-request", { opId: 21, accountId: "a1" });
    await waitFor(() => bridge.named("report_cli_op_result").length === 1, "the launch report");
    expect(bridge.named("focus_account_browser_cmd")).toHaveLength(1);
    // Nothing started: ok, with the DevTools endpoint of the running browser to attach to.
    expect(bridge.named("report_cli_op_result")[0]!.args).toEqual({ opId: 21, ok: true, data: { ok: true, pid: 5, cdpPort: 1, cdpUrl: "ws://x" }, error: null, code: null });
    await bridge.emit("seller:cli-close-request", { opId: 22, accountId: "a1" });
    await waitFor(() => bridge.named("report_cli_op_result").length === 2, "the close report");
    expect(bridge.named("stop_account_browser_cmd")[0]!.args).toMatchObject({ accountId: "a1", base: servers.api });
    expect(bridge.named("report_cli_op_result")[1]!.args).toEqual({ opId: 22, ok: true, data: { closed: true }, error: null, code: null });
    // A failure is reported as the failure's name and fixed message, with its code.
    bridge.overrides.unshift((call) => (call.cmd === "get_running_browsers" ? { ok: true, value: [] } : call.cmd === "launch_browser" ? { ok: false, value: "chromium crashed" } : undefined));
    await bridge.emit("seller:cli-launch-request", { opId: 23, accountId: "a2" });
    await waitFor(() => bridge.named("report_cli_op_result").length === 3, "the failure report");
    expect(bridge.named("report_cli_op_result")[2]!.args).toEqual({ opId: 23, ok: false, data: null, error: "LaunchFailure: 浏览器启动失败，请重试；若重复发生请查看诊断日志", code: "BROWSER_START_FAILED" });
    // A close the native side refuses reads as its own sentence, never a class name; its code goes beside.
    bridge.overrides.unshift((call) => (call.cmd === "stop_account_browser_cmd" ? { ok: false, value: { code: "NOT_FOUND", message: "账号 a2 没有运行中的浏览器" } } : undefined));
    await bridge.emit("seller:cli-close-request", { opId: 24, accountId: "a2" });
    await waitFor(() => bridge.named("report_cli_op_result").length === 4, "the refused close's report");
    expect(bridge.named("report_cli_op_result")[3]!.args).toEqual({ opId: 24, ok: false, data: null, error: "账号 a2 没有运行中的浏览器", code: "NOT_FOUND" });
    await context.close();
  });

  it("a command-line launch of an account without a browser environment fails with its reason", async () => {
    const { page, context, bridge } = await signedIn("/accounts", { native: (n) => (n.running = []) });
    await accountsShown(page);
    await bridge.emit("seller:cli-launch-request", { opId: 31, accountId: "a3" });
    await waitFor(() => bridge.named("report_cli_op_result").length === 1, "the launch report");
    expect(bridge.named("report_cli_op_result")[0]!.args).toEqual({
      opId: 31,
      ok: false,
      data: null,
      error: "账号 a3 未绑定浏览器环境，没有启动浏览器：请先在桌面端的账号设置中绑定浏览器环境，再启动",
      code: "NOT_FOUND",
    });
    expect(bridge.named("launch_browser")).toHaveLength(0);
    await context.close();
  });

  it("shop links open the account's browser; malformed ones are ignored", async () => {
    const { page, context, bridge } = await signedIn("/accounts");
    await accountsShown(page);
    const request = "R".repeat(43);
    await bridge.emit("deep-link://new-url", [
      "vorlix-seller://shops/a2/open?x=1",
      `vorlix-seller://shops/a2/authorize?request=${"R".repeat(42)}`,
      "vorlix-seller://shops/a2/open#frag",
    ]);
    await bridge.emit("deep-link://new-url", [`vorlix-seller://shops/a2/authorize?request=${request}`]);
    await waitFor(() => bridge.named("open_shop_authorization_cmd").length > 0, "the authorisation page");
    expect(bridge.named("launch_browser")).toHaveLength(1);
    expect(bridge.named("stop_login_assist_cmd")[0]!.args).toEqual({ shopId: "a2" });
    expect(bridge.named("open_shop_authorization_cmd")[0]!.args).toEqual({ accountId: "a2", url: `https://sellercentral.example/apps/authorize/consent?request=${request}` });
    await shownToast(page, "请在店铺浏览器确认 Amazon 授权");
    // An account without a browser profile is refused with a message.
    await bridge.emit("deep-link://new-url", ["vorlix-seller://shops/a3/open"]);
    await shownToast(page, "打开店铺失败：店铺未绑定浏览器环境");
    expect(bridge.named("launch_browser")).toHaveLength(1);
    await context.close();
  });
});

describe("session sync centre", () => {
  const running = (fields: Record<string, unknown>) => ({ accountId: "a1", accountName: "Alpha Store", profileId: "p-a1", phase: "synced", running: true, updatedAt: Date.now(), version: 2, lastUploadedAt: Date.now(), ...fields });

  async function panel(page: Page) {
    await page.getByTestId("sync-button").click();
    await waitFor(() => page.getByTestId("sync-panel").isVisible(), "the panel");
  }
  const syncRow = (page: Page, id: string) => page.locator(`[data-testid="sync-row"][data-account="${id}"]`);

  it("a running row from another runtime epoch shows closed", async () => {
    await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 2, live: false } });
    try {
      const { page, context } = await signedIn("/accounts", { native: (n) => (n.rows = [running({ runtimeEpoch: 1, browserBound: true, assistance: "running" })]) });
      await accountsShown(page);
      await panel(page);
      await waitFor(() => syncRow(page, "a1").getByTestId("sync-ownership").textContent().then((t) => t?.startsWith("浏览器已关闭") ?? false), "the closed row");
      expect(await syncRow(page, "a1").getByTestId("sync-ownership").textContent()).toBe("浏览器已关闭 · 登录辅助已停止");
      await context.close();
    } finally {
      await fake.control("runtime-status", { accountId: "a1", fields: {} });
    }
  });

  it("a launch the page did not start reads that account's cloud status again at the next refresh, and only that account's", async () => {
    // Before: a1 idle with its claim at epoch 1; a2 running here at epoch 1.
    await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 1, live: false } });
    await fake.control("runtime-status", { accountId: "a2", fields: { epoch: 1, live: true, onThisDevice: true } });
    const a2Row = running({ accountId: "a2", accountName: "Beta Store", profileId: "p-a2", runtimeEpoch: 1, browserBound: true });
    const reads = async () =>
      Promise.all(["a1", "a2", "a3"].map((id) => fake.requests(`/api/v1/seller/accounts/${id}/runtime/status`).then((r) => r.length)));
    try {
      const readsAtStart = await reads();
      const { page, context, bridge, native } = await signedIn("/accounts", { native: (n) => (n.rows = [a2Row]) });
      await accountsShown(page);
      const badge = (id: string) => row(page, id).getByTestId("sync-badge");
      const shows = (id: string, label: string) =>
        waitFor(() => badge(id).textContent().then((t) => t === label), `${id}'s label "${label}"`).catch(async (e) => {
          throw new Error(`${e} (shown: ${await badge(id).textContent()})`);
        });
      await shows("a2", "上传成功");
      await waitFor(async () => (await reads()).every((n, i) => n > readsAtStart[i]!), "every account's cloud status");
      await shows("a1", "浏览器已关闭");
      const [a1Before, a2Before, a3Before] = await reads();

      // A launch from the command line: the claim moves to epoch 2 and the native row runs
      // under it; the page forces no refresh.
      await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 2, live: true, onThisDevice: true } });
      native.rows = [running({ runtimeEpoch: 2, browserBound: true }), a2Row];
      await shows("a1", "上传成功");
      const [a1After] = await reads();
      expect(a1After).toBeGreaterThan(a1Before!);

      // A few more turns of the centre's timer: rows whose epoch stayed are not read again,
      // and the launched row, now read under its own epoch, is not read at every turn.
      const turns = bridge.named("cookie_sync_statuses_cmd").length;
      await waitFor(() => bridge.named("cookie_sync_statuses_cmd").length >= turns + 3, "three more refreshes");
      expect(await reads()).toEqual([a1After, a2Before, a3Before]);
      expect(await badge("a1").textContent()).toBe("上传成功");
      await context.close();
    } finally {
      await fake.control("runtime-status", { accountId: "a1", fields: {} });
      await fake.control("runtime-status", { accountId: "a2", fields: {} });
    }
  });

  it("a running row live on another device has lost its lease", async () => {
    await fake.control("runtime-status", { accountId: "a1", fields: { epoch: 1, live: true, onThisDevice: false, liveMemberCount: 2 } });
    try {
      const { page, context } = await signedIn("/accounts", { native: (n) => (n.rows = [running({ runtimeEpoch: 1 })]) });
      await accountsShown(page);
      const badge = row(page, "a1").getByTestId("sync-badge");
      await waitFor(() => badge.textContent().then((t) => t === "运行会话已失效"), "the lease-lost label").catch(async (e) => {
        throw new Error(`${e} (shown: ${await badge.textContent()}, ${JSON.stringify(await fake.requests("/api/v1/seller/accounts/a1/runtime/status").then((r) => r.length))})`);
      });
      expect(await badge.getAttribute("data-tone")).toBe("warning");
      expect(await page.getByTestId("sync-button").textContent()).toContain("1 个账号待处理");
      await panel(page);
      expect(await syncRow(page, "a1").getByTestId("sync-server").textContent()).toContain("2 个其他设备共享会话运行中");
      await context.close();
    } finally {
      await fake.control("runtime-status", { accountId: "a1", fields: {} });
    }
  });

  it("sync now asks the native core with the owner key; a failed native read keeps the rows and says so", () => liveHere("a1", async () => {
    const { page, context, bridge, native } = await signedIn("/accounts", {
      native: (n) => (n.rows = [running({ phase: "synced", lastUploadedAt: null })]),
    });
    await accountsShown(page);
    await waitFor(() => row(page, "a1").getByTestId("sync-badge").textContent().then((t) => t === "等待确认"), "the unconfirmed label");
    await panel(page);
    const statuses = bridge.named("cookie_sync_statuses_cmd").length;
    await syncRow(page, "a1").getByTestId("sync-now").click();
    await waitFor(() => bridge.named("cookie_sync_now_cmd").length === 1, "sync now");
    expect(bridge.named("cookie_sync_now_cmd")[0]!.args).toEqual({ accountId: "a1", owner: `ann:${ORG}` });
    await waitFor(() => bridge.named("cookie_sync_statuses_cmd").length > statuses, "the forced refresh");
    native.statusesFail = true;
    await waitFor(() => page.getByTestId("sync-unavailable").isVisible(), "the unavailable notice");
    expect(await page.getByTestId("sync-button").textContent()).toContain("同步状态不可用");
    expect(await syncRow(page, "a1").count()).toBe(1);
    await context.close();
  }));

  it("recovery checks its dialog, then posts the expected epoch and version", async () => {
    await fake.control("runtime-status", { accountId: "a2", fields: { epoch: 7, version: 12, live: false, environmentId: "env-a2", canRecover: true, hasSnapshot: true } });
    try {
      const { page, context } = await signedIn("/accounts");
      await accountsShown(page);
      await panel(page);
      const recover = syncRow(page, "a2").getByTestId("sync-recover");
      await waitFor(() => recover.isEnabled(), "the recovery button");
      await recover.click();
      const dialog = page.getByRole("dialog");
      await dialog.getByTestId("recovery-submit").click();
      expect(await dialog.getByTestId("recovery-error").textContent()).toBe("请确认未上传的旧设备变化可能丢失");
      await dialog.getByTestId("recovery-confirm").check();
      await dialog.getByTestId("recovery-reason").fill("  ab ");
      await dialog.getByTestId("recovery-submit").click();
      expect(await dialog.getByTestId("recovery-error").textContent()).toBe("请填写 3 至 1000 字的恢复原因");
      await dialog.getByTestId("recovery-reason").fill("  设备丢失  ");
      // A fault of the cloud reads as what happened and what to do; the dialog stays for another try.
      await fake.fail("/api/v1/seller/accounts/a2/runtime/recover", { method: "POST", status: 500, body: { message: "pq: deadlock detected" } });
      await dialog.getByTestId("recovery-submit").click();
      await waitFor(async () => (await dialog.getByText("云端服务出现故障").count()) > 0, "the failed recovery");
      expect(await dialog.getByTestId("recovery-error").textContent()).toBe("云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。");
      await shownToast(page, "服务器错误：云端服务出现故障");
      expect(await page.getByText("deadlock").count()).toBe(0);
      await dialog.getByTestId("recovery-submit").click();
      await waitFor(async () => (await fake.control<unknown[]>("recoveries")).length > 0, "the recovery request");
      const [sent] = await fake.control<{ accountId: string; body: unknown }[]>("recoveries");
      expect(sent).toEqual({ accountId: "a2", body: { expectedEpoch: 7, expectedVersion: 12, mode: "retain-cloud", reason: "设备丢失", resumeSync: false } });
      await context.close();
    } finally {
      await fake.control("runtime-status", { accountId: "a2", fields: {} });
    }
  });

  it("the rows of another user go at once when the user changes", () => liveHere("a1", async () => {
    const { page, context, bridge, native } = await signedIn("/accounts", { native: (n) => (n.rows = [running({})]) });
    await accountsShown(page);
    await waitFor(() => page.getByTestId("sync-button").textContent().then((t) => t?.includes("1 个账号已确认") ?? false), "ann's rows");
    native.rows = [];
    bridge.session = sessionFrom(await fake.issue("bob", ORG, 3600));
    await bridge.emit("vorlix-identity-changed", `bob:${ORG}`);
    await waitFor(() => page.getByTestId("sync-button").textContent().then((t) => !(t?.includes("已确认") ?? true)), "the rows gone");
    const owners = bridge.named("cookie_sync_statuses_cmd").map((c) => c.args.owner);
    expect(owners.at(-1)).toBe(`bob:${ORG}`);
    await context.close();
  }));
});

describe("account pages", () => {
  it("imports a file: preview, summary, and a failed row retried one by one", async () => {
    const { page, context } = await signedIn("/accounts");
    await accountsShown(page);
    await fake.control("import-reply", { total: 2, inserted: 0, skipped: 0 });
    await page.getByTestId("import-open").click();
    const csv = "\uFEFF账号名称,平台,站点,类型,登录用户名,登录密码,标签\nOmega Shop,amazon,US,,o@x.test,p1,\"t1, t2\"\nDelta Shop,ebay,UK,,d@x.test,p2,\n,amazon,US,,skip@x.test,p3,\n";
    const chooser = page.waitForEvent("filechooser");
    await page.getByTestId("import-choose").click();
    await (await chooser).setFiles({ name: "accounts.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await waitFor(() => page.getByTestId("import-preview-count").isVisible(), "the preview");
    expect(await page.getByTestId("import-preview-count").textContent()).toBe("预览 2 个账号");
    await page.getByTestId("import-run").click();
    await waitFor(() => page.getByTestId("import-summary").isVisible(), "the summary");
    expect(await page.getByTestId("import-summary").textContent()).toBe("已导入 0 个，失败 2 个");
    const bulk = (await fake.requests("/api/v1/seller/shops/import/csv")).at(-1)!;
    // The file's text as read (the byte-order mark is not part of it).
    expect(JSON.parse(bulk.body).csv).toBe(csv.slice(1));
    // Neither row reached the organisation: each can be created on its own.
    const retries = page.getByTestId("import-retry");
    await waitFor(async () => (await retries.count()) === 2, "two retry buttons");
    await retries.nth(1).click();
    await waitFor(() => page.getByText("平台无效").isVisible(), "the platform refusal");
    await retries.nth(0).click();
    await waitFor(async () => (await retries.count()) === 1, "the created row");
    const created = (await fake.requests("/api/v1/seller/shops")).filter((r) => r.method === "POST").at(-1)!;
    expect(JSON.parse(created.body)).toEqual({ name: "Omega Shop", platformId: "amazon", marketplace: "US", accountType: "ecommerce_backend", loginUsername: "o@x.test", loginPassword: "p1", tags: ["t1", "t2"] });
    // A conflict the cloud words otherwise is a taken account; a fault of the cloud reads as
    // what happened and what to do, never as the gateway's own words.
    const rowError = () => page.getByRole("dialog").getByText(/账号已存在|云端服务出现故障|平台无效/).first().textContent();
    await fake.fail("/api/v1/seller/shops", { method: "POST", status: 409, body: { message: "名称已被占用" } });
    await retries.nth(0).click();
    await waitFor(async () => (await rowError()) === "账号已存在", "the taken account");
    await fake.fail("/api/v1/seller/shops", { method: "POST", status: 502, body: { message: "upstream connect error or disconnect/reset before headers" } });
    await retries.nth(0).click();
    await waitFor(async () => (await rowError()) === "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。", "the cloud's fault");
    expect(await page.getByRole("dialog").getByText("upstream connect error").count()).toBe(0);
    await context.close();
    await fake.control("shops", { shops: SHOPS });
  });

  it("the passkey card works in the desktop on this system", async () => {
    await fake.control("passkeys", { shopId: "a1", card: { enabled: true, canUse: true, canManage: true, allowLocalPasskeys: true, items: [] } });
    const { page, context, bridge } = await signedIn("/accounts/a1", {
      native: (n) => n.bridge.overrides.push((call) => (call.cmd === "account_passkey_targets_cmd" ? { ok: true, value: [] } : undefined)),
    });
    const add = page.getByTestId("passkey-add");
    await waitFor(() => add.isVisible(), "the passkey card");
    expect(await add.isEnabled()).toBe(true);
    expect(await page.getByText("当前系统尚不支持托管 Passkey 的身份确认。").count()).toBe(0);
    await add.click();
    await shownToast(page, "请先在此账号浏览器中打开亚马逊登录或安全设置页面");
    expect(bridge.named("account_passkey_targets_cmd")[0]!.args).toEqual({ accountId: "a1" });
    await context.close();
  });

  it("a profile launches on its own, and its automation tab shows the DevTools address", async () => {
    const { page, context, bridge, native } = await signedIn("/profiles", {
      native: (n) => {
        n.launchAnswer = () => {
          n.running = [{ accountId: "a2", profileId: "p-a2", pid: 808, cdpUrl: "ws://127.0.0.1:9444/devtools/browser/y", cdpPort: 9444 }];
          return { ok: true, value: { pid: 808, syncWarning: null, extensionResults: [] } };
        };
      },
    });
    const profileRow = page.locator('[data-testid="profile-row"][data-profile="p-a2"]');
    await waitFor(() => profileRow.isVisible(), "the profile list");
    await profileRow.getByTestId("profile-automation").click();
    await page.getByTestId("automation-start").click();
    await waitFor(() => page.getByTestId("automation-address").isVisible(), "the DevTools address");
    expect(await page.getByTestId("automation-address").textContent()).toBe("ws://127.0.0.1:9444");
    await shownToast(page, "浏览器已启动（PID 808，端口 9444）");
    // A profile launch has no preflight and no login help; the launch is a manual one.
    expect(bridge.named("preflight_account_login_cmd")).toHaveLength(0);
    expect(bridge.named("launch_browser")[0]!.args.params).toMatchObject({ accountId: "a2", profileId: "p-a2", manualLogin: true, temporary: false });
    expect(bridge.named("start_login_assist_cmd")).toHaveLength(0);
    bridge.overrides.unshift((call) => (call.cmd === "kill_browser" ? { ok: false, value: { code: "FAILED", message: "no such process" } } : undefined));
    await page.getByTestId("automation-stop").click();
    await shownToast(page, "停止失败：操作没有完成，请重试；若重复发生请查看诊断日志");
    expect(await page.getByTestId("automation-address").isVisible()).toBe(true);
    bridge.overrides.shift();
    native.running = [];
    await page.getByTestId("automation-stop").click();
    await waitFor(() => page.getByTestId("automation-start").isVisible(), "the stopped tab");
    expect(bridge.named("kill_browser").at(-1)!.args).toEqual({ pid: 808 });
    await context.close();
  });

  it("the web edition lists no sync rows and launches nothing", async () => {
    const issued = await fake.issue("ann", ORG, 3600);
    const { page, context } = await openApp(browser, servers, { web: true, knownDevice: true });
    await page.goto(`${servers.pages}/login`);
    await page.evaluate((i) => {
      localStorage.setItem("refresh_token", i.refresh_token);
      localStorage.setItem("selected_org_id", i.org_id);
      sessionStorage.setItem("vorlix_tokens", JSON.stringify({ accessToken: i.access_token, refreshToken: i.refresh_token, idToken: "", expiresAt: i.expires_at, orgId: i.org_id, scopes: i.scopes }));
    }, issued);
    await page.goto(`${servers.pages}/accounts`);
    await accountsShown(page);
    await page.getByTestId("sync-button").click();
    await waitFor(() => page.getByText("请在桌面客户端查看浏览器会话同步。").isVisible(), "the web edition's notice");
    const packages = await launchCount("p-a1");
    await row(page, "a1").getByTestId("launch-browser").click();
    await shownToast(page, "请在桌面客户端中启动浏览器");
    expect(await launchCount("p-a1")).toBe(packages);
    await context.close();
  });
});

describe("layout", () => {
  const LONG_TAGS = ["重点客户", "欧洲站点", "美国站点", "长期合作伙伴", "黑色星期五促销", "新品", "高客单价", "需要复核"];
  const CROWDED = [
    { id: "w1", name: "一个名字非常长的店铺用来检查表格在默认窗口里仍然放得下每个按钮 Very Long Store Name", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", browserProfileId: "p-w1", tags: LONG_TAGS },
    { id: "w2", name: "Zweiter Laden mit einem ausgesprochen langen Namen für die Breite", platform: "amazon", marketplace: "DE", accountType: "ecommerce_backend", browserProfileId: "p-w2", tags: LONG_TAGS.slice(0, 3) },
    { id: "w3", name: "没有浏览器环境的店铺也有一个很长很长的名字", platform: "amazon", marketplace: "JP", accountType: "payment", browserProfileId: null, tags: [] },
  ];

  /**
   * Each element named is wholly inside the window (as the window shows it, with no
   * sideways scrolling of the page or of the table) and is what a click at its centre hits.
   */
  const unreachable = (page: Page, selectors: string[]) =>
    page.evaluate((wanted) => {
      const out: string[] = [];
      for (const selector of wanted) {
        const found = [...document.querySelectorAll<HTMLElement>(selector)];
        if (found.length === 0) out.push(`${selector}: none`);
        for (const e of found) {
          e.scrollIntoView({ block: "center", inline: "nearest" });
          const scrolled = [...document.querySelectorAll<HTMLElement>("*")].filter((x) => x.scrollLeft > 0);
          for (const x of scrolled) x.scrollLeft = 0;
          const r = e.getBoundingClientRect();
          const where = `${selector}@${e.closest("[data-account]")?.getAttribute("data-account") ?? ""}`;
          if (scrolled.length > 0) out.push(`${where}: only after scrolling sideways`);
          if (r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight || r.width === 0) {
            out.push(`${where}: at ${Math.round(r.left)}..${Math.round(r.right)} in ${innerWidth}`);
            continue;
          }
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (!hit || !e.contains(hit)) out.push(`${where}: covered by ${hit?.outerHTML.slice(0, 60)}`);
        }
      }
      return out;
    }, selectors);

  /** Labels of buttons that are cut (their text wider than the room they have). */
  const cutLabels = (page: Page, selector: string) =>
    page.evaluate(
      (s) =>
        [...document.querySelectorAll<HTMLElement>(`${s} .mantine-Button-label`)]
          .filter((label) => label.scrollWidth > label.clientWidth + 1)
          .map((label) => label.textContent ?? ""),
      selector,
    );

  it("at the default window size every action of every row is in sight, with long names and many tags", { timeout: 180_000 }, async () => {
    await fake.control("shops", { shops: CROWDED });
    try {
      for (const installed of [true, false]) {
        const { page, context } = await signedIn("/accounts", { native: (n) => void (n.installed = installed) });
        await page.setViewportSize({ width: 1280, height: 800 });
        await waitFor(() => row(page, "w3").isVisible(), "the rows");
        const first = installed ? "launch-browser" : "download-browser";
        await waitFor(async () => (await row(page, "w1").getByTestId(first).count()) === 1, `the ${first} button`);
        // The name and the tags stay in their columns, whatever their length.
        expect(await unreachable(page, [
          `[data-account="w1"] [data-testid="${first}"]`,
          `[data-account="w2"] [data-testid="${first}"]`,
          '[data-testid="account-row"] [data-testid="auto-login"]',
          '[data-testid="account-row"] [data-testid="bind-ip"]',
          '[data-testid="account-row"] [data-testid="row-menu"]',
          '[data-account="w3"] [data-testid="complete-config"]',
        ])).toEqual([]);
        // On first run the download button says what it does, whole.
        if (!installed) expect(await row(page, "w1").getByTestId("download-browser").textContent()).toBe("下载浏览器");
        expect(await cutLabels(page, '[data-testid="account-row"] td:last-child')).toEqual([]);
        await context.close();
      }
    } finally {
      await fake.control("shops", { shops: SHOPS });
    }
  });

  // Names of 24 characters, tags, a long sync state and the first-run download button in
  // each language: what a row shows reads whole at the default window size, nothing cut to
  // fit the column (a text wider than its box, or taller), and every action in sight.
  const NAMED = [
    { id: "n1", name: "Alpha Sellers Europe Ltd", platform: "amazon", marketplace: "DE", accountType: "ecommerce_backend", browserProfileId: "p-n1", tags: ["长期合作伙伴店铺", "Black Friday promotion"] },
    { id: "n2", name: "一二三四五六七八九十一二三四五六七八九十一二三四", platform: "amazon", marketplace: "JP", accountType: "ecommerce_backend", browserProfileId: "p-n2", tags: [] },
    { id: "n3", name: "Beta Goods Trading Co 24", platform: "amazon", marketplace: "US", accountType: "payment", browserProfileId: null, tags: ["需要复核"] },
  ];
  /** What of the rows is cut: a name, badge or button label whose text does not fit its box. */
  const cutTexts = (page: Page) =>
    page.evaluate(() => {
      const cut: string[] = [];
      const boxes = document.querySelectorAll<HTMLElement>(
        '[data-testid="account-row"] [data-testid="account-name"], [data-testid="account-row"] .mantine-Badge-label, [data-testid="account-row"] .mantine-Button-label',
      );
      for (const box of boxes) {
        if (!box.getClientRects().length) continue;
        const wide = box.scrollWidth > box.clientWidth + 1;
        const tall = box.scrollHeight > box.clientHeight + 1;
        // Cut by a box around it too: a parent that hides what overflows and is narrower.
        const parent = box.parentElement!.closest<HTMLElement>("td, .mantine-Badge-root, .mantine-Button-root");
        const clipped = parent !== null && parent !== box && getComputedStyle(parent).overflow !== "visible" && parent.scrollWidth > parent.clientWidth + 1;
        if (wide || tall || clipped) cut.push(`${box.closest("[data-account]")?.getAttribute("data-account")}: ${box.textContent}`);
      }
      return cut;
    });

  it.each(["zh-CN", "en-US"] as const)("at the default window size a name of 24 characters, its tags, its sync state and its buttons read whole, the actions in sight (%s)", { timeout: 180_000 }, async (lang) => {
    await fake.control("shops", { shops: NAMED });
    try {
      const bridge = new Bridge();
      const native = new Native(bridge);
      native.installed = false;
      native.rows = [{ accountId: "n1", accountName: NAMED[0]!.name, profileId: "p-n1", phase: "local_only", running: true, updatedAt: Date.now() }];
      bridge.session = sessionFrom(await fake.issue("ann", ORG, 3600));
      const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true, local: { user_lang_pref: lang } });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(`${servers.pages}/accounts`);
      await waitFor(() => row(page, "n3").isVisible(), "the rows");
      await waitFor(async () => (await row(page, "n1").getByTestId("download-browser").count()) === 1, "the download button");
      await waitFor(async () => (await row(page, "n1").getByTestId("sync-badge").getAttribute("data-tone")) === "warning", "the sync state");
      await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      for (const account of NAMED) expect(await row(page, account.id).getByTestId("account-name").textContent()).toBe(account.name);
      expect(await cutTexts(page)).toEqual([]);
      expect(await unreachable(page, [
        '[data-account="n1"] [data-testid="download-browser"]',
        '[data-account="n2"] [data-testid="download-browser"]',
        '[data-testid="account-row"] [data-testid="auto-login"]',
        '[data-testid="account-row"] [data-testid="bind-ip"]',
        '[data-testid="account-row"] [data-testid="row-menu"]',
        '[data-account="n3"] [data-testid="complete-config"]',
      ])).toEqual([]);
      await context.close();
    } finally {
      await fake.control("shops", { shops: SHOPS });
    }
  });

  it("at the compact window's size every action of every account is in sight", async () => {
    await fake.control("shops", { shops: CROWDED });
    try {
      const { page, context } = await signedIn("/compact");
      await page.setViewportSize({ width: 420, height: 780 });
      await waitFor(async () => (await page.getByTestId("compact-row").count()) === 3, "the compact rows");
      expect(await unreachable(page, [
        '[data-testid="compact-row"] [data-testid="compact-launch"]',
        '[data-testid="compact-row"] [data-testid="compact-bind-ip"]',
        '[data-testid="compact-row"] [data-testid="compact-trash"]',
        '[data-testid="compact-row"] [data-testid="compact-detail"]',
      ])).toEqual([]);
      expect(await cutLabels(page, '[data-testid="compact-row"]')).toEqual([]);
      await context.close();
    } finally {
      await fake.control("shops", { shops: SHOPS });
    }
  });
});

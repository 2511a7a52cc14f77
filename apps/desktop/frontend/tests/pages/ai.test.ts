// The AI workspace in chromium: the runtime gate over the recording bridge, the workspace
// against a stand-in gateway that checks the device signature, the outgoing queue across
// a gateway outage, attachments, slash commands, the skill store and the files panel.
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { FakeGateway } from "../support/fakeGateway";
import { Bridge, Fake, foreignWords, openApp, sessionFrom, startBrowser, startServers, waitFor, type Call, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;
let gateway: FakeGateway;
let scratch: string;

const ORG = "org-ai";
const USER = "aiuser";

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  gateway = new FakeGateway("gw-secret-token");
  await gateway.start();
  scratch = mkdtempSync(join(tmpdir(), "ai-page-"));
  await fake.user({ sub: USER, company: "Acme", username: USER, password: "pw-ai-1", orgs: [{ id: ORG, name: "Acme" }], scopes: ["launcher:seller:read"] });
});

afterAll(async () => {
  await gateway?.stop();
  await browser?.close();
  await servers?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

type Answer = { ok: true; value: unknown } | { ok: false; value: unknown };

/** A bridge whose gateway commands answer from `script` (a function gets the call). */
async function aiPage(script: Record<string, unknown | ((call: Call) => Answer | Promise<Answer>)>, options: { local?: Record<string, string> } = {}) {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
  bridge.overrides.push((call) => {
    if (!(call.cmd in script)) return undefined;
    const answer = script[call.cmd];
    return typeof answer === "function" ? (answer as (c: Call) => Answer | Promise<Answer>)(call) : { ok: true, value: answer };
  });
  const opened = await openApp(browser, servers, { bridge, knownDevice: true, local: options.local });
  await opened.page.goto(`${servers.pages}/ai`);
  return { ...opened, bridge: bridge };
}

const running = () => ({
  get_openclaw_status: { status: "running", version: "2026.9.6", last_error: null },
  get_openclaw_endpoint: { ws_url: gateway.url, http_url: gateway.url.replace("ws:", "http:"), token: gateway.token, version: "2026.9.6" },
});

/** The link's state as the badge carries it (its text is the person's words for it). */
const linkState = (page: Page) => page.getByTestId("gateway-status").getAttribute("data-status", { timeout: 1_000 }).catch(() => null);

async function openWorkspace(page: Page) {
  await waitFor(async () => (await linkState(page)) === "open", "the open gateway", 60_000);
  expect(await page.getByTestId("gateway-status").textContent()).toBe("已连接");
}

async function type(page: Page, text: string) {
  const input = page.getByTestId("chat-input");
  await input.fill(text);
  await input.press("Enter");
}

describe("runtime gate", () => {
  const NOT_READY = "AI 助手的运行环境没有准备好：下载、安装或启动没有完成。";
  const refused = (value: string) => ({ get_openclaw_status: { status: "idle" }, start_openclaw_runtime: () => ({ ok: false, value }) });
  it.each<[string, Record<string, unknown | ((call: Call) => Answer)>, string, string | null, string | null]>([
    ["running without an endpoint waits and starts nothing", { get_openclaw_status: { status: "running" }, get_openclaw_endpoint: null }, "ai-waiting", null, null],
    // A native fault is told in the native side's own sentence, its code beside it; the
    // operators' hint names the missing manifest, the text stays behind 详情 as well.
    ["a start refused with 404 shows the manifest hint", refused("拉取 manifest 失败: HTTP 404 Not Found"), "ai-failed", "manifest", "拉取 manifest 失败: HTTP 404 Not Found"],
    // The native side's words for the person are what the person reads.
    ["a start refused in the person's words", refused("运行环境下载失败，请检查网络后重试"), "ai-failed", null, "运行环境下载失败，请检查网络后重试"],
    ["a start refused with fetch failed shows the connection hint", { get_openclaw_status: { status: "failed" }, start_openclaw_runtime: () => ({ ok: false, value: "TypeError: fetch failed" }) }, "ai-failed", "connection", NOT_READY],
    // A parser's complaint is no sentence for the person: it stays behind the details toggle.
    ["a start refused with the parser's own words", refused("openclaw runtime install failed: parse manifest: missing field `platform`"), "ai-failed", null, NOT_READY],
  ])("%s", async (_name, script, view, hint, words) => {
    const { page, context, bridge } = await aiPage(script);
    await waitFor(() => page.getByTestId(view).isVisible(), view);
    if (words) {
      const hints = await page.getByTestId("ai-hint").evaluateAll((list) => list.map((e) => e.getAttribute("data-hint")));
      expect(hints).toEqual(hint ? [hint] : []);
      const refusal = (script.start_openclaw_runtime as (c: Call) => Answer)({ cmd: "", args: {} }).value;
      // The person reads what happened and what to do; the native side's text is behind the details toggle.
      expect(await page.getByTestId("ai-failure-words").textContent()).toBe(words);
      expect(await page.getByTestId("ai-failure-next").textContent()).toBe("请点击重试；若反复出现，请联系管理员或技术支持，并附上详情。");
      expect(await page.getByTestId("ai-error").isVisible()).toBe(false);
      // Without a hint for the operators, nothing on the page is a key, a field name or English.
      if (!hint) expect(await foreignWords(page)).toEqual([]);
      await page.getByTestId("ai-error-toggle").click();
      await waitFor(() => page.getByTestId("ai-error").isVisible(), "the detail");
      // The native side's code, then its own text.
      expect(await page.getByTestId("ai-error").textContent()).toBe(`FAILED: ${refusal}`);
      // Retry runs the start again.
      await page.getByTestId("ai-retry").click();
      await waitFor(() => bridge.named("start_openclaw_runtime").length === 2, "the second start");
    } else {
      // Stays waiting: the endpoint was asked once and no start was made.
      await waitFor(() => bridge.named("get_openclaw_endpoint").length === 1, "the endpoint question");
      expect(bridge.named("start_openclaw_runtime")).toEqual([]);
      expect(await page.getByTestId("ai-waiting").isVisible()).toBe(true);
    }
    await context.close();
  });

  it("the waiting view follows the phases the native start tells, then opens the workspace", async () => {
    const endpoint = running().get_openclaw_endpoint;
    let finish: (answer: Answer) => void = () => {};
    let started = false;
    const { page, context, bridge } = await aiPage({
      get_openclaw_status: { status: "idle" },
      start_openclaw_runtime: () => new Promise<Answer>((resolve) => (finish = resolve)),
      get_openclaw_endpoint: () => ({ ok: true, value: started ? endpoint : null }),
    });
    const waiting = page.getByTestId("ai-waiting");
    // The heading stands clear of the rail, as on every other page.
    await waitFor(() => page.getByTestId("page-title").isVisible(), "the heading");
    const inset = await page.evaluate(() => {
      // Where its words begin, not its box.
      const words = document.createRange();
      words.selectNodeContents(document.querySelector('[data-testid="page-title"]')!);
      return words.getBoundingClientRect().left - document.querySelector("main.content")!.getBoundingClientRect().left;
    });
    expect(inset).toBeGreaterThanOrEqual(16);
    const shows = (state: string) => async () => (await waiting.getAttribute("data-state").catch(() => null)) === state;
    await waitFor(() => bridge.named("start_openclaw_runtime").length === 1, "the start");
    await waitFor(shows("checking"), "the checking phase");
    expect(await waiting.textContent()).toContain("正在检查 openclaw runtime");
    // The wait is shown without a continuous redraw: nothing in the view is animated, and
    // its dots light up to the phase the native side told last (and change only then).
    const animated = await page.evaluate(() =>
      document.getAnimations().filter((a) => {
        const target = (a.effect as KeyframeEffect | null)?.target;
        return target instanceof Element && target.closest('[data-testid="ai-waiting"]') !== null;
      }).length,
    );
    expect(animated).toBe(0);
    const dots = page.getByTestId("ai-waiting-dots");
    expect(await dots.getAttribute("data-lit")).toBe("1");
    for (const [phase, text, lit] of [
      ["downloading", "首次启动正在下载与初始化 openclaw runtime", "2"],
      ["starting", "正在启动 openclaw runtime", "3"],
    ]) {
      // As the native side sends it: the event's name and its {phase} payload.
      await bridge.emit("openclaw://start-phase", { phase });
      await waitFor(shows(phase), `the ${phase} phase`);
      expect(await waiting.textContent()).toContain(text);
      expect(await dots.getAttribute("data-lit")).toBe(lit);
    }
    started = true;
    finish({ ok: true, value: "running" });
    await openWorkspace(page);
    await context.close();
  });

  // The person reads what the wait is, never the native side's state names.
  it.each<[string, Record<string, unknown | ((call: Call) => Answer | Promise<Answer>)>, string, string]>([
    ["before the status answers", { get_openclaw_status: () => new Promise<Answer>(() => {}) }, "idle", "正在查询 openclaw runtime 是否已在运行"],
    ["running without an endpoint yet", { get_openclaw_status: { status: "running" }, get_openclaw_endpoint: null }, "running", "正在取得它的连接地址"],
    ["a state the page has no words for", { get_openclaw_status: { status: "paused" } }, "paused", "正在等待 openclaw runtime 就绪"],
  ])("the waiting view says in words what it waits for: %s", async (_name, script, state, words) => {
    const { page, context } = await aiPage(script);
    const waiting = page.getByTestId("ai-waiting");
    await waitFor(async () => (await waiting.getAttribute("data-state").catch(() => null)) === state, `the ${state} state`);
    const shown = (await page.getByTestId("ai-phase").textContent()) ?? "";
    expect(shown).toContain(words);
    expect(shown).not.toContain(state);
    expect(await waiting.textContent()).not.toMatch(/\b(idle|running|paused)\b/);
    await context.close();
  });
});

describe("workspace on the gateway", () => {
  it("starts the runtime, signs in to the gateway and chats with Markdown kept to its renderer", async () => {
    const endpoint = running().get_openclaw_endpoint;
    let started = false;
    const { page, context, bridge, errors, violations } = await aiPage({
      get_openclaw_status: { status: "idle" },
      start_openclaw_runtime: () => ((started = true), { ok: true, value: null }),
      get_openclaw_endpoint: () => ({ ok: true, value: started ? endpoint : null }),
    });
    await openWorkspace(page);
    const start = bridge.named("start_openclaw_runtime")[0];
    expect(start.args).toEqual({ jwt: bridge.session!.accessToken, coreBaseUrl: servers.api.replace(/\/api\/v1$/, ""), enterpriseId: ORG });
    const connect = gateway.named("connect").at(-1)!;
    expect(gateway.connects.at(-1)).toMatchObject({ ok: true });
    expect(connect.params).toMatchObject({ auth: { token: gateway.token }, client: { version: "2026.9.6" } });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vorlix.openclaw.device.v1") ?? "null"));
    expect(stored.id).toBe(gateway.connects.at(-1)!.deviceId);

    const sendsBefore = gateway.named("chat.send").length;
    await type(page, "## Weekly plan\nhello **world**");
    await waitFor(async () => (await page.getByTestId("message-assistant").count()) === 1, "the reply");
    const send = gateway.named("chat.send")[sendsBefore];
    expect(send.params).toMatchObject({ sessionKey: "agent:main:main", message: "## Weekly plan\nhello **world**", deliver: false });
    expect(String(send.params?.idempotencyKey)).toMatch(/^[0-9a-f-]{36}$/);
    expect(await page.getByTestId("message-assistant").locator("strong").textContent()).toBe("world");
    await waitFor(() => gateway.named("sessions.patch").some((r) => r.params?.label === "Weekly plan"), "the title patch");
    expect(await page.getByTestId("conversation-title").textContent()).toBe("Weekly plan");

    // A reply carrying markup, math, code and a diagram.
    gateway.event("chat", {
      sessionKey: "agent:main:main",
      runId: "run-x",
      seq: 1,
      state: "final",
      message: {
        content: [
          { type: "text", text: 'Look <img src=x onerror="window.__pwned=1"> <script>window.__pwned=2</script> [link](javascript:window.__pwned=3)' },
          { type: "text", text: "$$x^2$$\n\n```js\nconst a = 1;\n```\n\n```mermaid\ngraph TD; A-->B;\n```" },
        ],
      },
    });
    await waitFor(async () => (await page.getByTestId("message-assistant").count()) === 2, "the second reply");
    const reply = page.getByTestId("message-assistant").nth(1);
    await waitFor(async () => (await reply.getByTestId("diagram").count()) === 1, "the diagram", 30_000);
    expect(await reply.locator("img:not([data-testid=diagram]), script").count()).toBe(0);
    expect(await reply.locator(".katex").count()).toBeGreaterThan(0);
    expect(await reply.locator("code.hljs").count()).toBe(1);
    expect(await reply.getByTestId("diagram").getAttribute("src")).toMatch(/^data:image\/svg\+xml/);
    const link = reply.locator("a", { hasText: "link" });
    expect(await link.getAttribute("href")).not.toContain("javascript");
    await link.click();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();

    // The run's tool chain reads in words; a tool without words reads neutrally, never by its name.
    for (const data of [{ name: "exec", phase: "start" }, { name: "vorlix_shop_sync", phase: "result" }]) {
      gateway.event("agent", { sessionKey: "agent:main:main", runId: "run-x", stream: "tool", data });
    }
    const timeline = reply.getByTestId("tool-timeline").locator("li");
    await waitFor(async () => (await timeline.count()) === 2, "the tool timeline");
    expect(await timeline.allTextContents()).toEqual(["工具 · 运行命令 · 开始", "工具 · 其他工具 · 完成"]);
    expect(errors).toEqual([]);
    expect(violations.filter((v) => !v.startsWith("style-src"))).toEqual([]);
    await context.close();
  });

  it("queues a message while the gateway is away and sends it later with the same idempotency key", async () => {
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await type(page, "first");
    await waitFor(async () => (await page.getByTestId("message-assistant").count()) === 1, "the first reply");
    const connectsBefore = gateway.connects.length;

    gateway.refuseConnects = 1000;
    gateway.closeAll(1012, "restart");
    await waitFor(async () => (await linkState(page)) !== "open", "the outage");
    const sendsBefore = gateway.named("chat.send").length;
    await type(page, "while away");
    const queued = page.getByTestId("message-queued");
    await waitFor(async () => (await queued.count()) === 1, "the queued message");
    expect(await queued.textContent()).toBe("while away ⏳");
    const item = await page.evaluate(() => JSON.parse(localStorage.getItem("openclaw:queue:agent:main:main") ?? "[]")[0]);
    expect(item).toMatchObject({ sessionKey: "agent:main:main", message: "while away", attempts: 0 });
    expect(item.id).toMatch(/^q_\d+_[0-9a-z]{4}$/);

    gateway.refuseConnects = 0;
    await waitFor(() => gateway.named("chat.send").length > sendsBefore, "the queued send", 60_000);
    expect(gateway.connects.length).toBeGreaterThan(connectsBefore);
    expect(gateway.named("chat.send")[sendsBefore].params).toMatchObject({ message: "while away", idempotencyKey: item.idempotencyKey, deliver: false });
    await waitFor(async () => (await queued.count()) === 0, "the queue emptied");
    expect(await page.evaluate(() => localStorage.getItem("openclaw:queue:agent:main:main"))).toBeNull();
    await context.close();
  });

  it("refuses a 60 MB video before any upload and sends a 10 MB PDF's token with the next message", async () => {
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    const video = join(scratch, "clip.mp4");
    writeFileSync(video, "");
    truncateSync(video, 60 * 1024 * 1024);
    const pdf = join(scratch, "report.pdf");
    writeFileSync(pdf, Buffer.alloc(10 * 1024 * 1024, 0x25));
    const uploadsBefore = gateway.uploads.length;
    await page.getByTestId("attach-input").setInputFiles(video);
    await waitFor(async () => (await page.getByTestId("attachment-failed").count()) === 1, "the refusal");
    expect(await page.getByTestId("attachment-failed").textContent()).toBe("clip.mp4: 超过 50 MB 上限");
    expect(gateway.uploads.length).toBe(uploadsBefore);

    await page.getByTestId("attach-input").setInputFiles(pdf);
    await waitFor(async () => (await page.getByTestId("attachment").count()) === 1, "the upload", 60_000);
    expect(gateway.uploads.at(-1)).toEqual({ filename: "report.pdf", mime: "application/pdf", size: 10 * 1024 * 1024, bytes: 10 * 1024 * 1024 });
    const token = `upload-${gateway.uploads.length}`;
    const sendsBefore = gateway.named("chat.send").length;
    await type(page, "see attached");
    await waitFor(() => gateway.named("chat.send").length > sendsBefore, "the send");
    expect(gateway.named("chat.send")[sendsBefore].params).toMatchObject({ message: "see attached", attachments: [token] });
    await waitFor(async () => (await page.getByTestId("attachments").count()) === 0, "the attachments cleared");
    await context.close();
  });

  it("completes and runs slash commands on the page and shows the quota notice", async () => {
    gateway.quota = { dailyTokenUsed: 10, dailyTokenLimit: 100, perUserDailyUsed: 96, perUserDailyLimit: 100, resetAt: new Date(Date.now() + 90 * 60_000 + 30_000).toISOString() };
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await waitFor(() => page.getByTestId("quota-notice").isVisible(), "the quota notice");
    expect(await page.getByTestId("quota-notice").textContent()).toMatch(/^今日 LLM 用量已达 96% \(个人配额\) · 1h 3[01]m 后重置$/);
    const input = page.getByTestId("chat-input");
    await input.fill("/thi");
    await waitFor(() => page.getByTestId("slash-suggestions").isVisible(), "the suggestions");
    expect(await page.getByTestId("slash-suggestions").textContent()).toContain("设置思考等级");
    await input.press("Tab");
    expect(await input.inputValue()).toBe("/think ");
    const sendsBefore = gateway.named("chat.send").length;
    await input.fill("/think high");
    await input.press("Enter");
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem("openclaw:think"))) === "high", "the stored level");
    // The page's own line says so in the person's words.
    await waitFor(async () => (await page.getByTestId("message-system").last().textContent({ timeout: 1_000 }).catch(() => null)) === "思考等级: 高", "the level's line");
    expect(gateway.named("chat.send").length).toBe(sendsBefore);
    gateway.quota = { dailyTokenUsed: 0, dailyTokenLimit: 0, perUserDailyUsed: 0, perUserDailyLimit: 0, resetAt: null };
    await context.close();
  });
});

describe("skill store and files panel", () => {
  it("an install awaiting approval makes no native call; a granted one installs and resyncs", async () => {
    await fake.control("script", { method: "GET", path: "/market/openclaw/store/skills", body: { items: [{ slug: "needs-ok", name: "Needs OK" }, { slug: "web-search", name: "Web search" }] } });
    await fake.control("script", { method: "POST", path: "/market/openclaw/store/skills/needs-ok/install", body: { status: "pending" } });
    await fake.control("script", { method: "POST", path: "/market/openclaw/store/skills/web-search/install", body: { status: "granted" } });
    const { page, context, bridge } = await aiPage(running());
    await openWorkspace(page);
    await page.getByTestId("panel-skills").click();
    const row = (slug: string) => page.locator(`[data-testid=store-skill][data-slug="${slug}"]`);
    await waitFor(() => row("needs-ok").isVisible(), "the store list");
    await row("needs-ok").getByTestId("skill-install").click();
    await waitFor(() => page.locator(".mantine-Notification-root").filter({ hasText: "等待审批" }).first().isVisible(), "the pending toast");
    expect(bridge.named("install_openclaw_skill")).toEqual([]);
    const install = await fake.requests("/api/v1/market/openclaw/store/skills/needs-ok/install");
    expect(install[0].headers).toMatchObject({ authorization: `Bearer ${bridge.session!.accessToken}`, "x-enterprise-id": ORG });

    await row("web-search").getByTestId("skill-install").click();
    await waitFor(() => row("web-search").getByTestId("skill-uninstall").isVisible(), "the granted skill");
    expect(bridge.named("install_openclaw_skill").map((c) => c.args)).toEqual([{ slug: "web-search", jwt: bridge.session!.accessToken, enterpriseId: ORG }]);
    expect(bridge.named("resync_openclaw_agents").map((c) => c.args)).toEqual([{ jwt: bridge.session!.accessToken, enterpriseId: ORG }]);
    await context.close();
  });

  it("lists the market's agents and connectors; adds and opens an agent, connects a connector with and without a skill", async () => {
    await fake.control("script", { method: "GET", path: "/market/openclaw/agents", body: { items: [{ listingId: "lst-ops", name: "Ops helper", description: '<img src=x onerror="window.__pwned=1">' }, { name: "no id" }] } });
    await fake.control("script", { method: "POST", path: "/market/openclaw/agents/install", body: { agentId: "ops", name: "Ops helper" } });
    await fake.control("script", { method: "GET", path: "/market/openclaw/store/connectors", body: [{ platformId: "shopify", name: "Shopify" }, { platformId: "etsy", name: "Etsy" }] });
    await fake.control("script", { method: "POST", path: "/market/openclaw/store/connectors/shopify/connect", body: { skillSlug: "shopify-orders" } });
    await fake.control("script", { method: "POST", path: "/market/openclaw/store/skills/shopify-orders/install", body: { status: "granted" } });
    await fake.control("script", { method: "POST", path: "/market/openclaw/store/connectors/etsy/connect", body: {} });
    const { page, context, bridge } = await aiPage(running());
    try {
      await openWorkspace(page);
      await page.getByTestId("panel-skills").click();
      const agent = page.locator("[data-testid=store-agent][data-id=lst-ops]");
      await waitFor(() => agent.isVisible(), "the market's agent");
      expect(await page.getByTestId("store-agent").evaluateAll((list) => list.map((e) => e.getAttribute("data-id")))).toEqual(["lst-ops"]);
      expect(await agent.locator("p").first().textContent()).toBe("Ops helper");

      await agent.getByTestId("agent-add-open").click();
      await waitFor(async () => (await page.getByTestId("conversation-title").textContent()) === "agent:ops:main", "the added agent's conversation");
      expect(JSON.parse((await fake.requests("/api/v1/market/openclaw/agents/install"))[0].body)).toEqual({ listingId: "lst-ops" });
      expect(bridge.named("resync_openclaw_agents").map((c) => c.args)).toEqual([{ jwt: bridge.session!.accessToken, enterpriseId: ORG }]);
      expect(await page.evaluate(() => localStorage.getItem("openclaw:active-agent"))).toBe("ops");

      const connector = (id: string) => page.locator(`[data-testid=store-connector][data-id=${id}]`);
      await connector("shopify").getByTestId("connector-connect").click();
      await waitFor(() => page.locator(".mantine-Notification-root").filter({ hasText: "连接器已连接" }).first().isVisible(), "the connected toast");
      expect(bridge.named("install_openclaw_skill").map((c) => c.args)).toEqual([{ slug: "shopify-orders", jwt: bridge.session!.accessToken, enterpriseId: ORG }]);
      await connector("etsy").getByTestId("connector-connect").click();
      await waitFor(() => page.locator(".mantine-Notification-root").filter({ hasText: "该连接器即将推出" }).first().isVisible(), "the coming-soon toast");
      // No skill: nothing installed.
      expect(bridge.named("install_openclaw_skill").map((c) => c.args.slug)).toEqual(["shopify-orders"]);
      expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    } finally {
      for (const path of ["/market/openclaw/agents", "/market/openclaw/store/connectors"]) await fake.control("script", { method: "GET", path, clear: true });
      await context.close();
    }
  });

  it("the store's categories narrow its skills; a skill's and a connector's record open; a schedule template installs once", async () => {
    // The store as kept, not a list an earlier case scripted.
    for (const path of ["/market/openclaw/store/skills", "/market/openclaw/store/connectors"]) await fake.control("script", { method: "GET", path, clear: true });
    await fake.control("openclaw-store", {
      skills: [
        { slug: "web-search", name: "网页搜索", category: "research", description: "搜索网页" },
        { slug: "order-sync", name: "订单同步", category: "orders", description: "同步店铺订单" },
      ],
      connectors: [{ platformId: "shopify", name: "Shopify", description: "店铺订单与商品" }],
      cronTemplates: [{ id: "cron-daily", name: "每日对账", schedule: "0 9 * * *" }],
    });
    const { page, context } = await aiPage(running());
    try {
      await openWorkspace(page);
      await page.getByTestId("panel-skills").click();
      const skills = page.getByTestId("store-skill");
      await waitFor(async () => (await skills.count()) === 2, "the store's skills");
      await page.locator("[data-testid=skill-category][data-category=orders]").click();
      await waitFor(async () => (await skills.count()) === 1, "the skills of one category");
      expect(await skills.getAttribute("data-slug")).toBe("order-sync");
      await skills.getByTestId("skill-detail").click();
      await waitFor(async () => (await page.getByTestId("store-record").textContent().catch(() => ""))?.includes("同步店铺订单") ?? false, "the skill's record");
      await page.getByTestId("skill-category-all").click();
      await waitFor(async () => (await skills.count()) === 2, "every skill again");
      await page.locator("[data-testid=store-connector][data-id=shopify]").getByTestId("connector-detail").click();
      await waitFor(async () => (await page.getByTestId("store-record").textContent().catch(() => ""))?.includes("店铺订单与商品") ?? false, "the connector's record");
      // A template installs once; the second install is refused and said so.
      const cron = page.locator("[data-testid=store-cron][data-id=cron-daily]");
      await cron.getByTestId("cron-install").click();
      await waitFor(() => page.locator(".mantine-Notification-root").filter({ hasText: "定时任务已安装" }).first().isVisible(), "the installed template");
      const state = await fake.control<{ cronTemplates: { installed?: boolean }[] }>("openclaw-store-state", {});
      expect(state.cronTemplates[0]?.installed).toBe(true);
      await cron.getByTestId("cron-install").click();
      await waitFor(() => page.locator(".mantine-Notification-root").filter({ hasText: "定时任务安装失败" }).first().isVisible(), "the second install refused");
    } finally {
      await fake.control("openclaw-store", {});
      await context.close();
    }
  });

  it("the store's failures read in the person's words: a list's status by its kind, a native refusal without its English", async () => {
    const scripts = [
      { method: "GET", path: "/market/openclaw/store/skills", body: { items: [{ slug: "web-search", name: "Web search" }] } },
      { method: "POST", path: "/market/openclaw/store/skills/web-search/install", body: { status: "granted" } },
      { method: "GET", path: "/market/openclaw/agents", status: 403, body: { message: "forbidden" } },
      { method: "GET", path: "/market/openclaw/store/connectors", status: 500, body: { message: "pq: relation \"connectors\" does not exist" } },
    ];
    for (const script of scripts) await fake.control("script", script);
    const { page, context } = await aiPage({
      ...running(),
      install_openclaw_skill: () => ({ ok: false, value: { code: "FAILED", message: "install skill: extract archive: unexpected EOF" } }),
    });
    try {
      await openWorkspace(page);
      await page.getByTestId("panel-skills").click();
      const listError = (kind: string) => page.getByTestId(`store-${kind}s`).getByTestId("store-list-error");
      for (const [kind, shown] of [
        ["agent", "当前账号没有此项权限。请联系企业管理员开通权限。"],
        ["connector", "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。"],
      ]) {
        await waitFor(() => listError(kind).isVisible(), `the ${kind} list failure`);
        expect(await listError(kind).textContent()).toBe(shown);
      }
      const row = page.locator('[data-testid=store-skill][data-slug="web-search"]');
      await waitFor(() => row.isVisible(), "the store list");
      await row.getByTestId("skill-install").click();
      const failed = page.locator(".mantine-Notification-root").filter({ hasText: "技能安装失败" }).first();
      await waitFor(() => failed.isVisible(), "the install failure");
      // A native failure reads as its code's words.
      expect(await failed.textContent()).toContain("技能安装失败: 操作没有完成，请重试；若重复发生请查看诊断日志");
      expect(await page.getByTestId("skill-store").textContent()).not.toMatch(/→|pq:|forbidden/);
      expect(await failed.textContent()).not.toContain("unexpected EOF");
    } finally {
      for (const { method, path } of scripts) await fake.control("script", { method, path, clear: true });
      await context.close();
    }
  });

  it("lists a folder without its dot-names and opens a file through the native command", async () => {
    const reads: string[] = [];
    const { page, context, bridge } = await aiPage({
      ...running(),
      "plugin:path|resolve_directory": "/home/tester",
      "plugin:fs|read_dir": (call: Call) => {
        reads.push(String(call.args.path));
        return call.args.path === "/home/tester"
          ? { ok: true, value: [{ name: ".git", isDirectory: true }, { name: "a", isDirectory: false }, { name: "docs", isDirectory: true }] }
          : { ok: false, value: { code: "FAILED", message: "read_dir failed: Permission denied" } };
      },
    });
    await openWorkspace(page);
    await page.getByTestId("panel-files").click();
    const entries = page.getByTestId("tree-entry");
    await waitFor(async () => (await entries.count()) === 3, "the root's children");
    expect(await entries.evaluateAll((list) => list.map((e) => e.getAttribute("data-path")))).toEqual(["/home/tester", "/home/tester/docs", "/home/tester/a"]);
    expect(await page.getByTestId("files-root").textContent()).toBe("~");
    await page.locator('[data-path="/home/tester/a"]').dblclick();
    await waitFor(() => bridge.named("open_local_file").length === 1, "the open");
    expect(bridge.named("open_local_file")[0].args).toEqual({ root: "/home/tester", path: "/home/tester/a" });
    expect(bridge.named("plugin:shell|open")).toEqual([]);
    await page.locator('[data-path="/home/tester/docs"]').click();
    await waitFor(() => page.getByTestId("tree-error").isVisible(), "the inline read failure");
    // The file system's own English stays in the log.
    expect(await page.getByTestId("tree-error").textContent()).toBe("操作没有完成，请重试；若重复发生请查看诊断日志");
    expect(reads).toEqual(["/home/tester", "/home/tester/docs"]);
    await context.close();
  });
});

describe("the workspace's other views", () => {
  const view = async (page: Page, name: string) => {
    await page.getByTestId(`view-${name}`).click();
    await waitFor(() => page.getByTestId(`${name}-view`).isVisible(), `the ${name} view`);
  };
  const texts = (page: Page, testId: string) => page.getByTestId(testId).evaluateAll((list) => list.map((e) => e.textContent ?? ""));
  const MARKUP = '<img src=x onerror="window.__pwned=1">';
  const pwned = (page: Page) => page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned);
  // A failed gateway call in the AI's words, chosen by how it failed.
  const REFUSED = "AI 助手没有完成这项操作。请重试；若反复出现，请联系技术支持并附上详情。";
  const DOWN = "与 AI 助手的连接已断开，正在自动重新连接。请稍候片刻再试。";
  const TIMEOUT = "AI 助手没有及时答复。请稍后重试；若反复出现，请重新打开 AI 助手页面。";

  it("lists conversations pinned first then by update, keeps pins, follows changes and shows the gateway's notices as text", async () => {
    gateway.sessions = [];
    const listed = gateway.named("sessions.list").length;
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await waitFor(() => page.getByTestId("conversations-empty").isVisible(), "the empty list");

    gateway.sessions = [
      { key: "agent:main:direct:old", label: "Oldest", updatedAt: 1 },
      { key: "agent:main:direct:new", label: "Newest", updatedAt: 3 },
      { key: "agent:main:direct:mid", label: MARKUP, updatedAt: 2 },
    ];
    gateway.event("sessions.changed", {});
    const titles = () => texts(page, "conversation");
    await waitFor(async () => (await titles()).length === 3, "the listed conversations");
    expect(await titles()).toEqual(["Newest", MARKUP, "Oldest"]);
    expect(gateway.named("sessions.list").length).toBeGreaterThan(listed);

    await page.locator('[data-testid=conversation][data-key="agent:main:direct:old"] + [data-testid=conversation-pin]').click();
    await waitFor(async () => (await titles())[0] === "Oldest", "the pinned conversation first");
    expect(await titles()).toEqual(["Oldest", "Newest", MARKUP]);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("openclaw:pinned-sessions") ?? "[]"))).toEqual(["agent:main:direct:old"]);

    // The pin outlives the page; a failing list keeps what it showed.
    await page.reload();
    await openWorkspace(page);
    await waitFor(async () => (await titles()).length === 3, "the list after a reload");
    expect(await titles()).toEqual(["Oldest", "Newest", MARKUP]);
    try {
      // The gateway's refusal: its own English stays in the log, its words for the person are shown.
      for (const [refusal, shown] of [
        ["sessions store locked", "AI 助手没有完成这项操作。请重试；若反复出现，请联系技术支持并附上详情。"],
        ["会话存储正在维护，请稍后再试", "会话存储正在维护，请稍后再试"],
      ]) {
        gateway.on("sessions.list", () => ({ ok: false, message: refusal }));
        gateway.event("sessions.changed", {});
        await waitFor(async () => (await page.getByTestId("conversations-error").textContent().catch(() => null)) === shown, `the list failure for ${refusal}`);
        expect(await titles()).toEqual(["Oldest", "Newest", MARKUP]);
      }
    } finally {
      gateway.on("sessions.list", () => ({ ok: true, payload: { sessions: gateway.sessions } }));
    }

    gateway.event("shutdown", { reason: MARKUP, restartUntil: Date.now() + 3_600_000 });
    await waitFor(() => page.getByTestId("gateway-notice").isVisible(), "the shutdown notice");
    expect(await page.getByTestId("gateway-notice").textContent()).toMatch(/^OpenClaw 网关正在关闭: <img src=x onerror="window.__pwned=1">,预计 \d+ 秒内重启$/);
    gateway.event("update.available", { updateAvailable: { version: "2026.10.1" } });
    await waitFor(async () => (await page.getByTestId("gateway-notice").textContent()) === "OpenClaw 有新版本可用: 2026.10.1", "the update notice");
    expect(await page.locator("[data-testid=conversations] img, [data-testid=gateway-notice] img").count()).toBe(0);
    expect(await pwned(page)).toBeUndefined();
    gateway.sessions = [];
    await context.close();
  });

  it("merges pending tool and plugin approvals, follows their events and decides each with its own method", async () => {
    gateway.approvals.exec = [{ id: "ex-1", createdAtMs: 10, request: { command: `rm -rf /tmp/build ${MARKUP}`, cwd: "/srv", agentId: "main" } }];
    gateway.approvals.plugin = [{ id: "pl-1", createdAtMs: 20, request: { title: "Post to the team channel" } }];
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await view(page, "approvals");
    const summaries = () => texts(page, "approval-summary");
    await waitFor(async () => (await summaries()).length === 2, "both approvals");
    expect(await summaries()).toEqual([`rm -rf /tmp/build ${MARKUP}`, "Post to the team channel"]);

    gateway.approvals.plugin.push({ id: "pl-0", createdAtMs: 5, request: { title: "Read the calendar" } });
    gateway.event("plugin.approval.requested", { id: "pl-0" });
    await waitFor(async () => (await summaries()).length === 3, "the approval asked meanwhile");
    expect(await summaries()).toEqual(["Read the calendar", `rm -rf /tmp/build ${MARKUP}`, "Post to the team channel"]);

    const card = (kind: string, id: string) => page.locator(`[data-testid=approval][data-kind=${kind}][data-id=${id}]`);
    await card("exec", "ex-1").getByTestId("decide-allow-once").click();
    await waitFor(async () => (await card("exec", "ex-1").count()) === 0, "the decided tool approval gone");
    await card("plugin", "pl-0").getByTestId("decide-deny").click();
    await card("plugin", "pl-1").getByTestId("decide-allow-always").click();
    await waitFor(() => page.getByTestId("view-empty").isVisible(), "no approval left");
    expect(gateway.decisions).toEqual([
      { kind: "exec", id: "ex-1", decision: "allow-once" },
      { kind: "plugin", id: "pl-0", decision: "deny" },
      { kind: "plugin", id: "pl-1", decision: "allow-always" },
    ]);

    // An approval decided elsewhere fails here; the gateway's English stays in the log.
    gateway.approvals.exec = [{ id: "ex-2", request: { command: "ls" } }];
    gateway.event("exec.approval.requested", { id: "ex-2" });
    await waitFor(async () => (await card("exec", "ex-2").count()) === 1, "the new approval");
    gateway.approvals.exec = [];
    await card("exec", "ex-2").getByTestId("decide-deny").click();
    await waitFor(() => page.getByTestId("view-error").isVisible(), "the refusal");
    expect(await page.getByTestId("view-error").textContent()).toBe(REFUSED);
    expect(await pwned(page)).toBeUndefined();
    await context.close();
  });

  it("adds, pauses, runs and removes a scheduled job and shows its runs", async () => {
    gateway.jobs = [];
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await view(page, "schedules");
    await waitFor(() => page.getByTestId("view-empty").isVisible(), "no job yet");

    await page.getByTestId("cron-form-name").fill("Daily report");
    await page.getByTestId("cron-form-expr").fill("0 9 * *");
    await page.getByTestId("cron-form-message").fill("Sum up yesterday's orders");
    const adds = gateway.named("cron.add").length;
    await page.getByTestId("cron-form-add").click();
    await waitFor(() => page.getByTestId("cron-form-error").isVisible(), "the form error");
    expect(await page.getByTestId("cron-form-error").textContent()).toBe("Cron 表达式应有 5 或 6 段");
    expect(gateway.named("cron.add").length).toBe(adds);

    await page.getByTestId("cron-form-expr").fill("0 9 * * 1-5");
    await page.getByTestId("cron-form-agent").selectOption("main");
    await page.getByTestId("cron-form-add").click();
    const job = page.locator("[data-testid=cron-job][data-id=job-1]");
    await waitFor(() => job.isVisible(), "the added job");
    expect(gateway.named("cron.add").at(-1)!.params).toEqual({
      name: "Daily report",
      agentId: "main",
      enabled: true,
      schedule: { kind: "cron", expr: "0 9 * * 1-5" },
      sessionTarget: "isolated",
      wakeMode: "now",
      payload: { kind: "agentTurn", message: "Sum up yesterday's orders" },
    });
    expect(await job.getByTestId("cron-schedule").textContent()).toMatch(/^Cron 0 9 \* \* 1-5 · main · /);
    // The gateway's "cron" event may show the job before the answer to the add clears the form.
    await waitFor(async () => (await page.getByTestId("cron-form-name").inputValue()) === "", "the cleared form");

    // Editing fills the form with the job and saves it with "cron.update".
    await job.getByTestId("cron-edit").click();
    await waitFor(async () => (await page.getByTestId("cron-form-title").textContent()) === "编辑定时任务", "the form editing the job");
    expect(await page.getByTestId("cron-form-expr").inputValue()).toBe("0 9 * * 1-5");
    await page.getByTestId("cron-form-kind").getByText("每隔 N 分钟").click();
    await page.getByTestId("cron-form-expr").fill("30");
    await page.getByTestId("cron-form-add").click();
    await waitFor(async () => (await job.getByTestId("cron-schedule").textContent())?.startsWith("每 30 分钟") ?? false, "the edited schedule");
    expect(gateway.named("cron.update").at(-1)!.params).toEqual({
      id: "job-1",
      patch: { name: "Daily report", agentId: "main", schedule: { kind: "every", everyMs: 1_800_000 }, payload: { kind: "agentTurn", message: "Sum up yesterday's orders" } },
    });
    await waitFor(async () => (await page.getByTestId("cron-form-title").textContent()) === "新建定时任务", "the form back to adding");

    await job.getByTestId("cron-toggle").click();
    await waitFor(async () => (await job.getByTestId("cron-state").textContent()) === "暂停", "the paused job");
    expect(gateway.named("cron.update").at(-1)!.params).toEqual({ id: "job-1", patch: { enabled: false } });

    await job.getByTestId("cron-runs").click();
    await waitFor(() => job.getByTestId("cron-runs-empty").isVisible(), "no run yet");
    await job.getByTestId("cron-run").click();
    await waitFor(async () => (await job.getByTestId("cron-run-entry").count()) > 0, "the run listed after the cron event");
    expect(await job.getByTestId("cron-run-entry").first().textContent()).toMatch(/ · 成功 · 1200 毫秒 · done$/);
    expect(gateway.named("cron.run").at(-1)!.params).toEqual({ id: "job-1" });
    expect(gateway.named("cron.runs").at(-1)!.params).toEqual({ jobId: "job-1", limit: 50 });

    // A job added elsewhere shows on the "cron" event.
    gateway.jobs.push({ id: "job-x", name: `Night ${MARKUP}`, enabled: true, schedule: { kind: "every", everyMs: 3_600_000 } });
    gateway.event("cron", { action: "added", jobId: "job-x" });
    const other = page.locator("[data-testid=cron-job][data-id=job-x]");
    await waitFor(() => other.isVisible(), "the job added elsewhere");
    expect(await other.getByTestId("cron-name").textContent()).toBe(`Night ${MARKUP}`);
    expect(await other.getByTestId("cron-schedule").textContent()).toMatch(/^每 1 小时 · /);

    await job.getByTestId("cron-remove").click();
    await waitFor(async () => (await job.count()) === 0, "the removed job");
    expect(gateway.named("cron.remove").at(-1)!.params).toEqual({ id: "job-1" });
    expect(await pwned(page)).toBeUndefined();
    gateway.jobs = [];
    await context.close();
  });

  it("opens usage from /usage and /trace: groups, a 30-day or 2-day series, logs, health, and a failing part alone", async () => {
    gateway.usage = {
      totals: { totalTokens: 1500, totalCost: 0.25 },
      groups: {
        model: [{ key: "model-a", totalTokens: 1000, totalCost: 0.2 }, { key: "model-b", totalTokens: 500, totalCost: 0.05 }],
        agent: [{ key: "main", totalTokens: 1500, totalCost: 0.25 }],
      },
    };
    gateway.series = {
      day: [{ date: "2030-01-01", totalTokens: 100 }, { date: "2030-01-02", totalTokens: 300 }],
      hour: [{ ts: Date.UTC(2030, 0, 2, 10), totalTokens: 50 }],
    };
    gateway.logs = [{ ts: Date.UTC(2030, 0, 2, 10), model: "model-a", totalTokens: 42, cost: 0.01, summary: MARKUP }];
    gateway.on("status", () => ({ ok: false, message: "status unavailable" }));
    const { page, context } = await aiPage(running());
    try {
      await openWorkspace(page);
      await type(page, "/usage");
      await waitFor(() => page.getByTestId("usage-view").isVisible(), "the usage view");
      const rows = () => page.getByTestId("usage-row").evaluateAll((list) => list.map((r) => Array.from(r.querySelectorAll("td")).map((c) => c.textContent)));
      await waitFor(async () => (await rows()).length === 2, "the model rows");
      expect(await rows()).toEqual([
        ["model-a", "1000", "$0.2000"],
        ["model-b", "500", "$0.0500"],
      ]);
      expect(await page.getByTestId("usage-totals").textContent()).toBe("合计 1500 Token · $0.2500");
      await waitFor(() => page.getByTestId("usage-health").isVisible(), "the health badge");
      expect(await page.getByTestId("usage-health").textContent()).toBe("健康");
      // The failing part says so; the rest stays.
      await waitFor(() => page.locator("[data-testid=view-error][data-part=status]").isVisible(), "the status failure");
      // The gateway's English stays in the log.
      expect(await page.locator("[data-testid=view-error][data-part=status]").textContent()).toBe(REFUSED);
      expect(gateway.named("sessions.usage").at(-1)!.params).toEqual({ groupBy: "model" });

      await page.getByTestId("usage-group").getByText("按 Agent").click();
      await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify([["main", "1500", "$0.2500"]]), "the agent rows");
      expect(gateway.named("sessions.usage").at(-1)!.params).toEqual({ groupBy: "agent" });

      const points = () => page.getByTestId("series-point").evaluateAll((list) => list.map((p) => p.getAttribute("data-tokens")));
      await waitFor(async () => (await points()).join() === "100,300", "the daily series");
      expect(gateway.named("sessions.usage.timeseries").at(-1)!.params).toEqual({ granularity: "day", days: 30 });
      await page.getByTestId("usage-granularity").getByText("按小时(2 天)").click();
      await waitFor(async () => (await points()).join() === "50", "the hourly series");
      expect(gateway.named("sessions.usage.timeseries").at(-1)!.params).toEqual({ granularity: "hour", days: 2 });

      expect(gateway.named("sessions.usage.logs").at(-1)!.params).toEqual({ limit: 100 });
      await waitFor(() => page.getByTestId("usage-log").first().isVisible(), "the logs");
      expect(await page.getByTestId("usage-log").first().locator("td").nth(4).textContent()).toBe(MARKUP);
      expect(await page.locator("[data-testid=usage-view] img").count()).toBe(0);

      // "/trace" comes back to the same view at its logs.
      await page.getByTestId("view-chat").click();
      const logCalls = gateway.named("sessions.usage.logs").length;
      await type(page, "/trace");
      await waitFor(() => page.getByTestId("usage-view").isVisible(), "the usage view again");
      await waitFor(() => gateway.named("sessions.usage.logs").length > logCalls, "the logs asked again");
      expect(await pwned(page)).toBeUndefined();
    } finally {
      gateway.on("status", () => ({ ok: true, payload: { runtimeVersion: "2026.9.6" } }));
      await context.close();
    }
  });

  // view, the gateway method that fails, how (refused with the gateway's text, the link
  // dropped while the call waits, or no answer), the part of the view that tells it, and
  // what the person reads there.
  type Failure = { refused: string } | "down" | "timeout";
  it.each<[string, string, Failure, string | null, string]>([
    ["approvals", "exec-approval.pending", { refused: "unknown method: exec-approval.pending" }, null, REFUSED],
    ["approvals", "plugin-approval.pending", "down", null, DOWN],
    ["schedules", "cron.list", { refused: "cron store unavailable" }, null, REFUSED],
    // A refusal the gateway wrote for the person is shown as it stands.
    ["schedules", "cron.list", { refused: "定时任务正在维护，请稍后再试" }, null, "定时任务正在维护，请稍后再试"],
    ["schedules", "cron.list", "down", null, DOWN],
    ["usage", "sessions.usage", { refused: "invalid sessions.usage params" }, "usage", REFUSED],
    ["usage", "health", "down", "health", DOWN],
    ["settings", "config.schema", { refused: "config schema unavailable" }, null, REFUSED],
    // The gateway never answers: the call ends at the client's own limit (a minute).
    ["settings", "config.get", "timeout", null, TIMEOUT],
  ])("%s: %s failing (%j) reads in the AI's words", async (name, method, failure, part, shown) => {
    const original = gateway.handlers.get(method)!;
    const asked = gateway.named(method).length;
    gateway.on(method, () => (typeof failure === "string" ? { drop: true } : { ok: false, message: failure.refused }));
    const { page, context } = await aiPage(running());
    try {
      await openWorkspace(page);
      await view(page, name);
      if (failure === "down") {
        // The link drops while the call waits, and stays down.
        await waitFor(() => gateway.named(method).length > asked, `the ${method} call`);
        gateway.refuseConnects = 1000;
        gateway.closeAll(1012, "restart");
      }
      const told = page.locator(`[data-testid=view-error]${part ? `[data-part=${part}]` : ""}`);
      await waitFor(async () => (await told.first().textContent({ timeout: 1_000 }).catch(() => null)) === shown, `${name} telling ${shown}`, failure === "timeout" ? 150_000 : 30_000);
    } finally {
      gateway.refuseConnects = 0;
      gateway.on(method, original);
      await context.close();
    }
  }, 240_000);

  it("edits the gateway configuration through forms built from its schema and saves it whole", async () => {
    gateway.schema = {
      type: "object",
      properties: {
        gateway: {
          type: "object",
          title: "Gateway",
          properties: {
            port: { type: "integer", minimum: 1, maximum: 65535, title: "Port" },
            bind: { anyOf: [{ type: "string", const: "loopback" }, { type: "string", const: "lan" }], title: "Bind" },
            verbose: { type: "boolean", title: "Verbose" },
            label: { type: "string", title: "Label", description: MARKUP },
          },
        },
        agents: { type: "object", title: "Agents", properties: { list: { type: "array", title: "List" } } },
      },
    };
    gateway.config = { gateway: { port: 18789, bind: "loopback", label: MARKUP }, agents: { list: [{ id: "main" }] }, untouched: { keep: true } };
    const { page, context } = await aiPage(running());
    await openWorkspace(page);
    await view(page, "settings");
    const setting = (path: string) => page.locator(`[data-testid=setting][data-path="${path}"]`);
    await waitFor(() => setting("gateway.port").isVisible(), "the gateway section");
    expect(await page.getByTestId("settings-section").evaluateAll((list) => list.map((e) => e.textContent))).toEqual(["Gateway", "Agents"]);
    expect(await setting("gateway.label").inputValue()).toBe(MARKUP);
    expect(await page.locator("[data-testid=settings-view] img").count()).toBe(0);

    await setting("gateway.port").fill("70000");
    await setting("gateway.port").press("Enter");
    await waitFor(() => page.getByText("不能大于 65535").isVisible(), "the range error");
    await setting("gateway.port").fill("18790");
    await setting("gateway.port").press("Enter");
    await setting("gateway.bind").selectOption("lan");
    await setting("gateway.verbose").check();
    await page.locator('[data-testid=settings-section][data-section="agents"]').click();
    await setting("agents.list").fill('[{"id":"main"},{"id":"ops"}]');
    await setting("agents.list").blur();

    // A change made elsewhere while editing is told, and the edits stay.
    gateway.event("config-changed", { scope: "config" });
    await waitFor(() => page.getByTestId("settings-changed").isVisible(), "the changed-elsewhere notice");
    const sets = gateway.named("config.set").length;
    await page.getByTestId("settings-save").click();
    await waitFor(() => page.getByTestId("settings-saved").isVisible(), "the save");
    expect(gateway.named("config.set").slice(sets).map((r) => r.params)).toEqual([
      { config: { gateway: { port: 18790, bind: "lan", label: MARKUP, verbose: true }, agents: { list: [{ id: "main" }, { id: "ops" }] }, untouched: { keep: true } } },
    ]);
    expect(await pwned(page)).toBeUndefined();
    gateway.config = {};
    await context.close();
  });
});

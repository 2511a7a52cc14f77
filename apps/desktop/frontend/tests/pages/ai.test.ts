// The AI workspace in chromium: the runtime gate over the recording bridge, the workspace
// against a stand-in gateway that checks the device signature, the outgoing queue across
// a gateway outage, attachments, slash commands, the skill store and the files panel.
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { FakeGateway } from "../support/fakeGateway";
import { Bridge, Fake, openApp, sessionFrom, startBrowser, startServers, waitFor, type Call, type Servers } from "./harness";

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
async function aiPage(script: Record<string, unknown | ((call: Call) => Answer)>, options: { local?: Record<string, string> } = {}) {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
  bridge.overrides.push((call) => {
    if (!(call.cmd in script)) return undefined;
    const answer = script[call.cmd];
    return typeof answer === "function" ? (answer as (c: Call) => Answer)(call) : { ok: true, value: answer };
  });
  const opened = await openApp(browser, servers, { bridge, knownDevice: true, local: options.local });
  await opened.page.goto(`${servers.pages}/ai`);
  return { ...opened, bridge: bridge };
}

const running = () => ({
  get_openclaw_status: { status: "running", version: "2026.9.6", last_error: null },
  get_openclaw_endpoint: { ws_url: gateway.url, http_url: gateway.url.replace("ws:", "http:"), token: gateway.token, version: "2026.9.6" },
});

async function openWorkspace(page: Page) {
  await waitFor(async () => (await page.getByTestId("gateway-status").textContent().catch(() => null)) === "open", "the open gateway", 60_000);
}

async function type(page: Page, text: string) {
  const input = page.getByTestId("chat-input");
  await input.fill(text);
  await input.press("Enter");
}

describe("runtime gate", () => {
  it.each<[string, Record<string, unknown | ((call: Call) => Answer)>, string, string | null]>([
    ["running without an endpoint waits and starts nothing", { get_openclaw_status: { status: "running" }, get_openclaw_endpoint: null }, "ai-waiting", null],
    ["a start refused with 404 shows the manifest hint", { get_openclaw_status: { status: "idle" }, start_openclaw_runtime: () => ({ ok: false, value: "拉取 manifest 失败: HTTP 404 Not Found" }) }, "ai-failed", "manifest"],
    ["a start refused with fetch failed shows the connection hint", { get_openclaw_status: { status: "failed" }, start_openclaw_runtime: () => ({ ok: false, value: "TypeError: fetch failed" }) }, "ai-failed", "connection"],
  ])("%s", async (_name, script, view, hint) => {
    const { page, context, bridge } = await aiPage(script);
    await waitFor(() => page.getByTestId(view).isVisible(), view);
    if (hint) {
      expect(await page.getByTestId("ai-hint").getAttribute("data-hint")).toBe(hint);
      const refusal = (script.start_openclaw_runtime as (c: Call) => Answer)({ cmd: "", args: {} }).value;
      expect(await page.getByTestId("ai-error").textContent()).toBe(refusal);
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
    await waitFor(async () => (await page.getByTestId("gateway-status").textContent()) !== "open", "the outage");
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

  it("lists a folder without its dot-names and opens a file through the native command", async () => {
    const reads: string[] = [];
    const { page, context, bridge } = await aiPage({
      ...running(),
      "plugin:path|resolve_directory": "/home/tester",
      "plugin:fs|read_dir": (call: Call) => {
        reads.push(String(call.args.path));
        return call.args.path === "/home/tester"
          ? { ok: true, value: [{ name: ".git", isDirectory: true }, { name: "a", isDirectory: false }, { name: "docs", isDirectory: true }] }
          : { ok: false, value: "read_dir failed: Permission denied" };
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
    expect(await page.getByTestId("tree-error").textContent()).toBe("read_dir failed: Permission denied");
    expect(reads).toEqual(["/home/tester", "/home/tester/docs"]);
    await context.close();
  });
});

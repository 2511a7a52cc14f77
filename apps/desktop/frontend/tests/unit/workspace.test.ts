import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { timelineLine, timelineStep } from "../../src/ai/timelineWords";
import { speak } from "./texts";
import { OutgoingQueue, QUEUE_LIMIT, deadLetterKey, queueKey, type ListStore, type QueueItem } from "../../src/ai/queue";
import {
  attachmentRefusal,
  cleanModelTitle,
  commandOf,
  BUILT_IN_COMMANDS,
  matchingCommands,
  orderSessions,
  quotaNotice,
  titleFromMessage,
  withHistory,
  withRemoteCommands,
  isAgentGone,
  sendFailureText,
  mainSessionKey,
  agentOfSession,
} from "../../src/ai/rules";
import {
  RuntimeGate,
  START_PHASE_EVENT,
  addAgent,
  connectConnector,
  coreBaseOf,
  displayPath,
  failureHint,
  installSkill,
  storeBase,
  treeChildren,
  uninstallSkill,
  StoreClient,
  type GateView,
} from "../../src/ai/runtime";

import { ApiError, PageFailure } from "../../src/wire/errors";
import { codedFailure } from "../../src/native/failure";
import { failureText } from "../../src/wire/failure";
import { GatewayCallError } from "../../src/ai/gatewayClient";
import { gatewayFailureText, queuedFailureText, runFailureText, runtimeFailureText } from "../../src/ai/failureWords";
import zhErrors from "../../public/locales/zh-CN/errors.json";

/** The Chinese texts, as the window's translate function gives them. */
function zh(key: string, options?: Record<string, unknown>): string {
  const [, path] = key.includes(":") ? key.split(":") : ["", key];
  let node: unknown = zhErrors;
  for (const part of path!.split(".")) node = (node as Record<string, unknown>)?.[part];
  let text = String(node ?? key);
  for (const [name, value] of Object.entries(options ?? {})) text = text.replace(`{{${name}}}`, String(value));
  return text;
}

class MemoryLists implements ListStore {
  values = new Map<string, string>();
  get(key: string) {
    return this.values.get(key) ?? null;
  }
  set(key: string, value: string) {
    this.values.set(key, value);
  }
  remove(key: string) {
    this.values.delete(key);
  }
}

describe("outgoing chat queue", () => {
  const key = "agent:main:main";
  function queue() {
    const clock = { now: 1_000_000 };
    let n = 0;
    const store = new MemoryLists();
    const q = new OutgoingQueue({ store, now: () => clock.now, uuid: () => `uuid-${++n}` });
    return { q, clock, store };
  }

  it("sends queued items in order with their own keys and forgets the list once empty", async () => {
    const { q, store } = queue();
    const a = q.enqueue(key, "first")!;
    const b = q.enqueue(key, "second")!;
    expect(a.id).toMatch(/^q_1000000_[0-9a-z]{4}$/);
    expect([a.idempotencyKey, b.idempotencyKey]).toEqual(["uuid-1", "uuid-2"]);
    const sent: QueueItem[] = [];
    await q.drain(key, async (item) => void sent.push(item));
    expect(sent.map((i) => [i.message, i.idempotencyKey])).toEqual([
      ["first", "uuid-1"],
      ["second", "uuid-2"],
    ]);
    expect(store.values.has(queueKey(key))).toBe(false);
  });

  it("refuses the 51st item", () => {
    const { q } = queue();
    for (let i = 0; i < QUEUE_LIMIT; i++) expect(q.enqueue(key, `m${i}`)).not.toBeNull();
    expect(q.enqueue(key, "one too many")).toBeNull();
    expect(q.items(key)).toHaveLength(QUEUE_LIMIT);
  });

  it("waits at least 1, 2, 5 and 15 s after the first four failures and parks the item at the fifth", async () => {
    const { q, clock, store } = queue();
    q.enqueue(key, "stubborn");
    const tries: number[] = [];
    const failing = async () => {
      tries.push(clock.now);
      throw new Error("x".repeat(300));
    };
    await q.drain(key, failing);
    expect(q.items(key)[0]).toMatchObject({ attempts: 1, lastErrorAt: clock.now, lastErrorMessage: "x".repeat(240) });
    for (const wait of [1000, 2000, 5000, 15000]) {
      clock.now += wait - 1;
      await q.drain(key, failing);
      expect(tries).toHaveLength(q.items(key)[0].attempts);
      clock.now += 1;
      await q.drain(key, failing);
    }
    expect(tries.map((t) => t - tries[0])).toEqual([0, 1000, 3000, 8000, 23000]);
    expect(q.items(key)).toEqual([]);
    expect(store.values.has(queueKey(key))).toBe(false);
    const dead = q.deadLetters(key);
    expect(dead).toHaveLength(1);
    expect(dead[0]).toMatchObject({ message: "stubborn", attempts: 5, idempotencyKey: "uuid-1" });

    expect(q.retryDeadLetter(key, dead[0].id)).toBe(true);
    expect(q.items(key)[0]).toMatchObject({ attempts: 0, lastErrorAt: null, idempotencyKey: "uuid-1" });
    expect(store.values.has(deadLetterKey(key))).toBe(false);
  });

  it("runs one drain at a time and keeps items queued meanwhile", async () => {
    const { q } = queue();
    q.enqueue(key, "a");
    let release!: () => void;
    const sent: string[] = [];
    const first = q.drain(key, (item) => {
      sent.push(item.message);
      return new Promise<void>((r) => (release = r));
    });
    const second = q.drain(key, async (item) => void sent.push(`second drain ${item.message}`));
    expect(second).toBe(first);
    q.enqueue(key, "b");
    release();
    await first;
    expect(sent).toEqual(["a"]);
    expect(q.items(key).map((i) => i.message)).toEqual(["b"]);
  });

  it("retries a dead letter only when the queue has room, discards and clears", () => {
    const { q, store } = queue();
    const dead = { id: "q_1_aaaa", sessionKey: key, message: "d", idempotencyKey: "k", queuedAt: 1, attempts: 5, lastErrorAt: 1, lastErrorMessage: "e" };
    store.set(deadLetterKey(key), JSON.stringify([dead, { ...dead, id: "q_1_bbbb" }]));
    for (let i = 0; i < QUEUE_LIMIT; i++) q.enqueue(key, `m${i}`);
    expect(q.retryDeadLetter(key, "q_1_aaaa")).toBe(false);
    expect(q.deadLetters(key)).toHaveLength(2);
    q.discardDeadLetter(key, "q_1_aaaa");
    expect(q.deadLetters(key).map((d) => d.id)).toEqual(["q_1_bbbb"]);
    q.clearQueue(key);
    q.clearDeadLetters(key);
    expect(store.values.size).toBe(0);
  });
});

describe("chat rules", () => {
  it.each<[string, string, number, string | null]>([
    ["60 MB video", "video/mp4", 60 * 1024 * 1024, "超过 50 MB 上限"],
    ["10 MB PDF", "application/pdf", 10 * 1024 * 1024, null],
    ["exactly 50 MB", "image/png", 50 * 1024 * 1024, null],
    ["a byte over 50 MB", "audio/ogg", 50 * 1024 * 1024 + 1, "超过 50 MB 上限"],
    ["empty text", "text/plain", 0, null],
    ["markdown", "text/markdown", 10, null],
    ["json", "application/json", 10, null],
    ["zip", "application/zip", 10, "不支持的 MIME: application/zip"],
    ["html", "text/html", 10, "不支持的 MIME: text/html"],
    ["no type", "", 10, "不支持的 MIME: "],
  ])("attachment: %s", (_name, mime, size, refusal) => {
    expect(attachmentRefusal(mime, size)).toBe(refusal);
  });

  it.each<[string, string]>([
    ["# Plan for Monday\nmore", "Plan for Monday"],
    ["```js\ncode\n```\n> - quoted point", "code"],
    ["```\n> - quoted point", "quoted point"],
    ["\n\n  * item", "item"],
    ["一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"],
    ["```\n```", ""],
  ])("title of %j", (message, title) => {
    expect(titleFromMessage(message)).toBe(title);
  });

  it("cleans the model's title answer", () => {
    expect(cleanModelTitle('  "销售  数据\n分析"  ')).toBe("销售 数据 分析");
    expect(cleanModelTitle("【" + "x".repeat(50) + "】")).toBe("x".repeat(40));
  });

  it("keeps the last 50 distinct inputs, newest first", () => {
    const many = Array.from({ length: 50 }, (_, i) => `m${i}`);
    expect(withHistory(many, "m3")).toEqual(["m3", ...many.filter((m) => m !== "m3")]);
    expect(withHistory(many, "new")).toEqual(["new", ...many.slice(0, 49)]);
  });

  it("names sessions and failures", () => {
    expect(mainSessionKey("Ops")).toBe("agent:ops:main");
    expect(agentOfSession("agent:ops:direct:1")).toBe("ops");
    expect(agentOfSession("global")).toBeNull();
    expect(sendFailureText("e".repeat(200))).toBe(`发送失败: ${"e".repeat(120)}`);
    expect(isAgentGone('agent "x" no longer exists in configuration')).toBe(true);
    expect(isAgentGone("Unknown agent: x")).toBe(true);
    expect(isAgentGone("rate limited")).toBe(false);
  });

  it("orders conversations pinned first, then by last update", () => {
    const rows = [
      { key: "a", updatedAt: 1 },
      { key: "b", updatedAt: 3 },
      { key: "c", updatedAt: 2 },
    ];
    expect(orderSessions(rows, ["a"]).map((r) => r.key)).toEqual(["a", "b", "c"]);
  });

  it("offers slash commands, adds the agent's own and never lets them replace a built-in one", () => {
    expect(matchingCommands(BUILT_IN_COMMANDS, "/thi").map((c) => c.name)).toEqual(["/think", "/think low", "/think medium", "/think high"]);
    expect(matchingCommands(BUILT_IN_COMMANDS, "hello")).toEqual([]);
    const merged = withRemoteCommands(BUILT_IN_COMMANDS, {
      commands: [
        { name: "new", description: "remote new" },
        { name: "deploy", description: "Deploy it", category: "ops" },
        { name: "/model-info", category: "model", handledLocally: true },
      ],
    });
    expect(merged.find((c) => c.name === "/new")).toMatchObject({ help: "开新会话", local: true });
    expect(merged.find((c) => c.name === "/deploy")).toMatchObject({ help: "Deploy it", category: "tools", local: false, remote: true });
    expect(merged.find((c) => c.name === "/model-info")).toMatchObject({ help: "/model-info", category: "model", local: true });
    // A second list replaces the first remote ones.
    const again = withRemoteCommands(merged, { commands: [{ name: "other" }] });
    expect(again.filter((c) => c.remote).map((c) => c.name)).toEqual(["/other"]);
    expect(commandOf(again, "/think high")?.command.help).toBe("思考等级:高");
    expect(commandOf(again, "/think  low ")).toMatchObject({ command: { name: "/think" }, rest: "low" });
    expect(commandOf(again, "/steer go left")).toMatchObject({ command: { name: "/steer" }, rest: "go left" });
    expect(commandOf(again, "/nothing")).toBeNull();
  });

  const now = Date.parse("2026-12-15T10:00:00Z");
  it.each<[string, Partial<Parameters<typeof quotaNotice>[0]>, string | null]>([
    ["both low", { perUserDailyUsed: 10, perUserDailyLimit: 100, dailyTokenUsed: 10, dailyTokenLimit: 100 }, null],
    ["personal at 95 %", { perUserDailyUsed: 95, perUserDailyLimit: 100, resetAt: "2026-12-15T12:30:00Z" }, "今日 LLM 用量已达 95% (个人配额) · 2h 30m 后重置"],
    ["enterprise over", { dailyTokenUsed: 300, dailyTokenLimit: 100, resetAt: "2026-12-15T10:45:00Z" }, "今日 LLM 用量已达 150% (企业总额) · 45m 后重置"],
    ["warning only", { perUserDailyUsed: 90, perUserDailyLimit: 100 }, null],
    ["no limits", { perUserDailyUsed: 900, dailyTokenUsed: 900 }, null],
  ])("quota: %s", (_name, fields, notice) => {
    const quota = { dailyTokenUsed: 0, dailyTokenLimit: 0, perUserDailyUsed: 0, perUserDailyLimit: 0, resetAt: null, ...fields };
    expect(quotaNotice(quota, now)).toBe(notice);
  });
});

describe("runtime gate", () => {
  type Script = Record<string, (args?: Record<string, unknown>) => unknown>;
  async function run(script: Script, token: string | null = "jwt-1") {
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const views: GateView[] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const answer = script[cmd];
      if (!answer) throw new Error(`unexpected ${cmd}`);
      return answer(args);
    };
    const gate = new RuntimeGate(invoke, { token, coreBase: "https://core.test", enterpriseId: "org-1" }, (v) => views.push(v));
    await gate.check();
    return { calls: calls.map(([c]) => c), args: calls, last: views.at(-1) ?? null, views, gate };
  }
  const endpoint = { ws_url: "ws://127.0.0.1:1", token: "t", version: "1" };
  const refuse = (text: string) => () => {
    throw text;
  };

  it.each<[string, Script, string[], Partial<GateView> | null]>([
    ["running with an endpoint", { get_openclaw_status: () => ({ status: "running" }), get_openclaw_endpoint: () => endpoint }, ["get_openclaw_status", "get_openclaw_endpoint"], { state: "running", endpoint }],
    ["running without an endpoint", { get_openclaw_status: () => ({ status: "running" }), get_openclaw_endpoint: () => null }, ["get_openclaw_status", "get_openclaw_endpoint"], { state: "running", endpoint: null, error: null }],
    ["idle", { get_openclaw_status: () => ({ status: "idle" }), start_openclaw_runtime: () => null, get_openclaw_endpoint: () => endpoint }, ["get_openclaw_status", "start_openclaw_runtime", "get_openclaw_endpoint"], { state: "running", endpoint }],
    ["failed", { get_openclaw_status: () => ({ status: "failed", last_error: "x" }), start_openclaw_runtime: () => null, get_openclaw_endpoint: () => null }, ["get_openclaw_status", "start_openclaw_runtime", "get_openclaw_endpoint"], { state: "running", endpoint: null }],
    ["installing", { get_openclaw_status: () => ({ status: "installing" }) }, ["get_openclaw_status"], { state: "installing" }],
    ["a refused status", { get_openclaw_status: refuse("boom") }, ["get_openclaw_status"], { error: "boom" }],
    ["a refused start", { get_openclaw_status: () => ({ status: "idle" }), start_openclaw_runtime: refuse("manifest 404 Not Found") }, ["get_openclaw_status", "start_openclaw_runtime"], { state: "failed", error: "manifest 404 Not Found" }],
  ])("%s", async (_name, script, calls, last) => {
    const result = await run(script);
    expect(result.calls).toEqual(calls);
    expect(result.last).toMatchObject(last!);
  });

  it("starts with the mount's token, core base and organisation, and shows it checking first", async () => {
    const result = await run({ get_openclaw_status: () => ({ status: "idle" }), start_openclaw_runtime: () => null, get_openclaw_endpoint: () => endpoint });
    expect(result.args[1]).toEqual(["start_openclaw_runtime", { jwt: "jwt-1", coreBaseUrl: "https://core.test", enterpriseId: "org-1" }]);
    expect(result.views[0]).toMatchObject({ state: "checking", error: null });
  });

  it("shows each phase the native start tells, and stops listening when it ends", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const listen = (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    };
    const views: GateView[] = [];
    const invoke = async (cmd: string) => {
      if (cmd === "get_openclaw_status") return { status: "idle" };
      if (cmd === "get_openclaw_endpoint") return endpoint;
      const tell = handlers.get(START_PHASE_EVENT)!;
      tell({ phase: "downloading" });
      tell({ phase: "nonsense" });
      tell({ phase: "starting" });
      return "running";
    };
    const gate = new RuntimeGate(invoke, { token: "jwt-1", coreBase: "https://core.test", enterpriseId: null }, (v) => views.push(v), () => true, listen);
    await gate.check();
    expect(views.map((v) => v.state)).toEqual(["checking", "downloading", "starting", "running", "running"]);
    expect(handlers.size).toBe(0);
  });

  it("shows a start made again after the gateway ended, with why it ended", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const listen = (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    };
    const views: GateView[] = [];
    const reason = "openclaw exited before becoming ready (exit status: 1): Gateway failed to start: state lease heartbeat did not become ready";
    const invoke = async (cmd: string) => {
      if (cmd === "get_openclaw_status") return { status: "idle" };
      if (cmd === "get_openclaw_endpoint") return endpoint;
      const tell = handlers.get(START_PHASE_EVENT)!;
      tell({ phase: "starting" });
      tell({ phase: "retrying", attempt: 2, attempts: 3, reason });
      tell({ phase: "retrying", attempt: 3, attempts: 3, reason: "openclaw exited before becoming ready (exit status: 78)", repairing: true });
      tell({ phase: "retrying", attempt: "two" });
      return "running";
    };
    const gate = new RuntimeGate(invoke, { token: "jwt-1", coreBase: "https://core.test", enterpriseId: null }, (v) => views.push(v), () => true, listen);
    await gate.check();
    expect(views.map((v) => v.state)).toEqual(["checking", "starting", "retrying", "retrying", "running", "running"]);
    expect(views[2].retry).toEqual({ attempt: 2, attempts: 3, reason, repairing: false });
    expect(views[3].retry).toEqual({ attempt: 3, attempts: 3, reason: "openclaw exited before becoming ready (exit status: 78)", repairing: true });
  });

  it("calls nothing without a token", async () => {
    expect((await run({}, null)).calls).toEqual([]);
  });

  it.each<[string, string | null]>([
    ["GET /manifest → 404", "manifest"],
    ["runtime not found", "manifest"],
    ["Cannot GET /api/v1/x", "manifest"],
    ["connect ECONNREFUSED 127.0.0.1:4200", "connection"],
    ["Connection refused", "connection"],
    ["TypeError: fetch failed", "connection"],
    ["node exited", null],
  ])("hint for %j", (text, hint) => {
    expect(failureHint(text)).toBe(hint);
  });

  it("derives the core and store bases", () => {
    expect(coreBaseOf("https://api.test/api/v1")).toBe("https://api.test");
    expect(coreBaseOf("https://api.test/api/v1/")).toBe("https://api.test");
    expect(storeBase("https://api.test")).toBe("https://api.test/api/v1");
    expect(storeBase("https://api.test/api/v1")).toBe("https://api.test/api/v1");
  });
});

describe("store actions", () => {
  function deps(replies: Record<string, unknown>, refusals: Record<string, string> = {}) {
    const posts: { url: string; body: unknown; headers: Record<string, string> }[] = [];
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const events: [string, unknown][] = [];
    const fetcher = (async (url: string, init: RequestInit) => {
      posts.push({ url, body: init.body ? JSON.parse(String(init.body)) : null, headers: init.headers as Record<string, string> });
      const path = url.replace("https://core.test/api/v1", "");
      if (path in refusals) return new Response(JSON.stringify({ message: refusals[path] }), { status: 403 });
      return new Response(JSON.stringify(replies[path] ?? {}), { status: 200 });
    }) as unknown as typeof fetch;
    const store = new StoreClient({ coreBase: "https://core.test", token: "jwt", enterpriseId: "org", fetch: fetcher });
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "resync_openclaw_agents" || cmd === "uninstall_openclaw_skill") throw "native said no";
      return null;
    };
    return { d: { store, invoke, jwt: "jwt", enterpriseId: "org", dispatch: (e: string, detail: unknown) => void events.push([e, detail]) }, posts, calls, events };
  }

  it("makes no native call for an install that waits for approval", async () => {
    const { d, calls, posts } = deps({ "/market/openclaw/store/skills/web-search/install": { status: "pending" } });
    expect(await installSkill(d, "web-search")).toEqual({ kind: "pending" });
    expect(calls).toEqual([]);
    expect(posts[0].headers).toMatchObject({ Authorization: "Bearer jwt", "X-Enterprise-Id": "org", "Content-Type": "application/json" });
  });

  it("installs natively, resyncs (a refusal ignored) and announces the skill", async () => {
    const { d, calls, events } = deps({ "/market/openclaw/store/skills/web-search/install": { status: "granted" } });
    expect(await installSkill(d, "web-search")).toEqual({ kind: "installed" });
    expect(calls).toEqual([
      ["install_openclaw_skill", { slug: "web-search", jwt: "jwt", enterpriseId: "org" }],
      ["resync_openclaw_agents", { jwt: "jwt", enterpriseId: "org" }],
    ]);
    expect(events).toEqual([["openclaw:skill-installed", { slug: "web-search" }]]);
  });

  it("uninstalls past a native refusal, stops at a cloud refusal", async () => {
    const ok = deps({});
    await uninstallSkill(ok.d, "a");
    expect(ok.calls.map(([c]) => c)).toEqual(["uninstall_openclaw_skill"]);
    const refused = deps({}, { "/market/openclaw/store/skills/a/uninstall": "forbidden here" });
    await expect(uninstallSkill(refused.d, "a")).rejects.toThrow("forbidden here");
    expect(refused.calls).toEqual([]);
  });

  it("adds an agent and connects connectors", async () => {
    const { d, calls, events, posts } = deps({
      "/market/openclaw/agents/install": { agentId: "ops", name: "Ops" },
      "/market/openclaw/store/connectors/shopify/connect": { skillSlug: "shopify-skill" },
      "/market/openclaw/store/connectors/none/connect": {},
    });
    expect(await addAgent(d, "listing-1", true)).toEqual({ agentId: "ops", name: "Ops" });
    expect(posts[0].body).toEqual({ listingId: "listing-1" });
    expect(events).toEqual([["openclaw:agent-added", { agentId: "ops", name: "Ops" }]]);
    expect(await connectConnector(d, "shopify")).toBe("connected");
    expect(await connectConnector(d, "none")).toBe("comingSoon");
    expect(calls.map(([c]) => c)).toEqual(["resync_openclaw_agents", "install_openclaw_skill"]);
  });
});

describe("files panel", () => {
  it("hides dot-names, lists directories first, each group by name", () => {
    const entries = [
      { name: ".git", isDirectory: true },
      { name: "b.txt", isDirectory: false },
      { name: "a", isDirectory: false },
      { name: "src", isDirectory: true },
      { name: ".env", isDirectory: false },
      { name: "docs", isDirectory: true },
    ];
    expect(treeChildren("/home/u/", entries)).toEqual([
      { name: "docs", path: "/home/u/docs", isDirectory: true },
      { name: "src", path: "/home/u/src", isDirectory: true },
      { name: "a", path: "/home/u/a", isDirectory: false },
      { name: "b.txt", path: "/home/u/b.txt", isDirectory: false },
    ]);
    expect(treeChildren("/r", [{ name: ".git", isDirectory: true }, { name: "a", isDirectory: false }]).map((e) => e.path)).toEqual(["/r/a"]);
  });

  it.each<[string, string | null, string]>([
    ["/home/u", "/home/u", "~"],
    ["/home/u/docs", "/home/u", "~/docs"],
    ["/home/u2/docs", "/home/u", "/home/u2/docs"],
    ["/tmp", null, "/tmp"],
  ])("shows %s under home %s as %s", (path, home, shown) => {
    expect(displayPath(path, home)).toBe(shown);
  });
});

describe("failures in the person's words", () => {
  const words = zhErrors.failure;

  // The gate keeps the native rejection as it came: its code says whether its words are the person's.
  it.each<[string, unknown, string]>([
    ["the runtime's parser output", codedFailure({ code: "FAILED", message: "openclaw runtime install failed: parse manifest: missing field `platform`" }), words.runtime.what],
    ["a native message written for the person", codedFailure({ code: "FAILED", message: "下载 openclaw runtime 失败：磁盘空间不足" }), "下载 openclaw runtime 失败：磁盘空间不足"],
    ["a rejection whose words are not the person's", codedFailure({ code: "SESSION_CHANGED", message: "identity changed" }), words.runtime.what],
    ["a failed start without a message: the page's own sentence", new PageFailure("FAILED", "未知错误"), "未知错误"],
    ["a text that came with nothing else is not read", "下载 openclaw runtime 失败：磁盘空间不足", words.runtime.what],
  ])("runtime gate: %s", (_name, error, shown) => {
    expect(runtimeFailureText(error, zh)).toBe(shown);
  });

  it.each<[string, unknown, string]>([
    ["a call while the gateway is down", new GatewayCallError("down", "ws not open"), words.gateway.down],
    ["a dropped connection", new GatewayCallError("down", "ws closed: 1006 "), words.gateway.down],
    ["no answer in time", new GatewayCallError("timeout", "rpc timeout: sessions.list"), words.gateway.timeout],
    ["the gateway's own English refusal", new GatewayCallError("refused", "unknown method: sessions.list"), words.gateway.refused],
    ["the gateway's refusal written for the person", new GatewayCallError("refused", "会话已被删除"), "会话已被删除"],
    ["a local step around a call", new Error("read failed"), words.gateway.refused],
  ])("workspace: %s", (_name, error, shown) => {
    expect(gatewayFailureText(error, zh)).toBe(shown);
  });

  it("a queued message's and a run's kept error read as the person's words", () => {
    expect(queuedFailureText("ws not open", zh)).toBe(words.gateway.queued);
    expect(runFailureText("LLM request failed: 429 Too Many Requests", zh)).toBe(words.gateway.run);
    expect(runFailureText("模型额度已用完", zh)).toBe("模型额度已用完");
  });

  it("the store's refusals keep their status: the kind's words, or the cloud's own reason for a refusal", async () => {
    const reply = (status: number, body: unknown) => (async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;
    const store = (status: number, body: unknown = {}) => new StoreClient({ coreBase: "https://core.test", token: "jwt", enterpriseId: null, fetch: reply(status, body) });
    const failure = async (run: Promise<unknown>) => run.then(() => null, (e: unknown) => e);

    const listed = await failure(store(403).get("/market/openclaw/store/skills"));
    expect(listed).toBeInstanceOf(ApiError);
    expect((listed as ApiError).message).toBe("GET /market/openclaw/store/skills → 403");
    expect(failureText(listed, zh)).toBe(`${words.forbidden.cause}。${words.forbidden.next}`);

    const refused = await failure(store(422, { message: "该技能未对企业开放" }).post("/market/openclaw/store/skills/a/install"));
    expect(failureText(refused, zh)).toBe("该技能未对企业开放");

    const fault = await failure(store(500, { message: "pq: relation missing" }).post("/market/openclaw/store/skills/a/install"));
    expect(failureText(fault, zh)).toBe(`${words.server.cause}。${words.server.next}`);

    const unreachable = (async () => {
      throw new TypeError("fetch failed");
    }) as unknown as typeof fetch;
    const away = await failure(new StoreClient({ coreBase: "https://core.test", token: "jwt", enterpriseId: null, fetch: unreachable }).get("/x"));
    expect(failureText(away, zh)).toBe(`${words.network.cause}。${words.network.next}`);
  });
});

describe("the tool-chain timeline in words", () => {
  it.each<[string, "zh-CN" | "en-US", Record<string, unknown>, string | null]>([
    ["a tool's start", "zh-CN", { stream: "tool", data: { name: "exec", phase: "start" } }, "工具 · 运行命令 · 开始"],
    ["a tool's result, named by the older field", "zh-CN", { stream: "tool", data: { tool: "web_search", phase: "result" } }, "工具 · 搜索网页 · 完成"],
    ["the run's end", "zh-CN", { stream: "lifecycle", data: { phase: "end" } }, "运行 · 结束"],
    ["in English", "en-US", { stream: "tool", data: { name: "read", phase: "update" } }, "Tool · Read a file · in progress"],
    ["names in capitals", "zh-CN", { stream: "TOOL", data: { name: "Browser", phase: "START" } }, "工具 · 操作浏览器 · 开始"],
    ["a tool without words", "zh-CN", { stream: "tool", data: { name: "vorlix_shop_sync", phase: "start" } }, "工具 · 其他工具 · 开始"],
    ["a dotted name is no path into the texts", "zh-CN", { stream: "tool", data: { name: "streams.tool", phase: "other.phases" } }, "工具 · 其他工具 · 其他阶段"],
    ["a stream and a phase without words", "en-US", { stream: "telemetry", data: { phase: "sampled" } }, "Other activity · Another stage"],
    ["nothing named", "zh-CN", { stream: "", data: { name: 3 } }, null],
  ])("%s", async (_name, lang, event, line) => {
    await speak(lang);
    const step = timelineStep(event);
    expect(step === null ? null : timelineLine(step, i18next.getFixedT(lang))).toBe(line);
  });
});

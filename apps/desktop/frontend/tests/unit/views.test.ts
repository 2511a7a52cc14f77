import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import { orderSessions } from "../../src/ai/rules";
import { AGENT_LISTING_ID, CONNECTOR_ID, listingsOf } from "../../src/ai/runtime";
import {
  configSetRequest,
  configSnapshot,
  cronAddParams,
  cronJobs,
  cronListRequest,
  cronUpdateParams,
  decideRequest,
  dialectOf,
  fieldText,
  logsRequest,
  mergeApprovals,
  noticeText,
  parseFieldInput,
  pendingRequest,
  runStatusText,
  scheduleText,
  settingsSections,
  timeseriesRequest,
  usageRequest,
  usageRows,
  valueAt,
  withValueAt,
  type CronDraft,
  type Field,
} from "../../src/ai/views";
import { speak } from "./texts";

// The rules word what they show in the language they are handed.
beforeAll(() => speak("zh-CN"));
const zh = (key: string, options: Record<string, unknown> = {}) => i18next.getFixedT("zh-CN")(key, options);
const en = (key: string, options: Record<string, unknown> = {}) => i18next.getFixedT("en-US")(key, options);

describe("conversation list order", () => {
  it.each<[string, { key: string; updatedAt?: number | null }[], string[], string[]]>([
    ["newest first", [{ key: "a", updatedAt: 1 }, { key: "b", updatedAt: 3 }, { key: "c", updatedAt: 2 }], [], ["b", "c", "a"]],
    ["pinned before newer ones", [{ key: "a", updatedAt: 1 }, { key: "b", updatedAt: 3 }, { key: "c", updatedAt: 2 }], ["a"], ["a", "b", "c"]],
    ["several pinned ordered by update among themselves", [{ key: "a", updatedAt: 1 }, { key: "b", updatedAt: 3 }, { key: "c", updatedAt: 2 }, { key: "d", updatedAt: 9 }], ["c", "a"], ["c", "a", "d", "b"]],
    ["no update time goes last, keeping its place", [{ key: "x" }, { key: "y", updatedAt: null }, { key: "z", updatedAt: 5 }], [], ["z", "x", "y"]],
    ["a pinned key no longer listed changes nothing", [{ key: "a", updatedAt: 1 }, { key: "b", updatedAt: 2 }], ["gone"], ["b", "a"]],
  ])("%s", (_name, rows, pinned, expected) => {
    expect(orderSessions(rows, pinned).map((r) => r.key)).toEqual(expected);
  });
});

describe("method names by gateway", () => {
  const newer = ["exec.approval.list", "exec.approval.resolve", "plugin.approval.list", "plugin.approval.resolve", "config.set"];
  it.each<[string, string[] | null, string, string, string]>([
    ["a gateway that lists nothing keeps the classic names", null, "exec-approval.pending", "plugin-approval.decide", "classic"],
    ["a gateway listing the classic names keeps them", ["exec-approval.pending", "exec.approval.list"], "exec-approval.pending", "plugin-approval.decide", "classic"],
    ["a gateway listing only the newer names gets them", newer, "exec.approval.list", "plugin.approval.resolve", "listed"],
    ["a listing with neither keeps the classic names", ["health"], "exec-approval.pending", "plugin-approval.decide", "classic"],
  ])("%s", (_name, methods, pending, decide, dialect) => {
    const d = dialectOf(methods);
    expect(d).toBe(dialect);
    expect(pendingRequest("exec", d)).toEqual({ method: pending, params: {} });
    expect(decideRequest({ kind: "plugin", id: "p1" }, "deny", d)).toEqual({ method: decide, params: { id: "p1", decision: "deny" } });
  });
});

describe("approvals", () => {
  it("merges tool and plugin approvals oldest first, each once, from either answer shape", () => {
    const exec = {
      approvals: [
        { id: "e2", createdAtMs: 30, request: { command: "rm -rf build", cwd: "/srv", agentId: "main", sessionKey: "agent:main:main" } },
        { id: "e1", createdAtMs: 10, request: { argv: ["ls", "-la"] } },
        { id: "e1", createdAtMs: 10, request: { argv: ["ls", "-la"] } },
        { request: { command: "no id" } },
        "junk",
      ],
    };
    const plugin = [{ id: "p1", createdAt: new Date(20).toISOString(), title: "Post to channel", description: "sends one message" }, { id: "p0", title: "undated" }];
    const merged = mergeApprovals(exec, plugin);
    expect(merged.map((a) => `${a.kind}:${a.id}`)).toEqual(["exec:e1", "plugin:p1", "exec:e2", "plugin:p0"]);
    expect(merged[0].summary).toBe("ls -la");
    expect(merged[1]).toMatchObject({ summary: "Post to channel", detail: "sends one message" });
    expect(merged[2]).toMatchObject({ summary: "rm -rf build", detail: "/srv", agent: "main", sessionKey: "agent:main:main" });
  });

  it.each<[string, unknown, unknown]>([
    ["both empty", [], { approvals: [] }],
    ["answers without lists", null, { ok: true }],
  ])("is empty for %s", (_name, exec, plugin) => {
    expect(mergeApprovals(exec, plugin)).toEqual([]);
  });
});

describe("schedules", () => {
  it.each<[unknown, string]>([
    [{ kind: "cron", expr: "0 9 * * *" }, "Cron 0 9 * * *"],
    [{ kind: "cron", expr: "0 9 * * *", tz: "Asia/Shanghai" }, "Cron 0 9 * * * (Asia/Shanghai)"],
    [{ kind: "every", everyMs: 1_800_000 }, "每 30 分钟"],
    [{ kind: "every", everyMs: 7_200_000 }, "每 2 小时"],
    [{ kind: "every", everyMs: 90_000 }, "每 90 秒"],
    [{ kind: "every", everyMs: 0 }, "-"],
    [{ kind: "at", atMs: 0 }, "一次 1970-01-01T00:00:00.000Z"],
    [null, "-"],
  ])("schedule %j reads %s", (schedule, expected) => {
    expect(scheduleText(schedule, zh)).toBe(expected);
  });

  it.each<[unknown, string]>([
    [{ kind: "every", everyMs: 60_000 }, "Every 1 minute"],
    [{ kind: "every", everyMs: 1_800_000 }, "Every 30 minutes"],
    [{ kind: "every", everyMs: 3_600_000 }, "Every 1 hour"],
    [{ kind: "every", everyMs: 7_200_000 }, "Every 2 hours"],
    [{ kind: "every", everyMs: 90_000 }, "Every 90 seconds"],
    [{ kind: "at", atMs: 0 }, "Once at 1970-01-01T00:00:00.000Z"],
  ])("in English, schedule %j reads %s", (schedule, expected) => {
    expect(scheduleText(schedule, en)).toBe(expected);
  });

  it.each<[string, string]>([
    ["ok", "成功"],
    ["error", "失败"],
    ["skipped", "已跳过"],
    // A state the gateway adds later is its own word, shown as sent.
    ["queued", "queued"],
    ["", ""],
  ])("a run that ended %j reads %j", (status, shown) => {
    expect(runStatusText(status, zh)).toBe(shown);
  });

  it("in English, a run reads Succeeded, Failed or Skipped, and a later state as sent", () => {
    expect(["ok", "error", "skipped", "queued"].map((status) => runStatusText(status, en))).toEqual(["Succeeded", "Failed", "Skipped", "queued"]);
  });

  it("asks for paused jobs too where the gateway leaves them out", () => {
    expect(cronListRequest("classic")).toEqual({ method: "cron.list", params: {} });
    expect(cronListRequest("listed")).toEqual({ method: "cron.list", params: { includeDisabled: true } });
  });

  it("reads jobs from the list, skipping rows without an id", () => {
    const jobs = cronJobs({
      jobs: [
        { id: "j1", name: "report", displayName: "Daily report", enabled: false, agentId: "main", schedule: { kind: "cron", expr: "0 9 * * *" }, payload: { kind: "agentTurn", message: "sum up" }, state: { nextRunAtMs: 5, lastStatus: "ok" } },
        { id: "j2", name: "beat", schedule: { kind: "every", everyMs: 60_000 }, nextRunAtMs: 7, effectiveAgentId: "ops" },
        { name: "no id" },
      ],
    }, zh);
    expect(jobs).toEqual([
      {
        id: "j1",
        name: "Daily report",
        enabled: false,
        schedule: "Cron 0 9 * * *",
        agent: "main",
        message: "sum up",
        nextRunAt: 5,
        lastStatus: "ok",
        draft: { name: "report", agentId: "main", kind: "cron", expr: "0 9 * * *", message: "sum up" },
      },
      { id: "j2", name: "beat", enabled: true, schedule: "每 1 分钟", agent: "ops", message: "", nextRunAt: 7, lastStatus: "", draft: null },
    ]);
  });

  it.each<[string, Record<string, unknown>, CronDraft | null]>([
    ["every whole minutes", { schedule: { kind: "every", everyMs: 1_800_000 }, payload: { kind: "agentTurn", message: "m" } }, { name: "n", agentId: "", kind: "every", expr: "30", message: "m" }],
    ["every 90 seconds", { schedule: { kind: "every", everyMs: 90_000 }, payload: { kind: "agentTurn", message: "m" } }, null],
    ["a cron in a time zone", { schedule: { kind: "cron", expr: "0 9 * * *", tz: "UTC" }, payload: { kind: "agentTurn", message: "m" } }, null],
    ["the gateway's heartbeat", { schedule: { kind: "every", everyMs: 60_000 }, payload: { kind: "heartbeat" } }, null],
    ["a one-off", { schedule: { kind: "at", atMs: 5 }, payload: { kind: "agentTurn", message: "m" } }, null],
  ])("the form edits %s: %j", (_name, row, expected) => {
    expect(cronJobs([{ id: "j", name: "n", ...row }], zh)[0].draft).toEqual(expected);
  });

  it("updates a job with the form's fields, checked as for a new one", () => {
    const form: CronDraft = { name: " Report ", agentId: "", kind: "every", expr: "120", message: "again" };
    expect(cronUpdateParams("j1", form, zh)).toEqual({ ok: true, params: { id: "j1", patch: { name: "Report", schedule: { kind: "every", everyMs: 7_200_000 }, payload: { kind: "agentTurn", message: "again" } } } });
    expect(cronUpdateParams("j1", { ...form, expr: "0" }, zh)).toEqual({ ok: false, error: "间隔应为至少 1 分钟的整数" });
  });

  const draft = (over: Partial<CronDraft>): CronDraft => ({ name: "Report", agentId: "", kind: "cron", expr: "0 9 * * *", message: "sum up", ...over });
  it.each<[string, Partial<CronDraft>, Record<string, unknown> | string]>([
    ["a cron job", {}, { name: "Report", enabled: true, schedule: { kind: "cron", expr: "0 9 * * *" }, sessionTarget: "isolated", wakeMode: "now", payload: { kind: "agentTurn", message: "sum up" } }],
    ["spaces in the expression are tidied", { expr: "  0  9 * * *  1 " }, { schedule: { kind: "cron", expr: "0 9 * * * 1" } }],
    ["an agent goes with it", { agentId: "ops" }, { agentId: "ops" }],
    ["every 15 minutes", { kind: "every", expr: "15" }, { schedule: { kind: "every", everyMs: 900_000 } }],
    ["every 1 minute, the smallest", { kind: "every", expr: "1" }, { schedule: { kind: "every", everyMs: 60_000 } }],
    ["every 0 minutes", { kind: "every", expr: "0" }, "间隔应为至少 1 分钟的整数"],
    ["every 1.5 minutes", { kind: "every", expr: "1.5" }, "间隔应为至少 1 分钟的整数"],
    ["four cron fields", { expr: "0 9 * *" }, "Cron 表达式应有 5 或 6 段"],
    ["no name", { name: "  " }, "请填写任务名称"],
    ["no message", { message: "" }, "请填写要发给 Agent 的消息"],
  ])("form: %s", (_name, over, expected) => {
    const built = cronAddParams(draft(over), zh);
    if (typeof expected === "string") expect(built).toEqual({ ok: false, error: expected });
    else {
      expect(built.ok).toBe(true);
      if (built.ok) expect(built.params).toMatchObject(expected);
      if (built.ok && !("agentId" in expected)) expect(built.params).not.toHaveProperty("agentId");
    }
  });

  it.each<[Partial<CronDraft>, string]>([
    [{ name: "  " }, "Enter a name for the job"],
    [{ message: "" }, "Enter the message to send to the agent"],
    [{ expr: "0 9 * *" }, "A cron expression has 5 or 6 fields"],
    [{ kind: "every", expr: "0" }, "The interval is a whole number of minutes, at least 1"],
  ])("in English, the form %j is refused with %s", (over, expected) => {
    expect(cronAddParams(draft(over), en)).toEqual({ ok: false, error: expected });
  });
});

describe("usage", () => {
  it.each<["day" | "hour", number]>([
    ["day", 30],
    ["hour", 2],
  ])("a %s series asks for %i days", (granularity, days) => {
    expect(timeseriesRequest(granularity, "classic", "agent:main:main")).toEqual({ method: "sessions.usage.timeseries", params: { granularity, days } });
    expect(timeseriesRequest(granularity, "listed", "agent:main:main")).toEqual({ method: "sessions.usage.timeseries", params: { granularity, days, key: "agent:main:main" } });
  });

  it("asks by group and for 100 log lines as the gateway takes it", () => {
    expect(usageRequest("agent", "classic")).toEqual({ method: "sessions.usage", params: { groupBy: "agent" } });
    expect(usageRequest("agent", "listed")).toEqual({ method: "sessions.usage", params: {} });
    expect(logsRequest("classic", "k")).toEqual({ method: "sessions.usage.logs", params: { limit: 100 } });
    expect(logsRequest("listed", "k")).toEqual({ method: "sessions.usage.logs", params: { limit: 100, key: "k" } });
  });

  it.each<[string, unknown, "model" | "agent", [string, number, number | null][]]>([
    ["rows of the group, most tokens first", { groups: [{ key: "a", totalTokens: 5, totalCost: 0.1 }, { key: "b", totalTokens: 9 }] }, "model", [["b", 9, null], ["a", 5, 0.1]]],
    ["the aggregate of the group", { aggregates: { byAgent: [{ agentId: "ops", totals: { totalTokens: 3, totalCost: 0 } }], byModel: [{ model: "m" }] } }, "agent", [["ops", 3, 0]]],
    ["nothing to show", { aggregates: {} }, "model", []],
    ["no answer", null, "model", []],
  ])("%s", (_name, payload, group, expected) => {
    expect(usageRows(payload, group).map((r) => [r.label, r.tokens, r.cost])).toEqual(expected);
  });
});

describe("settings", () => {
  const schema = {
    schema: {
      type: "object",
      properties: {
        gateway: {
          type: "object",
          title: "Gateway",
          properties: {
            port: { type: "integer", minimum: 0, maximum: 65535, title: "Port" },
            bind: { anyOf: [{ type: "string", const: "loopback" }, { type: "string", const: "lan" }] },
            auth: { type: "object", properties: { token: { type: "string" } } },
            verbose: { type: "boolean" },
            origins: { type: "array", items: { type: "string" } },
          },
        },
        ratio: { type: "number", minimum: 0.5 },
        mode: { type: "string", enum: ["a", "b"] },
      },
    },
  };
  const sections = settingsSections(schema);
  const field = (path: string): Field => {
    // The deepest field at the path: a section of one value holds that value's field.
    const find = (list: Field[]): Field | undefined => {
      for (const f of list) {
        const inner = find(f.children);
        if (inner) return inner;
        if (f.path.join(".") === path) return f;
      }
      return undefined;
    };
    return find(sections)!;
  };

  it("builds a form per section from the schema", () => {
    expect(sections.map((s) => [s.path.join("."), s.kind, s.title])).toEqual([
      ["gateway", "group", "Gateway"],
      ["ratio", "group", "ratio"],
      ["mode", "group", "mode"],
    ]);
    expect(sections[0].children.map((c) => [c.path.at(-1), c.kind])).toEqual([
      ["port", "integer"],
      ["bind", "enum"],
      ["auth", "group"],
      ["verbose", "boolean"],
      ["origins", "json"],
    ]);
    expect(field("gateway.bind").options).toEqual(["loopback", "lan"]);
    expect(field("gateway.auth.token").secret).toBe(true);
    expect(field("gateway.port").secret).toBe(false);
    expect(sections[1].children[0]).toMatchObject({ path: ["ratio"], kind: "number" });
  });

  it.each<[string, string, string | boolean, unknown]>([
    ["integer at its lower bound", "gateway.port", "0", 0],
    ["integer at its upper bound", "gateway.port", "65535", 65535],
    ["integer above its bound", "gateway.port", "65536", "不能大于 65535"],
    ["integer with a fraction", "gateway.port", "8.5", "应为整数"],
    ["not a number", "gateway.port", "eight", "应为数字"],
    ["empty input removes the value", "gateway.port", "", undefined],
    ["number below its minimum", "ratio", "0.4", "不能小于 0.5"],
    ["number at its minimum", "ratio", "0.5", 0.5],
    ["an offered choice", "gateway.bind", "lan", "lan"],
    ["a choice not offered", "gateway.bind", "wan", "可选值: loopback, lan"],
    ["a switch", "gateway.verbose", false, false],
    ["JSON list", "gateway.origins", '["vorlix://localhost"]', ["vorlix://localhost"]],
    ["broken JSON", "gateway.origins", "[1,", "JSON 无效"],
    ["markup stays plain text", "gateway.auth.token", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"],
  ])("input: %s", (_name, path, input, expected) => {
    const parsed = parseFieldInput(field(path), input, zh);
    if (typeof expected === "string" && /^(不能|应为|可选值|JSON 无效)/.test(expected)) {
      expect(parsed.ok).toBe(false);
      if (!parsed.ok) expect(parsed.error.startsWith(expected)).toBe(true);
    } else {
      expect(parsed).toEqual({ ok: true, value: expected });
    }
  });

  it("in English, a refused input says why in English", () => {
    const refused = (path: string, input: string) => {
      const parsed = parseFieldInput(field(path), input, en);
      return parsed.ok ? null : parsed.error;
    };
    expect(refused("gateway.port", "65536")).toBe("Must be at most 65535");
    expect(refused("ratio", "0.4")).toBe("Must be at least 0.5");
    expect(refused("gateway.port", "8.5")).toBe("Enter a whole number");
    expect(refused("gateway.port", "eight")).toBe("Enter a number");
    expect(refused("gateway.bind", "wan")).toBe("Choose one of: loopback, lan");
    expect(refused("gateway.origins", "[1,")).toMatch(/^Invalid JSON: /);
  });

  it("edits a copy of the configuration at a path and removes what is emptied", () => {
    const config = { gateway: { port: 1, auth: { token: "t" } }, other: [1] };
    const edited = withValueAt(config, ["gateway", "port"], 2);
    expect(edited).toEqual({ gateway: { port: 2, auth: { token: "t" } }, other: [1] });
    expect(config.gateway.port).toBe(1);
    expect(withValueAt(config, ["gateway", "auth", "token"], undefined)).toEqual({ gateway: { port: 1, auth: {} }, other: [1] });
    expect(withValueAt(config, ["fresh", "deep"], true)).toMatchObject({ fresh: { deep: true } });
    expect(withValueAt(config, ["absent", "deep"], undefined)).toEqual(config);
    expect(valueAt(edited, ["gateway", "auth", "token"])).toBe("t");
    expect(valueAt(edited, ["other", "0"])).toBeUndefined();
    expect(fieldText(field("gateway.origins"), ["a"])).toBe('[\n  "a"\n]');
    expect(fieldText(field("gateway.port"), 0)).toBe("0");
    expect(fieldText(field("gateway.port"), undefined)).toBe("");
  });

  it.each<[string, unknown, "classic" | "listed", Record<string, unknown>]>([
    ["a gateway taking the whole configuration", { config: { a: 1 } }, "classic", { config: { a: 2 } }],
    ["a gateway taking its text and the hash it was read at", { raw: "{}", parsed: { a: 1 }, hash: "h1" }, "listed", { raw: '{\n  "a": 2\n}', baseHash: "h1" }],
    ["a bare configuration", { a: 1 }, "classic", { config: { a: 2 } }],
  ])("saves to %s", (_name, payload, dialect, params) => {
    const snapshot = configSnapshot(payload);
    expect(snapshot.config).toEqual({ a: 1 });
    expect(configSetRequest({ ...snapshot.config, a: 2 }, snapshot, dialect)).toEqual({ method: "config.set", params });
  });
});

describe("gateway notices", () => {
  const now = 1_000_000;
  it.each<[string, unknown, string | null]>([
    ["shutdown", { reason: "update", restartUntil: now + 30_000 }, "OpenClaw 网关正在关闭: update,预计 30 秒内重启"],
    ["shutdown", { reason: "update", restartUntil: now + 1 }, "OpenClaw 网关正在关闭: update,预计 1 秒内重启"],
    ["shutdown", { reason: "stop", restartUntil: now - 1 }, "OpenClaw 网关正在关闭: stop"],
    ["shutdown", {}, "OpenClaw 网关正在关闭"],
    ["shutdown", null, "OpenClaw 网关正在关闭"],
    ["update.available", { updateAvailable: { version: "2026.10.1" } }, "OpenClaw 有新版本可用: 2026.10.1"],
    ["update.available", { updateAvailable: null }, null],
    ["update.available", {}, null],
    ["presence", { reason: "x" }, null],
  ])("%s %j", (event, payload, expected) => {
    expect(noticeText(event, payload, now, zh)).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ["shutdown", { reason: "update", restartUntil: now + 30_000 }, "The OpenClaw gateway is shutting down: update; it restarts within 30 seconds"],
    ["shutdown", { restartUntil: now + 1 }, "The OpenClaw gateway is shutting down; it restarts within 1 second"],
    ["shutdown", {}, "The OpenClaw gateway is shutting down"],
    ["update.available", { updateAvailable: { version: "2026.10.1" } }, "A new OpenClaw version is available: 2026.10.1"],
  ])("in English, %s %j", (event, payload, expected) => {
    expect(noticeText(event, payload, now, en)).toBe(expected);
  });
});

describe("market listings", () => {
  it.each<[string, unknown, string[], [string, string, string][]]>([
    ["agents in items, by listing id", { items: [{ listingId: "l1", id: "a1", name: "Ops", description: "d" }, { id: "a2", title: "Sales" }] }, AGENT_LISTING_ID, [["l1", "Ops", "d"], ["a2", "Sales", ""]]],
    ["connectors as a bare list", [{ platformId: "shopify", name: "Shopify" }, { platform: "etsy" }, null, { name: "no id" }], CONNECTOR_ID, [["shopify", "Shopify", ""], ["etsy", "etsy", ""]]],
    ["wrapped in data", { data: [{ id: "x" }] }, CONNECTOR_ID, [["x", "x", ""]]],
    ["no list", { total: 0 }, AGENT_LISTING_ID, []],
  ])("%s", (_name, payload, fields, expected) => {
    expect(listingsOf(payload, fields).map((l) => [l.id, l.name, l.description])).toEqual(expected);
  });
});

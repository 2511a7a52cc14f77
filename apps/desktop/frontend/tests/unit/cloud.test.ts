import { describe, expect, it } from "vitest";
import { describeErrorBody } from "../../src/wire/errors";
import { query } from "../../src/api/query";
import { FIRST_DELAY_MS, MAX_DELAY_MS, nextDelay } from "../../src/api/backoff";
import { compareVersions, updateChipFor } from "../../src/api/updates";
import { loadAllTasks, REPEATED_CURSOR, TASK_STATES, taskStateWords } from "../../src/api/tasks";
import zhCloud from "../../public/locales/zh-CN/cloud.json";
import enCloud from "../../public/locales/en-US/cloud.json";
import zhCommon from "../../public/locales/zh-CN/common.json";
import { normaliseExternalUrl } from "../../src/app/external";

describe("error replies", () => {
  it.each([
    ["message list joined", { message: ["a", "b"] }, "UNKNOWN", "a; b"],
    ["nested error object", { error: { code: "X", message: "m" } }, "X", "m"],
    ["error as a code string", { error: "BAD_THING", message: "nope" }, "BAD_THING", "nope"],
    ["top-level code", { code: "C", message: "text" }, "C", "text"],
    ["nothing readable", "<html>", "UNKNOWN", "Bad Gateway"],
    ["nested object without message", { error: { code: "Y" }, message: "outer" }, "Y", "outer"],
  ])("%s", (_name, body, code, message) => {
    expect(describeErrorBody(body, "Bad Gateway")).toMatchObject({ code, message });
  });
});

describe("query strings", () => {
  it.each([
    [{}, ""],
    [{ a: 1, b: "x y" }, "?a=1&b=x%20y"],
    [{ a: "", b: undefined, c: null, d: Number.NaN, e: 0 }, "?e=0"],
    [{ unread: "true", limit: 20 }, "?unread=true&limit=20"],
  ])("%j", (params, want) => {
    expect(query(params)).toBe(want);
  });
});

describe("reconnect delay", () => {
  it("starts at 2 s, doubles, stops at 60 s", () => {
    const seen: number[] = [];
    let delay: number | null = null;
    for (let i = 0; i < 8; i++) seen.push((delay = nextDelay(delay)));
    expect(seen).toEqual([FIRST_DELAY_MS, 4000, 8000, 16000, 32000, MAX_DELAY_MS, MAX_DELAY_MS, MAX_DELAY_MS]);
  });
});

describe("update chip", () => {
  const train = (component: Record<string, unknown>) => ({ components: [{ component: "seller", componentType: "app", ...component }] });
  it.each([
    ["minVersion above the app", "v0.1.30", train({ version: "0.1.31", minVersion: "0.1.31" }), "forced"],
    ["recommended without minVersion", "v0.1.30", train({ version: "0.1.31", enforcement: "recommended" }), "recommended"],
    ["forced enforcement", "0.1.30", train({ version: "0.2.0", enforcement: "forced" }), "forced"],
    ["other enforcement", "0.1.30", train({ version: "0.1.31", enforcement: "soft" }), "optional"],
    ["same version", "0.1.30", train({ version: "0.1.30" }), null],
    ["newer app", "0.2.0", train({ version: "0.1.31" }), null],
    ["pre-release suffix ignored", "0.1.30-beta.2", train({ version: "0.1.30" }), null],
    ["service component ignored", "0.1.0", { components: [{ component: "seller", componentType: "service", version: "9.0.0" }] }, null],
    ["no seller component", "0.1.0", { components: [] }, null],
  ])("%s", (_name, app, releases, level) => {
    expect(updateChipFor(app, releases)?.level ?? null).toBe(level);
  });

  it.each([
    ["1.2", "1.2.0", 0],
    ["v1.10.0", "1.9.9", 1],
    ["1.0.0+build", "1.0.0", 0],
    ["x", "0.0.1", -1],
  ])("compares %s with %s", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
});

describe("background task list", () => {
  const pages = (replies: Record<string, unknown>) => {
    const asked: string[] = [];
    const get = async (path: string) => {
      asked.push(path);
      const cursor = new URL(`http://x${path}`).searchParams.get("cursor") ?? "";
      return replies[cursor];
    };
    return { asked, get };
  };

  it("follows nextCursor across pages", async () => {
    const { asked, get } = pages({
      "": { data: [{ id: "1" }], nextCursor: "c2" },
      c2: { data: [{ id: "2" }], nextCursor: "c3" },
      c3: { data: [{ id: "3" }] },
    });
    expect((await loadAllTasks(get)).map((t) => t.id)).toEqual(["1", "2", "3"]);
    expect(asked[1]).toBe("/cloud-vm-create/operations?background=true&cursor=c2");
  });

  it("stops when the cloud returns a cursor twice", async () => {
    const { get } = pages({
      "": { data: [{ id: "1" }], nextCursor: "c2" },
      c2: { data: [{ id: "2" }], nextCursor: "c2" },
    });
    await expect(loadAllTasks(get)).rejects.toThrow(REPEATED_CURSOR);
  });
});

describe("a background task's state", () => {
  const has = (key: string) => {
    const [ns, path] = key.split(":") as [string, string];
    let node: unknown = ({ cloud: zhCloud, common: zhCommon } as Record<string, unknown>)[ns];
    for (const part of path.split(".")) node = (node as Record<string, unknown> | undefined)?.[part];
    return typeof node === "string";
  };

  it.each<[string, unknown, { key: string; colour: string; known: boolean } | null]>([
    ["a state of the creation", "network-review", { key: "cloud:tasks.states.network-review", colour: "red", known: true }],
    ["a creation under way", "agent", { key: "cloud:tasks.states.agent", colour: "blue", known: true }],
    ["a ready machine", "ready", { key: "cloud:tasks.states.ready", colour: "green", known: true }],
    ["a shared status word", "running", { key: "common:statuses.running", colour: "green", known: true }],
    ["a state this app does not know", "awaiting_payment", { key: "cloud:tasks.stateOther", colour: "gray", known: false }],
    // A key path or a namespace in the cloud's word is never looked up as a text key.
    ["a key path", "app.initializing", { key: "cloud:tasks.stateOther", colour: "gray", known: false }],
    ["a namespace", "common:statuses.running", { key: "cloud:tasks.stateOther", colour: "gray", known: false }],
    ["an empty state", "", null],
    ["no state", undefined, null],
    ["not a text", 3, null],
  ])("%s", (_name, state, words) => {
    expect(taskStateWords(state, has)).toEqual(words);
  });

  it("every state the view names has words in both languages", () => {
    for (const texts of [zhCloud, enCloud] as unknown as { tasks: { states: Record<string, string>; stateOther: string } }[]) {
      for (const state of TASK_STATES) expect(texts.tasks.states[state], state).toBeTruthy();
      expect(texts.tasks.stateOther).toBeTruthy();
    }
  });
});

describe("external links", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["//cdn.example.com/x", "https://cdn.example.com/x"],
    ["example.com/path", "https://example.com/path"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["not a link", null],
    ["", null],
  ])("%s", (raw, want) => {
    expect(normaliseExternalUrl(raw)).toBe(want);
  });
});

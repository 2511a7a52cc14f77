// The cloud's values in the person's words: a value with words reads as them, in either
// spelling the cloud uses; one without reads as the "unknown" words, never as itself.
import { beforeAll, describe, expect, it } from "vitest";
import { auditActionWords, lookup, sharePermissionWords, statusKnown, statusWords, type Texts } from "../../src/i18n/cloudWords";
import { LANGS, resources, speak, type Lang } from "./texts";

/** A language's texts as the app holds them, without i18next. */
function textsOf(lang: Lang): Texts {
  const all = resources(lang);
  const at = (key: string): unknown => {
    const [ns, path] = key.includes(":") ? (key.split(":") as [string, string]) : ["common", key];
    let node: unknown = all[ns];
    for (const part of path.split(".")) node = node && typeof node === "object" ? (node as Record<string, unknown>)[part] : undefined;
    return node;
  };
  return { exists: (key) => at(key) !== undefined, t: (key) => at(key) };
}

const table: Texts = {
  exists: (key) => key in WORDS,
  t: (key) => WORDS[key],
};
const WORDS: Record<string, unknown> = {
  "common:statuses.running": "运行中",
  "common:statuses.pending_approval": "待审批",
  "common:statuses.auth-failed": "登录失败",
  "common:statuses.group": { nested: "不是一段文字" },
  "sharing:statuses.pending": "等待对方接受",
  "common:statuses.pending": "待处理",
  "common:statusUnknown": "未知状态",
  "sharing:permissions.use": "可使用",
  "sharing:permissionUnknown": "其他权限",
};

describe("status words", () => {
  it.each<[string, unknown, string | undefined, string]>([
    ["a value with words", "running", undefined, "运行中"],
    ["in capitals", "RUNNING", undefined, "运行中"],
    ["with a dash where the words have an underscore", "pending-approval", undefined, "待审批"],
    ["with an underscore where the words have a dash", "AUTH_FAILED", undefined, "登录失败"],
    ["with spaces around", "  running ", undefined, "运行中"],
    ["the page's own words first", "pending", "sharing", "等待对方接受"],
    ["the shared words where the page has none", "running", "sharing", "运行中"],
    ["the shared words without a page", "pending", undefined, "待处理"],
    ["a value never heard of", "pending_owner_ack", undefined, "未知状态"],
    ["a text path is no key", "statuses.running", undefined, "未知状态"],
    ["a namespace is no key", "common:statusUnknown", undefined, "未知状态"],
    ["a group of texts is no words", "group", undefined, "未知状态"],
    ["a number", 3, undefined, "未知状态"],
    ["an object", { state: "running" }, undefined, "未知状态"],
    ["nothing", undefined, undefined, ""],
    ["null", null, undefined, ""],
    ["the empty text", "", undefined, ""],
    ["only spaces", "   ", undefined, ""],
  ])("%s", (_name, value, ns, words) => {
    expect(statusWords(value, ns, table)).toBe(words);
    expect(statusKnown(value, ns, table)).toBe(words !== "" && words !== "未知状态");
  });

  it("a share's permission reads as its words, an unknown one as the unknown words", () => {
    expect([sharePermissionWords("use", table), sharePermissionWords("USE", table), sharePermissionWords("root", table), sharePermissionWords("", table)]).toEqual([
      "可使用",
      "可使用",
      "其他权限",
      "",
    ]);
  });
});

// The values the cloud sends on the compact window, the account's shares and passkeys, the
// machines and the machine-creation dialogs: each has words of its own in both languages.
const CLOUD_STATUSES: [string, string[]][] = [
  ["agent tasks", ["queued", "pending", "running", "completed", "succeeded", "failed", "cancelled", "canceled", "timeout"]],
  ["devices", ["online", "offline", "unknown", "active", "disabled"]],
  ["exit IPs", ["active", "available", "bound", "unbound", "allocating", "releasing", "retired", "expired"]],
  ["shares", ["pending", "pending_approval", "accepted", "approved", "rejected", "denied", "revoked", "expired", "active"]],
  ["passkeys", ["active", "revoked", "disabled"]],
  ["machines", ["creating", "starting", "running", "stopping", "stopped", "rebooting", "terminated", "deleted", "error", "initializing", "deploying"]],
  ["zones", ["available", "sold_out", "unavailable"]],
];
const CREATION_STATUSES = ["creating", "provisioning", "network", "agent", "checking", "ready", "failed", "needs-review", "network-review", "deleted"];
const PERMISSIONS = ["view", "use", "manage"];

describe.each(LANGS)("in %s", (lang) => {
  const texts = textsOf(lang);
  it("every status the cloud sends on these pages has words of its own", () => {
    const missing = CLOUD_STATUSES.flatMap(([what, values]) => values.filter((v) => !statusKnown(v, undefined, texts)).map((v) => `${what}: ${v}`));
    missing.push(...CREATION_STATUSES.filter((v) => !statusKnown(v, "cloud", texts)).map((v) => `creation: ${v}`));
    missing.push(...PERMISSIONS.filter((v) => lookup(v, ["sharing:permissions"], texts) === null).map((v) => `permission: ${v}`));
    expect(missing).toEqual([]);
  });

  it("the unknown words are words, not the value", () => {
    const unknown = statusWords("zz_unheard", undefined, texts);
    expect(unknown).not.toBe("");
    expect(unknown).not.toContain("zz_unheard");
    expect(sharePermissionWords("zz_unheard", texts)).not.toContain("zz_unheard");
  });
});

describe("through the app's texts", () => {
  beforeAll(() => speak("zh-CN"));
  it("follows the interface's language", async () => {
    expect(statusWords("revoked")).toBe("已撤销");
    await speak("en-US");
    expect([statusWords("revoked"), statusWords("zz_unheard")]).toEqual(["Revoked", "Unknown status"]);
    await speak("zh-CN");
    expect(statusWords("zz_unheard")).toBe("未知状态");
  });
});

describe("audit actions", () => {
  beforeAll(() => speak("zh-CN"));
  // The cloud's action keys as the audit log sends them, and their words in each language.
  it.each<[string, unknown, string, string]>([
    ["a record and a deed", "account.launch", "账号 · 启动浏览器", "Account · browser launched"],
    ["a deed in the past tense", "member.created", "成员 · 新建", "Member · created"],
    ["parts joined by a colon", "user:login", "用户 · 登录", "User · signed in"],
    ["a deed alone", "logout", "退出登录", "signed out"],
    ["an unknown record", "zz_area.launch", "其他操作", "Other action"],
    ["an unknown deed", "account.zz_deed", "其他操作", "Other action"],
    ["a key path that is not an action", "common:statuses", "其他操作", "Other action"],
    ["nothing sent", "", "", ""],
    ["not a text", 42, "其他操作", "Other action"],
  ])("%s reads in words, never as the key", async (_what, value, zh, en) => {
    await speak("zh-CN");
    expect(auditActionWords(value)).toBe(zh);
    await speak("en-US");
    expect(auditActionWords(value)).toBe(en);
    await speak("zh-CN");
  });
});

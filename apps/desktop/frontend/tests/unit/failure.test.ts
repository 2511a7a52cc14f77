// Failures in the person's words, the client's own return from offline, and how values
// of a list read.
import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ApiError, BadReplyError, NetworkError, PageFailure } from "../../src/wire/errors";
import { failureKind, failureText, failureWords, peerFailureText, writtenForPerson, type FailureKind } from "../../src/wire/failure";
import { isOnline, onRecovered, setOnline } from "../../src/api/online";
import { recheckDelay, startRecovery } from "../../src/api/recovery";
import { cellKind, formatBytes, formatMoney } from "../../src/views/rows";
import zhErrors from "../../public/locales/zh-CN/errors.json";
import { LaunchFailure } from "../../src/browser/failures";
import { codedFailure } from "../../src/native/failure";
import { speak } from "./texts";
import { readsIn, textLanguage } from "../../src/i18n/language";

describe("failure kinds", () => {
  it.each<[string, unknown, FailureKind]>([
    ["no reply at all", new NetworkError(new TypeError("Load failed")), "network"],
    ["fetch outside the main client", new TypeError("Failed to fetch"), "network"],
    ["an expired sign-in", new ApiError(401, "UNAUTHORIZED", "jwt expired", true), "signedOut"],
    ["a missing right", new ApiError(403, "FORBIDDEN", "no", true), "forbidden"],
    ["a gone item", new ApiError(404, "UNKNOWN", "Not Found"), "notFound"],
    ["a busy item", new ApiError(409, "BUSY", "正在计算中", true), "inProgress"],
    ["a run not finished", new ApiError(409, "RUN_IN_PROGRESS", "上一次运行尚未结束", true), "inProgress"],
    ["a locked item", new ApiError(423, "UNKNOWN", "Locked"), "inProgress"],
    ["a name taken", new ApiError(409, "NAME_TAKEN", "已有同名脚本", true), "conflict"],
    ["a conflict without a code", new ApiError(409, "UNKNOWN", "already linked", true), "conflict"],
    ["a refused form", new ApiError(422, "INVALID", "name is required", true), "invalid"],
    ["too many requests", new ApiError(429, "RATE", "slow down", true), "throttled"],
    ["a gateway time-out", new ApiError(504, "UNKNOWN", "Gateway Timeout"), "timeout"],
    ["a server fault", new ApiError(500, "UNKNOWN", "boom", true), "server"],
    ["an unreadable reply", new BadReplyError(new SyntaxError("Unexpected token <")), "badReply"],
    ["a parser's complaint from the native side", "parse manifest: missing field `platform`", "unknown"],
  ])("%s", (_name, error, kind) => {
    expect(failureKind(error)).toBe(kind);
  });

  const t = (key: string, options?: Record<string, unknown>) => {
    const [, path] = key.split(":");
    let node: unknown = zhErrors;
    for (const part of (path ?? key).split(".")) node = (node as Record<string, unknown>)?.[part];
    return String(node ?? key).replace("{{what}}", String(options?.what ?? ""));
  };

  it("says what happened and what to do; the technical text only in the detail", () => {
    const words = failureWords(new NetworkError(new TypeError("Load failed")), t, "加载云主机");
    expect(words.message).toBe("加载云主机没有完成：无法连接到云端。");
    expect(words.next).toContain("请检查网络连接");
    expect(`${words.message}${words.next}`).not.toContain("Load failed");
    expect(words.detail).toContain("Load failed");
    expect(words.reason).toBeNull();
  });

  it("a refusal the cloud explains keeps its words; a server fault keeps them in the detail", () => {
    expect(failureWords(new ApiError(409, "BUSY", "正在计算中", true), t).reason).toBe("正在计算中");
    expect(failureWords(new ApiError(404, "UNKNOWN", "Not Found", false), t).reason).toBeNull();
    const fault = failureWords(new ApiError(500, "UNKNOWN", "pq: relation missing", true), t);
    expect(fault.reason).toBeNull();
    expect(fault.detail).toContain("pq: relation missing");
  });

  it("every kind has words in both languages", async () => {
    type Words = { failure: Record<string, { cause: string; what: string; next: string }> };
    const en = (await import("../../public/locales/en-US/errors.json")).default as unknown as Words;
    const zh = zhErrors as unknown as Words;
    for (const kind of ["network", "timeout", "signedOut", "forbidden", "notFound", "conflict", "inProgress", "invalid", "throttled", "server", "badReply", "unknown"]) {
      for (const texts of [zh, en]) {
        expect(texts.failure[kind]?.what, kind).toContain("{{what}}");
        expect(texts.failure[kind]?.next, kind).toBeTruthy();
        expect(texts.failure[kind]?.cause, kind).toBeTruthy();
      }
    }
  });

  const inline = (key: string, options?: Record<string, unknown>) =>
    key === "errors:failure.inline" ? `${options?.cause}。${options?.next}` : t(key, options);

  it.each<[string, unknown, string]>([
    ["no reply", new NetworkError(new TypeError("Load failed")), "无法连接到云端。请检查网络连接；连接恢复后页面会自动重新加载。"],
    ["no reply to a read", new NetworkError(new TypeError("Load failed"), "GET"), "无法连接到云端。请检查网络连接；连接恢复后页面会自动重新加载。"],
    // A submission is not sent again by itself once the cloud is back: the person sends it.
    ["no reply to a submission", new NetworkError(new TypeError("Load failed"), "POST"), "无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
    ["no reply to a removal", new NetworkError(new TypeError("Load failed"), "DELETE"), "无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
    ["a refusal the cloud explains", new ApiError(422, "INVALID", "IP 容量不足", true), "IP 容量不足"],
    ["a refusal with only a status", new ApiError(400, "UNKNOWN", "Bad Request"), "云端拒绝了这次请求。请检查填写的内容后重试；若不清楚原因，请联系管理员。"],
    ["a server fault with a database's words", new ApiError(500, "UNKNOWN", "pq: relation missing", true), "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。"],
    ["an expired sign-in", new ApiError(401, "UNAUTHORIZED", "jwt expired", true), "登录已过期。请重新登录后再试。"],
    ["the native side's message for the person", codedFailure({ code: "FAILED", message: "读 manifest.json 失败: 文件不存在" }), "读 manifest.json 失败: 文件不存在"],
    ["a native fault's text in another language: its code's words", codedFailure({ code: "FAILED", message: "no such process" }), "操作没有完成，请重试；若重复发生请查看诊断日志"],
    // The page's own sentence stands, its status beside it; a request helper's raw text never does.
    ["the page's own sentence", new PageFailure("CLOUD_FAILED", "会话续期暂时失败（HTTP 503），请稍后重试", { status: 503 }), "会话续期暂时失败（HTTP 503），请稍后重试"],
    ["a request helper's raw text", new ApiError(400, "UNKNOWN", 'API 400 /users/me/avatar: {"code":"TOO_LARGE","message":"头像太大"}'), "云端拒绝了这次请求。请检查填写的内容后重试；若不清楚原因，请联系管理员。"],
    // A text that came with neither a code nor a status is not read.
    ["a bare text", "读 manifest.json 失败: 文件不存在", "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。"],
    ["a plain error", new Error("浏览器启动失败，请重试；若重复发生请查看诊断日志"), "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。"],
    ["a library's own words from the native side", new Error("no such process"), "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。"],
    ["a parser's complaint", "openclaw runtime install failed: parse manifest: missing field `platform`", "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。"],
    ["an internal name", { message: "session changed" }, "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。"],
  ])("inside a page's sentence: %s", (_name, error, shown) => {
    expect(failureText(error, inline)).toBe(shown);
  });

  // A native rejection's code alone says whether its text is the person's: the same words
  // under a code of a refusal are shown, under a fault's code they stay in the detail.
  it.each<[string, string, boolean]>([
    ["a refusal", "REFUSED", true],
    ["something not ready", "NOT_READY", true],
    ["something gone", "NOT_FOUND", true],
    ["a half-done step", "PARTLY_DONE", true],
    ["a fault", "FAILED", true],
    ["a cloud call", "CLOUD_FAILED", false],
    ["a busy lock", "LOCK_BUSY", false],
    ["a time-out", "TIMED_OUT", false],
    ["arguments", "INVALID_ARGUMENT", false],
  ])("a native rejection's words by its code: %s", (_name, code, shown) => {
    for (const words of ["请先启动主账号浏览器", "读 manifest.json 失败: 文件不存在"]) {
      const text = failureText(codedFailure({ code, message: words }), inline, "页面自己的话");
      expect(text, words).toBe(shown ? words : "页面自己的话");
    }
  });

  // A sentence for the person may name a file, a port or a count; one that passes on a
  // status line, an exception or a parser's complaint is not theirs.
  it.each<[string, string, boolean]>([
    ["the native side's sentence naming a file", "读 manifest.json 失败: 文件不存在", true],
    ["a fixed launch message", "浏览器启动失败，请重试；若重复发生请查看诊断日志", true],
    ["a sentence with a port and a count", "端口 18789 被占用，已重试 3 次，请关闭占用的程序后重试", true],
    ["a sentence naming the protocol without a status", "HTTP 代理认证失败，请检查代理的用户名和密码", true],
    ["a step's prefix over a sentence", "token 任务失败: 登录已过期，请重新登录", true],
    ["Chinese that decodes", "解析 manifest 失败，请检查网络后重试", true],
    ["a status code", "拉取 manifest 失败: HTTP 404 Not Found", false],
    ["a status line with its version", "下载失败: HTTP/1.1 502", false],
    ["a status in other words", "上传失败：HTTP status 500", false],
    ["a status text alone", "下载运行环境失败：Not Found", false],
    ["an exception's name", "启动失败: TypeError: fetch failed", false],
    ["a native runtime's exception", "写入配置失败: std::filesystem::filesystem_error", false],
    ["a parser's complaint", "读取配置失败: missing field `platform` at line 3 column 5", false],
    ["a reader's complaint", "读取答复失败: Unexpected token < in JSON", false],
    ["a network code", "连接网关失败: ECONNREFUSED 127.0.0.1:18789", false],
    ["an operating system's error", "写入失败: No such file or directory (os error 2)", false],
    ["a script's failure", "加载失败: Cannot read properties of undefined (reading 'id')", false],
    ["English words", "no such process", false],
    ["nothing", "", false],
  ])("written for the person: %s", (_name, text, personal) => {
    expect(writtenForPerson(text)).toBe(personal);
  });

  it("a text without a code or a status reads as the words of its kind; the text stays in the detail", () => {
    const native = "拉取 manifest 失败: HTTP 404 Not Found";
    expect(failureText(native, inline)).toBe("出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。");
    expect(failureText(native, inline, "AI 助手的运行环境没有准备好")).toBe("AI 助手的运行环境没有准备好");
    expect(failureWords(native, inline).detail).toBe(native);
    // A refusal the cloud explains in its body carries its status and code: its words are not judged.
    expect(failureWords(new ApiError(422, "INVALID", "IP 容量不足", true), inline).reason).toBe("IP 容量不足");
    // One whose message is only the status text explained nothing.
    const bare = failureWords(new ApiError(400, "UNKNOWN", "Bad Request", false), inline);
    expect([bare.reason, bare.explained]).toEqual([null, false]);
  });

  // The free texts that carry nothing else (a mailbox probe, a cookie check, a gateway's
  // refusal) are judged by their words; the page's sentence stands in for a raw one.
  it.each<[string, unknown, string]>([
    ["a sentence", "邮箱连接成功，但未找到收件箱", "邮箱连接成功，但未找到收件箱"],
    ["a status line", "拉取失败: HTTP 502", "页面自己的话"],
    ["English", "connection refused", "页面自己的话"],
    ["nothing", undefined, "页面自己的话"],
  ])("a peer's free text: %s", (_name, text, shown) => {
    expect(peerFailureText(text, inline, "页面自己的话", true)).toBe(shown);
  });

  it("a page's own sentence stands in for words not written for the person, never for a known kind", () => {
    expect(failureText(new Error("session changed"), inline, "登录失败,请重试")).toBe("登录失败,请重试");
    expect(failureText("", inline, "恢复未确认，请刷新服务器状态后重试")).toBe("恢复未确认，请刷新服务器状态后重试");
    expect(failureText(new PageFailure("SESSION_CHANGED", "登录身份已变化，请重新确认恢复"), inline, "恢复未确认")).toBe("登录身份已变化，请重新确认恢复");
    expect(failureText("登录身份已变化，请重新确认恢复", inline, "恢复未确认")).toBe("恢复未确认");
    expect(failureText(new NetworkError(new TypeError("Failed to fetch")), inline, "登录失败,请重试")).toBe(
      "无法连接到云端。请检查网络连接；连接恢复后页面会自动重新加载。",
    );
  });
});

describe("failures in the English interface", () => {
  beforeAll(() => speak("zh-CN"));
  const en = (key: string, options: Record<string, unknown> = {}) => i18next.getFixedT("en-US")(key, options);
  const zh = (key: string, options: Record<string, unknown> = {}) => i18next.getFixedT("zh-CN")(key, options);
  const unforeseen = "Something unexpected went wrong. Try again; if it keeps happening, contact support with the details.";

  it.each<[string, unknown, string | undefined, string]>([
    ["a refusal the cloud explains in Chinese", new ApiError(422, "INVALID", "IP 容量不足", true), undefined, "The cloud refused this request. Check what you entered and try again; if the reason is unclear, ask an administrator."],
    ["a refusal explained in Chinese under a code with words", new ApiError(422, "QUOTA_EXCEEDED", "该地区的弹性 IP 配额已用完", true), undefined, "The quota is used up. Release what you no longer use, or ask an administrator to raise the quota."],
    ["a refusal the cloud explains in English", new ApiError(422, "INVALID", "Not enough IP capacity", true), undefined, "Not enough IP capacity"],
    ["the native side's Chinese message", "读 manifest.json 失败: 文件不存在", undefined, unforeseen],
    ["the native side's Chinese message, with the page's English sentence", new Error("绑定失败：端口被占用"), "Binding failed, try again", "Binding failed, try again"],
    ["the native side's Chinese message, with a Chinese page sentence", "登录身份已变化，请重新确认恢复", "恢复未确认", unforeseen],
    ["a library's own words", new Error("no such process"), undefined, unforeseen],
    ["no reply", new NetworkError(new TypeError("Load failed")), undefined, "The cloud could not be reached. Check the network connection; the page reloads by itself once it is back."],
    ["a launch failure: its code's words", new LaunchFailure("ACCOUNT_SYNC_PAUSED"), undefined, "An administrator has paused this account's sync. Ask an administrator."],
    ["a launch failure that sends to the log", new LaunchFailure("BROWSER_START_FAILED"), "Launch failed", "The browser failed to start. Try again; if it happens again, see the diagnostic log."],
    ["an unknown code", Object.assign(new Error("出错了"), { code: "NO_SUCH_CODE" }), undefined, unforeseen],
  ])("%s", (_name, error, fallback, shown) => {
    expect(failureText(error, en, fallback)).toBe(shown);
  });

  it("a Chinese text is never the English sentence: the cloud's reason and the native text stay in the detail", () => {
    const refused = failureWords(new ApiError(409, "ROLE_EXISTS", "角色名称已存在", true), en, "Saving the role");
    // The code's words stand in for the Chinese reason.
    expect(refused.reason).toBe("A role with this name already exists. Choose another name.");
    // The cloud did explain it: a page that has its own words for an explained refusal uses them.
    expect(refused.explained).toBe(true);
    expect(failureWords(new ApiError(500, "UNKNOWN", "服务异常", true), en).explained).toBe(false);
    expect(refused.message).toBe("Saving the role did not complete: it conflicts with what already exists or with the current state.");
    expect(failureWords(new ApiError(409, "NO_WORDS_FOR_THIS", "角色名称已存在", true), en).reason).toBeNull();
    expect(refused.detail).toBe("HTTP 409 ROLE_EXISTS: 角色名称已存在");
    expect(failureWords(new ApiError(409, "ROLE_EXISTS", "Role name taken", true), en).reason).toBe("Role name taken");
    const native = failureWords(new LaunchFailure("CREDENTIALS_MISSING"), en);
    expect(native.detail).toContain("此账号缺少登录邮箱或密码");
  });

  // A conflict says what conflicts: the cloud's reason in the interface's language, else its
  // code's words, else the status's; waiting is advised only for work still in progress.
  it.each<[string, "zh" | "en", ApiError, string]>([
    ["a Chinese reason in Chinese", "zh", new ApiError(409, "VERSION_EXISTS", "该版本号已存在", true), "该版本号已存在"],
    ["an English reason in English", "en", new ApiError(409, "UNKNOWN", "These accounts are already linked", true), "These accounts are already linked"],
    ["an English reason in Chinese, under a code with words", "zh", new ApiError(409, "ALREADY_LINKED", "These accounts are already linked", true), "这些账号已经关联"],
    ["a Chinese reason in English, under a code with words", "en", new ApiError(409, "VERSION_EXISTS", "该版本号已存在", true), "This version number already exists. Use a new version number."],
    ["an English reason in Chinese without a code", "zh", new ApiError(409, "UNKNOWN", "already linked", true), "与现有的内容或当前状态冲突。请核对现有的内容，调整后再试。"],
    ["a Chinese reason in English without a code", "en", new ApiError(409, "UNKNOWN", "这台云主机已是出口 IP", true), "It conflicts with what already exists or with the current state. Check what is already there, adjust and try again."],
    ["a run still going, in Chinese", "zh", new ApiError(409, "RUN_IN_PROGRESS", "previous run still going", true), "上一次运行尚未结束"],
    ["a locked item without words", "en", new ApiError(423, "UNKNOWN", "Locked"), "Something it depends on is still in progress. Wait a moment, then try again."],
    ["a throttled sign-in in the cloud's English", "zh", new ApiError(429, "UNKNOWN", "too many login attempts, try again in 5 minutes", true), "请求过于频繁。请稍等一分钟后重试。"],
    ["a quota in the cloud's English", "zh", new ApiError(422, "QUOTA_EXCEEDED", "Elastic IP quota exceeded in this region", true), "已达到配额上限，请释放不用的资源，或请管理员提高配额"],
  ])("%s", (_name, lang, error, shown) => {
    expect(failureText(error, lang === "zh" ? zh : en)).toBe(shown);
  });

  it("only work in progress is told to wait", () => {
    for (const t of [zh, en]) {
      const conflict = failureWords(new ApiError(409, "NAME_TAKEN", "x", true), t);
      const waiting = failureWords(new ApiError(423, "UNKNOWN", "Locked"), t);
      expect(conflict.next).toBe(t("errors:failure.conflict.next"));
      expect(`${conflict.message}${conflict.next}`).not.toMatch(/稍等|处理中|Wait|in progress/);
      expect(waiting.next).toBe(t("errors:failure.inProgress.next"));
    }
  });

  it("the Chinese interface keeps the cloud's and the native side's Chinese words", () => {
    expect(failureText(new ApiError(422, "INVALID", "IP 容量不足", true), zh)).toBe("IP 容量不足");
    expect(failureText(new LaunchFailure("ACCOUNT_SYNC_PAUSED"), zh)).toBe("管理员已暂停此账号同步，请联系管理员确认");
    expect(failureText(new PageFailure("SESSION_CHANGED", "登录身份已变化，请重新确认恢复"), zh, "恢复未确认")).toBe("登录身份已变化，请重新确认恢复");
    expect(failureText(codedFailure({ code: "FAILED", message: "绑定失败：端口被占用" }), zh)).toBe("绑定失败：端口被占用");
  });

  it("every failure code has words in both languages, Chinese as the fixed message", async () => {
    const table = (await import("../../src/native/failure-codes.json")).default as Record<string, Record<string, { message: string }>>;
    const codes = { ...table.launch, ...table.door };
    expect(Object.keys(codes).length).toBe(Object.keys(table.launch!).length + Object.keys(table.door!).length);
    for (const [code, { message }] of Object.entries(codes)) {
      expect(zh(`errors:failure.codes.${code}`), code).toBe(message);
      expect(en(`errors:failure.codes.${code}`), code).not.toMatch(/\p{Script=Han}/u);
      expect(en(`errors:failure.codes.${code}`), code).not.toBe(`failure.codes.${code}`);
    }
  });
});

describe("the language of a peer's text, by its script", () => {
  it.each<[string, string, "zh-CN" | "en-US" | null]>([
    ["Chinese", "该版本号已存在", "zh-CN"],
    ["Chinese naming a Latin product", "这台云主机已是出口 IP", "zh-CN"],
    ["English", "These accounts are already linked", "en-US"],
    ["English with a number", "try again in 5 minutes", "en-US"],
    ["digits and signs", "42 / 7%", null],
    ["nothing", "", null],
  ])("%s", (_name, text, language) => {
    expect(textLanguage(text)).toBe(language);
    // A text of no language reads in both interfaces.
    expect(readsIn(text, "zh-CN")).toBe(language !== "en-US");
    expect(readsIn(text, "en-US")).toBe(language !== "zh-CN");
  });
});

describe("return from offline", () => {
  afterEach(() => setOnline(true));

  /** Timers by hand: `advance` runs what is due. */
  function clock() {
    let now = 0;
    const timers: { at: number; run: () => void; id: number }[] = [];
    let next = 1;
    return {
      setTimer: (run: () => void, ms: number) => {
        const id = next++;
        timers.push({ at: now + ms, run, id });
        return id;
      },
      clearTimer: (id: unknown) => {
        const at = timers.findIndex((t) => t.id === id);
        if (at >= 0) timers.splice(at, 1);
      },
      async advance(ms: number) {
        now += ms;
        for (;;) {
          timers.sort((a, b) => a.at - b.at);
          const due = timers[0];
          if (!due || due.at > now) break;
          timers.shift();
          due.run();
          await new Promise((r) => setTimeout(r, 0));
        }
      },
      pending: () => timers.length,
    };
  }

  it("asks the cloud again soon, then at a steady pace, until it answers; then stops and announces it", async () => {
    const c = clock();
    let cloudUp = false;
    const asked: number[] = [];
    let elapsed = 0;
    const stop = startRecovery(
      {
        probe: async () => {
          asked.push(elapsed);
          if (cloudUp) setOnline(true);
        },
        setTimer: c.setTimer,
        clearTimer: c.clearTimer,
      },
      new EventTarget(),
    );
    let recoveries = 0;
    const off = onRecovered(() => recoveries++);
    setOnline(false);
    for (let s = 0; s < 12; s++) {
      elapsed = s + 1;
      await c.advance(1_000);
    }
    // 1 s, then 2 s, then every 3 s.
    expect(asked).toEqual([1, 3, 6, 9, 12]);
    cloudUp = true;
    for (let s = 0; s < 3; s++) await c.advance(1_000);
    expect(isOnline()).toBe(true);
    expect(recoveries).toBe(1);
    expect(c.pending()).toBe(0);
    off();
    stop();
  });

  it("asks at once when the window gains focus or the network comes back", async () => {
    const c = clock();
    const target = new EventTarget();
    let probes = 0;
    const stop = startRecovery({ probe: async () => void probes++, setTimer: c.setTimer, clearTimer: c.clearTimer }, target);
    setOnline(false);
    target.dispatchEvent(new Event("focus"));
    await new Promise((r) => setTimeout(r, 0));
    expect(probes).toBe(1);
    target.dispatchEvent(new Event("online"));
    await new Promise((r) => setTimeout(r, 0));
    expect(probes).toBe(2);
    stop();
  });

  it("the pace stays at its last step", () => {
    expect([0, 1, 2, 3, 10].map(recheckDelay)).toEqual([1_000, 2_000, 3_000, 3_000, 3_000]);
  });
});

describe("values of a list", () => {
  it.each([
    ["a yes/no field", { key: "complianceMode" }, false, "bool"],
    ["a status", { key: "status" }, "running", "status"],
    ["a nested status", { key: "provisionStatus" }, "ready", "status"],
    ["a time", { key: "createdAt" }, "2026-12-15T10:00:00Z", "date"],
    ["a time in milliseconds", { key: "updatedAt" }, 1_765_000_000_000, "date"],
    ["a size", { key: "sizeBytes" }, 2048, "bytes"],
    ["an amount", { key: "totalCost" }, 12.5, "money"],
    ["a count", { key: "total" }, 3, "number"],
    ["a list of names", { key: "roles" }, ["owner"], "list"],
    ["an address", { key: "publicIpAddress" }, "203.0.113.10", "text"],
    ["a kind the page gives", { key: "region", kind: "status" as const }, "cn-hk", "status"],
  ])("%s", (_name, column, value, kind) => {
    expect(cellKind(column, value)).toBe(kind);
  });

  it("sizes and amounts carry their units", () => {
    expect(formatBytes(1536, "en-US")).toBe("1.5 KB");
    expect(formatBytes(5 * 1024 ** 3, "en-US")).toBe("5 GB");
    expect(formatMoney(12.5, "USD", "en-US")).toBe("$12.50");
    expect(formatMoney(3, undefined, "zh-CN")).toBe("¥3.00");
  });
});

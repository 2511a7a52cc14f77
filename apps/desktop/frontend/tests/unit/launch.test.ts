import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { FAILURE_TABLE, LaunchFailure, reportCode, reportText, toLaunchFailure, type FailureCode } from "../../src/browser/failures";
import { ApiError, BadReplyError, NetworkError } from "../../src/wire/errors";
import { CodedFailure, codedFailure } from "../../src/native/failure";
import {
  clampPercent,
  cliLaunchReply,
  createBusyGuard,
  finishExtensions,
  formatBytes,
  homePageWithToken,
  initialProgress,
  LAUNCH_BUSY_WINDOW_MS,
  launchParams,
  onExtensionEvent,
  overallPercent,
  parseShopLink,
} from "../../src/browser/rules";
import { importSummary, parseCsv, previewRows, retryErrorKey, TEMPLATE_TEXT } from "../../src/accounts/importFile";
import { withRecent } from "../../src/accounts/recent";

const apiError = (status: number, message: string, code = "UNKNOWN") => new ApiError(status, code, message, true);
const domError = (name: string, message: string) => Object.assign(new Error(message), { name });
const native = (code: string, message: string, more: Record<string, unknown> = {}) => codedFailure({ code, message, ...more });

describe("launch failure mapping", () => {
  // The forms a failure reaches the launch in: a bare text, the page's own error, a native
  // rejection of no more known kind, a cloud refusal without a code of the table, and the
  // same record written out as JSON text.
  const forms: [string, (text: string, status?: number) => unknown][] = [
    ["a bare text", (text) => text],
    ["an error", (text) => new Error(text)],
    ["a native rejection", (text, status) => native("FAILED", text, status === undefined ? {} : { status })],
    ["a cloud refusal", (text, status) => apiError(status ?? 400, text)],
    ["a record as JSON text", (text, status) => JSON.stringify(status === undefined ? { message: text } : { message: text, status })],
  ];
  const byStatus = forms.filter(([name]) => name !== "a bare text" && name !== "an error");

  // Every rule of the launch rules, in their order: each text of the rule, then its status.
  const rules: [FailureCode, string[], number[]][] = [
    ["AUTH_EXPIRED", ["登录已过期", "请重新登录：已退出登录", "登录身份已变化", "登录身份被切换"], [401]],
    ["ACCESS_DENIED", ["权限不足", "无权使用此账号", "没有此账号的浏览器权限", "授权被拒绝"], [403]],
    ["ACCOUNT_NOT_FOUND", [], [404]],
    ["REQUEST_THROTTLED", [], [429]],
    ["SERVER_UNAVAILABLE", [], [500, 503, 599]],
    ["CREDENTIALS_MISSING", ["账号缺少登录邮箱", "缺少密码", "未保存邮箱", "此账号未保存有效登录密码"], []],
    ["SERVER_UNAVAILABLE", ["服务暂时不可用"], []],
    ["REQUEST_THROTTLED", ["服务暂时繁忙"], []],
    ["LOGIN_CONFIGURATION_INVALID", ["playbook missing", "登录配置不完整", "登录信息无效"], []],
    ["SNAPSHOT_CONFLICT", ["未上传会话且云端版本已变化", "会话版本冲突", "本地会话与云端快照存在冲突"], []],
    ["ENVIRONMENT_MISMATCH", ["浏览器归属未确认", "该环境已绑定其他账号", "绑定已失效", "代次过旧", "BROWSER_BINDING_LOST", "ENVIRONMENT_DELETED", "EXIT_BINDING_MISMATCH", "SNAPSHOT_UNTRUSTED"], []],
    ["BROWSER_ALREADY_RUNNING", ["请先关闭当前浏览器"], []],
    ["STARTUP_BUSY", ["PROFILE_LAUNCH_BUSY", "账号正在启动"], []],
    ["NETWORK_UNAVAILABLE", ["Failed to fetch", "TypeError: fetch failed", "NetworkError when attempting to fetch resource.", "网络异常", "无法连接服务器", "连接失败", "连接中断", "TimeoutError", "AbortError"], []],
    ["BROWSER_BINARY_UNAVAILABLE", ["浏览器暂未发布到此平台", "校验 sha256 不一致", "浏览器组件缺失", "浏览器内核下载失败"], []],
    ["BROWSER_START_FAILED", ["chromium crashed", ""], [400, 409, 422]],
  ];
  const cases: [string, unknown, FailureCode][] = rules.flatMap(([code, texts, statuses]) => [
    ...texts.flatMap((text) => forms.map(([form, make]) => [`${code} by "${text}" as ${form}`, make(text), code] as [string, unknown, FailureCode])),
    ...statuses.flatMap((status) => byStatus.map(([form, make]) => [`${code} by status ${status} as ${form}`, make("x", status), code] as [string, unknown, FailureCode])),
  ]);
  it.each(cases)("%s", (_name, reason, code) => {
    const failure = toLaunchFailure(reason);
    expect(failure).toBeInstanceOf(LaunchFailure);
    expect(failure.code).toBe(code);
    // The table's words and flag, never the rejection's own.
    expect(failure.message.startsWith(FAILURE_TABLE[code][0])).toBe(true);
    expect(failure.retryable).toBe(FAILURE_TABLE[code][1]);
  });

  it.each<[string, unknown, FailureCode]>([
    // A code of the table decides, whatever the status and the words say.
    ["a launch code from the native side", native("ACCOUNT_SYNC_PAUSED", "权限不足", { status: 401 }), "ACCOUNT_SYNC_PAUSED"],
    ["a launch code as a plain object", { code: "COOKIE_COMMIT_CONFLICT", message: "Failed to fetch" }, "COOKIE_COMMIT_CONFLICT"],
    ["the cloud's own launch code beats its status", apiError(404, "网络", "ACCOUNT_HANDOFF_PENDING"), "ACCOUNT_HANDOFF_PENDING"],
    ["a preflight record as JSON text", JSON.stringify({ code: "AUTH_EXPIRED", message: "sha256", retryable: false }), "AUTH_EXPIRED"],
    ["a preflight record as a rejection's text", native("FAILED", JSON.stringify({ code: "ACCESS_DENIED", message: "网络" })), "ACCESS_DENIED"],
    ["the busy window", new CodedFailure("STARTUP_BUSY", "权限不足"), "STARTUP_BUSY"],
    // A code outside the table is read with the text.
    ["the cloud's binding code beside a plain text", apiError(409, "conflict", "EXIT_BINDING_MISMATCH"), "ENVIRONMENT_MISMATCH"],
    ["a code outside the table", { code: "NOPE", message: "服务暂时繁忙" }, "REQUEST_THROTTLED"],
    // The first rule that matches wins.
    ["a text before a later status", apiError(404, "权限不足"), "ACCESS_DENIED"],
    ["a status before a later text", apiError(403, "账号缺少登录邮箱"), "ACCESS_DENIED"],
    ["two texts: the earlier rule", "环境冲突，请先关闭当前浏览器", "ENVIRONMENT_MISMATCH"],
    ["two texts: credentials before the network", "网络账号缺少密码", "CREDENTIALS_MISSING"],
    // Texts joined by "then" count only in that order.
    ["a pair out of its order", "变化了登录身份", "BROWSER_START_FAILED"],
    ["credentials out of their order", "邮箱缺少", "BROWSER_START_FAILED"],
    // An error's kind is read with its words.
    ["no reply from the cloud", new NetworkError(new TypeError("Load failed")), "NETWORK_UNAVAILABLE"],
    ["an abort told by its kind", domError("AbortError", "The operation was aborted."), "NETWORK_UNAVAILABLE"],
    ["a time-out told by its kind", domError("TimeoutError", "signal timed out"), "NETWORK_UNAVAILABLE"],
    ["an unreadable reply", new BadReplyError(new SyntaxError("Unexpected token <")), "BROWSER_START_FAILED"],
    ["a JSON text that is no object", "[1, 2]", "BROWSER_START_FAILED"],
    ["nothing at all", undefined, "BROWSER_START_FAILED"],
  ])("%s", (_name, reason, code) => {
    expect(toLaunchFailure(reason).code).toBe(code);
  });

  it("a failure that sends the person to the log says where the log is; the others are the table's words", () => {
    for (const code of Object.keys(FAILURE_TABLE) as (keyof typeof FAILURE_TABLE)[]) {
      const { message } = new LaunchFailure(code);
      if (FAILURE_TABLE[code][0].includes("日志")) expect(message).toBe(`${FAILURE_TABLE[code][0]}（日志文件：~/.vorlix/logs/vorlix-seller.log）`);
      else expect(message).toBe(FAILURE_TABLE[code][0]);
    }
  });

  it("keeps an existing failure and reports it as name and message", () => {
    const failure = new LaunchFailure("STARTUP_BUSY");
    expect(toLaunchFailure(failure)).toBe(failure);
    expect(reportText(failure)).toBe("LaunchFailure: 此账号正在启动，请等待当前启动完成");
    expect(reportText("plain")).toBe("plain");
    // Any other failure is its own sentence, never a class name; a constant is no sentence.
    expect(reportText(native("NOT_READY", "账号 a2 没有运行中的浏览器"))).toBe("账号 a2 没有运行中的浏览器");
    expect(reportText(apiError(500, "injected failure"))).toBe("injected failure");
    expect(reportText(new CodedFailure("STARTUP_BUSY", "PROFILE_LAUNCH_BUSY"))).toBe("此账号正在启动，请等待当前启动完成");
    expect(reportText(new CodedFailure("DESKTOP_ONLY", "DESKTOP_ONLY"))).toBe("此功能仅在桌面客户端中可用，请在桌面客户端中操作");
    expect(reportText(native("TIMED_OUT", ""))).toBe("操作超时，请重试");
    expect(reportText(undefined)).toBe("操作没有完成，请重试；若重复发生请查看诊断日志");
    // The report's code is the one the window shows; a failure without one has none.
    expect(reportCode(failure)).toBe("STARTUP_BUSY");
    expect(reportCode(new Error("plain"))).toBeNull();
    // The command line reads the table's words, without the window's pointer to the log.
    expect(reportText(new LaunchFailure("BROWSER_START_FAILED"))).toBe("LaunchFailure: 浏览器启动失败，请重试；若重复发生请查看诊断日志");
  });

  // The table the native side's test reads too: each code it sends decides the failure,
  // whatever the sentence beside it says.
  const shared = (JSON.parse(readFileSync(join(__dirname, "../../src/native/failure-codes.json"), "utf8")) as {
    launch: Record<string, { message: string; retryable: boolean }>;
  }).launch;
  it.each(Object.keys(shared))("a native launch failure with code %s is decided by its code", (code) => {
    for (const sentence of ["网络连接失败", "权限不足", "请先关闭当前浏览器", "服务暂时繁忙", ""]) {
      const failure = toLaunchFailure(codedFailure({ code, message: sentence }));
      expect(failure.code).toBe(code);
      // The table's sentence; a failure that points to the log adds where the log is.
      expect(FAILURE_TABLE[code as FailureCode][0]).toBe(shared[code]!.message);
      expect(failure.message.startsWith(shared[code]!.message)).toBe(true);
      expect(failure.message).toBe(new LaunchFailure(code as FailureCode).message);
      expect(failure.retryable).toBe(shared[code]!.retryable);
    }
  });

  it("the table holds the 18 codes with their flags", () => {
    expect(Object.keys(FAILURE_TABLE)).toEqual(Object.keys(shared));
    expect(Object.keys(FAILURE_TABLE)).toHaveLength(18);
    expect(Object.entries(FAILURE_TABLE).filter(([, [, retry]]) => retry).map(([c]) => c)).toEqual([
      "NETWORK_UNAVAILABLE",
      "SERVER_UNAVAILABLE",
      "REQUEST_THROTTLED",
      "STARTUP_BUSY",
      "BROWSER_BINARY_UNAVAILABLE",
      "BROWSER_START_FAILED",
    ]);
  });
});

describe("busy window", () => {
  it("refuses a second launch of a profile inside the window, lets one through after it and after the first settled", () => {
    let now = 1_000_000;
    const guard = createBusyGuard(() => now);
    const leaveA = guard.enter("p1");
    now += 5_000;
    expect(() => guard.enter("p1")).toThrow("PROFILE_LAUNCH_BUSY");
    const leaveOther = guard.enter("p2");
    now += LAUNCH_BUSY_WINDOW_MS - 5_000 - 1;
    expect(() => guard.enter("p1")).toThrow("PROFILE_LAUNCH_BUSY");
    now += 1;
    const leaveB = guard.enter("p1");
    // The first launch settling late does not free the second one's entry.
    leaveA();
    expect(() => guard.enter("p1")).toThrow("PROFILE_LAUNCH_BUSY");
    leaveB();
    guard.enter("p1")();
    leaveOther();
    guard.enter("p2");
  });
});

describe("launch parameters", () => {
  const ctx = {
    accountId: "acc-1",
    apiBase: "https://cloud.example/api/v1",
    apiToken: "tok en/+",
    enterpriseId: "org-1",
    subject: "user-1",
    installedExtensions: [{ id: "ext-1" }],
    trustedOrigins: ["https://cloud.example"],
  };

  it("holds the keys in order, with the package's values and the documented defaults", () => {
    const params = launchParams(
      {
        profileId: "prof-1",
        sellerAccountId: "acc-1",
        proxyConfig: { host: "p", port: 1 },
        userAgent: "UA",
        homePageUrl: "https://cloud.example/home?tab=a",
        extensionSync: { enabled: true, strategy: "cas", optoutExtIds: ["x"] },
        browserKind: "vorlix_browser",
        accountDisplayName: "Shop",
        launchSession: { id: "ls-1" },
      },
      {},
      ctx,
    );
    expect(Object.keys(params)).toEqual([
      "accountId", "profileId", "proxyConfig", "fingerprintConfig", "apiBase", "apiToken", "enterpriseId", "homePageUrl",
      "marketExtensions", "installedExtensions", "extensionSync", "browserKind", "accountDisplayName", "urlPolicy",
      "lockHomeTab", "temporary", "manualLogin", "launchSession",
    ]);
    expect(params.fingerprintConfig).toEqual({ userAgent: "UA" });
    expect(params.extensionSync).toEqual({ userId: "user-1", strategy: "cas", optoutExtIds: ["x"] });
    expect(params.homePageUrl).toBe("https://cloud.example/home?tab=a&token=tok+en%2F%2B");
    expect(new URL(String(params.homePageUrl)).searchParams.get("token")).toBe("tok en/+");
    expect([params.lockHomeTab, params.temporary, params.manualLogin]).toEqual([false, false, false]);
  });

  it("a temporary launch carries no extensions and no extension sync; no package values give empty ones", () => {
    const params = launchParams({ profileId: "prof-1", extensionSync: { enabled: true, strategy: "cas" } }, { temporary: true, profileOnly: true }, ctx);
    expect(params.accountId).toBe("acc-1");
    expect(params.installedExtensions).toEqual([]);
    expect("extensionSync" in params).toBe(false);
    expect("proxyConfig" in params).toBe(false);
    expect("homePageUrl" in params).toBe(false);
    expect(params.fingerprintConfig).toEqual({});
    expect([params.temporary, params.manualLogin]).toEqual([true, true]);
    expect("extensionSync" in launchParams({ profileId: "p", extensionSync: { enabled: true } }, {}, { ...ctx, subject: null })).toBe(false);
  });

  it.each([
    ["the cloud's own site", "https://cloud.example/welcome", "https://cloud.example/welcome?token=T"],
    ["the cloud's own site with a query and fragment", "https://cloud.example/w?a=1#top", "https://cloud.example/w?a=1&token=T#top"],
    ["a marketplace page", "https://sellercentral.amazon.com/home", "https://sellercentral.amazon.com/home"],
    ["a look-alike host", "https://cloud.example.evil.test/", "https://cloud.example.evil.test/"],
    ["another port of the cloud's host", "https://cloud.example:8443/", "https://cloud.example:8443/"],
    ["plain http of the cloud's host", "http://cloud.example/", "http://cloud.example/"],
    ["not a URL", "about:blank", "about:blank"],
  ])("the home page on %s", (_name, home, expected) => {
    expect(homePageWithToken(home, "T", ["https://cloud.example"])).toBe(expected);
  });
});

describe("shop deep links", () => {
  const request = "a".repeat(43);
  it.each<[string, string, ReturnType<typeof parseShopLink>]>([
    ["open", "vorlix-seller://shops/acc_1-X/open", { accountId: "acc_1-X", action: "open", request: null }],
    ["authorize", `vorlix-seller://shops/acc/authorize?request=${request}`, { accountId: "acc", action: "authorize", request }],
    ["open with a query", "vorlix-seller://shops/acc/open?x=1", null],
    ["open with an empty query", "vorlix-seller://shops/acc/open?", null],
    ["authorize with a 42-character request", `vorlix-seller://shops/acc/authorize?request=${"a".repeat(42)}`, null],
    ["authorize with a second key", `vorlix-seller://shops/acc/authorize?request=${request}&x=1`, null],
    ["authorize with a bad character", `vorlix-seller://shops/acc/authorize?request=${"a".repeat(42)}.`, null],
    ["another scheme", "https://shops/acc/open", null],
    ["another host", "vorlix-seller://shop/acc/open", null],
    ["a port", "vorlix-seller://shops:9/acc/open", null],
    ["a user", "vorlix-seller://u:p@shops/acc/open", null],
    ["a fragment", "vorlix-seller://shops/acc/open#x", null],
    ["an empty fragment", "vorlix-seller://shops/acc/open#", null],
    ["an account id of 65 characters", `vorlix-seller://shops/${"a".repeat(65)}/open`, null],
    ["an account id of 64 characters", `vorlix-seller://shops/${"a".repeat(64)}/open`, { accountId: "a".repeat(64), action: "open", request: null }],
    ["a dotted account id", "vorlix-seller://shops/a.b/open", null],
    ["another action", "vorlix-seller://shops/acc/close", null],
    ["a longer path", "vorlix-seller://shops/acc/open/more", null],
    ["no account", "vorlix-seller://shops//open", null],
    ["not a URL", "shops/acc/open", null],
  ])("%s", (_name, link, expected) => {
    expect(parseShopLink(link)).toEqual(expected);
  });
});

describe("extension progress", () => {
  it("plans, downloads and counts; the finish picks failures, then store links, then done", () => {
    let s = initialProgress(3);
    let step = onExtensionEvent(s, { action: "plan", toDownload: 2, total: 3 }, 3);
    expect([step.state.overallTotal, step.state.grandTotal, step.state.cachedCount, step.show]).toEqual([2, 3, 1, true]);
    s = step.state;
    step = onExtensionEvent(s, { action: "downloading", extensionName: "A", bytesDone: 512, bytesTotal: 1024 }, 3);
    s = step.state;
    expect(overallPercent(s)).toBe(25);
    s = onExtensionEvent(s, { action: "done" }, 3).state;
    s = onExtensionEvent(s, { action: "error" }, 3).state;
    s = onExtensionEvent(s, { action: "cached" }, 3).state;
    expect([s.overallDone, s.failedCount]).toEqual([2, 1]);
    expect(onExtensionEvent(initialProgress(2), { action: "plan" }, 2).state).toMatchObject({ overallTotal: 0, grandTotal: 2, cachedCount: 2 });
    expect(onExtensionEvent(initialProgress(2), { action: "downloading" }, 2).state).toMatchObject({ overallTotal: 2, bytesDone: null, bytesTotal: null });

    const names = new Map([["e1", "Helper"]]);
    const failed = finishExtensions(s, [{ extensionId: "e2", action: "installed", localPath: "/x" }, { extensionId: "e1", action: "failed", error: "bad zip" }], names, true);
    expect(failed.state).toMatchObject({ phase: "partial", failedCount: 1, firstFailName: "Helper", firstFailError: "bad zip" });
    expect(failed.showMs).toBe(6000);
    const external = finishExtensions(s, [{ action: "skipped-external-link" }, { action: "skipped-external" }], names, false);
    expect([external.state.phase, external.state.externalCount, external.showMs]).toEqual(["partial", 2, 5000]);
    const done = finishExtensions(s, [{ action: "installed", localPath: "/a" }, { action: "cached", localPath: "/b" }, { action: "installed" }], names, true);
    expect([done.state.phase, done.state.overallDone, done.showMs]).toEqual(["done", 2, 1200]);
    expect(finishExtensions(s, [{ action: "installed", localPath: "/a" }], names, false).showMs).toBeNull();
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [50, 10, 50],
    [-5, 10, 0],
    [180, 10, 100],
    [Number.NaN, 10, 10],
    ["50", 10, 10],
    [undefined, 7, 7],
  ])("download percent %s (before %d) is %d", (value, previous, expected) => {
    expect(clampPercent(value, previous)).toBe(expected);
  });
});

describe("account import file", () => {
  it("the template's own example reads back as one preview row", () => {
    expect(TEMPLATE_TEXT.startsWith("\uFEFF账号名称,平台,站点,类型,登录用户名,登录密码,标签\r\n")).toBe(true);
    expect(previewRows(TEMPLATE_TEXT)).toEqual([
      { name: "示例店铺", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", loginUsername: "seller@example.com", loginPassword: "example-password", tags: ["tag1", "tag2"] },
    ]);
  });

  it("columns follow the header; rows without name or login are dropped; the type defaults", () => {
    const text = '登录用户名,账号名称,标签,平台\nu1,Shop "A",\" a , b ,, \",amazon\n,NoLogin,,amazon\nu3,,,x\n\nu4,"Multi\nLine",,ebay\n';
    expect(previewRows(text)).toEqual([
      { name: 'Shop "A"', platform: "amazon", marketplace: "", accountType: "ecommerce_backend", loginUsername: "u1", loginPassword: "", tags: ["a", "b"] },
      { name: "Multi\nLine", platform: "ebay", marketplace: "", accountType: "ecommerce_backend", loginUsername: "u4", loginPassword: "", tags: [] },
    ]);
    expect(parseCsv('a,"b ""q""",c')).toEqual([["a", 'b "q"', "c"]]);
    expect(previewRows("")).toEqual([]);
  });

  it.each([
    [{ total: 10, inserted: 7, skipped: 2 }, 10, { imported: 7, failed: 1 }],
    [{ total: 3, inserted: 3, skipped: 1 }, 3, { imported: 3, failed: 0 }],
    [{}, 4, { imported: 0, failed: 0 }],
    [null, 4, { imported: 0, failed: 4 }],
  ])("reply %j of %d rows sums up as %j", (reply, rows, expected) => {
    expect(importSummary(reply, rows)).toEqual(expected);
  });

  it.each([
    ["Duplicate entry", "import.duplicateAccount"],
    ["UNIQUE constraint failed", "import.duplicateAccount"],
    ["shop already exists", "import.duplicateAccount"],
    ["409 Conflict", "import.duplicateAccount"],
    ["invalid platformId", "import.invalidPlatform"],
    ["unknown Platform", "import.invalidPlatform"],
    ["网络错误", null],
  ])("a retry refused with %s", (text, key) => {
    expect(retryErrorKey(text)).toBe(key);
  });
});

describe("recent accounts", () => {
  it("puts the opened account first, once, and keeps 20", () => {
    let list = Array.from({ length: 20 }, (_, i) => ({ id: `a${i}`, ts: i }));
    list = withRecent(list, "a5", 100);
    expect(list.slice(0, 2)).toEqual([{ id: "a5", ts: 100 }, { id: "a0", ts: 0 }]);
    expect(list).toHaveLength(20);
    list = withRecent(list, "new", 101);
    expect(list).toHaveLength(20);
    expect(list.map((e) => e.id)).not.toContain("a19");
  });
});

describe("command-line launch reply", () => {
  const launched = {
    syncWarning: "partial",
    extensionResults: [],
    pid: 4242,
    userDataDir: "/data/p1",
    browserPath: "/opt/chromium/chrome",
    sessionId: "s-1",
    localServerPort: 39001,
    localServerToken: "secret-token",
  };
  const running = { accountId: "a1", pid: 4242, cdpPort: 9100, cdpUrl: "ws://127.0.0.1:9100/devtools/browser/0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0" };

  it("gives the launch's fields and the DevTools endpoint, never the local server's token", () => {
    const reply = cliLaunchReply(launched, running);
    expect(reply).toEqual({
      syncWarning: "partial",
      extensionResults: [],
      pid: 4242,
      userDataDir: "/data/p1",
      browserPath: "/opt/chromium/chrome",
      sessionId: "s-1",
      localServerPort: 39001,
      cdpPort: 9100,
      cdpUrl: running.cdpUrl,
    });
    expect(JSON.stringify(reply)).not.toContain("secret-token");
  });

  it("an account already running: ok with its endpoint; nothing known: ok alone", () => {
    expect(cliLaunchReply(undefined, running)).toEqual({ ok: true, pid: 4242, cdpPort: 9100, cdpUrl: running.cdpUrl });
    expect(cliLaunchReply(undefined, undefined)).toEqual({ ok: true });
    expect(cliLaunchReply({ localServerToken: "t" }, undefined)).toEqual({ ok: true });
  });
});

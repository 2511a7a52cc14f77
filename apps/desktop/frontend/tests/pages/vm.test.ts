// A machine's terminal and file browser in chromium against the front-end cloud, with the
// recording bridge standing in for the native remote-machine commands: the terminal's
// course (events before the open, typed bytes, sizes, exit, reconnect, audit records),
// closing while the open is under way, credential failures, and the file browser's
// listing, path rules, transfers, limits and server texts. Names and output stay text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import {
  Bridge,
  Fake,
  openApp,
  sessionFrom,
  startBrowser,
  startServers,
  waitFor,
  type Answer,
  type Call,
  type Servers,
} from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const USER = "ops";
const CREDENTIAL = { host: "10.0.0.5", port: 2222, user: "root", password: "pw-vm-1", hostKeyFingerprint: "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG" };
const TARGET = { host: "10.0.0.5", port: 2222, user: "root", password: "pw-vm-1", hostKeyFingerprint: CREDENTIAL.hostKeyFingerprint };
const MARKUP = `<img src=x onerror="window.__injected=1">`;
const CREDENTIAL_PATH = "/api/v1/platform/vm-ops/vms/vm-1/ssh-credential";
const AUDIT_START = "/api/v1/platform/vm-ops/vms/vm-1/terminal-sessions";

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({
    sub: USER,
    company: "Acme",
    username: USER,
    password: "pw-ops-1",
    orgs: [{ id: ORG, name: "Acme" }],
    scopes: ["launcher:seller:read", "shared:vm:read", "shared:vm-ops:manage"],
  });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

/** Opens are held until the test answers them. */
class Opens {
  waiting = new Map<string, (answer: Answer) => void>();
  attach(bridge: Bridge) {
    bridge.overrides.push((call) => {
      if (call.cmd !== "vm_term_open") return undefined;
      return new Promise<Answer>((resolve) => this.waiting.set(String(call.args.sessionId), resolve));
    });
  }
  answer(sessionId: string, answer: Answer = { ok: true, value: null }) {
    const resolve = this.waiting.get(sessionId);
    if (!resolve) throw new Error(`no open of ${sessionId}`);
    this.waiting.delete(sessionId);
    resolve(answer);
  }
}

async function machineSheet(path = "/cloud", options: { web?: boolean; native?: (bridge: Bridge) => void; local?: Record<string, string> } = {}) {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
  options.native?.(bridge);
  const opened = await openApp(browser, servers, options.web ? { web: true, knownDevice: true } : { bridge, knownDevice: true, local: options.local });
  if (options.web) {
    // The web edition keeps its tokens in the browser's storage.
    const issued = await fake.issue(USER, ORG, 3600);
    await opened.page.goto(`${servers.pages}/login`);
    await opened.page.evaluate((i) => {
      localStorage.setItem("refresh_token", i.refresh_token);
      localStorage.setItem("selected_org_id", i.org_id);
      sessionStorage.setItem(
        "vorlix_tokens",
        JSON.stringify({ accessToken: i.access_token, refreshToken: i.refresh_token, idToken: "", expiresAt: i.expires_at, orgId: i.org_id, scopes: i.scopes }),
      );
    }, issued);
  }
  await opened.page.goto(`${servers.pages}${path}`);
  const row = opened.page.getByTestId("resource-row").filter({ hasText: "香港出口 1" });
  await waitFor(() => row.isVisible(), "the machine row");
  await row.click();
  await opened.page.getByTestId("vm-open-sheet").click({ timeout: 30_000 });
  await waitFor(() => opened.page.getByTestId("vm-sheet-title").isVisible(), "the machine sheet");
  return { ...opened, bridge: opened.bridge ?? bridge };
}

const state = (page: Page) => page.getByTestId("vm-terminal").getAttribute("data-state");
const screenText = (page: Page) => page.locator(".xterm-rows").innerText();
const injected = (page: Page) => page.evaluate(() => (window as unknown as { __injected?: number }).__injected);
const bytes = (text: string) => Array.from(Buffer.from(text, "utf8"));
const toastText = async (page: Page) => (await page.locator(".mantine-Notifications-root").allInnerTexts()).join("\n");

async function auditsEnded(id: string) {
  return (await fake.requests(`/api/v1/platform/vm-ops/terminal-sessions/${id}`)).filter((r) => r.method === "PATCH");
}

describe("terminal", () => {
  it("opens with the cloud's connection, shows output, sends typed bytes and sizes, reconnects after an exit", async () => {
    await fake.control("vm-credential", { credential: CREDENTIAL });
    const opens = new Opens();
    const auditsBefore = (await fake.requests(AUDIT_START)).length;
    const { page, context, bridge, errors, violations } = await machineSheet("/cloud", { native: (b) => opens.attach(b) });

    await waitFor(() => bridge.named("vm_term_open").length === 1, "the open");
    const open = bridge.named("vm_term_open")[0]!;
    const first = String(open.args.sessionId);
    expect(first).toMatch(/^vmterm-\d+-0$/);
    expect(open.args).toEqual({ sessionId: first, ...TARGET });
    expect(await state(page)).toBe("connecting");
    expect(await page.getByTestId("vm-terminal-overlay").innerText()).toContain("正在连接");

    // The events are subscribed before the open returns: output sent meanwhile is shown.
    await bridge.emit(`vm-term://data/${first}`, bytes("hi from the shell\r\n"));
    opens.answer(first);
    await waitFor(async () => (await state(page)) === "connected", "the connected state");
    await waitFor(async () => (await screenText(page)).includes("hi from the shell"), "the output");
    await waitFor(async () => (await fake.requests(AUDIT_START)).length === auditsBefore + 1, "the audit start");

    // Output is text, whatever it holds; bytes of one character may arrive apart.
    await bridge.emit(`vm-term://data/${first}`, bytes(`${MARKUP}\r\n`));
    const e = bytes("é");
    await bridge.emit(`vm-term://data/${first}`, [e[0]]);
    await bridge.emit(`vm-term://data/${first}`, [e[1], 13, 10]);
    await waitFor(async () => (await screenText(page)).includes("é"), "the split character");
    expect(await screenText(page)).toContain(MARKUP);
    expect(await page.locator(".xterm-rows img").count()).toBe(0);
    expect(await injected(page)).toBeUndefined();

    // Typed text goes out as UTF-8 bytes, in order.
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.type("echo é");
    await page.keyboard.press("Enter");
    await waitFor(() => bridge.named("vm_term_write").flatMap((c) => c.args.data as number[]).length >= bytes("echo é\r").length, "the typed bytes");
    const writes = bridge.named("vm_term_write");
    expect(writes.every((c) => c.args.sessionId === first)).toBe(true);
    expect(writes.flatMap((c) => c.args.data as number[])).toEqual(bytes("echo é\r"));

    // Sizes: the widget's size reaches the native side, and full screen makes it larger.
    const screen = page.getByTestId("vm-terminal-screen");
    const lastResize = () => bridge.named("vm_term_resize").at(-1)?.args;
    await waitFor(async () => {
      const r = lastResize();
      return !!r && String(r.rows) === (await screen.getAttribute("data-rows")) && String(r.cols) === (await screen.getAttribute("data-cols"));
    }, "the widget's size sent");
    const before = lastResize()!;
    await page.getByTestId("vm-full-screen").click();
    await waitFor(() => Number(lastResize()!.cols) > Number(before.cols), "a larger size after full screen");
    expect(lastResize()!.sessionId).toBe(first);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByTestId("vm-sheet-body").getAttribute("data-full")) === "0", "full screen left");
    expect(await page.getByTestId("vm-sheet-title").isVisible()).toBe(true);

    // The exit event: closed, and reconnect starts a new session and a new audit record.
    await bridge.emit(`vm-term://exit/${first}`, null);
    await waitFor(async () => (await state(page)) === "closed", "the closed state");
    expect(await page.getByTestId("vm-terminal-status").innerText()).toBe("连接已断开");
    await page.getByTestId("vm-terminal-reconnect").click();
    await waitFor(() => bridge.named("vm_term_open").length === 2, "the second open");
    const second = String(bridge.named("vm_term_open")[1]!.args.sessionId);
    expect(second).toMatch(/^vmterm-\d+-1$/);
    expect(bridge.named("vm_term_close").map((c) => c.args)).toEqual([{ sessionId: first }]);
    await waitFor(async () => (await auditsEnded("audit-" + (auditsBefore + 1))).length === 1, "the first audit's end");
    expect(JSON.parse((await auditsEnded("audit-" + (auditsBefore + 1)))[0]!.body)).toEqual({ disconnectReason: "closed-by-user" });
    opens.answer(second);
    await waitFor(async () => (await state(page)) === "connected", "the second session");
    await waitFor(async () => (await fake.requests(AUDIT_START)).length === auditsBefore + 2, "a new audit record");
    // Output of the old session no longer reaches the widget.
    await bridge.emit(`vm-term://data/${first}`, bytes("stale output\r\n"));
    await bridge.emit(`vm-term://data/${second}`, bytes("fresh output\r\n"));
    await waitFor(async () => (await screenText(page)).includes("fresh output"), "the new session's output");
    expect(await screenText(page)).not.toContain("stale output");

    // Closing the sheet closes the session and ends its audit record.
    await page.getByTestId("vm-sheet-close").click();
    await waitFor(() => bridge.named("vm_term_close").some((c) => c.args.sessionId === second), "the close");
    await waitFor(async () => (await auditsEnded("audit-" + (auditsBefore + 2))).length === 1, "the second audit's end");
    expect(errors).toEqual([]);
    expect(violations).toEqual([]);
    await context.close();
  });

  it("closes a terminal closed while its open is under way once the open returns", async () => {
    await fake.control("vm-credential", { credential: CREDENTIAL });
    const opens = new Opens();
    const auditsBefore = (await fake.requests(AUDIT_START)).length;
    const { page, context, bridge } = await machineSheet("/cloud", { native: (b) => opens.attach(b) });
    await waitFor(() => bridge.named("vm_term_open").length === 1, "the open");
    const id = String(bridge.named("vm_term_open")[0]!.args.sessionId);
    await page.getByTestId("vm-sheet-close").click();
    await waitFor(async () => !(await page.getByTestId("vm-sheet-title").isVisible()), "the sheet closed");
    const closesBefore = bridge.named("vm_term_close").length;
    opens.answer(id);
    await waitFor(() => bridge.named("vm_term_close").length === closesBefore + 1, "the close after the open returned");
    expect(bridge.named("vm_term_close").at(-1)!.args).toEqual({ sessionId: id });
    // Nobody saw the session: no audit record was started for it.
    expect((await fake.requests(AUDIT_START)).length).toBe(auditsBefore);
    await context.close();
  });

  // The cloud's refusal is in English: in the Chinese interface its words give way to those of
  // the reply's status, and stay in the log; the English interface says it all in English.
  it.each([
    ["no credential", "zh-CN", null, "连接失败", "获取连接凭证失败: 要找的内容不存在或已被删除。"],
    ["an incomplete credential", "zh-CN", { host: "10.0.0.5", port: 22, user: "root" }, "连接失败", "获取连接凭证失败: 云端给出的连接信息不完整"],
    ["no credential in English", "en-US", null, "Connection failed", "Could not get the connection details: no credential for this machine"],
  ])("%s: a toast, the failed state and no open", async (_name, lang, credential, status, toastWords) => {
    await fake.control("vm-credential", { credential });
    const { page, context, bridge } = await machineSheet("/platform/vm-ops", { local: { user_lang_pref: lang } });
    await waitFor(async () => (await state(page)) === "failed", "the failed state");
    expect(await page.getByTestId("vm-terminal-status").innerText()).toBe(status);
    await waitFor(async () => (await toastText(page)).includes(toastWords), "the credential toast");
    if (lang === "zh-CN") expect(await toastText(page)).not.toContain("no credential");
    else expect(await toastText(page)).not.toMatch(/\p{Script=Han}/u);
    expect(bridge.named("vm_term_open")).toEqual([]);
    await context.close();
  });

  const HOST_KEY = {
    kind: "host_key",
    message: "10.0.0.5:2222 的主机密钥与第一次连接时记下的不同,已拒绝连接。服务器现在出示的指纹是 SHA256:new。<b>x</b>",
  };
  const AUTH = { kind: "auth", message: "authentication failed for root@10.0.0.5" };
  const UNREACHABLE = { kind: "unreachable", message: "Connection refused" };
  const UNFORESEEN = "出现了未预料的问题。请重试；若反复出现，请联系技术支持并附上详情。";
  // name, the native refusal, the native text shown (null: only behind the details), what
  // the person is told to do, whether reconnect is offered
  it.each([
    ["a refused login: its text, what to check, and reconnect", AUTH, AUTH.message, "这台机器拒绝了登录。请检查它的登录用户和密码（或密钥）是否正确，然后点击「重连」。", true],
    ["a machine not reached: what to check, the text behind the details", UNREACHABLE, null, "没有连上这台机器。请确认它已开机、公网 IP 和 SSH 端口可以访问，然后点击「重连」。", true],
    ["a failure in a library's words: the unforeseen words", { code: "FAILED", message: "channel: session refused" }, null, UNFORESEEN, true],
    ["a refusal its code marks as written for the person: as it stands", { code: "REFUSED", message: "单文件上限 100MB" }, "单文件上限 100MB", null, true],
    ["a refused host key: its text and no reconnect", HOST_KEY, HOST_KEY.message, null, false],
  ])("%s", async (_name, refusal, shown, next, reconnect) => {
    await fake.control("vm-credential", { credential: CREDENTIAL });
    const { page, context, bridge } = await machineSheet("/cloud", {
      native: (b) => b.overrides.push((call) => (call.cmd === "vm_term_open" ? { ok: false, value: refusal } : undefined)),
    });
    await waitFor(async () => (await state(page)) === "failed", "the failed state");
    expect(await page.getByTestId("vm-terminal-status").innerText()).toBe("连接失败");
    const native = typeof refusal === "string" ? refusal : refusal.message;
    if (shown === null) {
      expect(await page.getByTestId("vm-terminal-reason").count()).toBe(0);
      expect(await page.getByTestId("vm-terminal-overlay").innerText()).not.toContain(native);
      await page.getByTestId("vm-terminal-details-toggle").click();
      expect(await page.getByTestId("vm-terminal-detail").innerText()).toBe(native);
    } else {
      expect(await page.getByTestId("vm-terminal-reason").innerText()).toBe(shown);
    }
    if (next === null) expect(await page.getByTestId("vm-terminal-next").count()).toBe(0);
    else expect(await page.getByTestId("vm-terminal-next").innerText()).toBe(next);
    expect(await page.getByTestId("vm-terminal-reconnect").isVisible()).toBe(reconnect);
    expect(await page.getByTestId("vm-terminal-host-key").isVisible()).toBe(!reconnect);
    if (reconnect) {
      await page.getByTestId("vm-terminal-reconnect").click();
      await waitFor(() => bridge.named("vm_term_open").length === 2, "the second open");
    } else {
      expect(await page.getByTestId("vm-terminal-host-key").innerText()).toContain("不提供重连");
      expect(bridge.named("vm_term_open")).toHaveLength(1);
    }
    await context.close();
  });

  it("in the web edition the terminal fails and the files show the refusal", async () => {
    await fake.control("vm-credential", { credential: CREDENTIAL });
    const { page, context } = await machineSheet("/cloud", { web: true });
    await waitFor(async () => (await state(page)) === "failed", "the failed state");
    await page.getByTestId("vm-tab-files").click();
    await waitFor(() => page.getByTestId("vm-files-error").isVisible(), "the list's error");
    expect(await page.getByTestId("vm-files-error").innerText()).toContain("DESKTOP_ONLY");
    await context.close();
  });
});

type Tree = Record<string, { name: string; size: number; is_dir: boolean; mtime: number }[]>;

/** A remote file system for the file commands, with scripted refusals. */
function remote(bridge: Bridge, tree: Tree, refuse: Record<string, unknown> = {}, home = "/root") {
  bridge.overrides.push((call: Call) => {
    if (!call.cmd.startsWith("vm_sftp_")) return undefined;
    const refusal = refuse[call.cmd];
    if (refusal) return { ok: false, value: refusal };
    if (call.cmd === "vm_sftp_list") {
      const entries = tree[String(call.args.path)];
      return entries ? { ok: true, value: entries } : { ok: false, value: "read_dir: No such file: No such file" };
    }
    if (call.cmd === "vm_sftp_home") return { ok: true, value: home };
    if (call.cmd === "vm_sftp_download") return { ok: true, value: [104, 105, 0, 255] };
    if (call.cmd === "vm_sftp_save") {
      return { ok: true, value: { path: `/home/ops/Downloads/${String(call.args.remotePath).split("/").pop()}`, size: 4 } };
    }
    return { ok: true, value: null };
  });
}

const TREE: Tree = {
  "/": [{ name: "root", size: 4096, is_dir: true, mtime: 1 }],
  "/root": [
    { name: "logs", size: 4096, is_dir: true, mtime: 1 },
    { name: MARKUP, size: 1536, is_dir: false, mtime: 1 },
    { name: "notes.txt", size: 4, is_dir: false, mtime: 1 },
  ],
};

const bridge_paths = (bridge: Bridge) => bridge.named("vm_sftp_list").map((c) => c.args.path);
const rowNames = async (page: Page) => page.getByTestId("vm-file-name").allInnerTexts();
const row = (page: Page, name: string) => page.locator(`[data-testid=vm-file-row][data-name="${name.replaceAll('"', '\\"')}"]`);

async function filesTab(tree: Tree, refuse: Record<string, unknown> = {}, home = "/root", local?: Record<string, string>) {
  await fake.control("vm-credential", { credential: CREDENTIAL });
  const opened = await machineSheet("/cloud", { native: (b) => remote(b, tree, refuse, home), local });
  await opened.page.getByTestId("vm-tab-files").click();
  await waitFor(() => opened.page.getByTestId("vm-file-table").isVisible(), "the listing");
  return opened;
}

describe("file browser", () => {
  it("lists /root, goes up to /, shows names and sizes as text and asks for the connection once", async () => {
    const { page, context, bridge } = await filesTab(TREE);
    // The terminal asked once when the sheet opened, the files tab once on first use.
    const credentials = await fake.count(CREDENTIAL_PATH);
    expect(bridge.named("vm_sftp_list")[0]!.args).toEqual({ ...TARGET, path: "/root" });
    expect(await rowNames(page)).toEqual(["..", "logs", MARKUP, "notes.txt"]);
    expect(await row(page, "logs").getByTestId("vm-file-size").innerText()).toBe("—");
    expect(await row(page, MARKUP).getByTestId("vm-file-size").innerText()).toBe("1.5 KB");
    expect(await row(page, "..").getByTestId("vm-download").count()).toBe(0);
    expect(await row(page, "..").getByTestId("vm-delete").count()).toBe(0);
    expect(await row(page, "logs").getByTestId("vm-download").count()).toBe(0);
    expect(await page.getByTestId("vm-file-table").locator("img").count()).toBe(0);
    expect(await injected(page)).toBeUndefined();

    await row(page, "..").getByTestId("vm-open-dir").click();
    await waitFor(async () => (await page.getByTestId("vm-files").getAttribute("data-dir")) === "/", "the top directory");
    expect(bridge.named("vm_sftp_list").at(-1)!.args.path).toBe("/");
    expect(await rowNames(page)).toEqual(["root"]);
    expect(await page.getByTestId("vm-crumb").allInnerTexts()).toEqual(["/"]);
    await row(page, "root").getByTestId("vm-open-dir").click();
    await waitFor(async () => (await page.getByTestId("vm-files").getAttribute("data-dir")) === "/root", "back in /root");
    expect(await page.getByTestId("vm-crumb").allInnerTexts()).toEqual(["/", "root"]);

    // A directory opens wherever its row is clicked. A failed listing shows the server's
    // text in place of the list and keeps the directory.
    await row(page, "logs").getByTestId("vm-file-size").click();
    await waitFor(() => page.getByTestId("vm-files-error").isVisible(), "the listing's error");
    expect(await page.getByTestId("vm-files-error").innerText()).toBe("read_dir: No such file: No such file");
    expect(await page.getByTestId("vm-files").getAttribute("data-dir")).toBe("/root");
    await page.getByTestId("vm-refresh").click();
    await waitFor(() => page.getByTestId("vm-file-table").isVisible(), "the listing again");
    expect(bridge.named("vm_sftp_list").at(-1)!.args.path).toBe("/root");

    // New folder at the top: "/x", trimmed; an empty name cannot be sent.
    await page.getByTestId("vm-crumb").first().click();
    await waitFor(async () => (await page.getByTestId("vm-files").getAttribute("data-dir")) === "/", "the top directory");
    await page.getByTestId("vm-mkdir").click();
    await page.getByTestId("vm-mkdir-name").fill("   ");
    expect(await page.getByTestId("vm-mkdir-confirm").isDisabled()).toBe(true);
    await page.getByTestId("vm-mkdir-name").fill("  x ");
    const lists = bridge.named("vm_sftp_list").length;
    await page.getByTestId("vm-mkdir-confirm").click();
    await waitFor(() => bridge.named("vm_sftp_list").length > lists, "the listing after mkdir");
    expect(bridge.named("vm_sftp_mkdir").map((c) => c.args)).toEqual([{ ...TARGET, path: "/x" }]);
    expect(await fake.count(CREDENTIAL_PATH)).toBe(credentials);
    await context.close();
  });

  it("opens in the login's home directory, and a refused home says its reason once", async () => {
    const home = "/home/ann";
    const opened = await filesTab({ [home]: [{ name: "todo.txt", size: 3, is_dir: false, mtime: 1 }] }, {}, home);
    expect(bridge_paths(opened.bridge)).toEqual([home]);
    expect(await opened.page.getByTestId("vm-files").getAttribute("data-dir")).toBe(home);
    expect(await opened.page.getByTestId("vm-crumb").allInnerTexts()).toEqual(["/", "home", "ann"]);
    await opened.context.close();

    await fake.control("vm-credential", { credential: CREDENTIAL });
    const refused = await machineSheet("/cloud", {
      native: (b) => remote(b, TREE, { vm_sftp_home: "realpath: Permission denied" }),
    });
    await refused.page.getByTestId("vm-tab-files").click();
    await waitFor(() => refused.page.getByTestId("vm-files-error").isVisible(), "the error");
    expect(await refused.page.getByTestId("vm-files-error").innerText()).toBe("realpath: Permission denied");
    expect(refused.bridge.named("vm_sftp_list")).toEqual([]);
    await refused.context.close();
  });

  it("a folder the login may not read says so in the page's words, with the server's", async () => {
    const { page, context, bridge } = await filesTab(TREE);
    bridge.overrides.unshift((call) =>
      call.cmd === "vm_sftp_list" && call.args.path === "/root/logs"
        ? { ok: false, value: { kind: "denied", message: "read_dir: Permission denied" } }
        : undefined,
    );
    await row(page, "logs").getByTestId("vm-open-dir").click();
    await waitFor(() => page.getByTestId("vm-files-error").isVisible(), "the error");
    expect(await page.getByTestId("vm-files-error").innerText()).toBe(
      "当前登录用户没有权限访问这里，请换用有权限的登录用户，或请机器管理员开放权限（read_dir: Permission denied）",
    );
    await context.close();
  });

  it("downloads with its progress and where it was saved, uploads a chosen file by its path with its progress, words a file over the limit, deletes after confirmation", async () => {
    const { page, context, bridge } = await filesTab(TREE);

    // The file is saved on this machine by the native side, which tells how far it has
    // come and where the file went; the page shows both.
    let answerSave: (answer: Answer) => void = () => {};
    bridge.overrides.unshift((call) => (call.cmd === "vm_sftp_save" ? new Promise<Answer>((resolve) => (answerSave = resolve)) : undefined));
    const notes = row(page, "notes.txt");
    await notes.getByTestId("vm-download").click();
    await waitFor(() => bridge.named("vm_sftp_save").length === 1, "the save");
    const save = bridge.named("vm_sftp_save")[0]!;
    const transferId = String(save.args.transferId);
    expect(transferId).toMatch(/^vmsave-\d+-\d+$/);
    expect(save.args).toEqual({ ...TARGET, remotePath: "/root/notes.txt", transferId });
    await waitFor(async () => (await notes.getByTestId("vm-download-progress").innerText()) === "下载中 0%", "the progress at its start");
    expect(await notes.getByTestId("vm-download").count()).toBe(0);
    await bridge.emit(`vm-sftp://progress/${transferId}`, { received: 2, size: 4 });
    await waitFor(async () => (await notes.getByTestId("vm-download-progress").innerText()) === "下载中 50%", "half of it");
    // Another saving's progress is not this row's.
    await bridge.emit("vm-sftp://progress/vmsave-0-99", { received: 4, size: 4 });
    await bridge.emit(`vm-sftp://progress/${transferId}`, { received: 3, size: null });
    await waitFor(async () => (await notes.getByTestId("vm-download-progress").innerText()) === "下载中 75%", "by the listed size");
    answerSave({ ok: true, value: { path: "/home/ops/Downloads/notes (1).txt", size: 4 } });
    await waitFor(async () => (await toastText(page)).includes("已下载 notes.txt，保存在 /home/ops/Downloads/notes (1).txt"), "where it went");
    await waitFor(async () => (await notes.getByTestId("vm-download-progress").count()) === 0, "the progress gone");
    expect(await notes.getByTestId("vm-download").count()).toBe(1);
    // The bytes no longer travel through the page.
    expect(bridge.named("vm_sftp_download")).toEqual([]);

    // An upload: the person picks the file in the app's file dialog; the native side reads
    // it by its path and tells how far it has come; no byte goes through the page.
    let chosen: string | null = "/home/ops/up load.bin";
    let answerUpload: (answer: Answer) => void = () => {};
    bridge.overrides.unshift((call) => {
      if (call.cmd === "plugin:dialog|open") return { ok: true, value: chosen };
      if (call.cmd === "vm_sftp_upload_file") return new Promise<Answer>((resolve) => (answerUpload = resolve));
      return undefined;
    });
    const lists = bridge.named("vm_sftp_list").length;
    await page.getByTestId("vm-upload").click();
    await waitFor(() => bridge.named("vm_sftp_upload_file").length === 1, "the upload");
    expect(bridge.named("plugin:dialog|open")[0]!.args).toEqual({ options: { directory: false, multiple: false, title: "选择要上传的文件" } });
    const sent = bridge.named("vm_sftp_upload_file")[0]!;
    const uploadId = String(sent.args.transferId);
    expect(uploadId).toMatch(/^vmup-\d+-\d+$/);
    expect(sent.args).toEqual({ ...TARGET, remotePath: "/root/up load.bin", localPath: "/home/ops/up load.bin", transferId: uploadId });
    const progress = page.locator(`[data-testid=vm-upload-progress][data-name="up load.bin"]`);
    await waitFor(async () => (await progress.innerText()).includes("正在上传 up load.bin：0%"), "the upload's start");
    await bridge.emit(`vm-sftp://progress/${uploadId}`, { sent: 3, size: 4 });
    await waitFor(async () => (await progress.getAttribute("data-percent")) === "75", "three quarters");
    expect(await progress.innerText()).toContain("正在上传 up load.bin：75%");
    answerUpload({ ok: true, value: null });
    await waitFor(() => bridge.named("vm_sftp_list").length > lists, "the listing after the upload");
    await waitFor(async () => (await toastText(page)).includes("已上传 up load.bin"), "the upload toast");
    await waitFor(async () => (await progress.count()) === 0, "the upload's progress gone");
    expect(bridge.named("vm_sftp_upload")).toEqual([]);

    // No file picked: nothing is sent. One over the limit: the native side refuses it by
    // its kind before connecting, and the page says so in its words.
    chosen = null;
    await page.getByTestId("vm-upload").click();
    await waitFor(() => bridge.named("plugin:dialog|open").length === 2, "the second dialog");
    chosen = "/home/ops/large.bin";
    bridge.overrides.unshift((call) =>
      call.cmd === "vm_sftp_upload_file" ? { ok: false, value: { code: "REFUSED", message: "单文件上限 100MB", kind: "too_large" } } : undefined,
    );
    await page.getByTestId("vm-upload").click();
    await waitFor(async () => (await toastText(page)).includes("单文件上限 100MB"), "the limit's toast");
    expect(bridge.named("vm_sftp_upload_file").map((c) => c.args.localPath)).toEqual(["/home/ops/up load.bin", "/home/ops/large.bin"]);

    const listsBeforeDelete = bridge.named("vm_sftp_list").length;
    await row(page, "logs").getByTestId("vm-delete").click();
    await waitFor(() => page.getByTestId("vm-delete-confirm").isVisible(), "the confirmation");
    // The delete button of a directory's row does not open the directory.
    expect(bridge.named("vm_sftp_list")).toHaveLength(listsBeforeDelete);
    expect(await page.locator(".mantine-Modal-title").innerText()).toBe("确认删除");
    expect(await page.getByTestId("vm-delete-name").innerText()).toBe("logs");
    expect(bridge.named("vm_sftp_delete")).toEqual([]);
    const before = bridge.named("vm_sftp_list").length;
    await page.getByTestId("vm-delete-confirm").click();
    await waitFor(() => bridge.named("vm_sftp_list").length > before, "the listing after the delete");
    expect(bridge.named("vm_sftp_delete").map((c) => c.args)).toEqual([{ ...TARGET, path: "/root/logs", isDir: true }]);
    await context.close();
  });

  // The listing of a machine not reached, or that refuses the login, says what happened
  // and what to do by the failure's kind; the system's own words ("Connection refused")
  // are not the message.
  it.each([
    ["zh-CN", "unreachable", "没有连上这台机器。请确认它已开机、公网 IP 和 SSH 端口可以访问，然后点击刷新按钮重试。"],
    ["en-US", "unreachable", "The machine could not be reached. Make sure it is running and its public IP and SSH port are reachable, then press the refresh button."],
    ["zh-CN", "auth", "这台机器拒绝了登录（authentication failed for root@10.0.0.5）。请检查它的登录用户和密码是否正确，然后点击刷新按钮重试。"],
    ["en-US", "auth", "The machine refused the login (authentication failed for root@10.0.0.5). Check its login user and password, then press the refresh button."],
  ] as const)("a listing refused as %s %s says what happened and what to do", async (lang, kind, words) => {
    const message = kind === "unreachable" ? "Connection refused" : "authentication failed for root@10.0.0.5";
    await fake.control("vm-credential", { credential: CREDENTIAL });
    const opened = await machineSheet("/cloud", {
      native: (b) => remote(b, TREE, { vm_sftp_home: { code: "REFUSED", message, kind } }),
      local: { user_lang_pref: lang },
    });
    await opened.page.getByTestId("vm-tab-files").click();
    await waitFor(() => opened.page.getByTestId("vm-files-error").isVisible(), "the error");
    expect(await opened.page.getByTestId("vm-files-error").innerText()).toBe(words);
    await opened.context.close();
  });

  it.each([
    ["vm_sftp_delete", "rm: No such file: No such file", "vm-delete"],
    ["vm_sftp_save", "read: Permission denied: Permission denied", "vm-download"],
    ["vm_sftp_save", "无法创建下载目录 /home/ops/Downloads: Permission denied", "vm-download"],
  ])("a refused %s shows the text: %s", async (cmd, text, button) => {
    const { page, context, bridge } = await filesTab(TREE, { [cmd]: text });
    await row(page, "notes.txt").getByTestId(button).click();
    if (button === "vm-delete") await page.getByTestId("vm-delete-confirm").click();
    await waitFor(async () => (await toastText(page)).includes(text), "the error toast");
    expect(bridge.named(cmd)).toHaveLength(1);
    // A refused download leaves the row as it was.
    if (button === "vm-download") await waitFor(async () => (await row(page, "notes.txt").getByTestId("vm-download").count()) === 1, "the button back");
    await context.close();
  });
});

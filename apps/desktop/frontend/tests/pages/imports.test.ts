// The buyer-mailbox import, the account import's file side and a store's support mailbox
// in chromium against the front-end cloud: template bytes, upload and status until
// finished, values from the file shown as text, the row limit checked before upload,
// error words.
import { readFile } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { Bridge, Fake, openApp, sessionFrom, startBrowser, startServers, waitFor, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const USER = "mbx";
const UPLOAD = "/api/v1/buyer/accounts/bulk-bind-email";
const MARKUP = `<img src=x onerror="window.__injected=1"><b>粗体</b>`;

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({
    sub: USER,
    company: "Acme",
    username: USER,
    password: "pw-mbx-1",
    orgs: [{ id: ORG, name: "Acme" }],
    scopes: ["launcher:seller:read", "connect:mailbox:manage", "shop:account:read", "shop:account:manage"],
  });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

async function open(path: string) {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
  const opened = await openApp(browser, servers, { bridge, knownDevice: true });
  await opened.page.goto(`${servers.pages}${path}`);
  await waitFor(() => opened.page.getByTestId("page-title").isVisible(), "the page");
  return opened;
}

const injected = (page: import("playwright-core").Page) => page.evaluate(() => (window as unknown as { __injected?: number }).__injected);

const FAULT = "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。";

describe("buyer mailbox import", () => {
  it("downloads the template as its exact bytes", async () => {
    const { page, context } = await open("/enterprise/buyer-mailbox-bulk-import");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("buyer-template").click()]);
    expect(download.suggestedFilename()).toBe("buyer-mailbox-template.csv");
    const bytes = await readFile((await download.path())!);
    const text = bytes.toString("utf8");
    expect(text.split("\n")[0]).toBe("buyer_account_id,login_email,auth_mode,password,provider_hint");
    expect(text.split("\n").filter((l) => l !== "")).toHaveLength(3);
    expect(bytes[0]).not.toBe(0xef);
    await context.close();
  });

  it("uploads the file as the form field, follows the status until finished and shows values as text", async () => {
    await fake.control("buyer-status", {
      replies: [
        { counts: { ok: 0, failed: 0, probing: 1, pending: 1 }, failures: [] },
        { counts: { ok: 1, failed: 1, probing: 0, pending: 0 }, failures: [{ rowNo: 3, loginEmail: MARKUP, errorMsg: MARKUP, attempts: 2 }] },
      ],
    });
    const { page, context, errors } = await open("/enterprise/buyer-mailbox-bulk-import");
    const csv = `buyer_account_id,login_email,auth_mode,password,provider_hint\nB1,a@example.com,imap,p1,gmail\n,"${MARKUP.replaceAll('"', '""')}",imap,p2,\n`;
    await page.locator('input[type="file"]').setInputFiles({ name: "buyers.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await waitFor(() => page.getByTestId("buyer-done").isVisible(), "the finished import", 60_000);
    const upload = (await fake.requests(UPLOAD)).at(-1)!;
    expect(upload.headers["content-type"]).toMatch(/^multipart\/form-data/);
    expect(upload.body).toContain('name="file"');
    expect(upload.body).toContain("B1,a@example.com,imap,p1,gmail");
    expect(await page.getByTestId("buyer-status").textContent()).toContain("共 2 行");
    const failures = page.getByTestId("buyer-failures");
    expect(await failures.getByText(MARKUP, { exact: true }).count()).toBe(2);
    expect(await failures.locator("img, b").count()).toBe(0);
    expect(await injected(page)).toBeUndefined();
    // Finished: no more status requests.
    const asked = (await fake.requests(`${UPLOAD}/imp-1/status`)).length;
    expect(asked).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(3_500);
    expect((await fake.requests(`${UPLOAD}/imp-1/status`)).length).toBe(asked);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("refuses a file over 50000 rows before uploading anything", async () => {
    const before = (await fake.requests(UPLOAD)).length;
    const { page, context } = await open("/enterprise/buyer-mailbox-bulk-import");
    const csv = "buyer_account_id,login_email,auth_mode,password,provider_hint\n" + ",x@example.com,imap,p,\n".repeat(50_001);
    await page.locator('input[type="file"]').setInputFiles({ name: "big.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await waitFor(() => page.getByTestId("buyer-error").isVisible(), "the refusal");
    expect(await page.getByTestId("buyer-error").textContent()).toContain("50000");
    expect((await fake.requests(UPLOAD)).length).toBe(before);
    await context.close();
  });

  it.each([
    ["the upload", "a refusal it explains", 400, "文件格式错误", "上传失败: 文件格式错误"],
    ["the status", "a refusal it explains", 400, "文件格式错误", "轮询状态失败: 文件格式错误"],
    ["the upload", "a fault of the cloud", 502, "upstream connect error or disconnect/reset before headers", `上传失败: ${FAULT}`],
    ["the status", "a fault of the cloud", 500, "pq: relation \"bulk_imports\" does not exist", `轮询状态失败: ${FAULT}`],
  ])("a failure of %s, %s, is told in the person's words", async (what, _kind, status, said, shown) => {
    const { page, context } = await open("/enterprise/buyer-mailbox-bulk-import");
    const refusal = { status, body: { message: said } };
    if (what === "the upload") {
      await fake.fail(UPLOAD, { method: "POST", ...refusal });
    } else {
      // Whichever import the upload becomes, its status request fails.
      for (let i = 1; i <= 12; i++) await fake.fail(`${UPLOAD}/imp-${i}/status`, refusal);
    }
    const csv = "buyer_account_id,login_email,auth_mode,password,provider_hint\n,a@example.com,imap,p,\n";
    await page.locator('input[type="file"]').setInputFiles({ name: "a.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await waitFor(() => page.getByTestId("buyer-error").isVisible(), "the error");
    expect(await page.getByTestId("buyer-error").textContent()).toBe(shown);
    await context.close();
  });
});

describe("account import file", () => {
  it("downloads the template with its byte-order mark and shows a chosen file's values as text", async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
    const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true });
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => page.getByTestId("import-open").isVisible(), "the account list", 60_000);
    await page.getByTestId("import-open").click();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("import-template").click()]);
    expect(download.suggestedFilename()).toBe("账号导入模板.csv");
    const bytes = await readFile((await download.path())!);
    expect([...bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    expect(bytes.subarray(3).toString("utf8").split(/\r?\n/)[0]).toBe("账号名称,平台,站点,类型,登录用户名,登录密码,标签");

    const csv = `账号名称,平台,站点,类型,登录用户名,登录密码,标签\n"${MARKUP.replaceAll('"', '""')}",amazon,US,,m@x.test,p,"${MARKUP.replaceAll('"', '""')}"\n`;
    const chooser = page.waitForEvent("filechooser");
    await page.getByTestId("import-choose").click();
    await (await chooser).setFiles({ name: "accounts.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await waitFor(() => page.getByTestId("import-preview").isVisible(), "the preview");
    const preview = page.getByTestId("import-preview");
    expect(await preview.getByText(MARKUP, { exact: true }).count()).toBe(2);
    expect(await preview.locator("img, b").count()).toBe(0);
    expect(await injected(page)).toBeUndefined();
    await context.close();
  });
});

describe("store support mailbox", () => {
  it("binds with a probe and tells a refused login; unbinding asks first", async () => {
    const { page, context, bridge } = await open("/seller/shops/shop-7/mailbox");
    await page.locator('input[name="loginEmail"]').fill("support@example.com");
    await page.locator('input[name="passwordPlain"]').fill("app-pass");
    await page.locator('input[name="providerHint"]').fill("gmail");
    await page.getByTestId("mailbox-bind").click();
    await waitFor(() => page.getByTestId("mailbox-result").isVisible(), "the probe");
    expect(await page.getByTestId("mailbox-result").textContent()).toBe("成功IMAP 探测 87 ms");
    const sent = (await fake.requests("/api/v1/seller/shops/shop-7/mailbox-credential")).at(-1)!;
    expect(JSON.parse(sent.body)).toEqual({ loginEmail: "support@example.com", passwordPlain: "app-pass", providerHint: "gmail" });

    await page.locator('input[name="passwordPlain"]').fill("wrong");
    await page.getByTestId("mailbox-bind").click();
    await waitFor(async () => (await page.getByTestId("mailbox-result").textContent())?.startsWith("失败") ?? false, "the refusal");
    expect(await page.getByTestId("mailbox-result").textContent()).toBe("失败IMAP 登录失败：AUTHENTICATIONFAILED");

    // The native confirmation answers no first, then yes.
    let answer: unknown = "Cancel";
    bridge!.overrides.push((call) => (call.cmd === "plugin:dialog|message" ? { ok: true, value: answer } : undefined));
    await page.getByTestId("mailbox-unbind").click();
    await waitFor(() => bridge!.named("plugin:dialog|message").length === 1, "the confirmation");
    answer = "Ok";
    await page.getByTestId("mailbox-unbind").click();
    await waitFor(async () => (await fake.requests("/api/v1/seller/shops/shop-7/mailbox-credential")).some((r) => r.method === "DELETE"), "the unbinding");
    expect((await fake.requests("/api/v1/seller/shops/shop-7/mailbox-credential")).filter((r) => r.method === "DELETE")).toHaveLength(1);
    await context.close();
  });

  const MAILBOX = "/api/v1/seller/shops/shop-8/mailbox-credential";
  it.each([
    ["binding", "a fault of the cloud", "POST", { status: 502, body: { message: "upstream connect error or disconnect/reset before headers" } }, `失败${FAULT}`],
    // The browser sends a request again by itself when its connection closes unanswered:
    // every attempt is dropped until the page has shown the failure. The binding is not
    // sent again by itself, so the person is told to send it again.
    ["binding", "no answer at all", "POST", { drop: true, times: 1000 }, "失败无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
    ["binding", "a refusal for want of a right", "POST", { status: 403, body: {} }, "失败当前账号没有此项权限。请联系企业管理员开通权限。"],
    ["unbinding", "a fault of the cloud", "DELETE", { status: 500, body: { message: "pq: relation \"mailbox_bindings\" does not exist" } }, `失败${FAULT}`],
  ])("a failure of %s, %s, is told in the person's words", async (what, _kind, method, failure, shown) => {
    const { page, context, bridge } = await open("/seller/shops/shop-8/mailbox");
    try {
      await fake.fail(MAILBOX, { method, ...failure });
      if (what === "binding") {
        await page.locator('input[name="loginEmail"]').fill("support@example.com");
        await page.locator('input[name="passwordPlain"]').fill("app-pass");
        await page.getByTestId("mailbox-bind").click();
      } else {
        bridge!.overrides.push((call) => (call.cmd === "plugin:dialog|message" ? { ok: true, value: "Ok" } : undefined));
        await page.getByTestId("mailbox-unbind").click();
      }
      await waitFor(async () => (await page.getByTestId("mailbox-result").textContent().catch(() => null))?.startsWith("失败") ?? false, "the failure");
      expect(await page.getByTestId("mailbox-result").textContent()).toBe(shown);
      if ("drop" in failure) {
        // Sent again once the cloud answers, the form (kept as it was) binds the mailbox.
        await fake.fail(MAILBOX, { method, times: 0 });
        await page.getByTestId("mailbox-bind").click();
        await waitFor(async () => (await page.getByTestId("mailbox-result").textContent().catch(() => null))?.startsWith("成功") ?? false, "the binding sent again");
      }
    } finally {
      await fake.fail(MAILBOX, { method, times: 0 });
    }
    await context.close();
  });
});
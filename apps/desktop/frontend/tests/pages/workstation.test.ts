// The account workstation in chromium against the stateful front-end cloud: the six-step
// create flow with its provisioning events, the list's tabs, IP binding, tags and delete,
// the workbench's two-factor, mailbox and attached links, and the compact window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { Bridge, Fake, openApp, pathOf, SELLER_SCOPES, sessionFrom, startBrowser, startServers, waitFor, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const MANAGER_SCOPES = [...SELLER_SCOPES, "shop:account:manage", "shared:profile:read"];
const SEED = "JBSWY3DPEHPK3PXP";
const SHOPS = [
  { id: "w1", name: "Alpha Store", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend", browserProfileId: "p-w1", tags: ["vip"] },
  { id: "w2", name: "Beta Store", platform: "amazon", marketplace: "DE", accountType: "ecommerce_backend", browserProfileId: "p-w2" },
  { id: "w3", name: "<b>Pay</b> Desk", platform: "paypal", marketplace: "US", accountType: "payment", browserProfileId: null },
];
const EXIT_IPS = [
  { id: "eip-1", ip: "203.0.113.7", region: "us-east", status: "active" },
  { id: "eip-2", ip: "198.51.100.9", region: "eu-central", status: "active" },
];

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({ sub: "ann", company: "Acme", username: "ann", password: "pw-ann-1", orgs: [{ id: ORG, name: "Acme" }], scopes: MANAGER_SCOPES });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

async function reset() {
  await fake.control("shops", { shops: SHOPS });
  await fake.control("exit-ips", { exitIps: EXIT_IPS });
  await fake.control("account-links", { shopId: "w1", links: [{ id: "link-1", name: "Alpha Ads", platform: "amazon-ads", siteUrl: "https://advertising.example" }] });
}

/** A page signed in as ann, with the native side answering launches and running lists. */
async function signedIn(path: string, options: { web?: boolean } = {}) {
  const bridge = new Bridge();
  const running: { accountId: string; profileId: string; pid: number; cdpPort: number }[] = [];
  const launches: string[] = [];
  let launchFails: { code: string; message: string } | null = null;
  bridge.overrides.push((call) => {
    switch (call.cmd) {
      case "get_running_browsers":
        return { ok: true, value: running };
      case "check_browser_installed":
        return { ok: true, value: { installed: true, kind: "vorlix_browser" } };
      case "account_runtime_device_id_cmd":
        return { ok: true, value: "device-1" };
      case "launch_browser": {
        if (launchFails) return { ok: false, value: launchFails };
        const params = call.args.params as { accountId: string; profileId: string };
        launches.push(params.accountId);
        running.push({ accountId: params.accountId, profileId: params.profileId, pid: 5150, cdpPort: 9444 });
        return { ok: true, value: { pid: 5150, syncWarning: null, extensionResults: [] } };
      }
      case "stop_account_browser_cmd":
        running.splice(0, running.length);
        return { ok: true, value: null };
      default:
        return undefined;
    }
  });
  bridge.session = sessionFrom(await fake.issue("ann", ORG, 3600));
  const opened = await openApp(browser, servers, { bridge: options.web ? undefined : bridge, web: options.web, knownDevice: true });
  await opened.page.goto(`${servers.pages}${path}`);
  return { ...opened, bridge, running, launches, failLaunch: (failure: { code: string; message: string } | null) => (launchFails = failure) };
}

const row = (page: Page, id: string) => page.locator(`[data-testid="account-row"][data-account="${id}"]`);
const shown = (page: Page, testId: string, what = testId) => waitFor(() => page.getByTestId(testId).first().isVisible(), what);
const textOf = async (page: Page, testId: string) => (await page.getByTestId(testId).first().textContent()) ?? "";
const pick = async (page: Page, testId: string, option: string) => {
  await page.getByTestId(testId).click();
  await page.getByRole("option", { name: option, exact: true }).click();
};
const shop = (id: string) => fake.control<Record<string, unknown>>("shop", { id });
/** Moves within the app, as its own links do (no new page load). */
const inApp = (page: Page, path: string) =>
  page.evaluate((to) => {
    history.pushState(null, "", to);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);

describe("adding an account", () => {
  async function fillSteps(page: Page, name: string) {
    await shown(page, "field-name", "the first step");
    // Each step is checked before the next one opens.
    await page.getByTestId("wizard-next").click();
    expect(await page.getByText("请填写账号名称").isVisible()).toBe(true);
    await page.getByTestId("field-name").fill(name);
    await page.getByTestId("field-platform").fill("amazon");
    await page.getByTestId("field-marketplace").fill("US");
    await page.getByTestId("wizard-next").click();
    await shown(page, "field-holder", "the identity step");
    await page.getByTestId("field-holder").fill("Acme Ltd");
    await page.getByTestId("wizard-next").click();
    await shown(page, "field-login", "the credentials step");
    await page.getByTestId("field-login").fill("gamma@example.test");
    await page.getByTestId("field-otp-email").fill("not-an-address");
    await page.getByTestId("wizard-next").click();
    expect(await page.getByText("请填写登录密码").isVisible()).toBe(true);
    expect(await page.getByText("邮箱格式不正确").isVisible()).toBe(true);
    await page.getByTestId("field-password").fill("pw-gamma");
    await page.getByTestId("field-otp-email").fill("codes@example.test");
    await page.getByTestId("wizard-next").click();
    await shown(page, "field-region", "the region step");
    // The cloud names no regions here: the codes read as places.
    await pick(page, "field-region", "美国东部");
    await page.getByTestId("wizard-next").click();
    await shown(page, "field-kernel", "the profile step");
    await page.getByTestId("wizard-next").click();
    await shown(page, "wizard-summary", "the confirmation");
  }

  it("goes through the six steps, shows the provisioning's progress and lands on the new account", async () => {
    await reset();
    const { page, context, errors } = await signedIn("/accounts/add");
    await fillSteps(page, "Gamma Store");
    expect(await textOf(page, "wizard-summary")).toContain("gamma@example.test");
    expect(await textOf(page, "wizard-summary")).not.toContain("pw-gamma");
    expect(await textOf(page, "wizard-summary")).toContain("美国东部");
    expect(await textOf(page, "wizard-summary")).not.toContain("us-east");
    await page.getByTestId("wizard-submit").click();
    await shown(page, "provision-progress", "the provisioning view");
    const sent = (await fake.control<Record<string, unknown>[]>("provisions")).at(-1)!;
    expect(sent).toMatchObject({ name: "Gamma Store", platformId: "amazon", region: "us-east", credentials: { loginUsername: "gamma@example.test", loginPassword: "pw-gamma", otpEmail: "codes@example.test" } });
    const id = await listedId("Gamma Store");
    // The progress comes from the real-time channel (sent again until the page has it).
    await waitFor(async () => {
      await fake.control("provision", { accountId: id, status: "provisioning", step: "分配出口 IP", ip: "203.0.113.50" });
      return (await page.getByTestId("provision-step").allTextContents()).includes("分配出口 IP");
    }, "the first step's progress");
    expect(await textOf(page, "provision-ip")).toBe("出口 IP：203.0.113.50");
    await fake.control("provision", { accountId: id, status: "ready", step: "完成", ip: "203.0.113.50" });
    await waitFor(() => new URL(page.url()).pathname === `/accounts/${id}`, "the new account's workbench");
    await shown(page, "detail-launch", "the workbench");
    expect(await textOf(page, "page-title")).toBe("Gamma Store");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps what was entered when the cloud refuses it or the provisioning fails, and retries the same account", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts/add");
    // A name the cloud already has: its refusal shows and the confirmation stays.
    await fillSteps(page, "Alpha Store");
    await page.getByTestId("wizard-submit").click();
    await waitFor(() => page.getByTestId("submit-error").isVisible(), "the refusal");
    expect(await textOf(page, "submit-error")).toBe("已有同名的账号，请换一个名称");
    // Back to the first step: the fields still hold what was typed.
    for (let i = 0; i < 5; i++) await page.getByTestId("wizard-back").click();
    expect(await page.getByTestId("field-platform").inputValue()).toBe("amazon");
    await page.getByTestId("field-name").fill("Delta Store");
    for (let i = 0; i < 5; i++) await page.getByTestId("wizard-next").click();
    await page.getByTestId("wizard-submit").click();
    await shown(page, "provision-progress", "the provisioning view");
    const id = await listedId("Delta Store");
    await waitFor(async () => {
      await fake.control("provision", { accountId: id, status: "failed", error: "出口 IP 分配失败" });
      return page.getByTestId("provision-error").isVisible();
    }, "the failure");
    expect(await textOf(page, "provision-error")).toBe("出口 IP 分配失败");
    expect(await textOf(page, "wizard-summary")).toContain("Delta Store");
    await page.getByTestId("wizard-submit").click();
    await waitFor(async () => (await fake.requests(`/api/v1/seller/shops/${id}/reprovision`)).length === 1, "the retry of the same account");
    expect((await fake.control<unknown[]>("provisions")).length).toBeGreaterThanOrEqual(2);
    await context.close();
  });
});

/** The id the cloud gave the account of that name. */
async function listedId(name: string): Promise<string> {
  return String((await fake.control<Record<string, unknown>>("shop", { name })).id);
}

describe("the account list", () => {
  it("shows the type tabs, renders the cloud's values as text and keeps its columns' widths", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts");
    await waitFor(() => row(page, "w1").isVisible(), "the list");
    const name = row(page, "w3").getByTestId("account-name");
    expect(await name.textContent()).toBe("<b>Pay</b> Desk");
    expect(await row(page, "w3").locator("b").count()).toBe(0);
    await page.getByTestId("tab-payment").click();
    await waitFor(async () => (await page.getByTestId("account-row").count()) === 1, "the payment tab");
    expect(await row(page, "w3").isVisible()).toBe(true);
    await page.getByTestId("tab-all").click();
    await waitFor(() => row(page, "w1").isVisible(), "all accounts");
    // Launching changes the row's buttons, not where its columns are.
    const before = await row(page, "w1").locator("td").evaluateAll((cells) => cells.map((c) => Math.round(c.getBoundingClientRect().left - c.parentElement!.getBoundingClientRect().left)));
    await row(page, "w1").getByTestId("launch-browser").click();
    await waitFor(async () => (await row(page, "w1").getAttribute("data-running")) === "true", "the running row");
    const after = await row(page, "w1").locator("td").evaluateAll((cells) => cells.map((c) => Math.round(c.getBoundingClientRect().left - c.parentElement!.getBoundingClientRect().left)));
    expect(after).toEqual(before);
    await context.close();
  });

  it("binds one exit IP to the selected accounts, and shows a refusal's text", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts");
    await waitFor(() => row(page, "w1").isVisible(), "the list");
    await row(page, "w1").getByTestId("row-select").check();
    await row(page, "w2").getByTestId("row-select").check();
    expect(await textOf(page, "batch-count")).toBe("已选 2 个账号");
    // A server fault first: the person's words, not the server's.
    await fake.fail("/api/v1/exit-ips/eip-1/bind-batch", { method: "POST", status: 500, body: { message: "pq: relation missing" } });
    await page.getByTestId("batch-bind-ip").click();
    await pick(page, "bind-ip-select", "203.0.113.7 · 美国东部 · 正常");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(() => page.getByTestId("bind-ip-error").isVisible(), "the server fault");
    expect(await textOf(page, "bind-ip-error")).toBe("绑定失败：云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。");
    // Then a refusal: the dialog keeps the cloud's reason as text.
    await fake.fail("/api/v1/exit-ips/eip-1/bind-batch", { method: "POST", status: 409, body: { message: "IP 容量不足" } });
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await textOf(page, "bind-ip-error")) === "绑定失败：IP 容量不足", "the refusal");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await row(page, "w2").getByTestId("row-ip").textContent()) === "203.0.113.7", "both rows bound");
    expect(await row(page, "w1").getByTestId("row-ip").textContent()).toBe("203.0.113.7");
    expect((await shop("w2")).exitIp).toMatchObject({ id: "eip-1", ip: "203.0.113.7" });
    expect((await fake.requests("/api/v1/exit-ips/eip-1/bind-batch")).map((r) => JSON.parse(r.body))).toContainEqual({ accountIds: ["w1", "w2"] });
    // One account with an IP is rebound to another.
    await row(page, "w2").getByTestId("bind-ip").click();
    await pick(page, "bind-ip-select", "198.51.100.9 · 欧洲中部 · 正常");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await row(page, "w2").getByTestId("row-ip").textContent()) === "198.51.100.9", "the rebinding");
    await context.close();
  });

  it("adds a tag, filters on it, renames it, and shows a failed save's text", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts");
    await waitFor(() => row(page, "w2").isVisible(), "the list");
    await row(page, "w2").getByTestId("row-menu").click();
    await page.getByTestId("action-tags").click();
    await page.getByTestId("tags-input").fill("eu-team");
    await page.getByTestId("tags-input").press("Enter");
    await fake.fail("/api/v1/seller/shops/w2", { method: "PATCH", status: 400, body: { message: "标签名称无效" } });
    await page.getByTestId("tags-save").click();
    await waitFor(() => page.getByTestId("tags-error").isVisible(), "the failed save");
    expect(await textOf(page, "tags-error")).toBe("标签保存失败：标签名称无效");
    await page.getByTestId("tags-save").click();
    await waitFor(async () => (await row(page, "w2").getByTestId("row-tag").allTextContents()).includes("eu-team"), "the tag on the row");
    expect((await shop("w2")).tags).toEqual(["eu-team"]);
    // The tag tab filters on it.
    await page.getByTestId("tab-tags").click();
    await page.locator('[data-testid="tag-chip"][data-tag="eu-team"]').click();
    await waitFor(async () => (await page.getByTestId("account-row").count()) === 1 && (await row(page, "w2").isVisible()), "the tag's accounts");
    // Renaming it moves its accounts along.
    await page.locator('[data-testid="tags-panel"] input[aria-label="eu-team"]').check();
    await page.getByTestId("tag-target").fill("europe");
    await page.getByTestId("tag-rename").click();
    await waitFor(async () => JSON.stringify((await shop("w2")).tags) === JSON.stringify(["europe"]), "the renamed tag");
    await context.close();
  });

  it("指纹 from the row menu opens the account's browser profile at its fingerprint, or the workbench without one", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts");
    await waitFor(() => row(page, "w2").isVisible(), "the list");
    await row(page, "w2").getByTestId("row-menu").click();
    await page.getByTestId("action-fingerprint").click();
    await waitFor(() => page.url().endsWith("/profiles?profileId=p-w2&tab=fingerprint"), "the profile's fingerprint");
    await page.goBack();
    await waitFor(() => row(page, "w3").isVisible(), "the list again");
    await row(page, "w3").getByTestId("row-menu").click();
    await page.getByTestId("action-fingerprint").click();
    await waitFor(() => new URL(page.url()).pathname === "/accounts/w3", "the workbench");
    await context.close();
  });

  it("deletes after the confirmation into the trash and restores from there", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts");
    await waitFor(() => row(page, "w2").isVisible(), "the list");
    await row(page, "w2").getByTestId("row-menu").click();
    await page.getByTestId("action-delete").click();
    await shown(page, "confirm-dialog", "the confirmation");
    expect((await page.getByTestId("confirm-text").allTextContents())[0]).toBe("将把账号“Beta Store”移入回收站，其浏览器环境保留，可在回收站恢复。");
    await page.getByTestId("confirm-cancel").click();
    expect((await shop("w2")).deletedAt ?? null).toBeNull();
    await row(page, "w2").getByTestId("row-menu").click();
    await page.getByTestId("action-delete").click();
    await page.getByTestId("confirm-ok").click();
    await waitFor(async () => (await row(page, "w2").count()) === 0, "the row gone");
    await page.getByTestId("tab-trash").click();
    await waitFor(() => row(page, "w2").isVisible(), "the trash");
    await fake.fail("/api/v1/seller/shops/w2/restore", { method: "POST", status: 500, body: { message: "restore refused" } });
    await row(page, "w2").getByTestId("restore").click();
    // A server fault: the person's words; the server's own text is not the message.
    await waitFor(() => page.getByText("恢复失败：云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。").first().isVisible(), "the failed restore");
    await row(page, "w2").getByTestId("restore").click();
    await waitFor(async () => (await row(page, "w2").count()) === 0, "restored");
    expect((await shop("w2")).deletedAt ?? null).toBeNull();
    await context.close();
  });
});

describe("the account's workbench", () => {
  it("saves a TOTP seed and shows its current code; a bad seed's refusal shows", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts/w1");
    await shown(page, "two-factor-card", "the two-factor card");
    await page.getByTestId("totp-seed").fill("not base32!");
    await page.getByTestId("totp-save").click();
    await waitFor(() => page.getByTestId("two-factor-error").isVisible(), "the refusal");
    expect(await textOf(page, "two-factor-error")).toBe("TOTP 密钥不是有效的 Base32 编码，请核对后重新填写");
    await page.getByTestId("totp-seed").fill(SEED);
    await page.getByTestId("totp-save").click();
    await waitFor(async () => /^\d{6}$/.test(await textOf(page, "totp-code")), "the current code");
    const expected = async () => [0, -30].map(async (d) => (await fake.control<{ code: string }>("totp-code", { shopId: "w1", at: Math.floor(Date.now() / 1000) + d })).code);
    const codes = await Promise.all(await expected());
    expect(codes).toContain(await textOf(page, "totp-code"));
    expect(await textOf(page, "two-factor-method")).toBe("TOTP 验证器");
    // The e-mail method instead.
    await page.getByTestId("otp-email").fill("codes@example.test");
    await page.getByTestId("otp-email-save").click();
    await waitFor(async () => (await textOf(page, "two-factor-method")) === "邮箱验证码", "the e-mail method");
    expect((await shop("w1")).otpEmail).toBe("codes@example.test");
    await context.close();
  });

  it("checks the proxy, binds an exit IP from the workbench, rebinds it, and shows each failure's text", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts/w2");
    await shown(page, "network-card", "the network card");
    expect(await textOf(page, "detail-exit-ip")).toBe("未绑定出口 IP");
    await page.getByTestId("detail-proxy-check").click();
    // A failed check the cloud gives a kind says what to do; a text of its own is shown
    // when it is written for the person, else the page's sentence.
    const failedChecks: [unknown, string][] = [
      [null, "代理不可用：这个账号还没有绑定出口 IP。请点击上方的「绑定 IP」为它绑定一个出口 IP，然后再检测。"],
      [{ ok: false, error: "dial tcp 203.0.113.7:1080: i/o timeout" }, "代理不可用：代理检测没有通过。请检查出口 IP 和代理设置后重试；若反复出现，请联系技术支持。"],
      [{ ok: false, error: "出口 IP 已被云厂商回收" }, "代理不可用：出口 IP 已被云厂商回收"],
      [{ ok: false }, "代理不可用：代理检测没有通过。请检查出口 IP 和代理设置后重试；若反复出现，请联系技术支持。"],
    ];
    for (const [reply, said] of failedChecks) {
      if (reply) await fake.fail("/api/v1/browser-profiles/p-w2/proxy-probe", { method: "POST", status: 200, body: reply });
      await page.getByTestId("detail-proxy-check").click();
      await waitFor(async () => (await textOf(page, "detail-proxy-result")) === said, `the check answered ${JSON.stringify(reply)}`);
    }
    await page.getByTestId("detail-bind-ip").click();
    await pick(page, "bind-ip-select", "203.0.113.7 · 美国东部 · 正常");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await textOf(page, "detail-exit-ip")) === "203.0.113.7", "the binding");
    expect(((await shop("w2")).exitIp as { id?: string } | null)?.id).toBe("eip-1");
    await page.getByTestId("detail-proxy-check").click();
    await waitFor(async () => (await textOf(page, "detail-proxy-result")) === "代理可用 · 出口 203.0.113.7 · 42 ms", "the proxy's check");
    // A gateway's fault: its own words stay in the log; the person reads what happened and what to do.
    await fake.fail("/api/v1/browser-profiles/p-w2/proxy-probe", { method: "POST", status: 502, body: { message: "upstream connect error or disconnect/reset before headers" } });
    await page.getByTestId("detail-proxy-check").click();
    await waitFor(() => page.getByTestId("detail-proxy-result").isVisible(), "the failed check");
    await waitFor(async () => (await textOf(page, "detail-proxy-result")).startsWith("代理检测失败："), "the failed check's text");
    expect(await textOf(page, "detail-proxy-result")).toBe("代理检测失败：云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。");
    // Bound already: the same button rebinds, through the account's own rebinding.
    expect(await textOf(page, "detail-bind-ip")).toBe("更换 IP");
    await fake.fail("/api/v1/seller/shops/w2/rebind-ip", { method: "POST", status: 409, body: { message: "IP 容量不足" } });
    await page.getByTestId("detail-bind-ip").click();
    await pick(page, "bind-ip-select", "198.51.100.9 · 欧洲中部 · 正常");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(() => page.getByTestId("bind-ip-error").isVisible(), "the refusal");
    expect(await textOf(page, "bind-ip-error")).toBe("绑定失败：IP 容量不足");
    expect(await textOf(page, "detail-exit-ip")).toBe("203.0.113.7");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await textOf(page, "detail-exit-ip")) === "198.51.100.9", "the rebinding");
    expect((await fake.requests("/api/v1/seller/shops/w2/rebind-ip")).map((r) => JSON.parse(r.body))).toContainEqual({ exitIpId: "eip-2" });
    await context.close();
  });

  it("tests the mailbox's IMAP and SMTP settings and shows each side's outcome", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts/w1");
    await shown(page, "mailbox-card", "the mailbox card");
    await page.getByTestId("mail-email").fill("alpha@example.test");
    await page.getByTestId("mail-imap-host").fill("imap.example.test");
    await page.getByTestId("mail-test").click();
    await shown(page, "mail-probe-imap", "the probe");
    // The server's English stays behind 详情; the person reads what to check.
    expect(await textOf(page, "mail-probe-imap")).toBe("IMAP 失败：收信服务器连接或登录没有成功。请核对收信服务器地址、端口、TLS 设置和邮箱密码（部分邮箱需使用授权码）。");
    expect(await textOf(page, "mail-probe-smtp")).toBe("SMTP 失败：发信服务器连接或登录没有成功。请核对发信服务器地址、端口、TLS 设置和邮箱密码（部分邮箱需使用授权码）。");
    expect(await page.getByText("authentication failed").count()).toBe(0);
    await page.getByTestId("mail-probe-imap-details-toggle").click();
    await waitFor(async () => (await textOf(page, "mail-probe-imap-details")) === "authentication failed", "the server's text behind 详情");
    await page.getByTestId("mail-password").fill("app-pass");
    await page.getByTestId("mail-smtp-host").fill("smtp.example.test");
    await page.getByTestId("mail-test").click();
    await waitFor(async () => (await textOf(page, "mail-probe-smtp")) === "SMTP 成功 · 12 ms", "both sides passing");
    expect(await textOf(page, "mail-probe-imap")).toBe("IMAP 成功 · 12 ms");
    const sent = JSON.parse((await fake.requests("/api/v1/email-provider/test-connection")).at(-1)!.body);
    expect(sent).toMatchObject({ email: "alpha@example.test", imapHost: "imap.example.test", imapPort: 993, smtpHost: "smtp.example.test", smtpPort: 465, useTls: true });
    await context.close();
  });

  it("a cookie check that finds the stored sign-in gone says what is invalid and what to do", async () => {
    await reset();
    const { page, context } = await signedIn("/accounts/w1");
    await waitFor(() => page.getByTestId("cookies-check").isVisible(), "the browser state card");
    await page.getByTestId("cookies-check").click();
    await waitFor(() => page.getByTestId("cookies-checked").isVisible(), "the check's answer");
    expect(await textOf(page, "cookies-checked")).toBe(
      "Cookie 已失效：云端保存的登录状态不能再用来登录。请启动浏览器重新登录此账号，登录后新的 Cookie 会自动保存。",
    );
    await context.close();
  });

  it("clears an attached link's site data after the confirmation, shows a failure's text, and removes the link", async () => {
    await reset();
    const { page, context, bridge } = await signedIn("/accounts/w1");
    const link = page.locator('[data-testid="account-link"][data-link="link-1"]');
    await waitFor(() => link.isVisible(), "the attached link");
    bridge.overrides.unshift((call) => (call.cmd === "clear_account_browser_data_cmd" && bridge.named("clear_account_browser_data_cmd").length === 1 ? { ok: false, value: { code: "NOT_READY", message: "请先启动主账号浏览器" } } : undefined));
    // A fault of no more known kind is told in the native side's own sentence, its code beside it.
    const fault = "清理站点存储失败：站点页面仍在使用这些数据，请关闭该站点的页面后重试";
    bridge.overrides.unshift((call) => (call.cmd === "clear_account_browser_data_cmd" && bridge.named("clear_account_browser_data_cmd").length === 2 ? { ok: false, value: { code: "FAILED", message: fault } } : undefined));
    bridge.overrides.unshift((call) => (call.cmd === "clear_account_browser_data_cmd" && bridge.named("clear_account_browser_data_cmd").length === 3 ? { ok: true, value: "已清理当前浏览器数据；已打开的站点可能需要刷新" } : undefined));
    await link.getByTestId("link-clear").click();
    const dialog = page.getByTestId("link-clear-dialog");
    await waitFor(() => dialog.isVisible(), "the site-data dialog");
    // An attached link offers no HTTP cache.
    await dialog.getByTestId("clear-kind").click();
    expect(await page.getByRole("option").allTextContents()).toEqual(["Cookie（退出网站登录）", "站点存储（含站点离线缓存）"]);
    await page.getByRole("option", { name: "站点存储（含站点离线缓存）" }).click();
    // One site's data, in words that say so rather than the whole browser's.
    expect(await dialog.getByTestId("clear-data").textContent()).toBe("清理站点数据");
    await dialog.getByTestId("clear-data").click();
    await shown(page, "confirm-dialog", "the confirmation");
    expect(await page.getByTestId("confirm-text").allTextContents()).toEqual(["将清理此账号平台的数据。同站点的其他账号共享这些数据，也可能退出登录。", "此操作不可撤销，是否继续？"]);
    await page.getByTestId("confirm-ok").click();
    await waitFor(async () => (await dialog.getByTestId("clear-result").textContent()) === "请先启动主账号浏览器", "the failure");
    await dialog.getByTestId("clear-data").click();
    await page.getByTestId("confirm-ok").click();
    await waitFor(async () => (await dialog.getByTestId("clear-result").textContent()) === fault, "the native side's own sentence");
    await dialog.getByTestId("clear-data").click();
    await page.getByTestId("confirm-ok").click();
    await waitFor(async () => /^已清理「.+」的站点数据；已打开的该站点页面可能需要刷新$/.test((await dialog.getByTestId("clear-result").textContent()) ?? ""), "the success");
    expect(await dialog.getByText("清理当前浏览器").count()).toBe(0);
    expect(bridge.named("clear_account_browser_data_cmd")[2]!.args).toMatchObject({ parentId: "w1", linkId: "link-1", kind: "siteStorage", base: servers.api });
    await page.keyboard.press("Escape");
    await waitFor(async () => !(await dialog.isVisible()), "the dialog closed");
    await link.getByTestId("link-remove").click();
    await page.getByTestId("confirm-ok").click();
    await waitFor(async () => (await link.count()) === 0, "the link removed");
    await context.close();
  });
  it("opening an attached link again and again leaves one toast and the link's buttons in reach", async () => {
    await reset();
    const { page, context, bridge } = await signedIn("/accounts/w1");
    const link = page.locator('[data-testid="account-link"][data-link="link-1"]');
    await waitFor(() => link.isVisible(), "the attached link");
    for (let i = 1; i <= 5; i++) {
      await link.getByTestId("link-open").click();
      await waitFor(async () => bridge.named("open_attached_account_cmd").length === i, `open ${i} sent`);
    }
    await waitFor(async () => (await page.locator(".mantine-Notification-root").filter({ hasText: "已打开" }).count()) === 1, "one toast for the five opens");
    // Nothing lies over the link's buttons: each is what a click at its middle reaches.
    const covered = await link.evaluate((row) =>
      [...row.querySelectorAll("button")]
        .filter((button) => {
          const box = button.getBoundingClientRect();
          return !button.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
        })
        .map((button) => button.textContent),
    );
    expect(covered).toEqual([]);
    await context.close();
  });

  // Two accounts with values of their own in each card; the person moves from one to the
  // other by every way the window offers, and each time sees (and saves) only the account
  // on screen.
  const PAIR = [
    { ...SHOPS[0]!, loginUsername: "alpha-login@example.test", otpEmail: "alpha-codes@example.test" },
    { ...SHOPS[1]!, loginUsername: "beta-login@example.test", otpEmail: "beta-codes@example.test" },
  ];
  const NAVIGATIONS: [string, (page: Page, to: (typeof PAIR)[number]) => Promise<void>][] = [
    ["the list", async (page, to) => {
      await inApp(page, "/accounts");
      await waitFor(() => row(page, to.id).isVisible(), "the list");
      await row(page, to.id).getByTestId("account-name").click();
    }],
    ["the sync centre", async (page, to) => {
      await page.getByTestId("sync-button").click();
      const entry = page.locator(`[data-testid="sync-row"][data-account="${to.id}"] button`).first();
      await waitFor(() => entry.isVisible(), "the account in the sync centre");
      await entry.click();
    }],
    ["back", async (page) => void (await page.goBack())],
    ["forward", async (page) => void (await page.goForward())],
    ["the compact window", async (page, to) => {
      await inApp(page, "/compact");
      const entry = page.locator(`[data-testid="compact-row"][data-account="${to.id}"]`).getByTestId("compact-detail");
      await waitFor(() => entry.isVisible(), "the compact list");
      await entry.click();
    }],
  ];

  it("moving between two accounts by the list, the sync centre, back, forward and the compact window shows and saves only the account on screen", { timeout: 180_000 }, async () => {
    await fake.control("shops", { shops: PAIR });
    try {
      const { page, context, errors } = await signedIn("/accounts");
      const credentials = page.locator(".mantine-Card-root").filter({ hasText: "登录凭据" });
      const onScreen = async (expected: (typeof PAIR)[number], how: string) => {
        await waitFor(async () => pathOf(page) === `/accounts/${expected.id}` && (await textOf(page, "page-title")) === expected.name, `${expected.name} by ${how}`);
        await waitFor(async () => (await page.getByTestId("otp-email").inputValue().catch(() => "")) === expected.otpEmail, `${expected.name}'s two-factor card by ${how}`);
        expect({ how, login: await credentials.getByLabel("登录用户名").inputValue() }).toEqual({ how, login: expected.loginUsername });
        // What was typed for the other account and not saved stays with it.
        expect({ how, mailbox: await page.getByTestId("mail-email").inputValue(), note: await page.getByTestId("note-input").inputValue() }).toEqual({ how, mailbox: "", note: "" });
      };
      // Each way, from the other account's workbench, where something was typed and left unsaved.
      let from = PAIR[1]!;
      await NAVIGATIONS[0]![1](page, from);
      await onScreen(from, "the list");
      for (const [how, go] of NAVIGATIONS) {
        const to = from.id === PAIR[0]!.id ? PAIR[1]! : PAIR[0]!;
        await page.getByTestId("mail-email").fill(`typed-for-${from.id}@example.test`);
        await page.getByTestId("note-input").fill(`${from.name} 的草稿`);
        await go(page, to);
        await onScreen(to, how);
        from = to;
      }
      // A save writes the account on screen, with its own values.
      const before = (await fake.requests(`/api/v1/seller/shops/${PAIR[1]!.id}/credentials`)).length;
      await credentials.getByRole("button", { name: "保存" }).click();
      await waitFor(async () => (await fake.requests(`/api/v1/seller/shops/${from.id}/credentials`)).length > 0, "the save");
      const sent = (await fake.requests(`/api/v1/seller/shops/${from.id}/credentials`)).at(-1)!;
      expect(JSON.parse(sent.body)).toEqual({ loginUsername: from.loginUsername });
      expect((await fake.requests(`/api/v1/seller/shops/${PAIR[1]!.id}/credentials`)).length).toBe(from.id === PAIR[1]!.id ? before + 1 : before);
      for (const account of PAIR) expect((await shop(account.id)).loginUsername).toBe(account.loginUsername);
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await reset();
    }
  });

  it("stops the browser it started, beside the launch, as the list and the compact window do", async () => {
    await reset();
    const { page, context, bridge, running } = await signedIn("/accounts/w1");
    await shown(page, "detail-launch", "the launch");
    expect(await page.getByTestId("detail-stop").count()).toBe(0);
    await page.getByTestId("detail-launch").click();
    await shown(page, "detail-stop", "the stop beside the launch");
    await page.getByTestId("detail-stop").click();
    await waitFor(async () => (await page.getByTestId("detail-stop").count()) === 0, "the stop done");
    expect(bridge.named("stop_account_browser_cmd").map((c) => c.args)).toEqual([expect.objectContaining({ accountId: "w1", base: servers.api })]);
    expect(running).toEqual([]);
    // A browser already running when the workbench opens can be stopped from there too.
    running.push({ accountId: "w2", profileId: "p-w2", pid: 6160, cdpPort: 9445 });
    await page.goto(`${servers.pages}/accounts/w2`);
    await shown(page, "detail-stop", "the running account's stop");
    await context.close();
  });

  it("the kernel switch offers the kinds the app starts, says which are installed, and keeps a stored kind it cannot start readable", async () => {
    await reset();
    await fake.control("profiles", { profiles: [{ id: "p-w1", name: "Alpha Store", sellerAccountId: "w1", browserKind: "chromium" }] });
    try {
      const { page, context, bridge } = await signedIn("/accounts/w1");
      bridge.overrides.unshift((call) =>
        call.cmd === "check_browser_installed" ? { ok: true, value: { installed: call.args.browserKind === "vorlix_browser", kind: call.args.browserKind } } : undefined,
      );
      await page.reload();
      await shown(page, "kernel-select", "the kernel switch");
      await waitFor(async () => (await page.getByTestId("kernel-select").inputValue()) === "Chromium 内核 · 本应用无法启动", "the stored kind, readable");
      expect(await textOf(page, "kernel-unsupported")).toContain("启动时会改用 Vorlix 内核");
      await page.getByTestId("kernel-select").click();
      await waitFor(async () => (await page.getByRole("option").count()) === 4, "the options");
      expect(await page.getByRole("option").allTextContents()).toEqual([
        "Vorlix 内核 · 已安装",
        "Morvane 内核 · 未安装，启动时从服务器下载",
        "Lightpanda 内核（无头） · 未安装，启动时从服务器下载",
        "Chromium 内核 · 本应用无法启动",
      ]);
      expect(new Set(bridge.named("check_browser_installed").map((c) => c.args.browserKind))).toEqual(new Set(["vorlix_browser", "morvane", "lightpanda"]));
      await page.getByRole("option", { name: "Morvane 内核 · 未安装，启动时从服务器下载" }).click();
      await waitFor(() => page.getByText("内核已切换为 Morvane 内核").first().isVisible(), "the switch");
      expect((await fake.requests("/api/v1/browser-profiles/p-w1")).filter((r) => r.method === "PATCH").map((r) => JSON.parse(r.body))).toEqual([{ browserKind: "morvane" }]);
      expect(await page.getByTestId("kernel-unsupported").count()).toBe(0);
      await context.close();
    } finally {
      await fake.control("profiles", { profiles: [{ id: "p-w1", name: "Alpha Store", sellerAccountId: "w1", browserKind: "vorlix_browser" }] });
    }
  });
});

describe("the compact window", () => {
  it("searches by IP, launches and stops an account, and shows a failed launch's text", async () => {
    await reset();
    await fake.control("exit-ips", { exitIps: EXIT_IPS });
    const { page, context, bridge, failLaunch } = await signedIn("/accounts");
    await waitFor(() => row(page, "w1").isVisible(), "the list");
    await row(page, "w2").getByTestId("bind-ip").click();
    await pick(page, "bind-ip-select", "198.51.100.9 · 欧洲中部 · 正常");
    await page.getByTestId("bind-ip-submit").click();
    await waitFor(async () => (await row(page, "w2").getByTestId("row-ip").textContent()) === "198.51.100.9", "the binding");
    await page.goto(`${servers.pages}/compact`);
    const compactRow = (id: string) => page.locator(`[data-testid="compact-row"][data-account="${id}"]`);
    await waitFor(() => compactRow("w1").isVisible(), "the compact list");
    await page.getByTestId("compact-search").fill("198.51.100");
    await waitFor(async () => (await page.getByTestId("compact-row").count()) === 1 && (await compactRow("w2").isVisible()), "the search by IP");
    await page.getByTestId("compact-search").fill("");
    await waitFor(() => compactRow("w1").isVisible(), "the whole list");
    // The native side's words are its own; the code chooses the person's sentence.
    failLaunch({ code: "BROWSER_BINARY_UNAVAILABLE", message: "boom: no binary sha256" });
    await compactRow("w1").getByTestId("compact-launch").click();
    await waitFor(() => page.getByText("启动失败：浏览器组件尚未就绪，请检查下载或更新后重试").first().isVisible(), "the failed launch");
    failLaunch(null);
    await compactRow("w1").getByTestId("compact-launch").click();
    await waitFor(async () => (await compactRow("w1").getByTestId("compact-state").textContent()) === "运行中 · PID 5150", "the running account");
    await compactRow("w1").getByTestId("compact-stop").click();
    await waitFor(async () => (await compactRow("w1").getByTestId("compact-state").textContent()) === "未运行", "the stopped account");
    expect(bridge.named("stop_account_browser_cmd")[0]!.args).toMatchObject({ accountId: "w1", base: servers.api });
    // The other tabs read their families.
    await page.getByTestId("compact-tab-devices").click();
    await waitFor(async () => (await page.getByTestId("compact-exit-ip").count()) === 2, "the exit IPs");
    await page.getByTestId("compact-user").click();
    await waitFor(() => page.getByTestId("compact-logout").isVisible(), "the user menu");
    await page.getByTestId("compact-full-accounts").click();
    await waitFor(() => new URL(page.url()).pathname === "/accounts", "the full window's list");
    await context.close();
  });
});

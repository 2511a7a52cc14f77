// Cloud machine creation in chromium against the front-end cloud, which keeps purchases
// once per request id and counts them: double press, restart after the press, a lost
// reply, a 409, a region change after the quote, the IP maximum and the progress view;
// the older dialog for the other platforms with its direct creation and wait.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { Bridge, Fake, openApp, sessionFrom, startBrowser, startServers, waitFor, type Servers } from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ORG = "org-acme";
const USER = "vmo";
const PENDING_KEY = `vorlix:vm-pending:${USER}:${ORG}:${ORG}`;
const OPERATIONS = "/api/v1/cloud-vm-create/operations";

interface Purchases {
  purchases: number;
  creates: number;
  quotes: number;
  retries: number;
  requestIds: string[];
  operations: { id: string; status: string; name: string }[];
}
const purchases = () => fake.control<Purchases>("vm-purchases");

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({
    sub: USER,
    company: "Acme",
    username: USER,
    password: "pw-vmo-1",
    orgs: [{ id: ORG, name: "Acme" }],
    scopes: ["launcher:seller:read", "shared:vm:read", "shared:vm:manage"],
  });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

async function cloudPage() {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(USER, ORG, 3600));
  const opened = await openApp(browser, servers, { bridge, knownDevice: true });
  await opened.page.goto(`${servers.pages}/cloud`);
  await waitFor(() => opened.page.getByTestId("vm-create-open").isVisible(), "the create button");
  return opened;
}

async function choose(page: Page, testId: string, option: string | RegExp) {
  await page.getByTestId(testId).click({ timeout: 15_000 });
  await page.getByRole("option", { name: option }).first().click({ timeout: 15_000 });
}

/** Opens the dialog and chooses a credential, region and type the cloud can quote. */
async function quotable(page: Page, credential: RegExp = /雨云/) {
  await page.getByTestId("vm-create-open").click();
  await choose(page, "vm-credential", credential);
  await choose(page, "vm-region", /香港/);
  await page.getByTestId("vm-next").click();
  await choose(page, "vm-type", /std-2c4g/);
  await waitFor(() => page.getByTestId("vm-quote").isEnabled(), "a quotable selection");
}

/** Opens the dialog and goes as far as the confirmation step with a quote. */
async function quoted(page: Page, options: { credential?: RegExp; name?: string } = {}) {
  await quotable(page, options.credential);
  await page.getByTestId("vm-quote").click();
  await waitFor(() => page.getByTestId("vm-quote-view").isVisible(), "the quote");
  await page.getByTestId("vm-name").fill(options.name ?? "出口机");
}

const pendingStored = (page: Page) => page.evaluate((key) => localStorage.getItem(key), PENDING_KEY);

describe("purchase once per request id", () => {
  it("a double press sends one purchase and shows its progress", async () => {
    const before = await purchases();
    const { page, context, errors } = await cloudPage();
    await quoted(page, { name: "双击机" });
    // The quote reads in words: its number as the cloud sent it, the amount with its currency.
    const quote = page.getByTestId("vm-quote-view");
    const rows = await quote.locator("tr").evaluateAll((list) => list.map((tr) => [...tr.children].map((c) => (c.textContent ?? "").replace(/\u00a0/g, " "))));
    expect(rows.slice(0, 3)).toEqual([
      ["报价编号", expect.stringMatching(/^quote-\d+$/)],
      ["币种", "人民币"],
      ["合计", "¥128.50"],
    ]);
    expect(await quote.textContent()).not.toMatch(/quoteId|currency|total|CNY/);
    await fake.fail(OPERATIONS, { method: "POST", delay: 1500 });
    await page.getByTestId("vm-purchase").dblclick();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const after = await purchases();
    expect(after.purchases - before.purchases).toBe(1);
    const sent = after.requestIds.slice(before.requestIds.length);
    expect(new Set(sent).size).toBe(1);
    expect(await page.getByTestId("vm-progress-title").textContent()).toBe("正在准备 VM");
    expect(await page.getByText("等待云端返回").count()).toBe(1);
    expect(await page.getByText("待分配").count()).toBe(1);
    expect(await pendingStored(page)).toBeNull();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a restart after the press offers the pending submission and sends the same request id", async () => {
    const before = await purchases();
    const { page, context } = await cloudPage();
    await quoted(page, { name: "重启机" });
    // The cloud takes the purchase at once but its answer is late: the app closes first.
    await fake.fail(OPERATIONS, { method: "POST", delay: 20_000 });
    await page.getByTestId("vm-purchase").click();
    await waitFor(async () => (await purchases()).purchases === before.purchases + 1, "the purchase at the cloud");
    const stored = JSON.parse((await pendingStored(page)) ?? "null");
    expect(stored).toMatchObject({ name: "重启机" });
    await page.reload();
    await waitFor(() => page.getByTestId("vm-create-open").isVisible(), "the create button after the restart");
    await page.getByTestId("vm-create-open").click();
    const pending = page.getByTestId("vm-pending");
    await waitFor(() => pending.isVisible(), "the pending submission");
    expect(await pending.textContent()).toContain("确认上次提交");
    expect(await pending.textContent()).toContain("重启机");
    await page.getByTestId("vm-pending-continue").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const after = await purchases();
    expect(after.purchases).toBe(before.purchases + 1);
    const sent = after.requestIds.slice(before.requestIds.length);
    expect(sent).toEqual([stored.requestId, stored.requestId]);
    expect(await pendingStored(page)).toBeNull();
    await context.close();
  });

  it("a lost reply keeps the submission; sending again reuses its request id", async () => {
    const before = await purchases();
    const { page, context } = await cloudPage();
    await quoted(page, { name: "丢失机" });
    // Every attempt reaches the cloud and none is answered (the browser tries again on its own).
    await fake.fail(OPERATIONS, { method: "POST", lose: true, times: 1000 });
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-error").isVisible(), "the failure");
    const stored = JSON.parse((await pendingStored(page)) ?? "null");
    expect(stored?.requestId).toBeTruthy();
    await fake.fail(OPERATIONS, { method: "POST", lose: true, times: 0 });
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const after = await purchases();
    expect(after.purchases).toBe(before.purchases + 1);
    expect(new Set(after.requestIds.slice(before.requestIds.length))).toEqual(new Set([stored.requestId]));
    await context.close();
  });

  it("a 409 clears the submission; the next purchase needs a new quote and a new request id", async () => {
    const before = await purchases();
    const { page, context } = await cloudPage();
    await quoted(page, { name: "冲突机" });
    await fake.fail(OPERATIONS, { method: "POST", status: 409, body: { message: "报价已过期" } });
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-error").isVisible(), "the refusal");
    expect(await page.getByTestId("vm-error").textContent()).toBe("报价已过期");
    expect(await pendingStored(page)).toBeNull();
    expect(await page.getByTestId("vm-purchase").isDisabled()).toBe(true);
    expect(await page.getByTestId("vm-quote-needed").isVisible()).toBe(true);
    const refused = (await purchases()).requestIds.at(-1);
    await page.getByTestId("vm-requote").click();
    await waitFor(() => page.getByTestId("vm-quote-view").isVisible(), "the new quote");
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const after = await purchases();
    expect(after.quotes - before.quotes).toBe(2);
    expect(after.purchases - before.purchases).toBe(1);
    expect(after.requestIds.at(-1)).not.toBe(refused);
    await context.close();
  });

  const FAULT = "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。";
  it.each([
    ["the quote", "a fault of the cloud", "/api/v1/cloud-vm-create/quote", { status: 502, body: { message: "upstream connect error or disconnect/reset before headers" } }, FAULT],
    ["the quote", "a refusal for want of a right", "/api/v1/cloud-vm-create/quote", { status: 403, body: {} }, "当前账号没有此项权限。请联系企业管理员开通权限。"],
    // The browser sends a request again by itself when its connection closes unanswered:
    // every attempt is dropped until the dialog has shown the failure. The quote is not
    // asked again by itself, so the person is told to ask again.
    ["the quote", "no answer at all", "/api/v1/cloud-vm-create/quote", { drop: true, times: 1000 }, "无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
    ["the purchase", "a fault of the cloud", OPERATIONS, { status: 500, body: { message: "pq: relation \"vm_operations\" does not exist" } }, FAULT],
  ])("a failure of %s, %s, is told in the person's words", async (what, _kind, path, failure, shown) => {
    const { page, context } = await cloudPage();
    try {
      if (what === "the quote") {
        await quotable(page);
        await fake.fail(path, { method: "POST", ...failure });
        await page.getByTestId("vm-quote").click();
      } else {
        await quoted(page, { name: "故障机" });
        await fake.fail(path, { method: "POST", ...failure });
        await page.getByTestId("vm-purchase").click();
      }
      await waitFor(() => page.getByTestId("vm-error").isVisible(), "the failure");
      expect(await page.getByTestId("vm-error").textContent()).toBe(shown);
      if (what === "the quote") {
        // Asked again once the cloud answers, the quote comes and the failure goes.
        await fake.fail(path, { method: "POST", times: 0 });
        await page.getByTestId("vm-quote").click();
        await waitFor(() => page.getByTestId("vm-quote-view").isVisible(), "the quote asked again");
        expect(await page.getByTestId("vm-error").count()).toBe(0);
      }
    } finally {
      await fake.fail(path, { method: "POST", times: 0 });
    }
    await page.evaluate((key) => localStorage.removeItem(key), PENDING_KEY);
    await context.close();
  });

  it("a region change after the quote discards it: the purchase carries the new quote", async () => {
    const before = await purchases();
    const { page, context } = await cloudPage();
    await quoted(page, { credential: /阿里云/, name: "换区机" });
    const firstQuote = `quote-${before.quotes + 1}`;
    // Back to the first step, another region, and on again.
    await page.getByRole("button", { name: /云账户与位置/ }).click();
    await choose(page, "vm-region", /洛杉矶/);
    await page.getByTestId("vm-next").click();
    await choose(page, "vm-type", /std-2c4g/);
    await page.getByTestId("vm-quote").click();
    await waitFor(() => page.getByTestId("vm-quote-view").isVisible(), "the new quote");
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const posts = (await fake.requests(OPERATIONS)).filter((r) => r.method === "POST");
    const body = JSON.parse(posts.at(-1)!.body);
    expect(body.quoteId).not.toBe(firstQuote);
    expect(body.quoteId).toBe(`quote-${before.quotes + 2}`);
    const quotes = (await fake.requests("/api/v1/cloud-vm-create/quote")).map((r) => JSON.parse(r.body));
    expect(quotes.at(-1)).toMatchObject({ region: "us-lax", network: { kind: "eip", ipCount: 1, billing: "bandwidth", bandwidthMbps: 10 }, billingType: "postpaid" });
    await context.close();
  });

  it("3 IPs on a line with a maximum of 2 are refused without asking the cloud", async () => {
    const before = await purchases();
    const { page, context } = await cloudPage();
    await quotable(page);
    await page.getByTestId("vm-ip-count").fill("3");
    await waitFor(() => page.getByTestId("vm-network-problem").isVisible(), "the refusal");
    expect(await page.getByTestId("vm-network-problem").textContent()).toBe("公网 IP 数量须为 1–2");
    expect(await page.getByTestId("vm-quote").isDisabled()).toBe(true);
    expect((await purchases()).quotes).toBe(before.quotes);
    await context.close();
  });
});

describe("operation progress", () => {
  it.each([
    ["network-review", true],
    ["deleted", false],
  ])("an operation in %s needs handling; retry offered: %s", async (status, retry) => {
    const { page, context } = await cloudPage();
    await quoted(page, { name: `状态-${status}` });
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const op = (await purchases()).operations[0]!;
    await fake.control("vm-operation", { id: op.id, status, error: "出口检查失败" });
    await page.getByRole("button", { name: "刷新状态" }).click();
    await waitFor(async () => (await page.getByTestId("vm-progress-title").textContent()) === "创建需要处理", "the handling title");
    expect(await page.getByTestId("vm-progress-bar").getAttribute("data-value")).toBe("60");
    expect(await page.getByTestId("vm-progress-error").textContent()).toBe("出口检查失败");
    expect(await page.getByTestId("vm-retry").count()).toBe(retry ? 1 : 0);
    if (retry) {
      const before = (await purchases()).retries;
      await page.getByTestId("vm-retry").click();
      await waitFor(async () => (await purchases()).retries === before + 1, "the retry at the cloud");
    }
    await context.close();
  });

  it("a recent operation opens its progress; a ready one refreshes the machine list", async () => {
    const { page, context } = await cloudPage();
    await quoted(page, { name: "就绪机" });
    await page.getByTestId("vm-purchase").click();
    await waitFor(() => page.getByTestId("vm-progress").isVisible(), "the progress view");
    const op = (await purchases()).operations[0]!;
    await fake.control("vm-operation", { id: op.id, status: "ready", instanceId: "ins-9", publicIpAddress: "198.51.100.7", ipStates: [{ ip: "198.51.100.7", status: "active" }] });
    await page.getByRole("button", { name: "刷新状态" }).click();
    await waitFor(async () => (await page.getByTestId("vm-progress-title").textContent()) === "VM 已就绪", "ready");
    expect(await page.getByText("出口已验证").count()).toBe(1);
    // Labelled in the person's words; the values are the cloud's.
    const rows = await page.getByTestId("vm-progress").locator("tr").evaluateAll((list) =>
      list.map((row) => [row.querySelector("th")?.textContent, row.querySelector("td")?.textContent]),
    );
    expect(rows).toEqual([
      ["任务 ID", op.id],
      ["实例", "ins-9"],
      ["IP", "198.51.100.7"],
      ["198.51.100.7", "出口已验证"],
    ]);
    await page.keyboard.press("Escape");
    await waitFor(() => page.getByTestId("resource-table").getByText("就绪机").isVisible(), "the new machine in the list");
    // Opened again: the recent operations lead to the same progress.
    await page.getByTestId("vm-create-open").click();
    await waitFor(() => page.getByTestId("vm-recent").first().isVisible(), "the recent operations");
    await page.getByTestId("vm-recent").filter({ hasText: "就绪机" }).click();
    await waitFor(async () => (await page.getByTestId("vm-progress-title").textContent()) === "VM 已就绪", "ready again");
    await context.close();
  });
});

describe("machine list", () => {
  it("a machine's progress pushed by the cloud refreshes the list", async () => {
    const sockets = async () => (await fake.control<{ count: number }>("sockets", { sub: USER })).count;
    const before = await sockets();
    const { page, context } = await cloudPage();
    await waitFor(() => page.getByTestId("resource-table").isVisible(), "the machine list");
    await waitFor(async () => (await sockets()) > before, "the real-time channel");
    const asked = async () => (await fake.requests("/api/v1/cloud-vms")).filter((r) => r.method === "GET").length;
    const listed = await asked();
    await fake.control("emit", { sub: USER, event: "vm:progress", payload: { id: "vm-1", status: "running" } });
    await waitFor(async () => (await asked()) > listed, "the list asked again");
    await context.close();
  });
});

describe("the older dialog for other cloud platforms", () => {
  const MACHINES = "/api/v1/cloud-vms";
  const targets = async (path: string) => (await fake.requests(path)).map((r) => r.target);
  const since = async (path: string, from: number) => (await targets(path)).slice(from);

  async function otherDialog(page: Page) {
    await page.getByTestId("vm-create-other").click();
    await waitFor(() => page.getByTestId("ovm-credential").isVisible(), "the older dialog");
  }

  it("offers the other platforms, groups regions, picks a zone, keeps sold-out types out, prices every change, creates and waits", async () => {
    const { page, context, errors } = await cloudPage();
    await otherDialog(page);
    await page.getByTestId("ovm-credential").click();
    const offered = await page.getByRole("option").allTextContents();
    expect(offered.sort()).toEqual(["aws · AWS", "vultr · Vultr"]);
    const optionsBefore = (await targets(`${MACHINES}/options`)).length;
    await page.getByRole("option", { name: /AWS/ }).click();
    await waitFor(async () => (await since(`${MACHINES}/options`, optionsBefore)).length === 1, "the options of the credential");
    expect(await since(`${MACHINES}/options`, optionsBefore)).toEqual([`${MACHINES}/options?credentialId=cred-aws`]);
    await page.getByTestId("ovm-next-region").click();

    // Regions grouped by continent in the fixed order, an unknown continent last.
    await page.getByTestId("ovm-region").click();
    await waitFor(() => page.getByRole("option", { name: /弗吉尼亚/ }).isVisible(), "the regions");
    expect(await page.locator(".mantine-Select-groupLabel").allTextContents()).toEqual(["中国大陆", "亚太", "北美", "欧洲", "非洲", "南极洲"]);
    const zonesBefore = (await targets(`${MACHINES}/zones`)).length;
    await page.getByRole("option", { name: /弗吉尼亚/ }).click();
    // The first available zone is chosen (the first one is sold out).
    await waitFor(async () => (await page.getByTestId("ovm-zone").inputValue()) === "B 区", "the first available zone");
    expect(await since(`${MACHINES}/zones`, zonesBefore)).toEqual([`${MACHINES}/zones?credentialId=cred-aws&region=us-east-1`]);

    // The type step asks the options of region and zone and the availability.
    const availabilityBefore = (await targets(`${MACHINES}/availability`)).length;
    const optionsAtTypes = (await targets(`${MACHINES}/options`)).length;
    await page.getByTestId("ovm-next-type").click();
    await waitFor(async () => (await since(`${MACHINES}/availability`, availabilityBefore)).length === 1, "the availability");
    expect(await since(`${MACHINES}/availability`, availabilityBefore)).toEqual([`${MACHINES}/availability?credentialId=cred-aws&region=us-east-1&zone=us-east-1b`]);
    expect(await since(`${MACHINES}/options`, optionsAtTypes)).toEqual([`${MACHINES}/options?credentialId=cred-aws&region=us-east-1&zone=us-east-1b`]);
    await page.getByTestId("ovm-type").click();
    await waitFor(() => page.getByRole("option", { name: /c5\.large/ }).isVisible(), "the machine types");
    expect(await page.getByRole("option", { name: /c5\.large/ }).getAttribute("aria-disabled")).toBe("true");
    await page.getByRole("option", { name: /c5\.large/ }).click({ force: true });
    expect(await page.getByTestId("ovm-type").inputValue()).toBe("");
    await page.getByTestId("ovm-type").click();
    const pricesBefore = (await targets(`${MACHINES}/price-quote`)).length;
    await page.getByRole("option", { name: /t3\.small/ }).click();
    await page.getByTestId("ovm-next-billing").click();
    await waitFor(() => page.getByTestId("ovm-price").isVisible(), "the price");

    // Billing and period changes each ask the price again.
    await choose(page, "ovm-billing", "包年包月");
    await page.getByTestId("ovm-period").fill("3");
    const base = `${MACHINES}/price-quote?credentialId=cred-aws&region=us-east-1&instanceType=t3.small`;
    await waitFor(async () => (await since(`${MACHINES}/price-quote`, pricesBefore)).includes(`${base}&billingType=prepaid&periodMonths=3&zone=us-east-1b`), "the price for 3 months");
    const prices = await since(`${MACHINES}/price-quote`, pricesBefore);
    expect(prices[0]).toBe(`${base}&billingType=postpaid&zone=us-east-1b`);
    expect(prices).toContain(`${base}&billingType=prepaid&periodMonths=1&zone=us-east-1b`);
    await waitFor(async () => (await page.getByTestId("ovm-price").textContent())?.includes("包年包月") ?? false, "the prepaid price");
    // The price reads in words: its fields under their labels, the amount with its currency;
    // neither the reply's keys nor its raw billing word.
    const price = (await page.getByTestId("ovm-price").textContent()) ?? "";
    expect(price.replace(/\u00a0/g, " ")).toContain("US$30.00");
    expect(price).toContain("计费方式");
    expect(price).not.toMatch(/prepaid|billing|total|currency/);

    await page.getByTestId("ovm-name").fill("法兰克福出口");
    const created = (await purchases()).creates;
    await page.getByTestId("ovm-create").click();
    await waitFor(() => page.getByTestId("ovm-wait").isVisible(), "the wait for the machine");
    const post = (await fake.requests(MACHINES)).filter((r) => r.method === "POST").at(-1)!;
    expect(JSON.parse(post.body)).toEqual({
      credentialId: "cred-aws",
      region: "us-east-1",
      zone: "us-east-1b",
      instanceType: "t3.small",
      billingType: "prepaid",
      billingPeriod: 3,
      name: "法兰克福出口",
      accountId: "acct-aws",
    });
    expect((await purchases()).creates).toBe(created + 1);

    // Waits for the IP, then for the proxy service, then closes.
    const refreshes = async () => (await fake.control<{ requests: { method: string; target: string }[] }>("log", { since: 0 })).requests.filter((r) => r.target.endsWith("/refresh"));
    await waitFor(async () => (await refreshes()).length > 0, "the first refresh");
    const vm = (await refreshes()).at(-1)!.target.split("/").at(-2)!;
    expect(await page.getByTestId("ovm-wait").getAttribute("data-step")).toBe("ip");
    await fake.control("vm-machine", { id: vm, publicIpAddress: "198.51.100.23" });
    await waitFor(async () => (await page.getByTestId("ovm-wait-ip").textContent())?.includes("198.51.100.23") ?? false, "the public IP");
    await waitFor(async () => (await fake.requests(`${MACHINES}/${vm}/check-docker`)).length > 0, "the proxy check");
    await fake.control("vm-machine", { id: vm, proxyRunning: true });
    await waitFor(async () => (await page.getByTestId("ovm-wait-title").textContent()) === "云主机已就绪", "done");
    await waitFor(async () => (await page.getByTestId("create-vm-other").count()) === 0 || !(await page.getByTestId("ovm-wait").isVisible()), "the dialog closing");
    await waitFor(() => page.getByTestId("resource-table").getByText("法兰克福出口").isVisible(), "the new machine in the list");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a refusal shows the cloud's message, a fault the person's words; a platform without a wait closes at once", async () => {
    const { page, context } = await cloudPage();
    await otherDialog(page);
    await choose(page, "ovm-credential", /Vultr/);
    await page.getByTestId("ovm-next-region").click();
    await choose(page, "ovm-region", /东京/);
    await waitFor(async () => (await page.getByTestId("ovm-zone").inputValue()) === "B 区", "the zone");
    await page.getByTestId("ovm-next-type").click();
    await choose(page, "ovm-type", /t3\.small/);
    await page.getByTestId("ovm-next-billing").click();
    await page.getByTestId("ovm-name").fill("东京出口");
    const created = (await purchases()).creates;
    // The cloud's reason for a refusal it explains; a fault of the cloud in the person's words.
    const refusals: [number, unknown, string][] = [
      [409, { message: "配额不足" }, "配额不足"],
      [500, { message: "pq: relation \"cloud_vms\" does not exist" }, "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。"],
    ];
    for (const [status, body, shown] of refusals) {
      await fake.fail(MACHINES, { method: "POST", status, body });
      await page.getByTestId("ovm-create").click();
      await waitFor(async () => (await page.getByTestId("ovm-error").textContent().catch(() => null)) === shown, `the refusal ${status}`);
    }
    expect((await purchases()).creates).toBe(created);
    await page.getByTestId("ovm-create").click();
    await waitFor(async () => !(await page.getByTestId("ovm-name").isVisible()), "the dialog closing");
    expect((await purchases()).creates).toBe(created + 1);
    expect(await page.getByTestId("ovm-wait").count()).toBe(0);
    const post = (await fake.requests(MACHINES)).filter((r) => r.method === "POST").at(-1)!;
    expect(JSON.parse(post.body)).toMatchObject({ credentialId: "cred-vultr", region: "ap-northeast-1", zone: "ap-northeast-1b", billingType: "postpaid", accountId: "acct-vultr" });
    await waitFor(() => page.getByTestId("resource-table").getByText("东京出口").isVisible(), "the new machine in the list");
    await context.close();
  });
});

// Cloud machine creation in chromium against the front-end cloud, which keeps purchases
// once per request id and counts them: double press, restart after the press, a lost
// reply, a 409, a region change after the quote, the IP maximum and the progress view.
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

/** Opens the dialog and goes as far as the confirmation step with a quote. */
async function quoted(page: Page, options: { credential?: RegExp; name?: string } = {}) {
  await page.getByTestId("vm-create-open").click();
  await choose(page, "vm-credential", options.credential ?? /雨云/);
  await choose(page, "vm-region", /香港/);
  await page.getByTestId("vm-next").click();
  await choose(page, "vm-type", /std-2c4g/);
  const quote = page.getByTestId("vm-quote");
  await waitFor(() => quote.isEnabled(), "a quotable selection");
  await quote.click();
  await waitFor(() => page.getByTestId("vm-quote-view").isVisible(), "the quote");
  await page.getByTestId("vm-name").fill(options.name ?? "出口机");
}

const pendingStored = (page: Page) => page.evaluate((key) => localStorage.getItem(key), PENDING_KEY);

describe("purchase once per request id", () => {
  it("a double press sends one purchase and shows its progress", async () => {
    const before = await purchases();
    const { page, context, errors } = await cloudPage();
    await quoted(page, { name: "双击机" });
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
    await page.getByTestId("vm-create-open").click();
    await choose(page, "vm-credential", /雨云/);
    await choose(page, "vm-region", /香港/);
    await page.getByTestId("vm-next").click();
    await choose(page, "vm-type", /std-2c4g/);
    await waitFor(() => page.getByTestId("vm-quote").isEnabled(), "the capabilities");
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

// Each route opened while the cloud is away, then the cloud back: the page leaves its
// offline state and shows its data without the person pressing anything.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { Bridge, Fake, openApp, sessionFrom, startBrowser, startServers, waitFor, type Servers } from "./harness";
import { ORG, PRODUCT, ROUTES } from "./routes";

let servers: Servers;
let browser: Browser;
let fake: Fake;

// The promise the offline state makes; once the cloud is back no page may still make it.
const PROMISE = "连接恢复后页面会自动重新加载";
const ALL_SCOPES = [...new Set([PRODUCT, ...ROUTES.flatMap((r) => r[1])])];
// The AI workspace talks to the local agent gateway, not to the cloud.
const CUT = ROUTES.filter(([path]) => path !== "/ai");

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({ sub: "all", company: "Acme", username: "all", password: "pw-all-1", orgs: [{ id: ORG, name: "Acme" }], scopes: ALL_SCOPES });
  await fake.control("shops", { shops: [{ id: "42", name: "恢复测试店铺", platform: "amazon", marketplace: "US", accountType: "ecommerce_backend" }] });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

/** Moves inside the app (no reload: the bundle stays loaded while the cloud is away). */
async function moveTo(page: Page, path: string): Promise<void> {
  await page.evaluate((to) => {
    for (const e of document.querySelectorAll<HTMLElement>('[data-testid="page-title"]')) e.dataset.stale = "1";
    history.pushState(null, "", to);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

const visible = (page: Page, selector: string) =>
  page.evaluate((s) => [...document.querySelectorAll<HTMLElement>(s)].some((e) => e.getClientRects().length > 0), selector);

/** Whether some visible text of the page still makes the offline promise. */
const promising = (page: Page) =>
  page.evaluate((text) => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if ((n.textContent ?? "").includes(text) && n.parentElement?.getClientRects().length) return true;
    }
    return false;
  }, PROMISE);

/** A newly rendered title, and no list still loading. */
const loaded = (page: Page) =>
  page.evaluate(() => {
    const fresh = [...document.querySelectorAll<HTMLElement>('[data-testid="page-title"]')].some((e) => !e.dataset.stale);
    return fresh && document.querySelectorAll('[data-testid="list-loading"]').length === 0;
  });

async function crawl(routes: typeof CUT): Promise<string[]> {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue("all", ORG, 3600));
  const { page, context, errors } = await openApp(browser, servers, { bridge, knownDevice: true });
  await page.goto(`${servers.pages}/notifications`);
  await waitFor(() => page.getByTestId("page-title").isVisible(), "the first page");
  const stuck: string[] = [];
  for (const [path] of routes) {
    await servers.cloudDown();
    try {
      await moveTo(page, path);
      // The page finds the cloud away: the offline banner, or its own failure. A page that
      // shows what it had before asks nothing and shows neither.
      await waitFor(async () => (await visible(page, '[data-testid="offline-banner"]')) || (await visible(page, '[data-kind="network"]')), `${path} offline`, 15_000).catch(
        () => undefined,
      );
    } finally {
      await servers.cloudUp();
    }
    try {
      await waitFor(async () => (await loaded(page)) && !(await promising(page)) && !(await visible(page, '[data-kind="network"]')), `${path} back`, 60_000);
    } catch {
      stuck.push(path);
    }
  }
  expect(errors).toEqual([]);
  await context.close();
  return stuck;
}

describe("a cut of the cloud on each page", () => {
  const half = Math.ceil(CUT.length / 2);
  it("the first half of the routes loads its data once the cloud is back, with no click", { timeout: 280_000 }, async () => {
    expect(await crawl(CUT.slice(0, half))).toEqual([]);
  });
  it("the second half of the routes loads its data once the cloud is back, with no click", { timeout: 280_000 }, async () => {
    expect(await crawl(CUT.slice(half))).toEqual([]);
  });
});

// What the route crawl's files share: the page server, chromium and a stand-in gateway for
// the AI workspace, users holding every scope and a single one, a signed-in start, moving
// between pages, and the AI workspace's words.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll } from "vitest";
import type { Browser, Page } from "playwright-core";
import { FakeGateway } from "../support/fakeGateway";
import { Bridge, Fake, foreignWords, openApp, sessionFrom, startBrowser, startServers, waitFor, type Servers } from "./harness";
import { ORG, PRODUCT, ROUTES } from "./routes";

export let servers: Servers;
export let browser: Browser;
export let fake: Fake;
export let gateway: FakeGateway;


// Redirects of the route table: where each ends.
export const REDIRECTS: [string, string][] = [
  ["/enterprise-admin", "/enterprise-admin/overview"],
  ["/enterprise-admin/shop-membership", "/enterprise-admin/shop-binding"],
  ["/enterprise-admin/audit", "/enterprise-admin/audit-log"],
  ["/permissions", "/enterprise-admin/shop-binding"],
  ["/members", "/enterprise-admin/members"],
  ["/admin/departments", "/enterprise-admin/departments"],
  ["/admin/sub-admins", "/enterprise-admin/sub-admins"],
  ["/admin/openclaw", "/enterprise-admin/ai-overview"],
  ["/admin/openclaw/permissions", "/enterprise-admin/ai-permissions"],
  ["/admin/openclaw/audit", "/enterprise-admin/ai-audit"],
  ["/admin/openclaw/quota", "/enterprise-admin/ai-quota"],
  ["/agent", "/ai"],
  ["/agent/history", "/ai"],
  ["/execution-history", "/ai"],
  ["/pipelines", "/ai"],
  ["/no/such/page", "/accounts"],
];

// The AI workspace opens on a stand-in for the local agent gateway. The names of its agents
// and models are what the gateway (from the organisation's cloud) sends: data, read over by
// the words check as the person's own name is, not words of the interface.
// The same holds for a connector's platform, named by the cloud's store.
export const GATEWAY_NAMES = ["Ops Helper", "ops", "gpt-4o-mini", "Shopify"];

// What the person and their organisation wrote into the workspace (conversation titles, job
// names, messages, the store's names): in the person's own language, as the interface is.
export type DataWords = Record<"skill" | "agentNote" | "session" | "approval" | "job" | "message" | "summary" | "logSummary" | "section" | "port", string>;
export const DATA_WORDS: Record<"zh-CN" | "en-US", DataWords> = {
  "zh-CN": { skill: "网页搜索", agentNote: "处理日常运营", session: "本周计划", approval: "发布到团队频道", job: "每日报表", message: "汇总昨天的订单", summary: "已汇总", logSummary: "汇总订单", section: "网关", port: "端口" },
  "en-US": { skill: "Web search", agentNote: "Runs daily operations", session: "This week's plan", approval: "Post to the team channel", job: "Daily report", message: "Sum up yesterday's orders", summary: "Summed up", logSummary: "Summing up orders", section: "Gateway", port: "Port" },
};

// The store's lists of the workspace, as the cloud answers them.
export function store(lang: "zh-CN" | "en-US" = "zh-CN"): [string, unknown][] {
  const words = DATA_WORDS[lang];
  return [
    ["/market/openclaw/store/skills", { items: [{ slug: "web-search", name: words.skill }] }],
    ["/market/openclaw/agents", { items: [{ listingId: "lst-ops", name: "Ops Helper", description: words.agentNote }] }],
    ["/market/openclaw/store/connectors", [{ platformId: "shopify", name: "Shopify" }]],
  ];
}
export const STORE = store();

/** The gateway holds one of each thing a view of the workspace lists, so the views show rows. */
export function seedGateway(g: FakeGateway, lang: "zh-CN" | "en-US" = "zh-CN"): void {
  const words = DATA_WORDS[lang];
  g.agents = [{ id: "ops", name: "Ops Helper" }];
  g.models = [{ id: "gpt-4o-mini", name: "gpt-4o-mini" }];
  g.sessions = [{ key: "agent:ops:main", label: words.session, updatedAt: 1 }];
  g.approvals.plugin = [{ id: "pl-1", createdAtMs: 20, request: { title: words.approval } }];
  g.jobs = [
    {
      id: "job-1",
      name: words.job,
      enabled: true,
      agentId: "ops",
      schedule: { kind: "cron", expr: "0 9 * * 1-5" },
      sessionTarget: "isolated",
      wakeMode: "now",
      payload: { kind: "agentTurn", message: words.message },
      state: { nextRunAtMs: Date.UTC(2030, 0, 1, 9), lastStatus: "ok" },
    },
  ];
  g.runs.set("job-1", [{ runId: "run-1", status: "ok", runAtMs: Date.UTC(2030, 0, 1, 9), durationMs: 1200, summary: words.summary }]);
  g.usage = {
    totals: { totalTokens: 1500, totalCost: 0.25 },
    groups: { model: [{ key: "gpt-4o-mini", totalTokens: 1500, totalCost: 0.25 }], agent: [{ key: "ops", totalTokens: 1500, totalCost: 0.25 }] },
  };
  g.series = { day: [{ date: "2030-01-01", totalTokens: 100 }], hour: [{ ts: Date.UTC(2030, 0, 1, 10), totalTokens: 50 }] };
  g.logs = [{ ts: Date.UTC(2030, 0, 1, 10), model: "gpt-4o-mini", totalTokens: 42, cost: 0.01, summary: words.logSummary }];
  g.schema = { type: "object", properties: { gateway: { type: "object", title: words.section, properties: { port: { type: "integer", title: words.port } } } } };
  g.config = { gateway: { port: 18789 } };
}

export const ALL_SCOPES = [...new Set([PRODUCT, ...ROUTES.flatMap((r) => r[1])])];
export const SINGLE = "shared:vm:read";

/** Starts the page server, chromium and the gateway for the file's cases, and stops them after. */
export function useApp(): void {
  beforeAll(async () => {
    servers = await startServers();
    browser = await startBrowser();
    fake = new Fake(servers.origin);
    gateway = new FakeGateway("gw-crawl-token");
    seedGateway(gateway);
    await gateway.start();
    const user = (sub: string, scopes: string[]) =>
      fake.user({ sub, company: "Acme", username: sub, password: `pw-${sub}-1`, orgs: [{ id: ORG, name: "Acme" }], scopes });
    await user("all", ALL_SCOPES);
    await user("one", [PRODUCT, SINGLE]);
  });

  afterAll(async () => {
    await gateway?.stop();
    await browser?.close();
    await servers?.stop();
  });
}

export async function signedIn(sub: string, local?: Record<string, string>, native?: (bridge: Bridge) => void) {
  const bridge = new Bridge();
  bridge.session = sessionFrom(await fake.issue(sub, ORG, 3600));
  native?.(bridge);
  // The native core runs the agent gateway: "/ai" finds it running.
  bridge.overrides.push(({ cmd }) => {
    if (cmd === "get_openclaw_status") return { ok: true, value: { status: "running", version: "2026.9.6", last_error: null } };
    if (cmd === "get_openclaw_endpoint") return { ok: true, value: { ws_url: gateway.url, http_url: gateway.url.replace("ws:", "http:"), token: gateway.token, version: "2026.9.6" } };
    return undefined;
  });
  const opened = await openApp(browser, servers, { bridge, knownDevice: true, local });
  const start = (await log(0)).next;
  // Starts on a page the crawl does not begin with, so the first visit renders anew.
  await opened.page.goto(`${servers.pages}/notifications`);
  await waitFor(() => opened.page.getByTestId("page-title").isVisible(), "the first page");
  return { ...opened, start };
}

/**
 * Moves inside the app (no reload) and waits for the new page's title or the forbidden view
 * of this path. Titles that showed before are marked first, so only a newly rendered one counts.
 */
export async function visit(page: Page, path: string): Promise<"page" | "forbidden"> {
  await page.evaluate((to) => {
    for (const e of document.querySelectorAll<HTMLElement>('[data-testid="page-title"]')) e.dataset.stale = "1";
    history.pushState(null, "", to);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
  let shown: "page" | "forbidden" | null = null;
  await waitFor(async () => {
    shown = await page.evaluate((to) => {
      if ([...document.querySelectorAll<HTMLElement>('[data-testid="forbidden"]')].some((e) => e.dataset.path === to)) return "forbidden";
      if ([...document.querySelectorAll<HTMLElement>('[data-testid="page-title"]')].some((e) => !e.dataset.stale)) return "page";
      return null;
    }, path);
    return shown !== null;
  }, `${path} shown`);
  return shown!;
}

/**
 * Opens a path by loading it. A navigation the app itself starts meanwhile (a start-up
 * redirect) aborts the load: it is made again.
 */
export async function open(page: Page, path: string): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    try {
      await page.goto(`${servers.pages}${path}`);
      return;
    } catch (error) {
      if (attempt >= 2 || !/ERR_ABORTED|interrupted by another navigation/.test(String(error))) throw error;
    }
  }
}

/**
 * The AI workspace's words: once it is open on the gateway, each view and each panel of the
 * sidebar is shown in turn and read once it shows what the gateway holds; the schedules view
 * with a job's runs open and the refusal of an empty form. `read` gives what is out of the
 * interface's language.
 */
export async function workspaceWords(page: Page, read: () => Promise<string[]> = () => foreignWords(page, GATEWAY_NAMES)): Promise<string[]> {
  await waitFor(async () => (await page.locator("[data-testid=ai-workspace][data-status=open]").count()) === 1, "the workspace open on the gateway", 60_000);
  const shown = async (testId: string) => (await page.getByTestId(testId).count()) > 0;
  // The button that shows a part, what the part shows once its data is in, and its name.
  const steps: [string, string[], string][] = [
    ["view-chat", ["conversation"], "the conversations"],
    ["view-approvals", ["approval"], "the approvals"],
    ["view-schedules", ["cron-job"], "the scheduled jobs"],
    ["cron-runs", ["cron-run-entry"], "a scheduled job's runs"],
    ["cron-form-add", ["cron-form-error"], "the refused form of a scheduled job"],
    ["view-usage", ["usage-row", "usage-health", "usage-version", "series-point", "usage-log"], "the usage"],
    ["view-settings", ["setting"], "the settings"],
    ["panel-skills", ["store-skill", "store-agent", "store-connector"], "the skill store"],
    ["panel-files", ["tree-entry"], "the files panel"],
  ];
  const found = new Set<string>();
  for (const [button, contents, what] of steps) {
    await page.getByTestId(button).click();
    for (const content of contents) await waitFor(() => shown(content), `${what}: ${content}`);
    // The lists of a view arrive one by one: read once the loaders are gone.
    await waitFor(async () => (await page.locator("[data-testid=ai-workspace] .mantine-Loader-root").count()) === 0, `${what} loaded`, 20_000).catch(() => undefined);
    for (const word of await read()) found.add(`${what}: ${word}`);
  }
  await page.getByTestId("view-chat").click();
  await page.getByTestId("panel-conversation").click();
  return [...found];
}

/**
 * Runs one case of a long walk over pages; when it fails, what the page showed (its address,
 * its visible text and a screenshot) and the cloud requests made meanwhile are written out
 * before the failure goes on, so a failure seen once on a loaded machine can be read later.
 */
export async function withEvidence(page: Page, label: string, run: () => Promise<void>): Promise<void> {
  const since = (await log(0)).next;
  try {
    await run();
  } catch (error) {
    await writeEvidence(page, label, since);
    throw error;
  }
}

/** What `withEvidence` writes out, for a walk that keeps its failures to report them together. */
export async function writeEvidence(page: Page, label: string, since: number): Promise<void> {
  const dir = process.env.VORLIX_TEST_EVIDENCE_DIR ?? tmpdir();
  const file = join(dir, `page-failure-${label.replace(/[^A-Za-z0-9]+/g, "_")}-${Date.now()}.png`);
  const shot = await page.screenshot({ path: file, fullPage: true, timeout: 10_000 }).then(() => file, (e) => `none (${e})`);
  const text = await page.locator("body").innerText({ timeout: 5_000 }).catch((e) => `unread (${e})`);
  const requests = await log(since).then((l) => l.requests.map((r) => `${r.method} ${r.target}`), (e) => [`unread (${e})`]);
  console.error(`[${label}] failed at ${page.url()}\nscreenshot: ${shot}\nrequests since the case began:\n  ${requests.slice(-40).join("\n  ")}\nvisible text:\n${text.slice(0, 4000)}`);
}

export async function log(since: number): Promise<{ next: number; requests: { method: string; target: string }[] }> {
  return fake.control("log", { since });
}

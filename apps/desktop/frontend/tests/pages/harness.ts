// What the page tests share: the page server (packed front end + front-end cloud), one
// headless chromium per file, and a recording bridge that stands in for the native core
// with an in-memory session store that answers like the real one.
//
// Each case starts on a new page with empty storage. The cases of one file take turns in one
// browser context, which is emptied of what a case stored (cookies, local storage, IndexedDB
// and the other site data of the origins it used) and of the cloud's open connections when
// the case closes it: a context of its own for every case cost a new renderer and a cold
// compile of the app's scripts on every load, most of a file's processor time. The HTTP
// cache stays, with the compiled scripts it keeps. A case that needs a second window while
// its first is open gets a context of its own for it. Chromium starts while the page server
// comes up.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";

export interface Servers {
  pages: string;
  api: string;
  origin: string;
  /** Stops the cloud (connections refused, open ones closed); returns once it is down. */
  cloudDown: () => Promise<void>;
  /** Starts the cloud again on the same address; returns once it listens. */
  cloudUp: () => Promise<void>;
  /** Closes every connection the cloud holds open (unless it is down); it goes on listening. */
  hangUp: () => Promise<void>;
  stop: () => Promise<void>;
}

/** A browser started by `startServers` for the `startBrowser` that follows it. */
let launching: Promise<Browser> | null = null;

export async function startServers(): Promise<Servers> {
  const program = process.env.VORLIX_PAGE_SERVER;
  if (!program) throw new Error("VORLIX_PAGE_SERVER names no page server");
  launching ??= launchBrowser();
  // A launch that fails is reported by the startBrowser that takes it.
  launching.catch(() => undefined);
  const child: ChildProcess = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout! });
  const first = await new Promise<string>((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`page server ended with ${code}`)));
  }).catch(async (error: unknown) => {
    const started = launching;
    launching = null;
    await started?.then((browser) => browser.close()).catch(() => undefined);
    throw error;
  });
  const info = JSON.parse(first) as { pages: string; api: string; origin: string };
  const acks: ((line: string) => void)[] = [];
  lines.on("line", (line) => acks.shift()?.(line));
  const command = (word: string) =>
    new Promise<void>((resolve, reject) => {
      acks.push((line) => (line === `${word} ok` ? resolve() : reject(new Error(`page server answered ${line} to ${word}`))));
      child.stdin!.write(`${word}\n`);
    });
  let down = false;
  return {
    ...info,
    cloudDown: () => ((down = true), command("down")),
    cloudUp: () => ((down = false), command("up")),
    hangUp: async () => {
      if (down) return;
      await command("down");
      await command("up");
    },
    stop: async () => {
      child.stdin?.end();
      await new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        setTimeout(() => child.kill("SIGKILL"), 10_000).unref();
      });
    },
  };
}

export async function startBrowser(): Promise<Browser> {
  const started = launching ?? launchBrowser();
  launching = null;
  return started;
}

function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    // The tests' browser (VORLIX_BROWSER_PATH, else Debian's) without the UI no test uses.
    executablePath: fileURLToPath(new URL("../headless-chromium", import.meta.url)),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
    timeout: 60_000,
  });
}

export class Fake {
  constructor(private readonly origin: string) {}
  async control<T = unknown>(verb: string, body: unknown = {}): Promise<T> {
    const response = await fetch(`${this.origin}/__fake/${verb}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`fake ${verb}: ${response.status} ${await response.text()}`);
    const text = await response.text();
    return (text ? JSON.parse(text) : undefined) as T;
  }
  async requests(path: string): Promise<{ method: string; target: string; headers: Record<string, string>; body: string }[]> {
    return this.control("requests", { path });
  }
  async count(path: string): Promise<number> {
    return (await this.control<{ count: number }>("count", { path })).count;
  }
  async user(user: {
    sub: string;
    company: string;
    username: string;
    password: string;
    orgs: { id: string; name: string }[];
    scopes: string[];
    displayName?: string;
    productAccess?: boolean;
  }): Promise<void> {
    await this.control("user", user);
  }
  /**
   * The next `times` requests of `path` fail: dropped unanswered, or answered with `status`
   * and `body`; or, with only `delay`, answered as usual that many milliseconds late.
   */
  async fail(path: string, failure: { method?: string; drop?: boolean; lose?: boolean; status?: number; body?: unknown; times?: number; delay?: number }): Promise<void> {
    await this.control("fail", { path, ...failure });
  }
  async issue(sub: string, org: string, lifetime: number): Promise<Issued> {
    return this.control<Issued>("issue", { sub, org, lifetime });
  }
  async refreshAsCommandLine(refreshToken: string, org: string): Promise<Issued> {
    const response = await fetch(`${this.origin}/api/v1/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refreshToken, organizationId: org }),
    });
    if (!response.ok) throw new Error(`refresh ${response.status}`);
    const reply = (await response.json()) as Issued;
    return { ...reply, expires_at: Date.now() + (reply.expires_in ?? 3600) * 1000 };
  }
}

export interface Issued {
  access_token: string;
  refresh_token: string;
  expires_at: number;
  expires_in?: number;
  org_id: string;
  scopes: string[];
}

export interface StoredSession {
  accessToken: string;
  refreshToken: string;
  idToken: string | null;
  expiresAt: number;
  orgId: string | null;
  userKey: string;
  scopes: string[];
  updatedBy: string;
  updatedAt: number;
}

export function subjectOf(token: string): string {
  try {
    return JSON.parse(Buffer.from(token.split(".")[1] ?? "", "base64url").toString()).sub ?? "";
  } catch {
    return "";
  }
}

export function sessionFrom(issued: Issued): StoredSession {
  return {
    accessToken: issued.access_token,
    refreshToken: issued.refresh_token,
    idToken: null,
    expiresAt: issued.expires_at,
    orgId: issued.org_id,
    userKey: `${subjectOf(issued.access_token)}:${issued.org_id}`,
    scopes: issued.scopes,
    updatedBy: "test",
    updatedAt: Date.now(),
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export const SHELL_OPEN_RULE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+$/;

export type Answer = { ok: true; value: unknown } | { ok: false; value: unknown };
/** An answer now, one given later (a promise), or nothing to leave the call to the next. */
export type Override = (call: Call, bridge: Bridge) => Answer | Promise<Answer> | undefined;

/** The native core as the page sees it: commands recorded, session commands answered from memory. */
export class Bridge {
  calls: Call[] = [];
  session: StoredSession | null = null;
  loggedOut = false;
  overrides: Override[] = [];
  page: Page | null = null;
  maximized = false;

  answer(call: Call): Answer | Promise<Answer> {
    this.calls.push(call);
    for (const override of this.overrides) {
      const answer = override(call, this);
      if (answer) return answer;
    }
    const { cmd, args } = call;
    switch (cmd) {
      case "read_session_credential":
        if (this.session) return { ok: true, value: { loggedOut: false, ...this.session } };
        return { ok: true, value: this.loggedOut ? { loggedOut: true, accessToken: "", refreshToken: "" } : null };
      case "write_session_credential": {
        const guard = args.expectedSession as Record<string, unknown> | undefined;
        if (guard) {
          const stored = this.session;
          const matches = stored
            ? guard.accessToken === stored.accessToken && guard.refreshToken === stored.refreshToken && guard.userKey === stored.userKey && guard.updatedAt === stored.updatedAt
            : guard.accessToken === null && guard.refreshToken === null && guard.userKey === null && guard.updatedAt === null;
          if (!matches) return { ok: false, value: { code: "SESSION_CHANGED", message: "session changed" } };
        }
        this.session = {
          accessToken: String(args.accessToken),
          refreshToken: String(args.refreshToken),
          idToken: (args.idToken as string | null) ?? null,
          expiresAt: Number(args.expiresAt),
          orgId: (args.orgId as string | null) ?? null,
          userKey: String(args.userKey),
          scopes: (args.scopes as string[]) ?? [],
          updatedBy: String(args.updatedBy),
          updatedAt: Date.now(),
        };
        this.loggedOut = false;
        return { ok: true, value: null };
      }
      case "clear_session_credential":
        this.session = null;
        this.loggedOut = true;
        return { ok: true, value: null };
      case "get_launch_args":
        return { ok: true, value: ["vorlix-seller"] };
      case "take_pending_launcher_handoffs":
      case "take_pending_sso_results":
        return { ok: true, value: [] };
      case "plugin:app|version":
        return { ok: true, value: "0.1.30" };
      case "plugin:window|is_maximized":
        return { ok: true, value: this.maximized };
      case "plugin:window|internal_toggle_maximize":
        this.maximized = !this.maximized;
        return { ok: true, value: null };
      case "plugin:shell|open":
        // The window shell's open rule: web, mail and phone addresses on one line.
        return SHELL_OPEN_RULE.test(String(args.path ?? ""))
          ? { ok: true, value: null }
          : { ok: false, value: "failed to open: the URL is not allowed by the open scope" };
      case "plugin:window|unmaximize":
      case "plugin:window|maximize":
        return { ok: false, value: `Command ${cmd} not allowed by ACL` };
      default:
        return { ok: true, value: null };
    }
  }

  named(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.page!.evaluate(([e, p]) => (window as unknown as { __bridgeEmit: (e: string, p: unknown) => void }).__bridgeEmit(e as string, p), [
      event,
      payload,
    ] as const);
  }
}

const BRIDGE_SCRIPT = `(() => {
  const listeners = new Map();
  window.__bridgeEmit = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload });
  };
  const ipc = {
    async invoke(cmd, args) {
      const reply = await window.__bridgeCall(cmd, args === undefined ? {} : args);
      if (reply.ok) return reply.value;
      throw reply.value;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (e) => handler(e);
      listeners.get(event).add(entry);
      return () => listeners.get(event).delete(entry);
    },
  };
  Object.defineProperty(window, "__VORLIX_IPC__", { value: ipc });
})();`;

/** What a case holds of the browser: closing it closes the case's pages and empties its storage. */
export interface CaseContext {
  close(): Promise<void>;
}

export interface Opened {
  context: CaseContext;
  page: Page;
  bridge: Bridge | null;
  violations: string[];
  errors: string[];
}

/**
 * A fresh context (empty storage) with the recording bridge unless `web` is asked.
 * `knownDevice` starts it as a device that registered and pulled its snapshot before.
 * `ownContext` gives the case a browser context of its own, for a case about a request the
 * cloud leaves unanswered: in a context that served earlier pages the browser sent such a
 * request again on a new connection, unseen by the page, and the second one was answered.
 */
export async function openApp(
  browser: Browser,
  servers: Servers,
  options: { web?: boolean; bridge?: Bridge; knownDevice?: boolean; local?: Record<string, string>; ownContext?: boolean } = {},
): Promise<Opened> {
  const origins = [...new Set([servers.pages, servers.api, servers.origin].map((address) => new URL(address).origin))];
  const { context, page } = await freshPage(browser, origins, servers, options.ownContext ?? false);
  const seed: Record<string, string> = { ...(options.knownDevice ? { sync_device_id: "device-known", sync_snapshot_done: "true" } : {}), ...options.local };
  if (Object.keys(seed).length > 0) {
    // Seeded once per page: later loads see what the app made of it.
    await page.addInitScript((entries: Record<string, string>) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, seed);
  }
  const violations: string[] = [];
  const errors: string[] = [];
  await page.exposeBinding("__cspViolation", (_source, text: string) => void violations.push(text));
  await page.addInitScript(`document.addEventListener("securitypolicyviolation", (e) => window.__cspViolation(e.effectiveDirective + " " + e.blockedURI));`);
  page.on("pageerror", (error) => errors.push(error.message));
  let bridge: Bridge | null = null;
  if (!options.web) {
    bridge = options.bridge ?? new Bridge();
    bridge.page = page;
    const b = bridge;
    await page.exposeBinding("__bridgeCall", (_source, cmd: string, args: Record<string, unknown>) => b.answer({ cmd, args }));
    await page.addInitScript(BRIDGE_SCRIPT);
  }
  return { context, page, bridge, violations, errors };
}

/** Per browser: the context the cases take turns in, and whether a case holds it. */
interface Shared {
  context: BrowserContext;
  busy: boolean;
}
const shared = new WeakMap<Browser, Promise<Shared>>();
/** The cases' contexts not closed yet. */
const opened = new Set<CaseContext>();

/** Site data a case may leave in its origins; the HTTP cache is not among it. */
const SITE_DATA = "cookies,local_storage,indexeddb,cache_storage,service_workers,file_systems,shared_storage,storage_buckets";

function sharedOf(browser: Browser): Promise<Shared> {
  let entry = shared.get(browser);
  if (!entry) {
    entry = browser.newContext().then((context) => ({ context, busy: false }));
    shared.set(browser, entry);
  }
  return entry;
}

/**
 * A new page with empty storage for a case: in the shared context when no other case holds
 * it, else in a context of its own. No page is made ahead in the shared context: a second
 * page there takes the focus from the case's own, whose clicks then wait seconds.
 */
async function freshPage(browser: Browser, origins: string[], servers: Servers, own: boolean): Promise<{ context: CaseContext; page: Page }> {
  const turn = await sharedOf(browser);
  if (turn.busy || own) {
    const context = await browser.newContext();
    const page = await context.newPage();
    return { context: track(() => context.close()), page };
  }
  turn.busy = true;
  try {
    const page = await turn.context.newPage();
    return { context: track(() => endTurn(turn, origins, servers)), page };
  } catch (error) {
    turn.busy = false;
    throw error;
  }
}

/**
 * Ends a case's turn in the shared context: the origins' site data emptied, the cloud's
 * connections closed, every page of the case closed.
 */
async function endTurn(turn: Shared, origins: string[], servers: Servers): Promise<void> {
  try {
    if (!turn.context.browser()?.isConnected()) return;
    const pages = turn.context.pages();
    const page = pages.find((p) => !p.isClosed()) ?? (await turn.context.newPage());
    const session = await turn.context.newCDPSession(page);
    try {
      for (const origin of origins) await session.send("Storage.clearDataForOrigin", { origin, storageTypes: SITE_DATA });
      await turn.context.clearCookies();
    } finally {
      await session.detach().catch(() => undefined);
    }
    for (const left of turn.context.pages()) await left.close().catch(() => undefined);
    // The browser keeps idle connections of a context for its next requests, and one that
    // proves closed when a request is sent is quietly sent again on a new one: the next
    // case starts with none, as it would in a context of its own.
    await servers.hangUp();
  } finally {
    turn.busy = false;
  }
}

/** A case's context: closed once, by the case or by `closeOpened`. */
function track(closeOnce: () => Promise<void>): CaseContext {
  let closing: Promise<void> | null = null;
  const context: CaseContext = {
    close: () => {
      closing ??= closeOnce().finally(() => opened.delete(context));
      return closing;
    },
  };
  opened.add(context);
  return context;
}

/** Closes every context a case was given and left open (a failed case never reaches its own close). */
export async function closeOpened(): Promise<void> {
  for (const context of [...opened]) await context.close().catch(() => undefined);
}

export async function waitFor(check: () => Promise<boolean> | boolean, what: string, deadlineMs = 30_000): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * Waits until `target` has come to rest: nothing that holds it is animated and its box
 * stayed the same over two reads (what it holds may go on moving: a spinner). A side panel or dialog slides in after it is shown, and on a busy
 * machine a click sent while it still moves can land beside the button it was meant for.
 */
export async function settled(target: Locator, what: string, deadlineMs = 60_000): Promise<void> {
  let last = "";
  await waitFor(
    async () => {
      const place = await target
        .evaluate((element) => {
          const moving = document
            .getAnimations()
            .some((a) => a.playState === "running" && a.effect instanceof KeyframeEffect && a.effect.target instanceof Element && a.effect.target.contains(element));
          if (moving) return "";
          const box = element.getBoundingClientRect();
          return [box.x, box.y, box.width, box.height].join(" ");
        }, undefined, { timeout: 5_000 })
        .catch(() => "");
      const still = place !== "" && place === last;
      last = place;
      return still;
    },
    `${what} at rest`,
    deadlineMs,
  );
}

export const SELLER_SCOPES = ["launcher:seller:read", "shop:account:read", "shop:share:read", "shared:eip:read", "shared:vm:read"];

/** Opens the login page and signs in; after a sign-out, call it once `signOutFromShell` returned. */
export async function signInWithPassword(page: Page, pages: string, company: string, username: string, password: string, options: { loaded?: boolean } = {}): Promise<void> {
  // `loaded`: the sign-in page is open already (the cloud may be away meanwhile).
  if (!options.loaded) await page.goto(`${pages}/login`);
  await page.locator('input[name="company"]').fill(company);
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  await page.getByTestId("login-submit").click();
}

/**
 * Signs out through the shell's menu and returns once the sign-out is over. The app shows
 * /login at once, but only after the cloud has heard of the sign-out does it load the
 * login page afresh; a navigation the test made before that load would be aborted by it.
 * So this waits for that load of /login and for the login form it brings.
 */
export async function signOutFromShell(page: Page): Promise<void> {
  await page.getByTestId("avatar").click({ timeout: 15_000 });
  const reloaded = page.waitForEvent("load", { predicate: (loaded) => new URL(loaded.url()).pathname === "/login", timeout: 60_000 });
  await page.getByTestId("logout").click({ timeout: 15_000 });
  await reloaded;
  await waitFor(() => page.getByTestId("login-submit").isVisible().catch(() => false), "the login form", 60_000);
}

/** The page's path and query, read from the address (no script in a page that may be navigating). */
export function pathOf(page: Page): string {
  const url = new URL(page.url());
  return url.pathname + url.search;
}

// Latin words the Chinese interface may show: names of products and standards.
const ALLOWED_WORDS = new Set([
  "Vorlix", "Seller", "AI", "IP", "API", "SSO", "URL", "PDF", "CSV", "IMAP", "SMTP", "TOTP", "MAC", "CPU", "ID", "PID", "SP",
  "Webhook", "IM", "Amazon", "OpenClaw", "Agent", "GiB", "MB", "GB", "KB", "TB", "Mbps", "PNG", "JSON", "HTTP", "HTTPS", "DNS",
  "WebSocket", "SSH", "SFTP", "SOCKS5", "Chrome", "Chromium", "RPA", "EIP", "VPC", "LLM", "Token", "Passkey", "Cron",
  // A language named in its own words; a marketplace's id as the person types it.
  "English", "amazon",
  // The browsers the app starts and the systems their binaries are built for, by their makers' names.
  "Morvane", "Lightpanda", "Mac", "Apple", "Intel", "Windows", "Ubuntu",
  // The placeholder the route table shows while a page's module loads.
  "Loading",
]);

/**
 * Text of the page that is not the person's words: a text key ("state.empty"), a field
 * name ("publicIpAddress") or English in the Chinese interface. What the cloud sent as its
 * own data (marked data-cloud), input values and code blocks are left out. `names` are
 * names a peer sent as data (an agent's or a model's name), read over wherever they stand.
 */
export async function foreignWords(page: Page, names: readonly string[] = []): Promise<string[]> {
  const texts = await page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      if (!parent || parent.closest("[data-cloud], script, style, code, pre, textarea, [aria-hidden=true]")) continue;
      if (!parent.getClientRects().length) continue;
      const text = (n.textContent ?? "").trim();
      if (text) out.push(text);
    }
    for (const e of document.querySelectorAll<HTMLElement>("[placeholder], [aria-label], [title]")) {
      // Hidden from sight and from assistive technology (a library's measuring element): no one reads it.
      if (e.closest("[data-cloud], [aria-hidden=true]") || !e.getClientRects().length) continue;
      for (const a of ["placeholder", "aria-label", "title"]) {
        const v = e.getAttribute(a);
        if (v) out.push(v);
      }
    }
    return out;
  });
  const found = new Set<string>();
  // Longest first, so that a name holding a shorter one is read over whole; a name counts
  // only where it stands as a whole ("ops" is not read over inside "tops").
  const escaped = (name: string) => name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const byLength = [...names].sort((a, b) => b.length - a.length).map((name) => new RegExp(`(?<![A-Za-z0-9])${escaped(name)}(?![A-Za-z0-9])`, "g"));
  for (const shown of texts) {
    // An example address in a placeholder ("name@example.com", "https://...") is not prose.
    if (/@|:\/\//.test(shown)) continue;
    const text = byLength.reduce((rest, name) => rest.replace(name, " "), shown);
    for (const word of text.match(/[A-Za-z][A-Za-z0-9_.-]*[A-Za-z0-9]|[A-Za-z]{2,}/g) ?? []) {
      if (/^[a-z][a-zA-Z0-9]*(\.[a-zA-Z0-9_-]+)+$/.test(word)) found.add(`key ${word}`);
      else if (/^[a-z]+[A-Z][a-zA-Z0-9]*$/.test(word)) found.add(`field ${word}`);
      else if (!ALLOWED_WORDS.has(word) && !/^[A-Z0-9]{1,3}$/.test(word)) found.add(`English ${word}`);
    }
  }
  return [...found];
}

/**
 * What of the cloud's own values a person sees as the cloud sent them: each of `raw` found
 * as a whole word anywhere in sight (data the cloud marked as its own included, since a
 * status must read as words there too), and any text key or field name outside that data.
 * Unlike `foreignWords` this reads the English interface as well.
 */
export async function rawOnPage(page: Page, raw: readonly string[]): Promise<string[]> {
  const texts = await page.evaluate(() => {
    const out: { text: string; cloud: boolean }[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      if (!parent || parent.closest("script, style, [aria-hidden=true]") || !parent.getClientRects().length) continue;
      const text = (n.textContent ?? "").trim();
      if (text) out.push({ text, cloud: parent.closest("[data-cloud], code, pre, textarea") !== null });
    }
    for (const e of document.querySelectorAll<HTMLElement>("[placeholder], [aria-label], [title]")) {
      if (e.closest("[aria-hidden=true]") || !e.getClientRects().length) continue;
      for (const a of ["placeholder", "aria-label", "title"]) {
        const v = e.getAttribute(a);
        if (v) out.push({ text: v, cloud: e.closest("[data-cloud]") !== null });
      }
    }
    return out;
  });
  const escaped = (value: string) => value.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const wholeWords = raw.map((value) => [value, new RegExp(`(?<![A-Za-z0-9_-])${escaped(value)}(?![A-Za-z0-9_-])`)] as const);
  const found = new Set<string>();
  for (const { text, cloud } of texts) {
    for (const [value, pattern] of wholeWords) if (pattern.test(text)) found.add(`raw ${value}: ${JSON.stringify(text)}`);
    if (cloud || /@|:\/\//.test(text)) continue;
    for (const word of text.match(/[A-Za-z][A-Za-z0-9_.:-]*[A-Za-z0-9]/g) ?? []) {
      if (/^[a-z][a-zA-Z0-9]*:[a-zA-Z]/.test(word) || /^[a-z][a-zA-Z0-9]*(\.[a-zA-Z0-9_-]+)+$/.test(word)) found.add(`key ${word}`);
      else if (/^[a-z]+[A-Z][a-zA-Z0-9]*$/.test(word)) found.add(`field ${word}`);
    }
  }
  return [...found];
}

/**
 * Chinese in sight in the English interface (in the part `within` selects): a text the
 * page did not take from the language's files. What the cloud sent as its own data (marked data-cloud), input values
 * and code blocks are left out, as by `foreignWords`.
 */
export async function chineseInSight(page: Page, within = "body"): Promise<string[]> {
  return page.evaluate((selector) => {
    const han = /\p{Script=Han}/u;
    const out = new Set<string>();
    const root = document.querySelector(selector);
    if (!root) return [`nothing matches ${selector}`];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      if (!parent || parent.closest("[data-cloud], script, style, code, pre, textarea, [aria-hidden=true]")) continue;
      if (!parent.getClientRects().length) continue;
      const text = (n.textContent ?? "").trim();
      if (han.test(text)) out.add(`Chinese ${text}`);
    }
    for (const e of root.querySelectorAll<HTMLElement>("[placeholder], [aria-label], [title]")) {
      if (e.closest("[data-cloud], [aria-hidden=true]") || !e.getClientRects().length) continue;
      for (const a of ["placeholder", "aria-label", "title"]) {
        const v = e.getAttribute(a);
        if (v && han.test(v)) out.add(`Chinese ${a} ${v}`);
      }
    }
    return [...out];
  }, within);
}

/**
 * What on the page is not in the interface's language: in Chinese, text keys, field names
 * and English (`foreignWords`); in English, text keys, field names and Chinese.
 */
export async function outOfLanguage(page: Page, lang: "zh-CN" | "en-US", names: readonly string[] = []): Promise<string[]> {
  if (lang === "zh-CN") return foreignWords(page, names);
  return [...(await rawOnPage(page, [])), ...(await chineseInSight(page))];
}

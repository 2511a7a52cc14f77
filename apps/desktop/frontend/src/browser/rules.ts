// The pure rules of launching an account's browser: the per-profile busy window, the
// launch parameters built from the cloud's launch package, shop deep links, and the
// numbers of the extension and browser-download progress.
import { CodedFailure } from "../native/failure";
import { PROFILE_LAUNCH_BUSY } from "./failures";

// Busy window ------------------------------------------------------------------

export const LAUNCH_BUSY_WINDOW_MS = 90_000;

export interface BusyGuard {
  /** Takes the profile's entry, or throws a failure of the code STARTUP_BUSY; the returned function gives it back. */
  enter(profileId: string): () => void;
}

export function createBusyGuard(now: () => number = Date.now): BusyGuard {
  const started = new Map<string, number>();
  return {
    enter(profileId) {
      const at = started.get(profileId);
      const time = now();
      if (at !== undefined && time - at < LAUNCH_BUSY_WINDOW_MS) throw new CodedFailure("STARTUP_BUSY", PROFILE_LAUNCH_BUSY);
      started.set(profileId, time);
      return () => {
        // A launch let through after the window owns the entry now; the older one leaves it.
        if (started.get(profileId) === time) started.delete(profileId);
      };
    },
  };
}

// Launch package and parameters ---------------------------------------------------

export interface LaunchPackage {
  profileId?: string;
  sellerAccountId?: string | null;
  launchSession?: { id?: string } | null;
  extensionSync?: { enabled?: boolean; strategy?: string; optoutExtIds?: string[] } | null;
  fingerprintConfig?: Record<string, unknown> | null;
  userAgent?: string | null;
  proxyConfig?: Record<string, unknown> | null;
  homePageUrl?: string | null;
  browserKind?: string | null;
  accountDisplayName?: string | null;
  urlPolicy?: unknown;
  lockHomeTab?: boolean | null;
  loginAssistMode?: string | null;
}

export interface LaunchOptions {
  temporary?: boolean;
  profileOnly?: boolean;
  authorization?: boolean;
}

export interface ParamsContext {
  accountId: string;
  apiBase: string;
  apiToken: string;
  enterpriseId: string | null;
  subject: string | null;
  installedExtensions: unknown[];
  /** Origins of the cloud's own sites: the only home pages that may carry the access token. */
  trustedOrigins: readonly string[];
}

function originOf(url: string): string | null {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "https:" || parsed.protocol === "http:" ? parsed.origin : null;
  } catch {
    return null;
  }
}

/**
 * The home page the browser opens. The access token goes along as the "token" parameter
 * only when the page belongs to the cloud's own site; any other page gets no token, and a
 * query the page already has is kept.
 */
export function homePageWithToken(homePageUrl: string, token: string, trustedOrigins: readonly string[]): string {
  const origin = originOf(homePageUrl);
  if (!origin || !token || !trustedOrigins.includes(origin)) return homePageUrl;
  const url = new URL(homePageUrl);
  url.searchParams.set("token", token);
  return url.toString();
}

/** The "params" of launch_browser, keys in the order the native side documents. */
export function launchParams(pkg: LaunchPackage, options: LaunchOptions, ctx: ParamsContext): Record<string, unknown> {
  const params: Record<string, unknown> = {};
  params.accountId = pkg.sellerAccountId || ctx.accountId;
  params.profileId = pkg.profileId;
  if (pkg.proxyConfig) params.proxyConfig = pkg.proxyConfig;
  params.fingerprintConfig = pkg.fingerprintConfig ? { ...pkg.fingerprintConfig } : pkg.userAgent ? { userAgent: pkg.userAgent } : {};
  params.apiBase = ctx.apiBase;
  params.apiToken = ctx.apiToken;
  params.enterpriseId = ctx.enterpriseId ?? "";
  if (pkg.homePageUrl) params.homePageUrl = homePageWithToken(pkg.homePageUrl, ctx.apiToken, ctx.trustedOrigins);
  params.marketExtensions = [];
  params.installedExtensions = options.temporary ? [] : ctx.installedExtensions;
  if (!options.temporary && pkg.extensionSync?.enabled && ctx.subject) {
    params.extensionSync = { userId: ctx.subject, strategy: pkg.extensionSync.strategy, optoutExtIds: pkg.extensionSync.optoutExtIds };
  }
  params.browserKind = pkg.browserKind;
  params.accountDisplayName = pkg.accountDisplayName;
  params.urlPolicy = pkg.urlPolicy;
  params.lockHomeTab = pkg.lockHomeTab ?? false;
  params.temporary = options.temporary ?? false;
  params.manualLogin = options.profileOnly ?? false;
  params.launchSession = pkg.launchSession;
  return params;
}

// Shop deep links ----------------------------------------------------------------

export interface ShopLink {
  accountId: string;
  action: "open" | "authorize";
  request: string | null;
}

const ACCOUNT_ID = /^[A-Za-z0-9_-]{1,64}$/;
const REQUEST_ID = /^[A-Za-z0-9_-]{43}$/;

/** A "vorlix-seller://shops/<account>/open|authorize" link, or null for anything else. */
export function parseShopLink(text: string): ShopLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "vorlix-seller:" || url.host !== "shops") return null;
  if (url.username || url.password || url.port || url.hash || text.includes("#")) return null;
  const parts = url.pathname.split("/");
  if (parts.length !== 3 || parts[0] !== "") return null;
  const [, accountId, action] = parts;
  if (!ACCOUNT_ID.test(accountId)) return null;
  const keys = [...url.searchParams.keys()];
  if (action === "open") {
    return url.search === "" && !text.includes("?") ? { accountId, action, request: null } : null;
  }
  if (action === "authorize") {
    if (keys.length !== 1 || keys[0] !== "request") return null;
    const request = url.searchParams.get("request") ?? "";
    return REQUEST_ID.test(request) ? { accountId, action, request } : null;
  }
  return null;
}

// Extension progress -----------------------------------------------------------------

export type ExtensionPhase = "downloading" | "partial" | "done" | "error";

export interface ExtensionProgress {
  phase: ExtensionPhase;
  overallDone: number;
  overallTotal: number;
  cachedCount: number;
  grandTotal: number;
  currentName: string;
  bytesDone: number | null;
  bytesTotal: number | null;
  failedCount: number;
  externalCount: number;
  firstFailName: string;
  firstFailError: string;
}

export function initialProgress(installed: number): ExtensionProgress {
  return {
    phase: "downloading",
    overallDone: 0,
    overallTotal: 0,
    cachedCount: 0,
    grandTotal: installed,
    currentName: "",
    bytesDone: null,
    bytesTotal: null,
    failedCount: 0,
    externalCount: 0,
    firstFailName: "",
    firstFailError: "",
  };
}

export interface ExtensionEvent {
  profileId?: string;
  action?: string;
  toDownload?: number;
  total?: number;
  extensionName?: string;
  bytesDone?: number;
  bytesTotal?: number;
}

const count = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** Folds one progress event into the state; `show` tells whether the toast should show. */
export function onExtensionEvent(state: ExtensionProgress, event: ExtensionEvent, listLength: number): { state: ExtensionProgress; show: boolean } {
  switch (event.action) {
    case "plan": {
      const toDownload = count(event.toDownload) ?? 0;
      const grandTotal = count(event.total) ?? listLength;
      return { state: { ...state, overallTotal: toDownload, grandTotal, cachedCount: Math.max(0, grandTotal - toDownload) }, show: toDownload > 0 };
    }
    case "downloading":
      return {
        state: {
          ...state,
          phase: "downloading",
          currentName: event.extensionName ?? "",
          bytesDone: count(event.bytesDone),
          bytesTotal: count(event.bytesTotal),
          overallTotal: state.overallTotal === 0 ? state.grandTotal : state.overallTotal,
        },
        show: true,
      };
    case "done":
      return { state: { ...state, overallDone: state.overallDone + 1 }, show: false };
    case "error":
      return { state: { ...state, overallDone: state.overallDone + 1, failedCount: state.failedCount + 1 }, show: false };
    default:
      return { state, show: false };
  }
}

export interface ExtensionResult {
  extensionId?: string;
  action?: string;
  error?: string | null;
  localPath?: string | null;
}

/** The toast's last state after the launch returned, and how long it stays (null: not shown). */
export function finishExtensions(
  state: ExtensionProgress,
  results: ExtensionResult[],
  names: Map<string, string>,
  shown: boolean,
): { state: ExtensionProgress; showMs: number | null } {
  const failed = results.filter((r) => r.action === "failed");
  const external = (r: ExtensionResult) => r.action === "skipped-external-link" || r.action === "skipped-external";
  if (failed.length > 0) {
    const first = failed[0];
    const id = first.extensionId ?? "";
    return {
      state: { ...state, phase: "partial", failedCount: failed.length, firstFailName: names.get(id) || id, firstFailError: first.error ?? "" },
      showMs: 6000,
    };
  }
  const externals = results.filter(external);
  if (externals.length > 0) return { state: { ...state, phase: "partial", externalCount: externals.length }, showMs: 5000 };
  if (!shown) return { state, showMs: null };
  const ready = results.filter((r) => r.action !== "failed" && !external(r) && r.localPath).length;
  return { state: { ...state, phase: "done", overallDone: ready }, showMs: 1200 };
}

/** Sizes as the progress toast shows them. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The overall bar: finished downloads plus the current file's share, over the total (0..100). */
export function overallPercent(state: ExtensionProgress): number {
  if (state.overallTotal <= 0) return 0;
  const fraction = state.bytesTotal && state.bytesDone !== null ? Math.min(1, state.bytesDone / state.bytesTotal) : 0;
  return Math.min(100, ((state.overallDone + fraction) / state.overallTotal) * 100);
}

// Browser binary download -------------------------------------------------------------

/** A progress event's percent clamped to 0..100; the previous one when it is not a finite number. */
export function clampPercent(value: unknown, previous: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return previous;
  return Math.min(100, Math.max(0, value));
}

/** What the app found running for an account: its process and DevTools endpoint. */
export interface RunningEndpoint {
  accountId?: string;
  pid?: number;
  cdpPort?: number;
  cdpUrl?: string;
}

// The launch's own fields a command-line caller is given. The local server's token is
// left out: it serves the browser's own pages, and a script attaches through DevTools.
const CLI_LAUNCH_FIELDS = ["syncWarning", "extensionResults", "pid", "userDataDir", "browserPath", "sessionId", "localServerPort"] as const;

/**
 * The answer to the command line's launch request: the launch's result fields (or
 * {ok: true} when the account's browser was already running and nothing was started),
 * then the DevTools endpoint of the account's running browser, to attach to.
 */
export function cliLaunchReply(result: Record<string, unknown> | undefined, running: RunningEndpoint | undefined): Record<string, unknown> {
  const reply: Record<string, unknown> = {};
  if (result && typeof result === "object") {
    for (const key of CLI_LAUNCH_FIELDS) if (result[key] !== undefined) reply[key] = result[key];
  }
  if (Object.keys(reply).length === 0) reply.ok = true;
  if (running) {
    if (reply.pid === undefined && typeof running.pid === "number") reply.pid = running.pid;
    if (typeof running.cdpPort === "number") reply.cdpPort = running.cdpPort;
    if (typeof running.cdpUrl === "string" && running.cdpUrl) reply.cdpUrl = running.cdpUrl;
  }
  return reply;
}

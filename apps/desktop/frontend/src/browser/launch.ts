// Launching, focusing and stopping an account's browser from the pages. The launch itself
// (claim, cookie restore, extensions, process, registry) is the native "launch_browser";
// this prepares its parameters from the cloud's launch package and runs what comes before
// and after it.
import { api } from "../api/client";
import { API_BASE, CLOUD_ORIGIN } from "../config";
import { accessTokenForCall } from "../auth/session";
import { subjectOf } from "../auth/jwt";
import { currentTokens, organisationId } from "../auth/tokens";
import { i18next } from "../i18n";
import { desktopInvoke, isDesktop, listenNative } from "../native/bridge";
import { failureText } from "../wire/failure";
import { PageFailure } from "../wire/errors";
import { accountStatus } from "../sync/store";
import { BROWSER_KIND, checkBrowser, currentDownload } from "./download";
import { DESKTOP_ONLY, LaunchFailure, toLaunchFailure, type FailureCode } from "./failures";
import { showExtensionProgress } from "./extensionToast";
import { createBusyGuard, launchParams, type LaunchOptions, type LaunchPackage } from "./rules";
import { loading, note, tr } from "./toasts";

export interface AccountRef {
  id: string;
  browserProfileId?: string | null;
}

export interface LaunchResult {
  pid?: number;
  syncWarning?: string | null;
  extensionResults?: { extensionId?: string; action?: string; error?: string | null; localPath?: string | null }[];
  [key: string]: unknown;
}

export interface RunningBrowser {
  accountId?: string;
  profileId?: string;
  pid?: number;
  cdpUrl?: string;
  cdpPort?: number;
}

export const HEARTBEAT_MS = 30_000;
export const CLOUD_CALL_TIMEOUT_MS = 10_000;
export const LOGIN_WAIT_TRIES = 20;
export const LOGIN_WAIT_MS = 500;

/** The toast when the account's browser already runs and was brought to the front. */
export const SWITCHED_TO_RUNNING = "accounts:runningBrowser.switched";
export const CHECKING_LOGIN = "正在检查账号登录配置…";
export const SYNC_WARNING = "浏览器已打开，云同步暂停；本地会话已保留，可继续使用";
export const LOGIN_HELP_NOT_READY = "登录辅助暂未就绪，请在会话同步中心查看具体原因";
export const SESSION_CLEANUP_FAILED = "启动未完成，服务器会话清理失败，请刷新运行状态";
export const NO_DEVTOOLS = "浏览器调试连接尚未就绪，登录辅助未启动";

const busyGuard = createBusyGuard();

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const locale = () => (i18next.language === "en-US" ? "en-US" : "zh-CN");

/** The cloud base and the current access token, as the native commands take them. */
async function cloudArgs(): Promise<{ base: string; jwt: string }> {
  return { base: API_BASE, jwt: (await accessTokenForCall()) ?? "" };
}

export async function runningBrowsers(): Promise<RunningBrowser[]> {
  const list = await desktopInvoke<unknown>("get_running_browsers");
  return Array.isArray(list) ? (list as RunningBrowser[]) : [];
}

// Heartbeats of the cloud launch session: one post at a time.
class LaunchHeartbeat {
  private inflight: Promise<unknown> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  constructor(private readonly sessionId: string) {}

  start(): void {
    this.timer = setInterval(() => {
      if (!this.inflight) this.post().catch(() => undefined);
    }, HEARTBEAT_MS);
  }

  post(): Promise<unknown> {
    const path = `/browser-sessions/${encodeURIComponent(this.sessionId)}/heartbeat`;
    const sent = api.post(path, {}, undefined, AbortSignal.timeout(CLOUD_CALL_TIMEOUT_MS));
    this.inflight = sent;
    const clear = () => {
      if (this.inflight === sent) this.inflight = null;
    };
    sent.then(clear, clear);
    return sent;
  }

  async settled(): Promise<void> {
    while (this.inflight) await this.inflight.catch(() => undefined);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }
}

// Failures a missing browser ends in: its download did not go through (no connection,
// nothing published, a broken package) on the way to the start.
const MAYBE_NO_BROWSER: readonly FailureCode[] = ["NETWORK_UNAVAILABLE", "SERVER_UNAVAILABLE", "BROWSER_START_FAILED"];

/** A launch that failed while no browser is installed says that, so the page offers the download. */
async function withMissingBrowser(failure: LaunchFailure): Promise<LaunchFailure> {
  if (!MAYBE_NO_BROWSER.includes(failure.code)) return failure;
  await checkBrowser(BROWSER_KIND, true);
  const now = currentDownload();
  return !now.checking && !now.installed && !now.downloading ? new LaunchFailure("BROWSER_BINARY_UNAVAILABLE") : failure;
}

/** The cloud's launch session of one launch: its heartbeat, and whether it must be ended. */
interface LaunchSession {
  heartbeat: LaunchHeartbeat | null;
  id: string | null;
}

/**
 * The browser that already runs for the account, if any: focused (or, for a temporary
 * launch, refused). True when it was there.
 */
async function useRunning(account: AccountRef, profileId: string, options: LaunchOptions): Promise<boolean> {
  const running = (await runningBrowsers()).find((b) => b.accountId === account.id || b.profileId === profileId);
  if (!running) return false;
  if (options.authorization) await desktopInvoke("stop_login_assist_cmd", { shopId: account.id });
  if (options.temporary) throw new LaunchFailure("BROWSER_ALREADY_RUNNING");
  await desktopInvoke("focus_account_browser_cmd", { parentId: running.accountId ?? account.id });
  note(tr(SWITCHED_TO_RUNNING), "info");
  return true;
}

async function checkLogin(account: AccountRef, profileId: string): Promise<void> {
  const hide = loading(CHECKING_LOGIN);
  try {
    const { base, jwt } = await cloudArgs();
    await desktopInvoke("preflight_account_login_cmd", { shopId: account.id, profileId, base, jwt });
  } finally {
    hide();
  }
}

/** Restores the profile's extension state; a failure only warns. */
async function restoreExtensionState(pkg: LaunchPackage, profileId: string, userId: string, token: string): Promise<void> {
  const hide = loading(tr("accounts:toast.restoringExtState"));
  const command = pkg.extensionSync?.strategy === "cas" ? "restore_profile_extensions_cas_cmd" : "restore_profile_extensions_monolithic_cmd";
  try {
    await desktopInvoke(command, { params: { profileId, userId, apiBase: API_BASE, apiToken: token } });
  } catch (error) {
    note(`${tr("accounts:toast.restoreExtStateFailed")}: ${failureText(error, i18next.t)}`, "warning", 5000);
  } finally {
    hide();
  }
}

/** The cloud's launch package, its session's heartbeat started. */
async function launchPackage(account: AccountRef, profileId: string, options: LaunchOptions, session: LaunchSession): Promise<LaunchPackage> {
  const pkg = await api.post<LaunchPackage>(`/browser-profiles/${encodeURIComponent(profileId)}/launch`, {});
  session.id = pkg?.launchSession?.id ?? null;
  if (session.id) {
    session.heartbeat = new LaunchHeartbeat(session.id);
    session.heartbeat.start();
  }
  if (pkg.profileId !== profileId || (!options.profileOnly && pkg.sellerAccountId && pkg.sellerAccountId !== account.id)) {
    throw new LaunchFailure("ENVIRONMENT_MISMATCH");
  }
  return pkg;
}

/** Everything up to the native launch, and the launch. Undefined when the running browser was used instead. */
async function start(account: AccountRef, profileId: string, options: LaunchOptions, session: LaunchSession): Promise<{ pkg: LaunchPackage; result: LaunchResult } | undefined> {
  if (await useRunning(account, profileId, options)) return undefined;
  if (options.temporary || options.authorization) await desktopInvoke("stop_login_assist_cmd", { shopId: account.id });
  if (!options.temporary && !options.profileOnly) await checkLogin(account, profileId);
  const pkg = await launchPackage(account, profileId, options, session);
  const token = (await accessTokenForCall()) ?? "";
  const subject = subjectOf(token || currentTokens()?.accessToken) || null;
  if (!options.temporary && pkg.extensionSync?.enabled && subject) await restoreExtensionState(pkg, profileId, subject, token);
  const installed = options.temporary
    ? []
    : ((await api.get<unknown[]>(`/market/profiles/${encodeURIComponent(profileId)}/installed-extensions`)) ?? []);
  const params = launchParams(pkg, options, {
    accountId: account.id,
    apiBase: API_BASE,
    apiToken: token,
    enterpriseId: organisationId(),
    subject,
    installedExtensions: Array.isArray(installed) ? installed : [],
    trustedOrigins: [CLOUD_ORIGIN],
  });
  if (session.heartbeat) {
    await session.heartbeat.settled();
    await session.heartbeat.post();
  }
  const call = () => desktopInvoke<LaunchResult>("launch_browser", { params });
  const result = (Array.isArray(installed) && installed.length > 0 ? await showExtensionProgress(profileId, installed, call) : await call()) ?? {};
  return { pkg, result };
}

/** What follows a launch that went through: the notes, the account's guard and the login help. */
function afterStart(account: AccountRef, options: LaunchOptions, pkg: LaunchPackage, result: LaunchResult): void {
  note(tr("accounts:launchSuccess", { pid: result.pid ?? "" }), "success");
  void accountStatus.refresh(true);
  const bareProfile = options.profileOnly && !pkg.sellerAccountId;
  if (!bareProfile) {
    void cloudArgs()
      .then(({ base, jwt }) => desktopInvoke("start_account_guard_cmd", { accountId: account.id, base, jwt }))
      .catch((error) => console.warn("[launch] start_account_guard_cmd failed:", error));
  }
  if (result.syncWarning) note(SYNC_WARNING, "warning", 8000);
  if (!options.temporary && !options.profileOnly && !options.authorization) {
    const help = !result.syncWarning && pkg.loginAssistMode === "auto" ? autoLogin(account.id) : startLoginAssist(account.id);
    void help.catch((error) => {
      const failure = toLaunchFailure(error);
      note(failure.code === "BROWSER_START_FAILED" ? LOGIN_HELP_NOT_READY : failure.message, "warning");
    });
  }
}

/** Stops the heartbeat; a launch that did not go through ends its cloud session. */
async function endSession(session: LaunchSession, succeeded: boolean): Promise<void> {
  if (session.heartbeat) {
    session.heartbeat.stop();
    await session.heartbeat.settled();
  }
  if (succeeded || !session.id) return;
  try {
    await api.post(`/browser-sessions/${encodeURIComponent(session.id)}/end`, {}, undefined, AbortSignal.timeout(CLOUD_CALL_TIMEOUT_MS));
  } catch {
    note(SESSION_CLEANUP_FAILED, "error");
  }
}

/**
 * Launches the account's browser. Returns the launch result, or undefined when nothing was
 * started (its browser already runs, no profile, web edition). Throws a LaunchFailure, or
 * a failure with the code STARTUP_BUSY for a second launch of the profile inside the busy
 * window.
 */
export async function launch(account: AccountRef, options: LaunchOptions = {}): Promise<LaunchResult | undefined> {
  const profileId = account.browserProfileId ?? "";
  if (!profileId) {
    note(tr("accounts:noProfileLinked"), "error");
    return undefined;
  }
  if (!isDesktop()) {
    note(tr("accounts:launchWebOnly"), "warning");
    return undefined;
  }
  const leave = busyGuard.enter(profileId);
  const session: LaunchSession = { heartbeat: null, id: null };
  let succeeded = false;
  try {
    let started: Awaited<ReturnType<typeof start>>;
    try {
      started = await start(account, profileId, options, session);
    } catch (error) {
      // The user sees the fixed text of the failure's kind; the diagnostic log keeps the cause.
      console.warn("[launch] launch failed:", error);
      throw await withMissingBrowser(toLaunchFailure(error));
    }
    if (!started) return undefined;
    succeeded = true;
    afterStart(account, options, started.pkg, started.result);
    return started.result;
  } finally {
    await endSession(session, succeeded);
    leave();
  }
}

/** The account's DevTools address, waiting for its browser to register (about 10 s at most). */
export async function waitForDevtools(accountId: string, tries = LOGIN_WAIT_TRIES): Promise<string | null> {
  for (let i = 0; i < tries; i++) {
    try {
      const url = (await runningBrowsers()).find((b) => b.accountId === accountId)?.cdpUrl?.trim();
      if (url) return url;
    } catch (error) {
      console.warn("[login-wait] get_running_browsers failed:", error);
    }
    if (i + 1 < tries) await sleep(LOGIN_WAIT_MS);
  }
  return null;
}

export async function autoLogin(accountId: string, cdpUrl?: string): Promise<void> {
  const url = cdpUrl?.trim() || (await waitForDevtools(accountId));
  if (!url) return;
  const { base, jwt } = await cloudArgs();
  await desktopInvoke("login_account_cmd", { shopId: accountId, cdpUrl: url, base, jwt, locale: locale() });
}

export async function startLoginAssist(accountId: string): Promise<void> {
  const url = await waitForDevtools(accountId);
  if (!url) throw new PageFailure("NOT_READY", NO_DEVTOOLS);
  const { base, jwt } = await cloudArgs();
  await desktopInvoke("start_login_assist_cmd", { shopId: accountId, cdpUrl: url, base, jwt, locale: locale() });
}

/** The stop of the compact page and the command line: the native stop with a final sync. */
export async function stopAccount(accountId: string): Promise<boolean> {
  if (!isDesktop()) {
    note(tr("accounts:launchOps.controlWebOnly"), "warning");
    return false;
  }
  const { base, jwt } = await cloudArgs();
  await desktopInvoke("stop_account_browser_cmd", { accountId, base, jwt });
  await accountStatus.refresh(true);
  note(tr("accounts:launchOps.stopped"), "success");
  return true;
}

/** Ends the profile's active cloud browser session after a stop; failures are left to the caller. */
export async function endActiveSession(profileId: string): Promise<void> {
  const reply = await api.get<unknown>("/browser-sessions");
  const page = reply as { items?: unknown; data?: unknown } | null;
  const list = Array.isArray(reply) ? reply : Array.isArray(page?.items) ? page.items : Array.isArray(page?.data) ? page.data : [];
  const active = (list as { id?: string; profileId?: string; browserProfileId?: string; status?: string; endedAt?: unknown }[]).find(
    (s) => (s.profileId ?? s.browserProfileId) === profileId && (s.status === undefined || s.status === "active") && !s.endedAt,
  );
  if (active?.id) await api.patch(`/browser-sessions/${encodeURIComponent(active.id)}/end`, {});
}

export { DESKTOP_ONLY, listenNative };

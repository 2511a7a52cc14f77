// Sign-in, refresh, restore, identity sync and sign-out, kept in step with the native
// session store. The native store is the truth across processes: every new session is
// written into it (guarded by the session this page expects), a newer session another
// process wrote is adopted, and a sign-out elsewhere signs this page out.
import { API_BASE, PRODUCT_ID } from "../config";
import { apiErrorFrom, PageFailure, type ApiError } from "../wire/errors";
import { failureKind, writtenForPerson } from "../wire/failure";
import { cloudJson, replyMessage, type CloudReply } from "../wire/http";
import { desktopInvoke, isDesktop, isMissingCommand, sessionCommandQueue } from "../native/bridge";
import { CodedFailure, failureCodeOf } from "../native/failure";
import { getItem, removeItem, setItem } from "../storage";
import {
  admitsProduct,
  needsPeriodicRefresh,
  needsRefreshForCall,
  recordFromReply,
  sameTokens,
  scopesOf,
  type CloudTokenReply,
  type TokenRecord,
  userKeyOf,
} from "./rules";
import * as tokens from "./tokens";

export const SESSION_CHANGED = "session changed";
export const STALE_REFRESH_REQUEST = "会话已变更，忽略旧续期请求";
export const STALE_REFRESH_REPLY = "会话已变更，忽略旧续期响应";
export const SESSION_EXPIRED = "会话已过期，请重新登录";
export const PRODUCT_REFUSED = "当前账号未获授权使用此应用，请联系管理员单独授权。";

export interface ExpectedSession {
  accessToken: string | null;
  refreshToken: string | null;
  userKey: string | null;
  updatedAt: number | null;
}

const ALL_NULL: ExpectedSession = { accessToken: null, refreshToken: null, userKey: null, updatedAt: null };

interface NativeView {
  loggedOut?: boolean;
  accessToken?: string;
  refreshToken?: string;
  idToken?: string | null;
  expiresAt?: number;
  orgId?: string | null;
  userKey?: string;
  scopes?: string[];
  updatedAt?: number;
}

let pendingNativeWrite: Promise<void> = Promise.resolve();

function hostName(): string {
  return (typeof location !== "undefined" && location.hostname) || "desktop";
}

/**
 * Writes the record into the native store, after every earlier native write. A record
 * without its refresh token is never written: on the desktop the page keeps that token
 * out of web storage, so after a reload the page's own copy lacks it, and storing that
 * copy would leave the programs a session that can no longer be refreshed.
 */
function nativeWrite(record: TokenRecord, expected?: ExpectedSession): Promise<void> {
  if (!record.refreshToken) return Promise.resolve();
  const run = sessionCommandQueue("write_session_credential", {
    accessToken: record.accessToken,
    refreshToken: record.refreshToken,
    idToken: record.idToken || null,
    expiresAt: record.expiresAt,
    orgId: record.orgId || null,
    userKey: userKeyOf(record),
    scopes: record.scopes ?? [],
    updatedBy: hostName(),
    expectedSession: expected,
  }).then((stored) => {
    if (isDesktop()) tokens.setNativeStoreAvailable(stored);
  });
  pendingNativeWrite = run.catch(() => undefined);
  return run;
}

/** Settles after every native write issued so far. */
export function nativeWritesSettled(): Promise<void> {
  return Promise.all([pendingNativeWrite, sessionCommandQueue.drained()]).then(() => undefined);
}

/** Stores a record in this page and, when asked, in the native store. */
export function writeTokens(record: TokenRecord, name?: string, native = true): Promise<void> {
  tokens.storeLocally(record, name);
  let write: Promise<void> = Promise.resolve();
  if (native && isDesktop() && record.accessToken && record.refreshToken && Number.isFinite(record.expiresAt)) {
    write = nativeWrite(record);
  }
  tokens.notifyListeners(record);
  return write;
}

function recordFromNative(view: NativeView): TokenRecord {
  return {
    accessToken: view.accessToken ?? "",
    refreshToken: view.refreshToken ?? "",
    idToken: view.idToken ?? "",
    expiresAt: typeof view.expiresAt === "number" ? view.expiresAt : Number.NaN,
    orgId: view.orgId ?? "",
    scopes: Array.isArray(view.scopes) ? view.scopes : [],
  };
}

function nativeUserKey(view: NativeView): string {
  return view.userKey || userKeyOf(recordFromNative(view));
}

/** The stored native session, null when none; undefined when there is no native store. */
async function readNativeView(): Promise<NativeView | null | undefined> {
  if (!isDesktop()) return undefined;
  await nativeWritesSettled();
  try {
    const view = await desktopInvoke<NativeView | null>("read_session_credential");
    return view ?? null;
  } catch (reason) {
    if (isMissingCommand(reason)) return undefined;
    throw reason;
  }
}

/**
 * The session a native write may replace. A logged-out store, or (unless a change is
 * allowed) a store holding another user, signs this page out and fails.
 */
export async function readExpectedSession(allowChange = false): Promise<{ expected?: ExpectedSession; view?: NativeView | null }> {
  const view = await readNativeView();
  if (view === undefined) return {};
  const currentKey = tokens.storedUserKey();
  const otherUser = !allowChange && !!view?.accessToken && nativeUserKey(view) !== currentKey;
  if (view?.loggedOut || otherUser) {
    if (!allowChange) tokens.signOutLocally();
    throw new CodedFailure("SESSION_CHANGED", SESSION_CHANGED);
  }
  if (!view) return { expected: ALL_NULL, view };
  return {
    view,
    expected: {
      accessToken: view.accessToken ?? null,
      refreshToken: view.refreshToken ?? null,
      userKey: view.userKey || (view.accessToken ? nativeUserKey(view) : null),
      updatedAt: typeof view.updatedAt === "number" ? view.updatedAt : null,
    },
  };
}

/** Takes a sign-in over; a failing native write undoes it and fails the sign-in. */
export async function adopt(record: TokenRecord, name: string | undefined): Promise<void> {
  const previous = tokens.storedRecord();
  const names = tokens.savedDisplayNames();
  const write = writeTokens(record, name);
  const generation = tokens.currentGeneration();
  try {
    await write;
  } catch (reason) {
    if (tokens.currentGeneration() === generation) {
      if (previous) {
        tokens.storeLocally(previous);
      } else {
        tokens.signOutLocally();
      }
      tokens.restoreDisplayNames(names);
      tokens.notifyListeners(previous);
    }
    // The native side's failure as it came: its code says what happened (a busy lock, a
    // changed session) and gives the person its words.
    throw reason;
  }
}

// Product access ---------------------------------------------------------------

/** A sign-in whose tokens do not admit this product; its message is the person's words. */
export class ProductRefused extends Error {
  constructor() {
    super(PRODUCT_REFUSED);
    this.name = "ProductRefused";
  }
}

export function checkProductScopes(record: TokenRecord): void {
  if (!admitsProduct(scopesOf(record))) throw new ProductRefused();
}

// Password sign-in ------------------------------------------------------------

export const LOGIN_FAILED = "登录失败，请检查公司名称、用户名和密码";

/**
 * A sign-in the cloud refused (wrong credentials, an unknown company, a ticket it does not
 * take). Its message is the cloud's words when they are written for the person, else the
 * fallback the caller gave (which may be empty, leaving the words to the page); the reply
 * itself is the cause, for the details.
 */
export class SignInRefused extends Error {
  /** The cloud's own words for the person, when it gave some. */
  readonly cloudWords: string | null;
  constructor(reply: ApiError, fallback: string) {
    const said = reply.fromCloud && writtenForPerson(reply.message) ? reply.message : null;
    super(said ?? fallback, { cause: reply });
    this.name = "SignInRefused";
    this.cloudWords = said;
  }
}

/**
 * A sign-in the cloud answered with an error status. A fault of the cloud (a server error,
 * a time-out, throttling) keeps its kind for the page to word; anything else is a refusal.
 */
function signInRefusal(reply: CloudReply, fallback: string): Error {
  const error = apiErrorFrom(reply.status, "", reply.body);
  const kind = failureKind(error);
  if (kind === "server" || kind === "timeout" || kind === "throttled") return error;
  return new SignInRefused(error, fallback);
}

export async function passwordSignIn(company: string, username: string, password: string): Promise<void> {
  const generation = tokens.bumpGeneration();
  const reply = await cloudJson("POST", "/auth/headless-login", {
    companyName: company,
    username,
    password,
    productId: PRODUCT_ID,
  });
  if (!reply.ok) throw signInRefusal(reply, LOGIN_FAILED);
  if (tokens.currentGeneration() !== generation) throw new CodedFailure("SESSION_CHANGED", SESSION_CHANGED);
  const record = recordFromReply(reply.body as CloudTokenReply, tokens.now());
  checkProductScopes(record);
  await adopt(record, `${company} · ${username}`);
  setItem("local", "company_name", company);
  await nativeWritesSettled();
}

// SSO result exchange (one request per ticket and page load) ----------------------

const exchanges = new Map<string, Promise<{ enterprise: boolean }>>();

export function exchangeSsoTicket(ticket: string): Promise<{ enterprise: boolean }> {
  let exchange = exchanges.get(ticket);
  if (!exchange) {
    exchange = (async () => {
      const reply = await cloudJson("POST", "/auth/sso/exchange", { ticket, productId: PRODUCT_ID });
      if (!reply.ok) throw signInRefusal(reply, "");
      const body = reply.body as CloudTokenReply;
      const record = recordFromReply(body, tokens.now());
      checkProductScopes(record);
      await adopt(record, undefined);
      await nativeWritesSettled();
      return { enterprise: typeof body.enterprise_id === "string" && body.enterprise_id !== "" };
    })();
    exchanges.set(ticket, exchange);
  }
  return exchange;
}

// Authorisation-code callback ----------------------------------------------------

export async function completeCallback(code: string, codeVerifier: string, redirectUri: string): Promise<TokenRecord> {
  const reply = await cloudJson("POST", "/auth/callback", { code, codeVerifier, redirectUri });
  if (!reply.ok) throw new Error(replyMessage(reply.body) ?? `HTTP ${reply.status}`);
  const record = recordFromReply(reply.body as CloudTokenReply, tokens.now());
  await adopt(record, undefined);
  return record;
}

// Launcher hand-off ------------------------------------------------------------

/** Redeems a hand-off ticket; false for every refusal and failure. */
export async function redeemHandoff(ticket: string): Promise<boolean> {
  const generation = tokens.bumpGeneration();
  try {
    const guard = await readExpectedSession(true);
    const reply = await cloudJson("POST", "/auth/launcher-handoff", { ticket, productId: PRODUCT_ID });
    if (!reply.ok || tokens.currentGeneration() !== generation) return false;
    const body = reply.body as CloudTokenReply;
    if (typeof body.access_token !== "string" || typeof body.refresh_token !== "string" || typeof body.org_id !== "string") {
      return false;
    }
    if (!body.access_token || !body.refresh_token || !body.org_id) return false;
    const record = recordFromReply(body, tokens.now());
    if (!Number.isFinite(record.expiresAt) || record.expiresAt <= tokens.now()) return false;
    if (!admitsProduct(scopesOf(record))) return false;
    const stored = guard.view;
    if (stored?.accessToken && nativeUserKey(stored) !== userKeyOf(record)) return false;
    if (guard.expected !== undefined) await nativeWrite(record, guard.expected);
    if (tokens.currentGeneration() === generation) await writeTokens(record, undefined, false);
    return true;
  } catch {
    return false;
  }
}

// Refresh ------------------------------------------------------------------------

const refreshes = new Map<string, Promise<TokenRecord>>();

/** Refreshes the tokens; concurrent callers with the same inputs share one request. */
export function refresh(organisation?: string): Promise<TokenRecord> {
  const record = tokens.storedRecord();
  const orgId = organisation ?? record?.orgId ?? getItem("local", tokens.KEY_ORG) ?? "";
  const refreshToken = tokens.storedRefreshToken();
  const key = JSON.stringify([API_BASE, orgId, refreshToken, tokens.currentGeneration()]);
  let shared = refreshes.get(key);
  if (!shared) {
    shared = runRefresh(orgId, refreshToken).finally(() => refreshes.delete(key));
    refreshes.set(key, shared);
  }
  return shared;
}

/** Takes over a newer session another process stored for this user and organisation. */
async function adoptNewerNative(orgId: string): Promise<TokenRecord | null> {
  const view = await readNativeView();
  if (!view || view.loggedOut || !view.accessToken || !view.refreshToken) return null;
  const local = tokens.storedRecord();
  const stored = recordFromNative(view);
  if (nativeUserKey(view) !== tokens.storedUserKey()) return null;
  if ((stored.orgId || "") !== orgId) return null;
  if (local && !(stored.expiresAt >= local.expiresAt)) return null;
  if (local && stored.refreshToken === local.refreshToken) return null;
  await writeTokens(stored, undefined, false);
  return stored;
}

async function runRefresh(orgId: string, startToken: string, again = false): Promise<TokenRecord> {
  const startGeneration = tokens.currentGeneration();
  let refreshToken = startToken;
  if (isDesktop()) {
    const adopted = await adoptNewerNative(orgId);
    if (adopted) {
      if (adopted.expiresAt - tokens.now() > 30_000) return adopted;
      refreshToken = adopted.refreshToken;
    } else if (tokens.currentGeneration() !== startGeneration) {
      throw new Error(STALE_REFRESH_REQUEST);
    }
  }
  const generation = tokens.currentGeneration();
  const guard = await readExpectedSession(false);
  if (tokens.currentGeneration() !== generation) throw new Error(STALE_REFRESH_REQUEST);

  const reply = await cloudJson("POST", "/auth/refresh", { organizationId: orgId, refreshToken });
  if (reply.status === 401 && tokens.currentGeneration() === generation) {
    const adopted = isDesktop() ? await adoptNewerNative(orgId) : null;
    if (adopted) {
      if (adopted.expiresAt - tokens.now() > 30_000 || again) return adopted;
      return runRefresh(orgId, adopted.refreshToken, true);
    }
    if (tokens.currentGeneration() !== generation) throw new Error(STALE_REFRESH_REPLY);
    tokens.signOutLocally();
    removeItem("local", tokens.KEY_REFRESH);
    throw new Error(SESSION_EXPIRED);
  }
  if (tokens.currentGeneration() !== generation) throw new Error(STALE_REFRESH_REPLY);
  if (!reply.ok) throw new PageFailure("CLOUD_FAILED", `会话续期暂时失败（HTTP ${reply.status}），请稍后重试`, { status: reply.status });

  const body = reply.body as CloudTokenReply;
  const old = tokens.storedRecord();
  const fresh = recordFromReply(body, tokens.now());
  const next: TokenRecord = {
    accessToken: fresh.accessToken,
    refreshToken: fresh.refreshToken || refreshToken,
    idToken: typeof body.id_token === "string" ? fresh.idToken : (old?.idToken ?? ""),
    expiresAt: fresh.expiresAt,
    orgId: typeof body.org_id === "string" && body.org_id ? body.org_id : orgId,
    scopes: Array.isArray(body.scopes) ? fresh.scopes : (old?.scopes ?? []),
  };
  let busy = false;
  if (guard.expected !== undefined) {
    try {
      await nativeWrite(next, guard.expected);
    } catch (reason) {
      // The cloud has rotated the refresh token: the pair it sent is the only one that still
      // renews. A lock another program holds keeps the pair in this page, which goes on with
      // it, and the write is made again once the lock frees.
      busy = failureCodeOf(reason) === "LOCK_BUSY";
      if (!busy) {
        if (failureCodeOf(reason) === "SESSION_CHANGED" && tokens.currentGeneration() === generation) await restoreSession();
        throw reason;
      }
    }
  }
  // A sign-out or another sign-in while the busy lock was waited for came after this renewal.
  if (busy && tokens.currentGeneration() !== generation) throw new Error(STALE_REFRESH_REPLY);
  await writeTokens(next, undefined, false);
  if (busy && guard.expected) holdPair(next, guard.expected);
  return next;
}

// A renewed pair the native store has not taken yet -----------------------------------

/** How long a pair the store's lock kept out waits before it is written again. */
export const HELD_WRITE_RETRY_MS = 1000;

interface HeldPair {
  record: TokenRecord;
  /** The stored session the pair replaces, as read before the renewal. */
  expected: ExpectedSession;
  /** The identity generation the pair was stored with; any later change replaces it. */
  generation: number;
}

let held: HeldPair | null = null;

function holdPair(record: TokenRecord, expected: ExpectedSession): void {
  const pair: HeldPair = { record, expected, generation: tokens.currentGeneration() };
  held = pair;
  setTimeout(() => void writeHeld(pair), HELD_WRITE_RETRY_MS);
}

/**
 * Writes a held pair, guarded by the session it replaces. A later pair, a sign-in, a
 * sign-out or a session taken over from the store (each a new generation) replaces it: the
 * later write carries what is current. A lock still busy waits again; a store that changed
 * meanwhile is taken over, as after any refused renewal write.
 */
async function writeHeld(pair: HeldPair): Promise<void> {
  if (held !== pair) return;
  if (pair.generation !== tokens.currentGeneration()) {
    held = null;
    return;
  }
  try {
    await nativeWrite(pair.record, pair.expected);
    if (held === pair) held = null;
  } catch (reason) {
    if (held !== pair) return;
    if (failureCodeOf(reason) === "LOCK_BUSY" && pair.generation === tokens.currentGeneration()) {
      setTimeout(() => void writeHeld(pair), HELD_WRITE_RETRY_MS);
      return;
    }
    held = null;
    console.warn("[auth] the renewed session was not stored natively:", reason);
    if (failureCodeOf(reason) === "SESSION_CHANGED" && pair.generation === tokens.currentGeneration()) await restoreSession();
  }
}

/**
 * Whether the store still holds the session a held pair replaces: its refresh token was
 * rotated by the renewal, so the page keeps its own pair and does not take that one over.
 */
function replacedByHeld(view: NativeView): boolean {
  return (
    held !== null &&
    held.generation === tokens.currentGeneration() &&
    view.refreshToken === held.expected.refreshToken &&
    (view.updatedAt ?? null) === held.expected.updatedAt
  );
}

/** The access token for a cloud call: refreshed first when 60 s or less remain. */
export async function accessTokenForCall(): Promise<string | null> {
  const record = tokens.currentTokens();
  if (!record) return null;
  if (!needsRefreshForCall(record, tokens.now())) return record.accessToken;
  const fresh = await refresh(record.orgId);
  return fresh.accessToken;
}

// Restore ----------------------------------------------------------------------

function completeNative(view: NativeView): boolean {
  return !!view.accessToken && !!view.refreshToken && !!view.orgId && Number.isFinite(view.expiresAt);
}

/** Brings this page in line with the native store; answers whether a user is signed in. */
export async function restoreSession(): Promise<boolean> {
  const generation = tokens.currentGeneration();
  if (isDesktop()) {
    try {
      const view = await readNativeView();
      if (view !== undefined) {
        if (tokens.currentGeneration() !== generation) return tokens.signedIn();
        if (view?.loggedOut) {
          tokens.signOutLocally();
          return false;
        }
        const local = tokens.storedRecord();
        if (view === null && tokens.signedIn() && local) {
          await nativeWrite(local, ALL_NULL);
          return true;
        }
        if (view && completeNative(view)) {
          const stored = recordFromNative(view);
          if ((!local || !sameTokens(stored, local)) && !replacedByHeld(view)) {
            if (local && userKeyOf(local) !== nativeUserKey(view)) tokens.signOutLocally();
            await writeTokens(stored, undefined, false);
          }
        }
        if (tokens.signedIn()) return true;
      }
    } catch {
      // an unreadable store leaves the page as it is
    }
  }
  if (tokens.currentGeneration() !== generation && !tokens.storedRecord()) return false;
  if (tokens.signedIn()) return true;
  if (!tokens.storedRefreshToken()) return false;
  try {
    await refresh();
    return true;
  } catch {
    return false;
  }
}

/** The periodic check: restore without tokens, refresh with 5 minutes or less left. */
export async function periodicCheck(): Promise<void> {
  const record = tokens.currentTokens();
  if (!record) {
    await restoreSession();
    return;
  }
  if (!needsPeriodicRefresh(record, tokens.now())) return;
  await refresh(record.orgId).catch(() => undefined);
}

// Identity sync ----------------------------------------------------------------

export const SIGNED_OUT_ELSEWHERE = "账号已在别处登出";
export const SWITCHED_ELSEWHERE = "账号已在别处切换,正在重载…";

/** Reacts to "vorlix-identity-changed"; returns the notice to show, if any. */
export async function onIdentityChanged(payload: unknown): Promise<string | null> {
  const key = typeof payload === "string" ? payload : "";
  if (!key) {
    if (tokens.signedIn()) {
      tokens.signOutLocally();
      return SIGNED_OUT_ELSEWHERE;
    }
    return null;
  }
  const before = tokens.storedUserKey();
  if (key === before) return null;
  let view: NativeView | null | undefined = null;
  try {
    view = await readNativeView();
  } catch {
    view = null;
  }
  if (tokens.storedUserKey() !== before) return null;
  if (!view || !view.accessToken) {
    tokens.signOutLocally();
    return null;
  }
  await writeTokens(recordFromNative(view), undefined, false);
  return SWITCHED_ELSEWHERE;
}

// Sign-out ---------------------------------------------------------------------

/** The full sign-out: native store first, then this page, then the cloud. */
export async function signOut(): Promise<void> {
  const generation = tokens.bumpGeneration();
  const record = tokens.storedRecord();
  await sessionCommandQueue("clear_session_credential");
  if (tokens.currentGeneration() !== generation) return;
  tokens.signOutLocally();
  removeItem("local", tokens.KEY_ORG);
  removeItem("local", tokens.KEY_REFRESH);
  const after = tokens.currentGeneration();
  await cloudJson(
    "POST",
    "/auth/logout",
    { refreshToken: record?.refreshToken ?? "" },
    record ? { Authorization: `Bearer ${record.accessToken}` } : {},
  ).catch(() => undefined);
  if (tokens.currentGeneration() === after) location.assign("/login");
}

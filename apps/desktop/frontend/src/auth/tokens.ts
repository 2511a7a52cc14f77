// The signed-in user's tokens as this page holds them, the identity generation and the
// listeners. In the desktop app the native session store holds the refresh token and the
// user key; the page keeps them in memory only and leaves web storage without them. A
// page without a native store (the web edition, or a core without the session commands)
// keeps them in local storage so that a new window session can restore.
import { isDesktop } from "../native/bridge";
import { getItem, removeItem, setItem } from "../storage";
import { payloadScopes } from "./jwt";
import { isCurrent, isSignedIn, scopesOf, type TokenRecord, userKeyOf } from "./rules";
import { decodeClaims, type Claims } from "./jwt";

export const KEY_TOKENS = "vorlix_tokens";
export const KEY_DISPLAY_NAME = "vorlix_display_name";
export const KEY_REFRESH = "refresh_token";
export const KEY_USER_KEY = "session_user_key";
export const KEY_ORG = "selected_org_id";

let generation = 0;
let memory: TokenRecord | null = null;
// Whether a native store keeps the secrets; unknown (null) until the first native write.
let nativeStore: boolean | null = null;

export const now = (): number => Date.now();

export function currentGeneration(): number {
  return generation;
}

export function bumpGeneration(): number {
  return ++generation;
}

/** Whether the refresh token and user key stay out of web storage. */
export function secretsStayNative(): boolean {
  return isDesktop() && nativeStore !== false;
}

/** Told by the native write whether the native store exists. */
export function setNativeStoreAvailable(available: boolean): void {
  const before = nativeStore;
  nativeStore = available;
  // A store that turned out to be missing: keep what a new session needs to restore.
  if (!available && before !== false && memory) persistSecrets(memory);
}

function persistSecrets(record: TokenRecord): void {
  if (record.refreshToken) setItem("local", KEY_REFRESH, record.refreshToken);
  setItem("local", KEY_USER_KEY, userKeyOf(record));
}

function parseRecord(text: string | null): TokenRecord | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<TokenRecord>;
    if (typeof value.accessToken !== "string" || typeof value.expiresAt !== "number") return null;
    return {
      accessToken: value.accessToken,
      refreshToken: typeof value.refreshToken === "string" ? value.refreshToken : "",
      idToken: typeof value.idToken === "string" ? value.idToken : "",
      expiresAt: value.expiresAt,
      orgId: typeof value.orgId === "string" ? value.orgId : "",
      scopes: Array.isArray(value.scopes) ? value.scopes : (payloadScopes(value.accessToken) ?? []),
    };
  } catch {
    return null;
  }
}

/** The stored record, whatever its expiry. */
export function storedRecord(): TokenRecord | null {
  if (memory) return memory;
  memory = parseRecord(getItem("session", KEY_TOKENS));
  return memory;
}

export function currentTokens(at = now()): TokenRecord | null {
  const record = storedRecord();
  return isCurrent(record, at) ? record : null;
}

export function signedIn(at = now()): boolean {
  return isSignedIn(storedRecord(), at);
}

export function organisationId(): string | null {
  return currentTokens()?.orgId || null;
}

export function storedUserKey(): string | null {
  const record = storedRecord();
  if (record) return userKeyOf(record);
  return getItem("local", KEY_USER_KEY);
}

export function storedRefreshToken(): string {
  return storedRecord()?.refreshToken || getItem("local", KEY_REFRESH) || "";
}

export function currentScopes(): string[] | null {
  const record = currentTokens();
  return record ? scopesOf(record) : null;
}

export function userClaims(): Claims | null {
  const record = currentTokens();
  if (!record) return null;
  return decodeClaims(record.idToken) ?? decodeClaims(record.accessToken);
}

export function displayName(): string {
  return getItem("session", KEY_DISPLAY_NAME) || getItem("local", KEY_DISPLAY_NAME) || "用户";
}

export function savedDisplayNames(): { session: string | null; local: string | null } {
  return { session: getItem("session", KEY_DISPLAY_NAME), local: getItem("local", KEY_DISPLAY_NAME) };
}

export function restoreDisplayNames(saved: { session: string | null; local: string | null }): void {
  if (saved.session === null) removeItem("session", KEY_DISPLAY_NAME);
  else setItem("session", KEY_DISPLAY_NAME, saved.session);
  if (saved.local === null) removeItem("local", KEY_DISPLAY_NAME);
  else setItem("local", KEY_DISPLAY_NAME, saved.local);
}

// Listeners ------------------------------------------------------------------

type TokensListener = (record: TokenRecord | null) => void;
type UserListener = (next: string | null, previous: string | null) => void;
const tokenListeners = new Set<TokensListener>();
const userListeners = new Set<UserListener>();
let lastUserKey: string | null | undefined;

export function onTokensChanged(listener: TokensListener): () => void {
  tokenListeners.add(listener);
  return () => tokenListeners.delete(listener);
}

export function onUserChanged(listener: UserListener): () => void {
  userListeners.add(listener);
  return () => userListeners.delete(listener);
}

export function notifyListeners(record: TokenRecord | null): void {
  for (const listener of [...tokenListeners]) {
    try {
      listener(record);
    } catch (error) {
      console.error("[auth] onTokensChanged handler error:", error);
    }
  }
  const key = record ? userKeyOf(record) : null;
  const previous = lastUserKey === undefined ? null : lastUserKey;
  if (lastUserKey !== undefined && key === lastUserKey) return;
  lastUserKey = key;
  if (key === previous) return;
  for (const listener of [...userListeners]) {
    try {
      listener(key, previous);
    } catch (error) {
      console.error("[auth] onUserChanged handler error:", error);
    }
  }
}

/** The user key the listeners last heard of; set at start so the first notice compares. */
export function primeUserKey(): void {
  const record = storedRecord();
  lastUserKey = record ? userKeyOf(record) : null;
}

// Writes ---------------------------------------------------------------------

/** Stores the record in this page (raising the generation) and tells the listeners. */
export function storeLocally(record: TokenRecord, name?: string): void {
  generation++;
  memory = record;
  const kept = secretsStayNative() ? { ...record, refreshToken: "" } : record;
  setItem("session", KEY_TOKENS, JSON.stringify(kept));
  if (name !== undefined) {
    setItem("session", KEY_DISPLAY_NAME, name);
    setItem("local", KEY_DISPLAY_NAME, name);
  }
  if (secretsStayNative()) {
    removeItem("local", KEY_REFRESH);
    removeItem("local", KEY_USER_KEY);
  } else {
    persistSecrets(record);
  }
  if (record.orgId) setItem("local", KEY_ORG, record.orgId);
}

/** Forgets the user in this page only (no native call); tells the listeners. */
export function signOutLocally(): void {
  generation++;
  memory = null;
  removeItem("local", KEY_REFRESH);
  removeItem("local", KEY_ORG);
  removeItem("local", KEY_USER_KEY);
  removeItem("session", KEY_TOKENS);
  removeItem("session", KEY_DISPLAY_NAME);
  removeItem("local", KEY_DISPLAY_NAME);
  notifyListeners(null);
}

export { isSignedIn };

// Pure rules of the token record: timing, user key, scopes. No storage, no clock of
// their own: callers pass `now`.
import { payloadScopes, subjectOf } from "./jwt";

export interface TokenRecord {
  accessToken: string;
  refreshToken: string;
  idToken: string;
  expiresAt: number;
  orgId: string;
  scopes: string[];
}

/** A token is still handed out this long past its expiry by the helpers that do not refresh. */
export const GRACE_MS = 30_000;
/** A call refreshes first when this little or less is left. */
export const CALL_REFRESH_MS = 60_000;
/** The periodic check refreshes when this little or less is left. */
export const PERIODIC_REFRESH_MS = 5 * 60_000;

export function isCurrent(record: TokenRecord | null, now: number): record is TokenRecord {
  return record !== null && Number.isFinite(record.expiresAt) && record.expiresAt >= now - GRACE_MS;
}

export function isSignedIn(record: TokenRecord | null, now: number): boolean {
  return isCurrent(record, now) && record.expiresAt > now;
}

export function needsRefreshForCall(record: TokenRecord, now: number): boolean {
  return record.expiresAt - now <= CALL_REFRESH_MS;
}

export function needsPeriodicRefresh(record: TokenRecord, now: number): boolean {
  return record.expiresAt - now <= PERIODIC_REFRESH_MS;
}

/** The token subject, ":" and the organisation, either part empty when missing. */
export function userKeyOf(record: Pick<TokenRecord, "accessToken" | "orgId">): string {
  return `${subjectOf(record.accessToken)}:${record.orgId ?? ""}`;
}

export function scopesOf(record: TokenRecord): string[] {
  if (Array.isArray(record.scopes)) return record.scopes;
  return payloadScopes(record.accessToken) ?? [];
}

/** False when signed out; true when no scope is named; else whether any named one is held. */
export function hasAnyScopeIn(held: readonly string[] | null, wanted: readonly string[]): boolean {
  if (held === null) return false;
  if (wanted.length === 0) return true;
  return wanted.some((scope) => held.includes(scope));
}

/** Scopes that admit a user to this product. */
export const PRODUCT_SCOPES = ["launcher:seller:read", "platform:admin"] as const;

export function admitsProduct(scopes: readonly string[]): boolean {
  return PRODUCT_SCOPES.some((scope) => scopes.includes(scope));
}

export interface CloudTokenReply {
  access_token?: unknown;
  refresh_token?: unknown;
  id_token?: unknown;
  expires_in?: unknown;
  expires_at?: unknown;
  org_id?: unknown;
  enterprise_id?: unknown;
  scopes?: unknown;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** A sign-in reply as a token record; `expires_at` (ms) wins over `expires_in` (s). */
export function recordFromReply(reply: CloudTokenReply, now: number): TokenRecord {
  const expiresAt =
    typeof reply.expires_at === "number"
      ? reply.expires_at
      : typeof reply.expires_in === "number"
        ? now + reply.expires_in * 1000
        : Number.NaN;
  const scopes = Array.isArray(reply.scopes) ? reply.scopes.filter((s): s is string => typeof s === "string") : [];
  return {
    accessToken: text(reply.access_token),
    refreshToken: text(reply.refresh_token),
    idToken: text(reply.id_token),
    expiresAt,
    orgId: text(reply.org_id) || text(reply.enterprise_id),
    scopes,
  };
}

/** The six fields the native store and the page compare (scopes as JSON). */
export function sameTokens(a: TokenRecord, b: TokenRecord): boolean {
  return (
    a.accessToken === b.accessToken &&
    a.refreshToken === b.refreshToken &&
    (a.idToken || "") === (b.idToken || "") &&
    a.expiresAt === b.expiresAt &&
    a.orgId === b.orgId &&
    JSON.stringify(a.scopes) === JSON.stringify(b.scopes)
  );
}

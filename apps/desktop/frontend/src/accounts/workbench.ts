// How an account's workbench reads what the cloud knows about the account beyond its own
// records: its activity, its support inbox, the accounts linked to it, who is in it now,
// its protection and session policy, the profile it was provisioned with, the sites it can
// create attached accounts on, the grants of an attached account, the workbench's sections
// the organisation offers, and the seller platforms. Only the fields named here are used;
// a record's other fields are shown as the cloud sent them.
import { api } from "../api/client";
import { newRequestId } from "../cloud/vmCreate";
import { listOf } from "./families";

const enc = encodeURIComponent;
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const record = (v: unknown): Record<string, unknown> => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const shopPath = (shopId: string) => `/seller/shops/${enc(shopId)}`;

// ---- activity and inbox ----------------------------------------------------------------

export interface ActivityEntry {
  id: string;
  /** The cloud's key for the deed ("account.launch"). */
  action: string;
  actor: string;
  at: string;
  summary: string;
}

export async function accountActivity(shopId: string): Promise<ActivityEntry[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/activity`)).map((a, i) => ({
    id: str(a.id) || String(i),
    action: str(a.action ?? a.type ?? a.event),
    actor: str(a.actorName ?? a.actor ?? a.userName ?? a.operator),
    at: str(a.createdAt ?? a.at ?? a.time ?? a.timestamp),
    summary: str(a.summary ?? a.message ?? a.detail),
  }));
}

export interface InboxMessage {
  id: string;
  from: string;
  subject: string;
  receivedAt: string;
  preview: string;
  unread: boolean;
}

export async function accountInbox(shopId: string): Promise<InboxMessage[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/inbox`)).map((m, i) => ({
    id: str(m.id) || String(i),
    from: str(m.fromName ?? m.from ?? m.sender ?? m.fromAddress),
    subject: str(m.subject),
    receivedAt: str(m.receivedAt ?? m.createdAt ?? m.date),
    preview: str(m.preview ?? m.snippet),
    unread: m.unread === true || m.isRead === false || m.read === false,
  }));
}

// ---- linked accounts -------------------------------------------------------------------

export interface LinkedAccount {
  /** The link's own id. */
  id: string;
  accountId: string;
  name: string;
  platform: string;
  marketplace: string;
}

export async function linkedAccounts(shopId: string): Promise<LinkedAccount[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/linked-accounts`)).map((l) => {
    const other = record(l.account);
    return {
      id: str(l.id ?? l.linkId),
      accountId: str(l.accountId ?? l.linkedAccountId ?? other.id),
      name: str(l.name ?? l.accountName ?? other.name),
      platform: str(l.platform ?? l.platformId ?? other.platform),
      marketplace: str(l.marketplace ?? other.marketplace),
    };
  });
}

export const linkAccount = (shopId: string, accountId: string) => api.post(`${shopPath(shopId)}/linked-accounts`, { accountId });
export const unlinkAccount = (shopId: string, linkId: string) => api.delete(`${shopPath(shopId)}/linked-accounts/${enc(linkId)}`);
/** One link as the cloud keeps it, whole. */
export const linkedAccount = async (shopId: string, linkId: string) => record(await api.get(`${shopPath(shopId)}/linked-accounts/${enc(linkId)}`));

// ---- who is in the account, its protection -------------------------------------------

export interface OnlineMember {
  id: string;
  name: string;
  device: string;
  since: string;
}

export async function onlineMembers(shopId: string): Promise<OnlineMember[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/online-members`)).map((m, i) => ({
    id: str(m.userId ?? m.id) || String(i),
    name: str(m.displayName ?? m.name ?? m.email ?? m.userId),
    device: str(m.deviceName ?? m.device ?? m.deviceId),
    since: str(m.since ?? m.onlineSince ?? m.startedAt ?? m.lastSeenAt),
  }));
}

export interface ProtectionStatus {
  /** The cloud's word for the account's protection ("protected"); "" when it gave none. */
  status: string;
  /** Whether the login fields of the account's browser are protected now; null when not said. */
  loginFieldProtection: boolean | null;
  rest: Record<string, unknown>;
}

export async function protectionStatus(shopId: string): Promise<ProtectionStatus> {
  const { status, state, loginFieldProtection, ...rest } = record(await api.get(`${shopPath(shopId)}/protection-status`));
  return {
    status: str(status ?? state),
    loginFieldProtection: typeof loginFieldProtection === "boolean" ? loginFieldProtection : null,
    rest,
  };
}

export interface SessionPolicy {
  /** On only when the cloud says exactly true, as the browser's guard reads it. */
  loginFieldProtection: boolean;
  version: string;
  rest: Record<string, unknown>;
}

export async function sessionPolicy(shopId: string): Promise<SessionPolicy> {
  const { loginFieldProtection, version, ...rest } = record(await api.get(`${shopPath(shopId)}/session-policy`));
  return { loginFieldProtection: loginFieldProtection === true, version: str(version), rest };
}

/** What the account was provisioned with (region, exit IP, profile …), whole. */
export const provisionProfile = async (shopId: string) => record(await api.get(`${shopPath(shopId)}/provision-profile`));

// ---- attached accounts: sites, creation, grants ----------------------------------------

export interface LinkPlatform {
  id: string;
  name: string;
}

export async function linkPlatforms(shopId: string): Promise<LinkPlatform[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/account-links/platforms`))
    .map((p) => ({ id: str(p.id ?? p.platformId ?? p.code), name: str(p.name ?? p.displayName ?? p.id ?? p.code) }))
    .filter((p) => p.id !== "");
}

export interface AttachedAccountDraft {
  platformId: string;
  name: string;
  loginUsername: string;
  loginPassword: string;
}

/** A key for one attempt at creating an attached account: a retry of the same attempt sends the same key. */
export const newAttemptKey = newRequestId;

/**
 * Creates an account on a site and attaches it; the cloud creates it once per key, and the
 * same key again answers with what the first request created. Gives the name the cloud holds
 * ("" when its answer names none).
 */
export async function createAttachedAccount(shopId: string, draft: AttachedAccountDraft, key: string): Promise<{ name: string }> {
  const reply = record(await api.post(`${shopPath(shopId)}/account-links/create-account`, draft, { "Idempotency-Key": key }));
  const link = record(reply.link ?? reply.account ?? reply);
  return { name: str(link.name ?? link.displayName) };
}

export interface LinkGrant {
  id: string;
  grantee: string;
  purpose: string;
  status: string;
  at: string;
  expiresAt: string;
}

export async function linkGrants(shopId: string, linkId: string): Promise<LinkGrant[]> {
  return listOf<Record<string, unknown>>(await api.get(`${shopPath(shopId)}/account-links/${enc(linkId)}/grants`)).map((g, i) => ({
    id: str(g.id ?? g.grantId) || String(i),
    grantee: str(g.granteeName ?? g.memberName ?? g.userName ?? g.grantee ?? g.userId),
    purpose: str(g.purpose ?? g.kind),
    status: str(g.status),
    at: str(g.createdAt ?? g.grantedAt ?? g.at),
    expiresAt: str(g.expiresAt),
  }));
}

// ---- the workbench's sections, the platforms -------------------------------------------

/** The workbench's sections the organisation offers: a section the cloud marks false is left out. */
export async function workbenchCapabilities(): Promise<Record<string, boolean>> {
  const reply = record(await api.get("/seller/shops/workbench-capabilities"));
  const map = Object.keys(record(reply.capabilities)).length > 0 ? record(reply.capabilities) : reply;
  return Object.fromEntries(Object.entries(map).filter(([, v]) => typeof v === "boolean")) as Record<string, boolean>;
}

export interface SellerPlatform {
  id: string;
  name: string;
}

export async function sellerPlatforms(): Promise<SellerPlatform[]> {
  return listOf<Record<string, unknown>>(await api.get("/seller-platforms"))
    .map((p) => ({ id: str(p.id ?? p.platformId ?? p.code), name: str(p.name ?? p.displayName) }))
    .filter((p) => p.id !== "");
}

// How the account pages read the cloud's replies, one reader per endpoint family: a reply's
// list may come bare or under "items" or "data", and only the fields named here are used.
import { api } from "../api/client";
import { i18next } from "../i18n";
import { PageFailure } from "../wire/errors";
import { query } from "../api/query";
import { provisionBody, type AccountDraft } from "./wizard";

const enc = encodeURIComponent;

export function listOf<T>(reply: unknown): T[] {
  if (Array.isArray(reply)) return reply as T[];
  const page = reply as { items?: unknown; data?: unknown } | null | undefined;
  if (Array.isArray(page?.items)) return page.items as T[];
  if (Array.isArray(page?.data)) return page.data as T[];
  return [];
}

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

// ---- seller accounts -------------------------------------------------------------------

export interface ProvisionReply {
  accountId: string;
  status: string;
}

/** POST /seller/shops/provision (or /reprovision of an account whose provisioning failed). */
export async function provisionAccount(draft: AccountDraft, retryOf?: string): Promise<ProvisionReply> {
  const path = retryOf ? `/seller/shops/${enc(retryOf)}/reprovision` : "/seller/shops/provision";
  const reply = (await api.post<Record<string, unknown>>(path, provisionBody(draft))) ?? {};
  const accountId = str(reply.accountId ?? reply.id ?? retryOf);
  if (!accountId) throw new PageFailure("FAILED", i18next.t("accounts:provision.noAccount"));
  return { accountId, status: str(reply.provisionStatus ?? reply.status) || "provisioning" };
}

export const setTags = (shopId: string, tags: string[]) => api.patch(`/seller/shops/${enc(shopId)}`, { tags });
export const renameTag = (from: string, to: string) => api.post("/seller/shops/tags/rename", { from, to });
export const mergeTags = (sources: string[], target: string) => api.post("/seller/shops/tags/merge", { sources, target });

export interface DeletePreview {
  name: string;
  linkedAccounts: number;
  exitIp: string | null;
}

export async function deletePreview(shopId: string): Promise<DeletePreview> {
  const r = ((await api.get<Record<string, unknown>>(`/seller/shops/${enc(shopId)}/delete-preview`)) ?? {}) as Record<string, unknown>;
  const ip = r.exitIp as { ip?: unknown } | string | null | undefined;
  return {
    name: str(r.name),
    linkedAccounts: typeof r.linkedAccounts === "number" ? r.linkedAccounts : 0,
    exitIp: typeof ip === "string" ? ip : ip && typeof ip === "object" ? str(ip.ip) || null : null,
  };
}

export interface TwoFactor {
  method: "totp" | "email" | null;
  totpConfigured: boolean;
  otpEmail: string | null;
}

export async function twoFactorStatus(shopId: string): Promise<TwoFactor> {
  const r = ((await api.get<Record<string, unknown>>(`/seller/shops/${enc(shopId)}/two-fa/status`)) ?? {}) as Record<string, unknown>;
  const method = r.method === "totp" || r.method === "email" ? r.method : null;
  return { method, totpConfigured: r.totpConfigured === true, otpEmail: str(r.otpEmail) || null };
}

export const saveTotpSeed = (shopId: string, secret: string) => api.put(`/seller/shops/${enc(shopId)}/totp`, { secret });
export const removeTotp = (shopId: string) => api.delete(`/seller/shops/${enc(shopId)}/totp`);
export const chooseEmailCodes = (shopId: string, otpEmail: string) =>
  api.patch(`/seller/shops/${enc(shopId)}/credentials`, { twoFactorMethod: "email", otpEmail });

export interface TotpCode {
  code: string;
  remainingSeconds: number | null;
}

export async function currentTotp(shopId: string): Promise<TotpCode> {
  const r = ((await api.post<Record<string, unknown>>(`/seller/shops/${enc(shopId)}/totp`)) ?? {}) as Record<string, unknown>;
  return { code: str(r.code), remainingSeconds: typeof r.remainingSeconds === "number" ? r.remainingSeconds : null };
}

export interface AccountLink {
  id: string;
  name: string;
  platform: string;
  site: string;
}

export async function accountLinks(shopId: string): Promise<AccountLink[]> {
  return listOf<Record<string, unknown>>(await api.get(`/seller/shops/${enc(shopId)}/account-links`)).map((l) => ({
    id: str(l.id),
    name: str(l.name ?? l.displayName),
    platform: str(l.platform ?? l.platformId),
    site: str(l.siteUrl ?? l.site ?? l.loginUrl),
  }));
}

export const removeAccountLink = (shopId: string, linkId: string) => api.delete(`/seller/shops/${enc(shopId)}/account-links/${enc(linkId)}`);

// ---- exit IPs --------------------------------------------------------------------------

export interface ExitIp {
  id: string;
  ip: string;
  region: string;
  status: string;
  boundAccountIds: string[];
}

export async function exitIps(): Promise<ExitIp[]> {
  return listOf<Record<string, unknown>>(await api.get("/exit-ips")).map((e) => ({
    id: str(e.id),
    ip: str(e.ip ?? e.address),
    region: str(e.region),
    status: str(e.status),
    boundAccountIds: Array.isArray(e.boundAccountIds) ? (e.boundAccountIds as unknown[]).map(str) : [],
  }));
}

/** Binds one exit IP to the accounts: the batch endpoint for several, the single one otherwise. */
export async function bindExitIp(ipId: string, accountIds: string[]): Promise<void> {
  if (accountIds.length === 1) await api.post(`/exit-ips/${enc(ipId)}/bind`, { accountId: accountIds[0] });
  else await api.post(`/exit-ips/${enc(ipId)}/bind-batch`, { accountIds });
}

export const rebindExitIp = (shopId: string, exitIpId: string) => api.post(`/seller/shops/${enc(shopId)}/rebind-ip`, { exitIpId });

/** The account's exit IP as text ("" when none). */
export function exitIpText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object") return str((value as { ip?: unknown }).ip);
  return "";
}

export async function provisionRegions(): Promise<{ value: string; label: string }[]> {
  return listOf<Record<string, unknown>>(await api.get("/proxy-ips/provision-regions"))
    .map((r) => ({ value: str(r.id ?? r.code ?? r.region), label: str(r.name ?? r.label ?? r.id ?? r.code ?? r.region) }))
    .filter((r) => r.value !== "");
}

// ---- browser profiles, states ----------------------------------------------------------

/** A proxy check of a profile's network path, as the cloud answers it. */
export interface ProxyProbe {
  ok: boolean;
  exitIp: string;
  latencyMs: number | null;
  /** Why the check failed, as a kind ("NO_EXIT_IP": the account has no exit IP); "" when none was given. */
  code: string;
  /** The cloud's own text of the failure. */
  error: string;
}

export async function probeProxy(profileId: string): Promise<ProxyProbe> {
  const r = ((await api.post(`/browser-profiles/${enc(profileId)}/proxy-probe`, {})) ?? {}) as Record<string, unknown>;
  return {
    ok: r.ok === true,
    exitIp: str(r.exitIp ?? r.ip),
    latencyMs: typeof r.latencyMs === "number" && Number.isFinite(r.latencyMs) ? r.latencyMs : null,
    code: str(r.code),
    error: str(r.error ?? r.message),
  };
}

export interface ProfileItem {
  id: string;
  name: string;
}

export async function sellerProfiles(): Promise<ProfileItem[]> {
  return listOf<Record<string, unknown>>(await api.get(`/browser-profiles${query({ accountKind: "seller" })}`)).map((p) => ({
    id: str(p.id),
    name: str(p.name) || str(p.id),
  }));
}

export const switchKernel = (profileId: string, browserKind: string) => api.patch(`/browser-profiles/${enc(profileId)}`, { browserKind });

export interface BrowserState {
  version: string;
  cookieCount: number | null;
  updatedAt: string;
  cookies: { domain: string; name: string; path: string }[];
}

export async function browserState(profileId: string): Promise<BrowserState> {
  const [state, cookies] = await Promise.all([
    api.get<Record<string, unknown>>(`/browser-states/${enc(profileId)}`),
    api.get(`/browser-states/${enc(profileId)}/cookies`),
  ]);
  const s = (state ?? {}) as Record<string, unknown>;
  return {
    version: str(s.version),
    cookieCount: typeof s.cookieCount === "number" ? s.cookieCount : null,
    updatedAt: str(s.updatedAt),
    cookies: listOf<Record<string, unknown>>(cookies).map((c) => ({ domain: str(c.domain), name: str(c.name), path: str(c.path) })),
  };
}

/** The cloud's answer to a check of the stored cookies: whether they still sign in, and its own words. */
export interface CookieCheck {
  valid: boolean | null;
  message: string;
}

export async function checkCookies(profileId: string): Promise<CookieCheck> {
  const r = ((await api.post<Record<string, unknown>>(`/browser-states/${enc(profileId)}/cookies/check`, {})) ?? {}) as Record<string, unknown>;
  const status = str(r.status).toLowerCase();
  const valid = typeof r.valid === "boolean" ? r.valid : status === "valid" ? true : status === "invalid" || status === "expired" ? false : null;
  return { valid, message: str(r.message) };
}

export async function installedExtensions(profileId: string): Promise<{ id: string; name: string }[]> {
  return listOf<Record<string, unknown>>(await api.get(`/market/profiles/${enc(profileId)}/installed-extensions`)).map((x) => ({
    id: str(x.extensionId ?? x.id),
    name: str(x.name ?? x.extensionName ?? x.extensionId ?? x.id),
  }));
}

// ---- mailbox ---------------------------------------------------------------------------

export interface MailSettings {
  email: string;
  password: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  useTls: boolean;
}

export interface ProbeResult {
  ok: boolean;
  imap: { ok: boolean; text: string };
  smtp: { ok: boolean; text: string };
}

export async function testMailConnection(settings: MailSettings): Promise<ProbeResult> {
  const r = ((await api.post<Record<string, unknown>>("/email-provider/test-connection", settings)) ?? {}) as Record<string, unknown>;
  const side = (v: unknown) => {
    const o = (v ?? {}) as Record<string, unknown>;
    const ok = o.ok === true;
    return { ok, text: ok ? (typeof o.latencyMs === "number" ? `${o.latencyMs} ms` : "") : str(o.error ?? o.message) };
  };
  return { ok: r.ok === true, imap: side(r.imap), smtp: side(r.smtp) };
}

export interface MailboxBinding {
  email: string;
  imapHost: string;
  imapPort: number | null;
  status: string;
}

/** The mailbox the store is bound to now, or null when it has none (the cloud answers 404). */
export async function mailboxBinding(shopId: string): Promise<MailboxBinding | null> {
  let r: Record<string, unknown> | null;
  try {
    r = await api.get<Record<string, unknown> | null>(`/seller/shops/${enc(shopId)}/mailbox-credential`);
  } catch (e) {
    if ((e as { status?: unknown }).status === 404) return null;
    throw e;
  }
  const email = str(r?.loginEmail ?? r?.email);
  if (!r || !email) return null;
  return { email, imapHost: str(r.imapHost), imapPort: typeof r.imapPort === "number" ? r.imapPort : null, status: str(r.status) };
}

export async function saveMailbox(shopId: string, settings: MailSettings): Promise<{ latencyMs: number | null }> {
  const r = ((await api.post<Record<string, unknown>>(`/seller/shops/${enc(shopId)}/mailbox-credential`, {
    loginEmail: settings.email,
    passwordPlain: settings.password,
    providerHint: null,
    imapHost: settings.imapHost,
    imapPort: settings.imapPort,
    smtpHost: settings.smtpHost,
    smtpPort: settings.smtpPort,
    useTls: settings.useTls,
  })) ?? {}) as Record<string, unknown>;
  return { latencyMs: typeof r.latencyMs === "number" ? r.latencyMs : null };
}

// ---- sharing, AI tasks, devices --------------------------------------------------------

export interface ShareItem {
  id: string;
  target: string;
  permission: string;
  status: string;
}

export async function accountShares(shopId: string): Promise<ShareItem[]> {
  return listOf<Record<string, unknown>>(await api.get(`/account-shares/account/${enc(shopId)}`)).map((s) => ({
    id: str(s.id),
    target: str(s.targetName ?? s.targetEmail ?? s.target),
    permission: str(s.permission ?? s.role),
    status: str(s.status),
  }));
}

export interface AgentTask {
  id: string;
  title: string;
  status: string;
  createdAt: string;
  accountId: string;
}

export async function agentTasks(filters: { accountId?: string; limit?: number } = {}): Promise<AgentTask[]> {
  return listOf<Record<string, unknown>>(await api.get(`/agent-tasks${query({ accountId: filters.accountId, limit: filters.limit })}`)).map((t) => ({
    id: str(t.id),
    title: str(t.title ?? t.name ?? t.prompt),
    status: str(t.status),
    createdAt: str(t.createdAt),
    accountId: str(t.accountId),
  }));
}

export interface Device {
  id: string;
  name: string;
  address: string;
  status: string;
}

export async function customDevices(): Promise<Device[]> {
  return listOf<Record<string, unknown>>(await api.get("/custom-devices")).map((d) => ({
    id: str(d.id),
    name: str(d.name),
    address: str(d.host ?? d.address ?? d.ip),
    status: str(d.status),
  }));
}

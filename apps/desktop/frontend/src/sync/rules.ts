// The session sync centre's pure rules: how a native sync row and the cloud's view of the
// account's runtime claim combine, and the label, tone, summary and recovery checks shown.
// The words are the "sync" namespace's, in the interface's language.
import i18next from "i18next";

const translate = (key: string, options?: Record<string, unknown>): unknown =>
  (i18next.t as unknown as (key: string, options?: Record<string, unknown>) => unknown).call(i18next, key, options);
const words = (key: string, options?: Record<string, unknown>): string => String(translate(`sync:${key}`, options));

export interface ServerStatus {
  protocol: number;
  epoch?: number | string | null;
  version?: number | null;
  updatedAt?: number | string | null;
  live?: boolean;
  onThisDevice?: boolean;
  thisDeviceRuntimeIds?: string[];
  liveMemberCount?: number | null;
  handoffPending?: boolean;
  environmentId?: string | null;
  canRecover?: boolean;
  hasSnapshot?: boolean;
  syncPaused?: boolean;
  lastUploadedAt?: number | string | null;
}

export interface SyncRow {
  accountId: string;
  accountName?: string;
  profileId?: string;
  phase: string;
  running: boolean;
  updatedAt: number;
  version?: number | null;
  cookieCount?: number | null;
  lastUploadedAt?: number | null;
  lastRestoredAt?: number | null;
  lastConfirmedAt?: number | null;
  skippedCookieCount?: number | null;
  error?: string | null;
  assistance?: string | null;
  assistanceReason?: string | null;
  browserBound?: boolean;
  syncPaused?: boolean;
  runtimeEpoch?: number | string | null;
  memberRuntimeId?: string | null;
  server?: ServerStatus;
  serverUnavailable?: boolean;
  /** The native runtimeEpoch the row had when its cloud status was last read (or tried). */
  serverReadAtEpoch?: number | string | null;
}

export interface RegisteredAccount {
  id: string;
  name?: string;
  browserProfileId?: string | null;
}

export type Tone = "default" | "warning" | "success" | "danger" | "primary";

export const BUSY_PHASES = new Set(["fetching", "restoring", "pending", "uploading", "checking"]);
export const ATTENTION_PHASES = new Set(["local_only", "binding_pending", "admin_paused", "lease_lost", "binding_conflict"]);
export const FAILED_PHASES = new Set(["error", "blocked"]);

export const RUNTIME_PROTOCOL = 4;
export const UNSUPPORTED_STATUS = "unsupported runtime status";

export function defaultRow(account: RegisteredAccount): SyncRow {
  return {
    accountId: account.id,
    accountName: account.name || account.id,
    profileId: account.browserProfileId ?? "",
    phase: "closed",
    running: false,
    updatedAt: 0,
  };
}

/**
 * Rows of every registered account (a default row overlaid with its previous row), then
 * every native row overlaid on its previous row.
 */
export function mergeRows(registered: RegisteredAccount[], previous: SyncRow[], native: SyncRow[]): SyncRow[] {
  const before = new Map(previous.map((row) => [row.accountId, row]));
  const merged = new Map<string, SyncRow>();
  for (const account of registered) merged.set(account.id, { ...defaultRow(account), ...before.get(account.id) });
  for (const row of native) merged.set(row.accountId, { ...(merged.get(row.accountId) ?? before.get(row.accountId)), ...row });
  return [...merged.values()];
}

/** The row after the cloud's status was read (or could not be). */
export function withServerStatus(row: SyncRow, status: ServerStatus | null): SyncRow {
  if (!status) return { ...row, serverUnavailable: true };
  const next: SyncRow = { ...row, server: status, serverUnavailable: false };
  const epoch = row.runtimeEpoch;
  if (epochSet(epoch) && String(epoch) !== String(status.epoch)) {
    return { ...next, running: false, browserBound: false, phase: "closed", assistance: "stopped", assistanceReason: null, error: null };
  }
  const onThisDevice = row.memberRuntimeId ? (status.thisDeviceRuntimeIds ?? []).includes(row.memberRuntimeId) : Boolean(status.onThisDevice);
  if (row.running && (!status.live || !onThisDevice)) return { ...next, phase: "lease_lost", browserBound: false };
  return next;
}

const epochSet = (epoch: SyncRow["runtimeEpoch"]): epoch is number | string => epoch !== undefined && epoch !== null && epoch !== "";

/**
 * Whether the row now runs under a claim epoch that its kept cloud status was neither read
 * for nor found at: a launch this page did not start (the command line, the control
 * server). That status tells nothing about the new claim, so it is read again rather than
 * shown as a closed browser until the next full read.
 */
export function statusOutdated(row: SyncRow): boolean {
  const epoch = row.runtimeEpoch;
  if (!row.server || !epochSet(epoch)) return false;
  return String(epoch) !== String(row.server.epoch) && String(epoch) !== String(row.serverReadAtEpoch ?? "");
}

const rank = (row: SyncRow) => (FAILED_PHASES.has(row.phase) || ATTENTION_PHASES.has(row.phase) ? 0 : BUSY_PHASES.has(row.phase) ? 1 : 2);

export function sortRows(rows: SyncRow[]): SyncRow[] {
  return [...rows].sort((a, b) => rank(a) - rank(b) || (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
}

function memberCount(status: ServerStatus): number {
  const live = Boolean(status.live);
  const counted = typeof status.liveMemberCount === "number" ? status.liveMemberCount : live ? 1 : 0;
  return Math.max(counted, live ? 1 : 0);
}

export function liveText(status: ServerStatus): string {
  const members = memberCount(status);
  if (status.live && status.onThisDevice) return members > 1 ? words("live.hereMembers", { count: members }) : words("live.here");
  if (status.live) return words("live.elsewhere", { count: members });
  if (status.handoffPending) return words("live.handoffPending");
  if (status.environmentId) return words("live.canStart");
  return words("live.noEnvironment");
}

// The phases with words of their own under "sync:phases"; any other reads as unconfirmed.
const LABELLED_PHASES = new Set([
  "local_only", "unchanged", "bound", "binding_pending", "admin_paused", "lease_lost", "binding_conflict", "local", "fetching", "restoring",
  "pending", "uploading", "checking", "synced", "restored", "verified", "empty", "error", "blocked", "closed", "disabled",
]);

const CONFIRMED_PHASES = new Set(["synced", "restored", "verified"]);
const hasVersion = (row: SyncRow) => row.version !== undefined && row.version !== null;

function awaitingConfirmation(row: SyncRow): boolean {
  if (row.phase === "synced") return !row.lastUploadedAt || !hasVersion(row);
  if (row.phase === "restored") return !row.lastRestoredAt || !hasVersion(row);
  if (row.phase === "verified") return !row.lastConfirmedAt || !hasVersion(row);
  return false;
}

const paused = (row: SyncRow) => Boolean(row.syncPaused || row.server?.syncPaused);

export function rowLabel(row: SyncRow | null | undefined): string {
  if (!row) return words("label.unconfirmed");
  if (!row.running) {
    if (row.serverUnavailable) return words("label.serverUnavailable");
    if (row.server?.live) return liveText(row.server);
    if (row.server?.handoffPending) return words("label.closedHandoff");
    if (row.server?.environmentId) return words("label.canStart");
  }
  if (paused(row)) return words("label.paused");
  if ((row.skippedCookieCount ?? 0) > 0 && CONFIRMED_PHASES.has(row.phase)) return words("label.partial");
  if (awaitingConfirmation(row)) return words("label.awaiting");
  return LABELLED_PHASES.has(row.phase) ? words(`phases.${row.phase}`) : words("label.unconfirmed");
}

export function rowTone(row: SyncRow | null | undefined): Tone {
  if (!row) return "default";
  if (row.serverUnavailable || paused(row)) return "warning";
  if (!row.running && row.server) {
    if (row.server.handoffPending) return "warning";
    if (row.server.environmentId || row.server.live) return "success";
    return "default";
  }
  if (FAILED_PHASES.has(row.phase)) return "danger";
  if (ATTENTION_PHASES.has(row.phase)) return "warning";
  if (BUSY_PHASES.has(row.phase)) return "primary";
  if ((row.skippedCookieCount ?? 0) > 0) return "warning";
  // Reached only when the label is by phase: a confirmed phase is a success unless it still awaits its receipt.
  if (CONFIRMED_PHASES.has(row.phase) && !awaitingConfirmation(row)) return "success";
  if (row.phase === "empty") return "warning";
  return "default";
}

export interface Summary {
  text: string;
  tone: Tone;
  spinner: boolean;
  count: number;
}

export function summary(rows: SyncRow[], offline: boolean, unavailable: boolean): Summary {
  const total = rows.length;
  if (offline) return { text: words("summary.offline"), tone: "danger", spinner: false, count: total };
  if (unavailable) return { text: words("summary.unavailable"), tone: "warning", spinner: false, count: total };
  const failed = rows.filter((r) => r.running && FAILED_PHASES.has(r.phase)).length;
  const attention = rows.filter(
    (r) => ATTENTION_PHASES.has(r.phase) || r.server?.handoffPending || r.server?.syncPaused || r.serverUnavailable,
  ).length;
  const busy = rows.filter((r) => r.running && BUSY_PHASES.has(r.phase)).length;
  if (failed > 0) return { text: words("summary.failed", { count: failed }), tone: "danger", spinner: busy > 0, count: total };
  if (attention > 0) return { text: words("summary.attention", { count: attention }), tone: "warning", spinner: busy > 0, count: total };
  if (busy > 0) return { text: words("summary.busy", { count: busy }), tone: "primary", spinner: true, count: total };
  const confirmed = rows.filter((r) => rowTone(r) === "success").length;
  if (confirmed > 0) return { text: words("summary.confirmed", { count: confirmed }), tone: "success", spinner: false, count: total };
  return { text: words("summary.idle"), tone: "default", spinner: false, count: total };
}

// Panel details ----------------------------------------------------------------------

export function clockTime(ms: number | null | undefined): string {
  if (!ms) return "—";
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

const ASSISTANCE_STATES = new Set(["starting", "running", "paused", "stopped"]);

export function assistanceText(assistance: string | null | undefined): string {
  const state = assistance ?? "stopped";
  return words(ASSISTANCE_STATES.has(state) ? `assistance.${state}` : "assistance.unknown");
}

export function ownershipText(row: SyncRow): string {
  if (row.running) return words(row.browserBound ? "ownership.bound" : "ownership.pending");
  return row.server?.live ? liveText(row.server) : words("ownership.closed");
}

function timeOf(value: number | string | null | undefined): number | null {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value) {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

export function serverLine(row: SyncRow): string {
  if (row.serverUnavailable) return words("server.unavailable");
  if (!row.server) return words("server.unread");
  const uploaded = timeOf(row.server.lastUploadedAt ?? null);
  return words("server.line", {
    version: row.server.version ?? 0,
    uploaded: uploaded ? clockTime(uploaded) : words("server.noReceipt"),
    live: liveText(row.server),
  });
}

export function versionLine(row: SyncRow): string | null {
  if (!hasVersion(row)) return null;
  return words("version", { version: row.version, count: row.cookieCount ?? 0 });
}

/** The hand-over is unfinished on this very device: the row offers to reopen the browser. */
export function offersHandoverReopen(row: SyncRow): boolean {
  const s = row.server;
  return !row.running && row.phase === "closed" && Boolean(row.profileId) && Boolean(s && s.onThisDevice && !s.live && s.handoffPending);
}

export function offersAssistRetry(row: SyncRow): boolean {
  return row.running && row.assistance !== "running" && row.phase !== "disabled";
}

export function offersSyncNow(row: SyncRow): boolean {
  return row.running && row.phase !== "disabled";
}

export function syncNowDisabled(row: SyncRow, offline: boolean, acting: boolean): boolean {
  return offline || BUSY_PHASES.has(row.phase) || acting;
}

// Recovery -----------------------------------------------------------------------------

export type RecoveryMode = "retain-cloud" | "fresh";

/** Why recovery is not offered for this row, or null when it is. */
export function recoveryBlocked(row: SyncRow): string | null {
  const s = row.server;
  if (!s) return words("recovery.blocked.noStatus");
  if (!s.environmentId) return words("recovery.blocked.noEnvironment");
  if (s.live) return words("recovery.blocked.live");
  if (!s.canRecover) return words("recovery.blocked.notAllowed");
  return null;
}

export function defaultRecoveryMode(status: ServerStatus): RecoveryMode {
  return status.hasSnapshot ? "retain-cloud" : "fresh";
}

/** The dialog's checks, in order; null when the request may be sent. */
export function recoveryProblem(input: { confirmed: boolean; reason: string; mode: RecoveryMode; resumeSync: boolean; hasSnapshot: boolean }): string | null {
  if (!input.confirmed) return words("recovery.problem.unconfirmed");
  const length = [...input.reason.trim()].length;
  if (length < 3 || length > 1000) return words("recovery.problem.reasonLength");
  if (input.mode === "retain-cloud" && input.resumeSync) return words("recovery.problem.retainResume");
  if (input.mode === "retain-cloud" && !input.hasSnapshot) return words("recovery.problem.noSnapshot");
  return null;
}

// Refresh timing ----------------------------------------------------------------------

export const FULL_READ_MS = 300_000;

/** Whether this refresh reads every row's cloud status (full) or only the missing ones. */
export function serverReadPlan(
  input: { force: boolean; owner: string; lastFullOwner: string | null; lastFullAt: number | null; now: number },
  rows: SyncRow[],
  registered: string[],
): { full: boolean; needed: boolean } {
  const full =
    input.force || input.lastFullOwner !== input.owner || input.lastFullAt === null || input.now - input.lastFullAt >= FULL_READ_MS;
  if (full) return { full, needed: true };
  const byId = new Map(rows.map((r) => [r.accountId, r]));
  const needed = registered.some((id) => {
    const row = byId.get(id);
    return !row || (!row.server && !row.serverUnavailable);
  });
  return { full, needed };
}

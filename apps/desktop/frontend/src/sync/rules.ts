// The session sync centre's pure rules: how a native sync row and the cloud's view of the
// account's runtime claim combine, and the label, tone, summary and recovery checks shown.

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
  if (status.live && status.onThisDevice) return members > 1 ? `本机共享会话运行中 · 共 ${members} 个成员` : "本机共享会话运行中";
  if (status.live) return `${members} 个其他设备共享会话运行中`;
  if (status.handoffPending) return "尚未完成移交";
  if (status.environmentId) return "可启动共享会话";
  return "尚未建立环境";
}

const PHASE_LABELS: Record<string, string> = {
  local_only: "浏览器可用 · 云同步暂停",
  unchanged: "本地无变化",
  bound: "浏览器归属已确认",
  binding_pending: "浏览器归属待确认",
  admin_paused: "管理员暂停同步",
  lease_lost: "运行会话已失效",
  binding_conflict: "浏览器归属冲突",
  local: "本地使用中",
  fetching: "拉取会话中",
  restoring: "恢复中",
  pending: "等待上传",
  uploading: "上传中",
  checking: "核对中",
  synced: "上传成功",
  restored: "恢复成功",
  verified: "核对一致",
  empty: "暂无会话",
  error: "同步失败",
  blocked: "同步已暂停",
  closed: "浏览器已关闭",
  disabled: "临时模式不上传",
};

export const AWAITING_CONFIRMATION = "等待确认";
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
  if (!row) return "会话未确认";
  if (!row.running) {
    if (row.serverUnavailable) return "服务器状态暂不可用";
    if (row.server?.live) return liveText(row.server);
    if (row.server?.handoffPending) return "已关闭·尚未完成移交";
    if (row.server?.environmentId) return "可启动共享会话";
  }
  if (paused(row)) return "管理员暂停同步";
  if ((row.skippedCookieCount ?? 0) > 0 && CONFIRMED_PHASES.has(row.phase)) return "部分会话已同步";
  if (awaitingConfirmation(row)) return AWAITING_CONFIRMATION;
  return PHASE_LABELS[row.phase] ?? "会话未确认";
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
  if (CONFIRMED_PHASES.has(row.phase) && rowLabel(row) !== AWAITING_CONFIRMATION) return "success";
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
  if (offline) return { text: "网络已断开", tone: "danger", spinner: false, count: total };
  if (unavailable) return { text: "同步状态不可用", tone: "warning", spinner: false, count: total };
  const failed = rows.filter((r) => r.running && FAILED_PHASES.has(r.phase)).length;
  const attention = rows.filter(
    (r) => ATTENTION_PHASES.has(r.phase) || r.server?.handoffPending || r.server?.syncPaused || r.serverUnavailable,
  ).length;
  const busy = rows.filter((r) => r.running && BUSY_PHASES.has(r.phase)).length;
  if (failed > 0) return { text: `${failed} 个账号同步失败`, tone: "danger", spinner: busy > 0, count: total };
  if (attention > 0) return { text: `${attention} 个账号待处理`, tone: "warning", spinner: busy > 0, count: total };
  if (busy > 0) return { text: `${busy} 个账号同步中`, tone: "primary", spinner: true, count: total };
  const confirmed = rows.filter((r) => rowTone(r) === "success").length;
  if (confirmed > 0) return { text: `${confirmed} 个账号已确认`, tone: "success", spinner: false, count: total };
  return { text: "会话同步", tone: "default", spinner: false, count: total };
}

// Panel details ----------------------------------------------------------------------

export function clockTime(ms: number | null | undefined): string {
  if (!ms) return "—";
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

const ASSISTANCE_TEXTS: Record<string, string> = {
  starting: "登录辅助启动中",
  running: "登录辅助运行中",
  paused: "登录辅助已暂停",
  stopped: "登录辅助已停止",
};

export function assistanceText(assistance: string | null | undefined): string {
  return ASSISTANCE_TEXTS[assistance ?? "stopped"] ?? "登录辅助状态未知";
}

export function ownershipText(row: SyncRow): string {
  if (row.running) return row.browserBound ? "浏览器归属已确认" : "浏览器归属待确认";
  return row.server?.live ? liveText(row.server) : "浏览器已关闭";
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
  if (row.serverUnavailable) return "服务器状态暂不可用";
  if (!row.server) return "服务器状态尚未读取";
  const uploaded = timeOf(row.server.lastUploadedAt ?? null);
  return `云端 v${row.server.version ?? 0} · 上传 ${uploaded ? clockTime(uploaded) : "尚无上传回执"} · ${liveText(row.server)}`;
}

export function versionLine(row: SyncRow): string | null {
  if (!hasVersion(row)) return null;
  return `v${row.version} · ${row.cookieCount ?? 0} 条`;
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
  if (!s) return "服务器状态暂不可用，请刷新";
  if (!s.environmentId) return "该账号尚未建立浏览器环境";
  if (s.live) return "账号浏览器正在使用中，请先关闭或等待租约到期";
  if (!s.canRecover) return "服务器未授权恢复，请刷新状态或联系管理员";
  return null;
}

export function defaultRecoveryMode(status: ServerStatus): RecoveryMode {
  return status.hasSnapshot ? "retain-cloud" : "fresh";
}

/** The dialog's checks, in order; null when the request may be sent. */
export function recoveryProblem(input: { confirmed: boolean; reason: string; mode: RecoveryMode; resumeSync: boolean; hasSnapshot: boolean }): string | null {
  if (!input.confirmed) return "请确认未上传的旧设备变化可能丢失";
  const length = [...input.reason.trim()].length;
  if (length < 3 || length > 1000) return "请填写 3 至 1000 字的恢复原因";
  if (input.mode === "retain-cloud" && input.resumeSync) return "保留云端恢复不能解除管理员暂停";
  if (input.mode === "retain-cloud" && !input.hasSnapshot) return "没有可保留的 v3 云端快照";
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

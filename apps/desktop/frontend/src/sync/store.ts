// The account status store behind the session sync centre, the account list's sync badges
// and the detail page's sync card: the native sync rows of every account this page knows,
// joined with the cloud's view of each account's runtime claim. Everything in it belongs to
// one owner key; a change of signed-in user empties it at once.
import i18next from "i18next";
import { useSyncExternalStore } from "react";
import { api, IDENTITY_CHANGED } from "../api/client";
import { organisationId, storedUserKey } from "../auth/tokens";
import { desktopInvoke, isDesktop } from "../native/bridge";
import { BadReplyError, PageFailure } from "../wire/errors";
import {
  mergeRows,
  RUNTIME_PROTOCOL,
  serverReadPlan,
  sortRows,
  statusOutdated,
  UNSUPPORTED_STATUS,
  withServerStatus,
  type RecoveryMode,
  type RegisteredAccount,
  type ServerStatus,
  type SyncRow,
} from "./rules";

export const STATUS_TIMEOUT_MS = 10_000;
/** Said when sync is asked for while no one is signed in to the app. */
export const notSignedIn = (): string => String(i18next.t("sync:notSignedIn"));

export interface StoreView {
  owner: string | null;
  rows: SyncRow[];
  unavailable: boolean;
}

/** The owner key the native core files per-account records under. */
export function ownerKey(): string | null {
  return storedUserKey() || null;
}

async function serverStatus(accountId: string, deviceId: string): Promise<ServerStatus> {
  const status = await api.post<ServerStatus>(
    `/seller/accounts/${encodeURIComponent(accountId)}/runtime/status`,
    { deviceId },
    undefined,
    AbortSignal.timeout(STATUS_TIMEOUT_MS),
  );
  // A reply of another protocol is one this client cannot read.
  if (!status || status.protocol !== RUNTIME_PROTOCOL) throw new BadReplyError(new Error(UNSUPPORTED_STATUS));
  return status;
}

class AccountStatusStore {
  private view: StoreView = { owner: null, rows: [], unavailable: false };
  private registered = new Map<string, RegisteredAccount>();
  private registeredOwner: string | null = null;
  private inflight: { owner: string; promise: Promise<void> } | null = null;
  private followUp: { owner: string; promise: Promise<void> } | null = null;
  private sequence = 0;
  private lastFull: { owner: string; at: number } | null = null;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): StoreView => {
    // A change of user shows at once, before the next refresh.
    const owner = ownerKey();
    if (this.view.owner !== null && this.view.owner !== owner) this.reset(owner);
    return this.view;
  };

  private publish(view: StoreView): void {
    this.view = view;
    for (const listener of [...this.listeners]) listener();
  }

  private reset(owner: string | null): void {
    this.view = { owner, rows: [], unavailable: false };
    this.registered.clear();
    this.registeredOwner = owner;
    this.lastFull = null;
    queueMicrotask(() => {
      for (const listener of [...this.listeners]) listener();
    });
  }

  private registeredFor(owner: string | null): Map<string, RegisteredAccount> {
    if (this.registeredOwner !== owner) {
      this.registered.clear();
      this.registeredOwner = owner;
    }
    return this.registered;
  }

  /** Makes the accounts known to the centre; returns whether any was new. */
  register(accounts: RegisteredAccount[]): boolean {
    const map = this.registeredFor(ownerKey());
    let added = false;
    for (const account of accounts) {
      if (!account.id) continue;
      const known = map.get(account.id);
      if (!known || known.name !== account.name || known.browserProfileId !== account.browserProfileId) added = true;
      map.set(account.id, { ...known, ...account });
    }
    return added;
  }

  /** The name of an account this page knows for the current user, else null. */
  accountName(accountId: string): string | null {
    const owner = ownerKey();
    if (this.registeredOwner !== owner) return null;
    const name = this.registered.get(accountId)?.name;
    return typeof name === "string" && name.trim() ? name : null;
  }

  row(accountId: string): SyncRow | undefined {
    const view = this.snapshot();
    return view.rows.find((r) => r.accountId === accountId);
  }

  refresh(force = false): Promise<void> {
    const owner = ownerKey();
    if (this.inflight && this.inflight.owner === owner) {
      if (!force) return this.inflight.promise;
      return this.forcedAfter(this.inflight.promise, owner);
    }
    if (!owner) {
      if (this.view.owner !== null) this.reset(null);
      return Promise.resolve();
    }
    const promise = this.run(owner, force).finally(() => {
      if (this.inflight?.promise === promise) this.inflight = null;
    });
    this.inflight = { owner, promise };
    return promise;
  }

  /**
   * A forced refresh asked while another runs: that one may have read the cloud before
   * what the caller just changed (a launch's new claim), and its rows would then stand
   * for minutes. One forced refresh follows it, shared by every forced ask meanwhile.
   */
  private forcedAfter(running: Promise<void>, owner: string): Promise<void> {
    if (this.followUp && this.followUp.owner === owner) return this.followUp.promise;
    const next = () => {
      if (this.followUp?.promise === promise) this.followUp = null;
      return this.refresh(true);
    };
    const promise = running.then(next, next);
    this.followUp = { owner, promise };
    return promise;
  }

  private async run(owner: string, force: boolean): Promise<void> {
    const mine = ++this.sequence;
    if (this.view.owner !== owner) this.reset(owner);
    const registered = [...this.registeredFor(owner).values()];
    const plan = serverReadPlan(
      { force, owner, lastFullOwner: this.lastFull?.owner ?? null, lastFullAt: this.lastFull?.at ?? null, now: Date.now() },
      this.view.rows,
      registered.map((a) => a.id),
    );
    const [native, device] = await Promise.allSettled([
      desktopInvoke<SyncRow[]>("cookie_sync_statuses_cmd", { owner }),
      plan.needed ? desktopInvoke<string>("account_runtime_device_id_cmd") : Promise.resolve(null),
    ]);
    const current = () => ownerKey() === owner && mine === this.sequence;
    if (!current()) return;
    const nativeFailed = native.status === "rejected" || !Array.isArray(native.value);
    if (native.status === "rejected") console.error("[sync-centre] cookie_sync_statuses_cmd failed:", native.reason);
    const previous = this.view.owner === owner ? this.view.rows : [];
    const nativeRows = nativeFailed ? previous : (native as PromiseFulfilledResult<SyncRow[]>).value;
    const merged = mergeRows(registered, previous, nativeRows);
    // A row that moved to another claim epoch since its status was read needs the cloud
    // even when nothing else does (the device id was then not asked for yet).
    const outdated = !plan.needed && merged.some(statusOutdated);
    const deviceAnswer = outdated ? await desktopInvoke<string>("account_runtime_device_id_cmd").catch(() => null) : device.status === "fulfilled" ? device.value : null;
    const deviceId = typeof deviceAnswer === "string" && deviceAnswer ? deviceAnswer : null;
    const rows = await Promise.all(
      merged.map(async (row) => {
        // A status read earlier still decides over the fresh native row (a lost lease stays
        // lost between two reads of the cloud), as long as the row's claim epoch is the one
        // it was read for.
        const read = plan.full || (plan.needed && !row.server && !row.serverUnavailable) || statusOutdated(row);
        if (!read) return row.server ? withServerStatus(row, row.server) : row;
        const tried = { ...row, serverReadAtEpoch: row.runtimeEpoch ?? null };
        if (!deviceId) return withServerStatus(tried, null);
        try {
          return withServerStatus(tried, await serverStatus(row.accountId, deviceId));
        } catch {
          return withServerStatus(tried, null);
        }
      }),
    );
    if (!current()) return;
    if (plan.full) this.lastFull = { owner, at: Date.now() };
    this.publish({ owner, rows: sortRows(rows), unavailable: nativeFailed });
  }

  async syncNow(accountId: string): Promise<void> {
    const owner = ownerKey();
    try {
      if (!owner) throw new PageFailure("SIGNED_OUT", notSignedIn());
      await desktopInvoke("cookie_sync_now_cmd", { accountId, owner });
    } finally {
      await this.refresh(true);
    }
  }
}

export const accountStatus = new AccountStatusStore();

export function useAccountStatus(): StoreView {
  return useSyncExternalStore(accountStatus.subscribe, accountStatus.snapshot, accountStatus.snapshot);
}

/** The row of one account, registering the account when the centre does not know it yet. */
export function useAccountRow(account: RegisteredAccount | null): SyncRow | undefined {
  const view = useAccountStatus();
  if (account && isDesktop() && !view.rows.some((r) => r.accountId === account.id)) {
    if (accountStatus.register([account])) queueMicrotask(() => void accountStatus.refresh());
  }
  return account ? view.rows.find((r) => r.accountId === account.id) : undefined;
}

// Recovery -----------------------------------------------------------------------------

/** Said when a recovery ended without a word on whether the cloud did it. */
export const recoveryUnconfirmed = (): string => String(i18next.t("sync:recovery.unconfirmed"));

export interface RecoveryRequest {
  accountId: string;
  status: ServerStatus;
  mode: RecoveryMode;
  reason: string;
  resumeSync: boolean;
  /** The owner key and organisation when the dialog opened. */
  owner: string;
  orgId: string;
  signal: AbortSignal;
}

export async function recover(request: RecoveryRequest): Promise<void> {
  const isCurrent = () => ownerKey() === request.owner && (organisationId() ?? "") === request.orgId;
  if (!isCurrent()) throw new PageFailure("SESSION_CHANGED", IDENTITY_CHANGED);
  try {
    await api.post(
      `/seller/accounts/${encodeURIComponent(request.accountId)}/runtime/recover`,
      {
        expectedEpoch: request.status.epoch,
        expectedVersion: request.status.version,
        mode: request.mode,
        reason: request.reason.trim(),
        resumeSync: request.resumeSync,
      },
      undefined,
      request.signal,
      { userKey: request.owner, orgId: request.orgId, signal: request.signal, isCurrent },
    );
  } catch (error) {
    // The failure keeps its kind: the page words it. A cancelled or unanswered call without
    // any text of its own is unconfirmed.
    const said = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    if (said === "") throw new PageFailure("FAILED", recoveryUnconfirmed(), { cause: error });
    throw error;
  }
  if (isCurrent()) await accountStatus.refresh(true);
}

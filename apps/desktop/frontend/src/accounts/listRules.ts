// Rules of the account list that are not the sync centre's own.
import type { SyncRow } from "../sync/rules";

/**
 * The sync row the list's badge shows for an account whose browser the list itself stopped
 * (and has not launched since): never a running session. The native row may still call
 * itself running for a moment after the browser ended, and the cloud may still count this
 * device's session as live until its lease lapses; both read as a closed browser here.
 */
export function badgeRow(row: SyncRow | undefined, stoppedHere: boolean): SyncRow | undefined {
  if (!row || !stoppedHere) return row;
  const server = row.server && row.server.live && row.server.onThisDevice ? { ...row.server, live: false, onThisDevice: false } : row.server;
  if (!row.running && server === row.server) return row;
  return { ...row, running: false, phase: row.running ? "closed" : row.phase, browserBound: false, server };
}

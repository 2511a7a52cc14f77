// Wrappers over the shell's page API, `window.__VORLIX_IPC__`. Nothing else in the
// front end touches that global.
import { codedFailure, failureCodeOf } from "./failure";

export type InvokeArgs = Record<string, unknown>;

export function isDesktop(): boolean {
  return typeof window !== "undefined" && window.__VORLIX_IPC__ !== undefined;
}

function ipc(): VorlixIpc {
  const api = window.__VORLIX_IPC__;
  if (!api) throw codedFailure({ code: "DESKTOP_ONLY", message: "DESKTOP_ONLY" });
  return api;
}

function withoutUndefined(args: InvokeArgs | undefined): InvokeArgs {
  const kept: InvokeArgs = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) kept[key] = value;
  }
  return kept;
}

/**
 * Calls a native command. The result passes through unchanged; a rejection becomes a
 * CodedFailure with the native side's code and words. No time-out and no retry, so a
 * caller sees exactly what the native side said.
 */
export async function desktopInvoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const api = ipc();
  try {
    return (await api.invoke(cmd, withoutUndefined(args))) as T;
  } catch (reason) {
    throw codedFailure(reason);
  }
}

/** Calls a native command with `args` exactly as given; a rejection as desktopInvoke's. */
export async function rawInvoke(cmd: string, args?: InvokeArgs): Promise<unknown> {
  const api = ipc();
  try {
    return await api.invoke(cmd, args);
  } catch (reason) {
    throw codedFailure(reason);
  }
}

/** Registers a listener for a native event; the returned function removes it. */
export function listenNative<P = unknown>(event: string, handler: (payload: P) => void): () => void {
  const api = window.__VORLIX_IPC__;
  if (!api) return () => {};
  return api.listen(event, (message) => handler(message.payload as P));
}

// Writes and clears of the stored session credential run one at a time, in call order:
// the native side guards the credential file with a lock and rejects with the code
// LOCK_BUSY while another writer holds it.
export type SessionCommand = "write_session_credential" | "clear_session_credential";

export interface SessionQueueDeps {
  isDesktop: () => boolean;
  invoke: (cmd: string, args?: InvokeArgs) => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
}

/** Waits before the second and the third attempt on a busy lock. */
export const BUSY_RETRY_DELAYS_MS = [100, 200] as const;

/** Whether the native core does not know the command (a core without a session store has nothing to write or clear). */
export function isMissingCommand(reason: unknown): boolean {
  return failureCodeOf(reason) === "UNKNOWN_COMMAND";
}

const isLockBusy = (reason: unknown): boolean => failureCodeOf(reason) === "LOCK_BUSY";

// Resolves true when the native store took the command, false when it has no such command.
async function runWithRetry(deps: SessionQueueDeps, cmd: SessionCommand, args?: InvokeArgs): Promise<boolean> {
  for (let attempt = 0; ; attempt++) {
    try {
      await deps.invoke(cmd, args);
      return true;
    } catch (reason) {
      if (isMissingCommand(reason)) return false;
      if (!isLockBusy(reason) || attempt >= BUSY_RETRY_DELAYS_MS.length) throw reason;
      await deps.sleep(BUSY_RETRY_DELAYS_MS[attempt]);
    }
  }
}

export interface SessionCommandQueue {
  /** True when the native store took the command; false outside the desktop or without the command. */
  (cmd: SessionCommand, args?: InvokeArgs): Promise<boolean>;
  /** Settles once every command queued so far has settled. */
  drained(): Promise<void>;
}

/** Builds a queue; each call starts only after the previous one settled, failed or not. */
export function createSessionCommandQueue(deps: SessionQueueDeps): SessionCommandQueue {
  let tail: Promise<unknown> = Promise.resolve();
  const enqueue = (cmd: SessionCommand, args?: InvokeArgs): Promise<boolean> => {
    if (!deps.isDesktop()) return Promise.resolve(false);
    const run = tail.then(() => runWithRetry(deps, cmd, args));
    tail = run.catch(() => undefined);
    return run;
  };
  return Object.assign(enqueue, { drained: () => tail.then(() => undefined) });
}

export const sessionCommandQueue = createSessionCommandQueue({
  isDesktop,
  invoke: desktopInvoke,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
});

// Wrappers over the shell's page API, `window.__VORLIX_IPC__`. Nothing else in the
// front end touches that global.
import { errorText } from "./errorText";

export type InvokeArgs = Record<string, unknown>;

export function isDesktop(): boolean {
  return typeof window !== "undefined" && window.__VORLIX_IPC__ !== undefined;
}

function ipc(): VorlixIpc {
  const api = window.__VORLIX_IPC__;
  if (!api) throw new Error("DESKTOP_ONLY");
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
 * Calls a native command. The result and the rejection pass through unchanged: no
 * time-out and no retry, so a caller sees exactly what the native side said.
 */
export async function desktopInvoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return (await ipc().invoke(cmd, withoutUndefined(args))) as T;
}

/** Calls a native command with `args` exactly as given. */
export async function rawInvoke(cmd: string, args?: InvokeArgs): Promise<unknown> {
  return ipc().invoke(cmd, args);
}

/** Registers a listener for a native event; the returned function removes it. */
export function listenNative<P = unknown>(event: string, handler: (payload: P) => void): () => void {
  const api = window.__VORLIX_IPC__;
  if (!api) return () => {};
  return api.listen(event, (message) => handler(message.payload as P));
}

// Writes and clears of the stored session credential run one at a time, in call order:
// the native side guards the credential file with a lock and answers "session lock busy"
// while another writer holds it.
export type SessionCommand = "write_session_credential" | "clear_session_credential";

export interface SessionQueueDeps {
  isDesktop: () => boolean;
  invoke: (cmd: string, args?: InvokeArgs) => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
}

/** Waits before the second and the third attempt on a busy lock. */
export const BUSY_RETRY_DELAYS_MS = [100, 200] as const;

// An older shell that lacks the command has nothing to write or clear.
const MISSING_COMMAND = [/unknown command/i, /command[\s\S]*not found/i, /not found[\s\S]*command/i];

export function isMissingCommand(text: string): boolean {
  return MISSING_COMMAND.some((pattern) => pattern.test(text));
}

function isLockBusy(text: string): boolean {
  return text.toLowerCase().includes("session lock busy");
}

// Resolves true when the native store took the command, false when it has no such command.
async function runWithRetry(deps: SessionQueueDeps, cmd: SessionCommand, args?: InvokeArgs): Promise<boolean> {
  for (let attempt = 0; ; attempt++) {
    try {
      await deps.invoke(cmd, args);
      return true;
    } catch (reason) {
      const text = errorText(reason);
      if (isMissingCommand(text)) return false;
      if (!isLockBusy(text) || attempt >= BUSY_RETRY_DELAYS_MS.length) throw reason;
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

// While the cloud cannot be reached, the client asks it again on its own: soon at first,
// then at a steady pace, and at once when the window gains focus, becomes visible or the
// network comes back. The first answer turns the online flag on (which reloads what failed).
import { isOnline, subscribeOnline } from "./online";

/** Waits before the 1st, 2nd, 3rd ... check; the last one repeats. */
export const RECHECK_DELAYS_MS = [1_000, 2_000, 3_000] as const;

export function recheckDelay(attempt: number): number {
  return RECHECK_DELAYS_MS[Math.min(attempt, RECHECK_DELAYS_MS.length - 1)]!;
}

export interface RecoveryDeps {
  /** Asks the cloud once; a reply of any status sets the flag (the main client does). */
  probe: () => Promise<void>;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

/** Starts watching the online flag; the returned function stops it. */
export function startRecovery(deps: RecoveryDeps, target: EventTarget | null = typeof window === "undefined" ? null : window): () => void {
  let attempt = 0;
  let timer: unknown = null;
  let probing = false;
  let stopped = false;

  const cancel = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };
  const schedule = () => {
    cancel();
    if (stopped || isOnline()) return;
    timer = deps.setTimer(() => {
      timer = null;
      void check();
    }, recheckDelay(attempt++));
  };
  async function check(): Promise<void> {
    if (stopped || isOnline() || probing) return;
    probing = true;
    try {
      await deps.probe();
    } catch {
      // still away: the next check follows
    } finally {
      probing = false;
    }
    if (!isOnline()) schedule();
  }
  const now = () => {
    if (isOnline() || stopped) return;
    cancel();
    void check();
  };
  const onVisible = () => {
    if (typeof document !== "undefined" && document.visibilityState === "visible") now();
  };

  const unsubscribe = subscribeOnline((online) => {
    if (online) {
      cancel();
      attempt = 0;
    } else {
      attempt = 0;
      schedule();
    }
  });
  target?.addEventListener("focus", now);
  target?.addEventListener("online", now);
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisible);
  if (!isOnline()) schedule();
  return () => {
    stopped = true;
    cancel();
    unsubscribe();
    target?.removeEventListener("focus", now);
    target?.removeEventListener("online", now);
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisible);
  };
}

// What the app learns from the native core before its first screen.
import { desktopInvoke } from "./native/bridge";

export interface SessionCredential {
  userKey: string;
}

export interface StartupState {
  launchArgs: unknown;
  session: SessionCredential | null;
}

function toSessionCredential(stored: unknown): SessionCredential | null {
  if (stored === null || typeof stored !== "object") return null;
  const userKey = (stored as { userKey?: unknown }).userKey;
  return typeof userKey === "string" && userKey !== "" ? { userKey } : null;
}

let startup: Promise<StartupState> | null = null;

/** Asks the native core once per page load; a failed question reads as "nothing there". */
export function loadStartupState(): Promise<StartupState> {
  startup ??= (async () => {
    const launchArgs = await desktopInvoke("get_launch_args").catch(() => null);
    const stored = await desktopInvoke("read_session_credential").catch(() => null);
    return { launchArgs, session: toSessionCredential(stored) };
  })();
  return startup;
}

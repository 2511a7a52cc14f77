// The start-up steps that run once per page load, shared by every mount of the app.
import { redeemHandoff, restoreSession } from "../auth/session";
import { desktopInvoke, isDesktop } from "../native/bridge";

export interface StartupResult {
  signedIn: boolean;
  /** Where a redeemed hand-off sends the user. */
  goHome: boolean;
}

let once: Promise<StartupResult> | null = null;

export function startupOnce(): Promise<StartupResult> {
  once ??= (async () => {
    let goHome = false;
    if (isDesktop()) {
      try {
        const args = await desktopInvoke<unknown>("get_launch_args");
        const ticket = Array.isArray(args)
          ? (args.find((a): a is string => typeof a === "string" && a.startsWith("--handoff=")) ?? "").slice("--handoff=".length)
          : "";
        if (ticket && (await redeemHandoff(ticket))) goHome = true;
      } catch {
        // no launch arguments: nothing to redeem
      }
    }
    const url = new URL(location.href);
    const ticket = url.searchParams.get("handoff");
    if (ticket) {
      url.searchParams.delete("handoff");
      history.replaceState(history.state, "", url.pathname + url.search + url.hash);
      if (await redeemHandoff(ticket)) goHome = true;
    }
    const signedIn = await restoreSession();
    return { signedIn, goHome };
  })();
  return once;
}

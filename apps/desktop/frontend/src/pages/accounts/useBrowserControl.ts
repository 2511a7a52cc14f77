// The account list's launch and stop: per-account busy marks, running marks from launch
// results and "get_running_browsers", and the texts each outcome shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { recordRecent } from "../../accounts/recent";
import { endActiveSession, launch, runningBrowsers, type AccountRef } from "../../browser/launch";
import { note, tr } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureCodeOf } from "../../native/failure";
import { failureText } from "../../api/failure";
import { i18next } from "../../i18n";
import { accountStatus } from "../../sync/store";

export interface ControlledAccount extends AccountRef {
  name?: string;
}

export function useBrowserControl(reload: () => void) {
  const [running, setRunning] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  // Accounts whose browser this page stopped and has not launched since.
  const [stopped, setStopped] = useState<Record<string, boolean>>({});
  const busyRef = useRef(new Set<string>());
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    if (isDesktop()) {
      runningBrowsers()
        .then((list) => {
          if (!mounted.current) return;
          const marks: Record<string, number> = {};
          for (const entry of list) if (entry.accountId && typeof entry.pid === "number") marks[entry.accountId] = entry.pid;
          setRunning((before) => ({ ...marks, ...before }));
        })
        .catch((error) => console.warn("[AccountsPage] get_running_browsers failed; running-state display may be inaccurate:", error));
    }
    return () => {
      mounted.current = false;
    };
  }, []);

  const hold = (id: string, on: boolean) => {
    if (on) busyRef.current.add(id);
    else busyRef.current.delete(id);
    if (mounted.current) setBusy((b) => ({ ...b, [id]: on }));
  };

  const start = useCallback(async (account: ControlledAccount) => {
    if (!account.browserProfileId) {
      note(tr("accounts:noProfileLinked"), "error");
      return;
    }
    if (!isDesktop()) {
      note(tr("accounts:launchWebOnly"), "warning");
      return;
    }
    if (!account.id) {
      note(tr("accounts:toast.invalidAccountId"), "error");
      return;
    }
    if (busyRef.current.has(account.id)) {
      console.info("[launch_browser] operation in progress, ignoring duplicate click:", account.id);
      return;
    }
    hold(account.id, true);
    try {
      const result = await launch(account);
      if (result && mounted.current) {
        if (typeof result.pid === "number") setRunning((r) => ({ ...r, [account.id]: result.pid as number }));
        setStopped(({ [account.id]: _was, ...rest }) => rest);
        setErrors(({ [account.id]: _gone, ...rest }) => rest);
        recordRecent(account.id);
      }
    } catch (error) {
      const code = failureCodeOf(error);
      if (code === "DESKTOP_ONLY") note(tr("accounts:launchWebOnly"), "warning");
      else if (code === "STARTUP_BUSY") note(tr("accounts:toast.accountLaunching"), "warning");
      else {
        const shown = failureText(error, i18next.t);
        note(tr("accounts:launchFailed", { error: shown }), "error");
        if (mounted.current) setErrors((e) => ({ ...e, [account.id]: shown }));
      }
    } finally {
      hold(account.id, false);
    }
  }, []);

  const stop = useCallback(
    async (account: ControlledAccount) => {
      if (busyRef.current.has(account.id)) {
        console.info("[launch_browser] operation in progress, ignoring duplicate click:", account.id);
        return;
      }
      hold(account.id, true);
      try {
        try {
          await desktopInvoke("terminate_browser_agent", { accountId: account.id });
        } catch (error) {
          if (failureCodeOf(error) !== "DESKTOP_ONLY") {
            console.warn("[terminate_browser] terminate_browser_agent failed; the process may have already exited:", error);
            note(tr("accounts:toast.stopFailed", { name: account.name ?? account.id, error: failureText(error, i18next.t) }), "error");
          }
        }
        if (mounted.current) {
          setRunning(({ [account.id]: _gone, ...rest }) => rest);
          setStopped((s) => ({ ...s, [account.id]: true }));
        }
        if (account.browserProfileId) await endActiveSession(account.browserProfileId).catch(() => undefined);
        void accountStatus.refresh(true);
        reload();
      } finally {
        hold(account.id, false);
      }
    },
    [reload],
  );

  return { running, busy, errors, stopped, start, stop };
}

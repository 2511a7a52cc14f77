// The account list's launch and stop: per-account busy marks, running marks from launch
// results and "get_running_browsers", and the texts each outcome shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { recordRecent } from "../../accounts/recent";
import { failureCodeOf } from "../../native/failure";
import { endActiveSession, launch, runningBrowsers, type AccountRef } from "../../browser/launch";
import { note, tr } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import { accountStatus } from "../../sync/store";

export interface ControlledAccount extends AccountRef {
  name?: string;
}

/** The marks of the accounts' browsers: running (from "get_running_browsers" and this page's launches), busy, failed, stopped here. */
function useControlMarks() {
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
  return { running, setRunning, busy, errors, setErrors, stopped, setStopped, busyRef, mounted, hold };
}

type ControlMarks = ReturnType<typeof useControlMarks>;

async function startBrowser(m: ControlMarks, account: ControlledAccount) {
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
  if (m.busyRef.current.has(account.id)) {
    console.info("[launch_browser] operation in progress, ignoring duplicate click:", account.id);
    return;
  }
  m.hold(account.id, true);
  try {
    const result = await launch(account);
    if (result && m.mounted.current) {
      if (typeof result.pid === "number") m.setRunning((r) => ({ ...r, [account.id]: result.pid as number }));
      m.setStopped(({ [account.id]: _was, ...rest }) => rest);
      m.setErrors(({ [account.id]: _gone, ...rest }) => rest);
      recordRecent(account.id);
    }
  } catch (error) {
    const code = failureCodeOf(error);
    if (code === "DESKTOP_ONLY") note(tr("accounts:launchWebOnly"), "warning");
    else if (code === "STARTUP_BUSY") note(tr("accounts:toast.accountLaunching"), "warning");
    else {
      const shown = failureText(error, i18next.t);
      note(tr("accounts:launchFailed", { error: shown }), "error");
      if (m.mounted.current) m.setErrors((e) => ({ ...e, [account.id]: shown }));
    }
  } finally {
    m.hold(account.id, false);
  }
}

async function stopBrowser(m: ControlMarks, account: ControlledAccount, reload: () => void) {
  if (m.busyRef.current.has(account.id)) {
    console.info("[launch_browser] operation in progress, ignoring duplicate click:", account.id);
    return;
  }
  m.hold(account.id, true);
  try {
    try {
      await desktopInvoke("terminate_browser_agent", { accountId: account.id });
    } catch (error) {
      if (failureCodeOf(error) !== "DESKTOP_ONLY") {
        console.warn("[terminate_browser] terminate_browser_agent failed; the process may have already exited:", error);
        note(tr("accounts:toast.stopFailed", { name: account.name ?? account.id, error: failureText(error, i18next.t) }), "error");
      }
    }
    if (m.mounted.current) {
      m.setRunning(({ [account.id]: _gone, ...rest }) => rest);
      m.setStopped((s) => ({ ...s, [account.id]: true }));
    }
    if (account.browserProfileId) await endActiveSession(account.browserProfileId).catch(() => undefined);
    void accountStatus.refresh(true);
    reload();
  } finally {
    m.hold(account.id, false);
  }
}

export function useBrowserControl(reload: () => void) {
  const marks = useControlMarks();
  // Launch and stop act only through the marks' setters and refs, the same on every render.
  const start = useCallback((account: ControlledAccount) => startBrowser(marks, account), []);
  const stop = useCallback((account: ControlledAccount) => stopBrowser(marks, account, reload), [reload]);
  const { running, busy, errors, stopped } = marks;
  return { running, busy, errors, stopped, start, stop };
}

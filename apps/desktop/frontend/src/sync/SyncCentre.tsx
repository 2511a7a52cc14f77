// The session sync centre's parts that read and change the sync state alone: the badge of an
// account's sync, the refresh loop, the recovery dialog. The centre itself, which also
// reopens an account's browser, is the shell's (shell/SyncCentre.tsx).
import { Badge, Button, Checkbox, Group, Loader, Modal, Radio, Stack, Text, Textarea } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { organisationId } from "../auth/tokens";
import { useAuth } from "../auth/useAuth";
import { isDesktop } from "../native/bridge";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import {
  BUSY_PHASES,
  defaultRecoveryMode,
  recoveryProblem,
  rowLabel,
  rowTone,
  type RecoveryMode,
  type ServerStatus,
  type SyncRow,
  type Tone,
} from "./rules";
import { accountStatus, ownerKey, recover, recoveryUnconfirmed } from "./store";
import "./sync.css";

export const REFRESH_PAUSE_MS = 2_000;

export const TONE_COLOURS: Record<Tone, string> = { default: "gray", warning: "yellow", success: "green", danger: "red", primary: "blue" };

/** The centre's refresh loop: refresh, wait 2 s after it finished, repeat, while mounted. */
export function useRefreshLoop(): void {
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const tick = () => {
      void accountStatus.refresh().finally(() => {
        if (live) timer = setTimeout(tick, REFRESH_PAUSE_MS);
      });
    };
    tick();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, []);
}

export function useOffline(): boolean {
  const [offline, setOffline] = useState(() => typeof navigator !== "undefined" && navigator.onLine === false);
  useEffect(() => {
    const on = () => setOffline(false);
    const off = () => setOffline(true);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);
  return offline;
}

/** Lets a badge's words take a second line in a narrow column instead of being cut. */
const WRAPPING_BADGE = { root: { height: "auto", maxWidth: "100%" }, label: { whiteSpace: "normal", overflow: "visible", overflowWrap: "anywhere", lineHeight: 1.3 } } as const;

export function SyncBadge({ row, wrap = false }: { row: SyncRow | undefined; wrap?: boolean }) {
  // Drawn again when the language changes: the label's words come from the "sync" texts.
  useTranslation("sync");
  const tone = rowTone(row);
  return (
    <Badge
      color={TONE_COLOURS[tone]}
      variant="light"
      styles={wrap ? WRAPPING_BADGE : undefined}
      data-testid="sync-badge"
      data-tone={tone}
      leftSection={row && BUSY_PHASES.has(row.phase) ? <Loader size={10} /> : null}
    >
      {rowLabel(row)}
    </Badge>
  );
}

export interface RecoveryTarget {
  row: SyncRow;
  status: ServerStatus;
}

/** The recovery's request, aborted when the signed-in identity changes (the dialog then closes). */
function useRecoverySubmit(target: RecoveryTarget, onClose: () => void, form: { mode: RecoveryMode; reason: string; confirmed: boolean; resumeSync: boolean }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const identity = useRef({ owner: ownerKey() ?? "", orgId: organisationId() ?? "" });
  const abort = useRef(new AbortController());
  const auth = useAuth();

  // A change of signed-in identity closes the dialog and aborts its call.
  useEffect(() => {
    if ((auth.userKey ?? "") !== identity.current.owner || (auth.orgId ?? "") !== identity.current.orgId) {
      abort.current.abort();
      onClose();
    }
  }, [auth.userKey, auth.orgId, onClose]);
  useEffect(() => () => abort.current.abort(), []);

  const submit = async () => {
    const { confirmed, reason, mode, resumeSync } = form;
    const problem = recoveryProblem({ confirmed, reason, mode, resumeSync, hasSnapshot: Boolean(target.status.hasSnapshot) });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await recover({
        accountId: target.row.accountId,
        status: target.status,
        mode,
        reason,
        resumeSync: mode === "fresh" && resumeSync,
        owner: identity.current.owner,
        orgId: identity.current.orgId,
        signal: abort.current.signal,
      });
      onClose();
    } catch (e) {
      setError(failureText(e, i18next.t, recoveryUnconfirmed()));
    } finally {
      setBusy(false);
    }
  };
  return { error, busy, submit };
}

export function RecoveryDialog({ target, onClose }: { target: RecoveryTarget; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const [mode, setMode] = useState<RecoveryMode>(defaultRecoveryMode(target.status));
  const [reason, setReason] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  const [resumeSync, setResumeSync] = useState(false);
  const { error, busy, submit } = useRecoverySubmit(target, onClose, { mode, reason, confirmed, resumeSync });

  return (
    <Modal opened onClose={onClose} title={t("recovery.title")} data-testid="recovery-dialog">
      <Stack gap="sm">
        <Text size="sm" data-cloud="1">
          {target.row.accountName || target.row.accountId}
        </Text>
        <Radio.Group value={mode} onChange={(v) => setMode(v as RecoveryMode)}>
          <Stack gap={4}>
            {target.status.hasSnapshot && <Radio value="retain-cloud" label={t("recovery.retainCloud")} />}
            <Radio value="fresh" label={t("recovery.fresh")} />
          </Stack>
        </Radio.Group>
        <Textarea label={t("recovery.reason")} value={reason} onChange={(e) => setReason(e.currentTarget.value)} data-testid="recovery-reason" />
        {mode === "fresh" && (
          <Checkbox label={t("recovery.resumeSync")} checked={resumeSync} onChange={(e) => setResumeSync(e.currentTarget.checked)} />
        )}
        <Checkbox label={t("recovery.confirm")} checked={confirmed} onChange={(e) => setConfirmed(e.currentTarget.checked)} data-testid="recovery-confirm" />
        {error && (
          <Text c="red" size="sm" data-testid="recovery-error">
            {error}
          </Text>
        )}
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose}>
            {t("recovery.cancel")}
          </Button>
          <Button loading={busy} onClick={() => void submit()} data-testid="recovery-submit">
            {t("recovery.submit")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

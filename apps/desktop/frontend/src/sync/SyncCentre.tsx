// The floating session sync centre at the bottom right of every signed-in page.
import { Badge, Button, Checkbox, Group, Loader, Modal, Radio, ScrollArea, Stack, Text, Textarea, TextInput, UnstyledButton } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { organisationId } from "../auth/tokens";
import { holdsAny, useAuth } from "../auth/useAuth";
import { launch, startLoginAssist } from "../browser/launch";
import { isDesktop } from "../native/bridge";
import { failureText } from "../api/failure";
import { i18next } from "../i18n";
import {
  assistanceText,
  BUSY_PHASES,
  clockTime,
  defaultRecoveryMode,
  offersAssistRetry,
  offersHandoverReopen,
  offersSyncNow,
  ownershipText,
  recoveryBlocked,
  recoveryProblem,
  rowLabel,
  rowTone,
  serverLine,
  summary,
  syncNowDisabled,
  versionLine,
  type RecoveryMode,
  type ServerStatus,
  type SyncRow,
  type Tone,
} from "./rules";
import { accountStatus, ownerKey, recover, recoveryUnconfirmed, useAccountStatus } from "./store";
import "./sync.css";

export const REFRESH_PAUSE_MS = 2_000;

export const TONE_COLOURS: Record<Tone, string> = { default: "gray", warning: "yellow", success: "green", danger: "red", primary: "blue" };

/** The centre's refresh loop: refresh, wait 2 s after it finished, repeat, while mounted. */
function useRefreshLoop(): void {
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

function useOffline(): boolean {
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

interface RecoveryTarget {
  row: SyncRow;
  status: ServerStatus;
}

function RecoveryDialog({ target, onClose }: { target: RecoveryTarget; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const [mode, setMode] = useState<RecoveryMode>(defaultRecoveryMode(target.status));
  const [reason, setReason] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  const [resumeSync, setResumeSync] = useState(false);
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

function RowDetails({
  row,
  offline,
  acting,
  canManage,
  act,
  openRecovery,
}: {
  row: SyncRow;
  offline: boolean;
  acting: boolean;
  canManage: boolean;
  act: (work: () => Promise<unknown>, fallback: string) => void;
  openRecovery: (target: RecoveryTarget) => void;
}) {
  const { t } = useTranslation("sync");
  const navigate = useNavigate();
  const blocked = recoveryBlocked(row);
  const version = versionLine(row);
  return (
    <div className="sync-row" data-testid="sync-row" data-account={row.accountId}>
      <Group justify="space-between" wrap="nowrap">
        <UnstyledButton onClick={() => navigate(`/accounts/${encodeURIComponent(row.accountId)}`)}>
          <Text fw={600} size="sm" data-cloud="1">
            {row.accountName || row.accountId}
          </Text>
        </UnstyledButton>
        <SyncBadge row={row} />
      </Group>
      <Text size="xs" c="dimmed">
        {t("centre.times", { uploaded: clockTime(row.lastUploadedAt), restored: clockTime(row.lastRestoredAt) })}
        {version ? ` · ${version}` : ""}
      </Text>
      {(row.skippedCookieCount ?? 0) > 0 && <Text size="xs">{t("centre.skippedCookies", { count: row.skippedCookieCount ?? 0 })}</Text>}
      <Text size="xs" data-testid="sync-ownership">
        {ownershipText(row)} · {assistanceText(row.assistance)}
        {row.assistanceReason ? " · " : ""}
        {row.assistanceReason && <span data-cloud="1">{row.assistanceReason}</span>}
      </Text>
      <Text size="xs" c="dimmed" data-testid="sync-server">
        {serverLine(row)}
      </Text>
      {row.running && row.error && (
        <Text size="xs" c="red">
          {row.error}
        </Text>
      )}
      <Group gap={6} mt={4}>
        {offersHandoverReopen(row) && (
          <Button size="compact-xs" variant="light" disabled={acting} onClick={() => act(() => launch({ id: row.accountId, browserProfileId: row.profileId }), t("centre.actionFailed"))}>
            {t("actions.handoverReopen")}
          </Button>
        )}
        {offersAssistRetry(row) && (
          <Button size="compact-xs" variant="light" disabled={acting} onClick={() => act(() => startLoginAssist(row.accountId), t("centre.actionFailed"))}>
            {t("actions.assistRetry")}
          </Button>
        )}
        {canManage && (
          <Button
            size="compact-xs"
            variant="light"
            color="orange"
            disabled={acting || blocked !== null}
            title={blocked ?? undefined}
            data-testid="sync-recover"
            onClick={() => row.server && openRecovery({ row, status: row.server })}
          >
            {t("actions.recover")}
          </Button>
        )}
        {offersSyncNow(row) && (
          <Button
            size="compact-xs"
            disabled={syncNowDisabled(row, offline, acting)}
            data-testid="sync-now"
            onClick={() => act(() => accountStatus.syncNow(row.accountId), t("centre.syncFailed"))}
          >
            {t("actions.syncNow")}
          </Button>
        )}
      </Group>
      {canManage && blocked && (
        <Text size="xs" c="dimmed">
          {blocked}
        </Text>
      )}
    </div>
  );
}

export function SyncCentre() {
  const { t } = useTranslation("sync");
  const view = useAccountStatus();
  const auth = useAuth();
  const offline = useOffline();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [acting, setActing] = useState(false);
  const [recovery, setRecovery] = useState<RecoveryTarget | null>(null);
  useRefreshLoop();

  // A new owner starts with a closed, empty panel.
  useEffect(() => {
    setOpen(false);
    setSearch("");
    setError(null);
    setRecovery(null);
  }, [auth.userKey]);

  const desktop = isDesktop();
  const rows = desktop ? view.rows : [];
  const button = summary(rows, offline, desktop && view.unavailable);
  const shown = rows.length > 4 && search ? rows.filter((r) => (r.accountName ?? "").toLowerCase().includes(search.toLowerCase())) : rows;
  const canManage = holdsAny(auth, ["shop:account:manage"]);

  const act = (work: () => Promise<unknown>, fallback: string) => {
    setActing(true);
    setError(null);
    void work()
      .catch((e) => setError(failureText(e, i18next.t, fallback)))
      .finally(() => {
        setActing(false);
        void accountStatus.refresh(true);
      });
  };

  return (
    <div className="sync-centre" data-testid="sync-centre">
      {open && (
        <div className="sync-panel" data-testid="sync-panel">
          <Group justify="space-between" mb="xs">
            <Text fw={700}>{t("centre.title")}</Text>
            <Button size="compact-xs" variant="subtle" onClick={() => setOpen(false)}>
              {t("centre.collapse")}
            </Button>
          </Group>
          {!desktop && <Text size="sm">{t("centre.webEdition")}</Text>}
          {desktop && view.unavailable && (
            <Text size="sm" c="orange" data-testid="sync-unavailable">
              {t("centre.nativeUnavailable")}
            </Text>
          )}
          {offline && (
            <Text size="sm" c="red">
              {t("centre.offline")}
            </Text>
          )}
          {error && (
            <Text size="sm" c="red" data-testid="sync-error">
              {error}
            </Text>
          )}
          {rows.length > 4 && <TextInput size="xs" placeholder={t("centre.search")} value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="sync-search" />}
          <ScrollArea.Autosize mah={420}>
            <Stack gap="xs" mt="xs">
              {shown.map((row) => (
                <RowDetails key={row.accountId} row={row} offline={offline} acting={acting} canManage={canManage} act={act} openRecovery={setRecovery} />
              ))}
            </Stack>
          </ScrollArea.Autosize>
        </div>
      )}
      <Button
        className="sync-button"
        color={TONE_COLOURS[button.tone]}
        leftSection={button.spinner ? <Loader size={14} color="white" /> : null}
        rightSection={<Badge variant="white" size="sm">{button.count}</Badge>}
        data-testid="sync-button"
        data-tone={button.tone}
        onClick={() => setOpen((o) => !o)}
      >
        {button.text}
      </Button>
      {recovery && <RecoveryDialog target={recovery} onClose={() => setRecovery(null)} />}
    </div>
  );
}

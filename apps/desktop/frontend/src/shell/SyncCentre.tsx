// The floating session sync centre at the bottom right of every signed-in page: a row per
// account with what its sync did, and the actions on it (reopen its browser, retry the login
// assistance, recover, sync now).
import { Badge, Button, Group, Loader, ScrollArea, Stack, Text, TextInput, UnstyledButton } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { holdsAny, useAuth } from "../auth/useAuth";
import { launch, startLoginAssist } from "../browser/launch";
import { isDesktop } from "../native/bridge";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import {
  assistanceText,
  clockTime,
  offersAssistRetry,
  offersHandoverReopen,
  offersSyncNow,
  ownershipText,
  recoveryBlocked,
  serverLine,
  summary,
  syncNowDisabled,
  versionLine,
  type SyncRow,
} from "../sync/rules";
import { accountStatus, useAccountStatus } from "../sync/store";
import { RecoveryDialog, SyncBadge, TONE_COLOURS, useOffline, useRefreshLoop, type RecoveryTarget } from "../sync/SyncCentre";

interface RowProps {
  row: SyncRow;
  offline: boolean;
  acting: boolean;
  canManage: boolean;
  act: (work: () => Promise<unknown>, fallback: string) => void;
  openRecovery: (target: RecoveryTarget) => void;
}

function RowDetails(props: RowProps) {
  const { row, canManage } = props;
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
      <RowButtons {...props} blocked={blocked} />
      {canManage && blocked && (
        <Text size="xs" c="dimmed">
          {blocked}
        </Text>
      )}
    </div>
  );
}

function RowButtons({ row, offline, acting, canManage, act, openRecovery, blocked }: RowProps & { blocked: string | null }) {
  const { t } = useTranslation("sync");
  return (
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
  );
}

export function SyncCentre() {
  // Drawn again when the language changes: the button's words come from the "sync" texts.
  useTranslation("sync");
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
        <SyncPanel rows={rows} unavailable={desktop && view.unavailable} offline={offline} error={error} search={search} setSearch={setSearch}
          close={() => setOpen(false)} rowProps={{ offline, acting, canManage: holdsAny(auth, ["shop:account:manage"]), act, openRecovery: setRecovery }} />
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

function SyncPanel(props: {
  rows: SyncRow[];
  unavailable: boolean;
  offline: boolean;
  error: string | null;
  search: string;
  setSearch: (search: string) => void;
  close: () => void;
  rowProps: Omit<RowProps, "row">;
}) {
  const { t } = useTranslation("sync");
  const { rows, search, error } = props;
  const desktop = isDesktop();
  const shown = rows.length > 4 && search ? rows.filter((r) => (r.accountName ?? "").toLowerCase().includes(search.toLowerCase())) : rows;
  return (
    <div className="sync-panel" data-testid="sync-panel">
      <Group justify="space-between" mb="xs">
        <Text fw={700}>{t("centre.title")}</Text>
        <Button size="compact-xs" variant="subtle" onClick={props.close}>
          {t("centre.collapse")}
        </Button>
      </Group>
      {!desktop && <Text size="sm">{t("centre.webEdition")}</Text>}
      {props.unavailable && (
        <Text size="sm" c="orange" data-testid="sync-unavailable">
          {t("centre.nativeUnavailable")}
        </Text>
      )}
      {props.offline && (
        <Text size="sm" c="red">
          {t("centre.offline")}
        </Text>
      )}
      {error && (
        <Text size="sm" c="red" data-testid="sync-error">
          {error}
        </Text>
      )}
      {rows.length > 4 && <TextInput size="xs" placeholder={t("centre.search")} value={search} onChange={(e) => props.setSearch(e.currentTarget.value)} data-testid="sync-search" />}
      <ScrollArea.Autosize mah={420}>
        <Stack gap="xs" mt="xs">
          {shown.map((row) => (
            <RowDetails key={row.accountId} row={row} {...props.rowProps} />
          ))}
        </Stack>
      </ScrollArea.Autosize>
    </div>
  );
}

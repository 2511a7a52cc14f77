// One account's workbench: identity, browser launch (also temporary), this computer's
// session sync, store profile and status, credentials, notes, two-factor, mailbox, exit IP,
// kernel, browser state, shares, the account's other pages, browser data clearing,
// attached accounts and passkeys.
import { Alert, Badge, Button, Card, Checkbox, Group, Loader, Modal, Select, Stack, Switch, Table, Text, TextInput, Title } from "@mantine/core";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { api } from "../../api/client";
import { recordRecent } from "../../accounts/recent";
import { checkBrowser, downloadBrowser, downloadFailureText, useBrowserDownload } from "../../browser/download";
import { launch, runningBrowsers, stopAccount } from "../../browser/launch";
import { note } from "../../browser/toasts";
import { desktopInvoke, isDesktop, rawInvoke } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { FailureNotice } from "../../components/FailureNotice";
import { statusText } from "../../views/Cells";
import { i18next } from "../../i18n";
import { assistanceText, clockTime, ownershipText, serverLine, versionLine } from "../../sync/rules";
import { accountStatus, useAccountRow } from "../../sync/store";
import { SyncBadge } from "../../sync/SyncCentre";
import { getShop, type Shop } from "./shops";
import {
  AccountLinksCard,
  BrowserDataCard,
  BrowserStateCard,
  KernelCard,
  MailboxCard,
  NetworkCard,
  ProvisionAlert,
  RelatedLinks,
  SharesCard,
  TwoFactorCard,
} from "./Workbench";
import { NotesCard, StoreProfileCard } from "./ShopRecords";

/** No browser on this computer yet: says so beside the launch buttons and offers the download. */
function BrowserMissing() {
  const { t } = useTranslation("accounts");
  const download = useBrowserDownload();
  const start = () =>
    void downloadBrowser().then(
      () => note(t("toast.browserDownloadDone"), "success"),
      (error) => note(downloadFailureText(error, i18next.t), "error", 10000),
    );
  return (
    <Alert color="yellow" data-testid="detail-browser-missing">
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">{t("browserDownload.notInstalled")}</Text>
        <Button size="compact-sm" variant="light" loading={download.checking} disabled={download.downloading} onClick={start} data-testid="detail-download-browser">
          {download.downloading ? (download.percent > 0 ? `${Math.round(download.percent)}%` : t("downloadingBrowser")) : t("browserDownload.download")}
        </Button>
      </Group>
    </Alert>
  );
}

/** Whether the account's browser runs on this computer: read at mount, then set by a launch or a stop. */
function useRunning(accountId: string) {
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    runningBrowsers().then(
      (list) => live && list.some((entry) => entry.accountId === accountId) && setRunning(true),
      (error) => console.warn("[workbench] get_running_browsers failed:", error),
    );
    return () => {
      live = false;
    };
  }, [accountId]);
  return [running, setRunning] as const;
}

function LaunchCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [busy, setBusy] = useState<"normal" | "temporary" | "stop" | null>(null);
  const [running, setRunning] = useRunning(shop.id);
  const download = useBrowserDownload();
  useEffect(() => {
    void checkBrowser();
  }, []);
  const run = async (temporary: boolean) => {
    if (busy) return;
    setBusy(temporary ? "temporary" : "normal");
    try {
      const result = await launch({ id: shop.id, browserProfileId: shop.browserProfileId }, { temporary });
      if (result) {
        recordRecent(shop.id);
        setRunning(true);
      }
    } catch (error) {
      note(failureText(error, i18next.t, t(temporary ? "workbench.temporaryFailed" : "workbench.launchFailed")), "error");
    } finally {
      setBusy(null);
    }
  };
  // As the compact window stops it: the browser closes with its last sync, and the mark goes either way.
  const stop = async () => {
    if (busy) return;
    setBusy("stop");
    try {
      await stopAccount(shop.id);
    } catch (error) {
      note(t("toast.stopFailed", { name: shop.name ?? shop.id, error: failureText(error, i18next.t) }), "error");
    } finally {
      setRunning(false);
      setBusy(null);
    }
  };
  // Shown before any launch when no browser is installed, and after a launch that failed for it.
  const missing = isDesktop() && !download.checking && (download.downloading || !download.installed);
  return (
    <Stack gap="xs">
      <Group>
        <Button loading={busy === "normal"} disabled={busy !== null} onClick={() => void run(false)} data-testid="detail-launch">
          {t("workbench.launchBrowser")}
        </Button>
        <Button variant="light" loading={busy === "temporary"} disabled={busy !== null} onClick={() => void run(true)} data-testid="detail-temporary">
          {t("workbench.temporary")}
        </Button>
        {running && (
          <Button color="red" variant="light" loading={busy === "stop"} disabled={busy !== null} onClick={() => void stop()} data-testid="detail-stop">
            {t("stop")}
          </Button>
        )}
      </Group>
      {missing && <BrowserMissing />}
    </Stack>
  );
}

function SyncCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const row = useAccountRow({ id: shop.id, name: shop.name, browserProfileId: shop.browserProfileId ?? null });
  const [error, setError] = useState<string | null>(null);
  const [acting, setActing] = useState(false);
  if (!isDesktop()) return null;
  const version = row ? versionLine(row) : null;
  return (
    <Card withBorder data-testid="detail-sync-card">
      <Group justify="space-between">
        <Text fw={600}>{t("workbench.syncTitle")}</Text>
        <SyncBadge row={row} />
      </Group>
      {row && (
        <Stack gap={2} mt="xs">
          <Text size="xs">
            {t("workbench.syncTimes", { uploaded: clockTime(row.lastUploadedAt), restored: clockTime(row.lastRestoredAt) })}
            {version ? ` · ${version}` : ""}
          </Text>
          <Text size="xs">
            {ownershipText(row)} · {assistanceText(row.assistance)}
          </Text>
          <Text size="xs" c="dimmed">
            {serverLine(row)}
          </Text>
        </Stack>
      )}
      {error && (
        <Text size="xs" c="red">
          {error}
        </Text>
      )}
      {row?.running && row.phase !== "disabled" && (
        <Button
          mt="xs"
          size="compact-sm"
          disabled={acting}
          onClick={() => {
            setActing(true);
            setError(null);
            void accountStatus
              .syncNow(shop.id)
              .catch((e) => setError(failureText(e, i18next.t, t("workbench.syncFailed"))))
              .finally(() => setActing(false));
          }}
        >
          {t("workbench.syncNow")}
        </Button>
      )}
    </Card>
  );
}

interface PasskeyInfo {
  enabled?: boolean;
  allowLocalPasskeys?: boolean;
  canManage?: boolean;
  canUse?: boolean;
  items?: { id: string; name?: string; rpId?: string; lastUsedAt?: string | null; status?: string }[];
}

interface PasskeyTarget {
  id: string;
  title?: string;
  origin?: string;
}

function PasskeyCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [info, setInfo] = useState<PasskeyInfo | null>(null);
  const [dialog, setDialog] = useState<{ purpose: "use" | "register"; passkeyId: string | null; targets: PasskeyTarget[] } | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const [name, setName] = useState("Vorlix Passkey");
  const [running, setRunning] = useState(false);
  const load = useCallback(() => {
    api.get<PasskeyInfo>(`/seller/shops/${encodeURIComponent(shop.id)}/passkeys`).then(setInfo, () => setInfo(null));
  }, [shop.id]);
  useEffect(load, [load]);
  if (!info?.enabled) return null;
  // The user-presence check is native (polkit on Linux): the card works wherever the
  // desktop's passkey commands are there.
  const supported = isDesktop();
  const open = async (purpose: "use" | "register", passkeyId: string | null) => {
    try {
      const targets = await rawInvoke("account_passkey_targets_cmd", { accountId: shop.id });
      const list = Array.isArray(targets) ? (targets as PasskeyTarget[]) : [];
      if (list.length === 0) {
        note(t("workbench.passkeyNoTarget"), "warning");
        return;
      }
      setTarget(list[0]!.id);
      setName("Vorlix Passkey");
      setDialog({ purpose, passkeyId, targets: list });
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const startPasskey = async () => {
    if (!dialog || !target || !name.trim()) return;
    setRunning(true);
    try {
      const answer = await desktopInvoke<{ message?: string }>("manage_account_passkey_cmd", {
        accountId: shop.id,
        targetId: target,
        purpose: dialog.purpose,
        passkeyId: dialog.passkeyId,
        name: name.trim(),
      });
      note(answer?.message ?? "", "success");
      setDialog(null);
      load();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    } finally {
      setRunning(false);
    }
  };
  const revoke = async (id: string) => {
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}/passkeys/${encodeURIComponent(id)}`);
      load();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const setPolicy = async (allow: boolean) => {
    try {
      await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/passkeys/policy`, { allowLocalPasskeys: allow });
      load();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const canUse = supported && Boolean(info.canUse);
  return (
    <Card withBorder data-testid="passkey-card">
      <Group justify="space-between">
        <Text fw={600}>{t("workbench.passkeyTitle")}</Text>
        <Button size="compact-sm" disabled={!canUse || !info.canManage} onClick={() => void open("register", null)} data-testid="passkey-add">
          {t("workbench.passkeyAdd")}
        </Button>
      </Group>
      {!supported && (
        <Alert color="yellow" mt="xs">
          {t("workbench.passkeyUnsupported")}
        </Alert>
      )}
      {info.canManage && (
        <Switch mt="xs" label={t("workbench.passkeyLocal")} checked={Boolean(info.allowLocalPasskeys)} onChange={(e) => void setPolicy(e.currentTarget.checked)} />
      )}
      <Table mt="xs">
        <Table.Tbody>
          {(info.items ?? []).map((item) => (
            <Table.Tr key={item.id}>
              <Table.Td data-cloud="1">{item.name}</Table.Td>
              <Table.Td data-cloud="1">{item.rpId}</Table.Td>
              <Table.Td data-testid="passkey-status">{statusText(item.status)}</Table.Td>
              <Table.Td>
                <Group gap={4}>
                  <Button size="compact-xs" disabled={!canUse} onClick={() => void open("use", item.id)}>
                    {t("workbench.use")}
                  </Button>
                  {info.canManage && (
                    <Button size="compact-xs" variant="subtle" color="red" onClick={() => void revoke(item.id)}>
                      {t("workbench.revoke")}
                    </Button>
                  )}
                </Group>
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {dialog && (
        <Modal
          opened
          onClose={() => !running && setDialog(null)}
          closeOnClickOutside={!running}
          closeOnEscape={!running}
          withCloseButton={!running}
          title={dialog.purpose === "use" ? t("workbench.passkeyUse") : t("workbench.passkeyAdd")}
        >
          <Stack gap="sm">
            <Select
              label={t("workbench.amazonTab")}
              value={target}
              onChange={setTarget}
              data={dialog.targets.map((tab) => ({ value: tab.id, label: tab.title || tab.origin || tab.id }))}
            />
            {dialog.purpose === "register" && <TextInput label={t("workbench.passkeyName")} maxLength={80} value={name} onChange={(e) => setName(e.currentTarget.value)} />}
            {running && <Text size="sm">{t("workbench.passkeyConfirm")}</Text>}
            <Button loading={running} disabled={!target || !name.trim()} onClick={() => void startPasskey()}>
              {t("workbench.start")}
            </Button>
          </Stack>
        </Modal>
      )}
    </Card>
  );
}

function CredentialsCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [loginUsername, setLogin] = useState(shop.loginUsername ?? "");
  const [loginPassword, setPassword] = useState("");
  const [show, setShow] = useState(false);
  const save = async () => {
    try {
      await api.patch(`/seller/shops/${encodeURIComponent(shop.id)}/credentials`, { loginUsername, ...(loginPassword ? { loginPassword } : {}) });
      note(t("workbench.saved"), "success");
      setPassword("");
      if (isDesktop()) {
        // A running login assist picks the new credentials up.
        await desktopInvoke("refresh_login_assist_cmd", { shopId: shop.id }).catch(() => console.info("[login-assist] refresh signal unavailable"));
      }
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  return (
    <Card withBorder>
      <Text fw={600}>{t("workbench.credentials")}</Text>
      <Stack gap="xs" mt="xs">
        <TextInput label={t("workbench.loginUsername")} value={loginUsername} onChange={(e) => setLogin(e.currentTarget.value)} />
        <TextInput label={t("workbench.loginPassword")} type={show ? "text" : "password"} value={loginPassword} onChange={(e) => setPassword(e.currentTarget.value)} autoComplete="new-password" />
        <Checkbox label={t("workbench.showPassword")} checked={show} onChange={(e) => setShow(e.currentTarget.checked)} />
        <Button size="compact-sm" onClick={() => void save()}>
          {t("workbench.save")}
        </Button>
      </Stack>
    </Card>
  );
}

export default function AccountDetailPage() {
  const { id = "" } = useParams();
  // Each account's workbench is its own: moving to another account (the list, the sync
  // centre, the compact window, back and forward all keep this page mounted) starts every
  // card afresh, so that no card shows or saves what was typed or loaded for the last one.
  return <AccountWorkbench key={id} id={id} />;
}

function AccountWorkbench({ id }: { id: string }) {
  const [shop, setShop] = useState<Shop | null>(null);
  const { t } = useTranslation("accounts");
  const [error, setError] = useState<unknown>(null);
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    let live = true;
    getShop(id).then(
      (s) => {
        if (!live) return;
        setShop(s);
        setError(null);
      },
      (e) => live && setError(e ?? new Error("no account")),
    );
    return () => {
      live = false;
    };
  }, [id, generation]);
  // Opened while the cloud was away: the account loads by itself once it answers.
  useReloadOnRecovery(error !== null, () => setGeneration((g) => g + 1));
  if (error !== null && !shop) {
    return <FailureNotice error={error} what={t("detail.loadWhat")} testId="account-detail-error" onRetry={() => setGeneration((g) => g + 1)} />;
  }
  if (!shop) return <Loader size="sm" data-testid="list-loading" />;
  return (
    <Stack gap="md" data-testid="account-detail" data-account={shop.id}>
      <Group justify="space-between">
        <Stack gap={2}>
          <Title order={2} data-testid="page-title">
            {shop.name ?? shop.id}
          </Title>
          <Group gap={6}>
            {shop.platform && <Badge variant="light">{shop.platform}</Badge>}
            {shop.marketplace && <Badge variant="light">{shop.marketplace}</Badge>}
          </Group>
        </Stack>
        {shop.browserProfileId ? <LaunchCard shop={shop} /> : <Text c="dimmed">{t("workbench.noProfile")}</Text>}
      </Group>
      <ProvisionAlert shop={shop} />
      <SyncCard shop={shop} />
      <StoreProfileCard shop={shop} />
      <CredentialsCard shop={shop} />
      <NotesCard shop={shop} />
      <TwoFactorCard shop={shop} />
      <MailboxCard shop={shop} />
      <NetworkCard shop={shop} onChanged={() => setGeneration((g) => g + 1)} />
      <KernelCard shop={shop} />
      <BrowserStateCard shop={shop} />
      <BrowserDataCard shop={shop} />
      <AccountLinksCard shop={shop} />
      <SharesCard shop={shop} />
      <RelatedLinks shop={shop} />
      <PasskeyCard shop={shop} />
    </Stack>
  );
}

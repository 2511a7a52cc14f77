// One account's workbench: identity, browser launch (also temporary), this computer's
// session sync, who is in the account and its protection, store profile and status,
// credentials, notes, linked accounts, two-factor, mailbox and support inbox, exit IP and
// elastic IPs, kernel, browser state, shares, the account's other pages, browser data
// clearing, attached accounts, passkeys, what it was provisioned with and its activity.
// A section the organisation's workbench does not offer is left out.
import { Alert, Badge, Button, Card, Checkbox, Group, Loader, Stack, Text, TextInput, Title } from "@mantine/core";
import { Fragment, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { api } from "../../api/client";
import { recordRecent } from "../../accounts/recent";
import { BROWSER_KINDS } from "../../accounts/wizard";
import { BROWSER_KIND, checkBrowser, downloadBrowser, downloadFailureText, useBrowserDownload } from "../../browser/download";
import { launch, runningBrowsers, stopAccount } from "../../browser/launch";
import { note } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { FailureNotice } from "../../components/FailureNotice";
import { i18next } from "../../i18n";
import { assistanceText, clockTime, ownershipText, serverLine, versionLine } from "../../sync/rules";
import { accountStatus, useAccountRow } from "../../sync/store";
import { SyncBadge } from "../../sync/SyncCentre";
import { getShop, type Shop } from "./shops";
import { sellerPlatforms, workbenchCapabilities } from "../../accounts/workbench";
import { AccountLinksCard } from "./AccountLinks";
import { ActivityCard, InboxCard, PresenceCard, ProvisionProfileCard } from "./AccountState";
import { useCloudRead } from "./cloudRead";
import { LinkedAccountsCard } from "./LinkedAccounts";
import { PasskeyCard } from "./Passkeys";
import {
  BrowserDataCard,
  BrowserStateCard,
  KernelCard,
  MailboxCard,
  NetworkCard,
  ProvisionAlert,
  RelatedLinks,
  SharesCard,
  TwoFactorCard,
  useProfileKind,
} from "./Workbench";
import { NotesCard, StoreProfileCard } from "./ShopRecords";

/**
 * No browser of the account's kind on this computer yet: says so beside the launch buttons and
 * offers that kind's download; a download that failed says why, by its cause, until the next.
 */
function BrowserMissing({ kind }: { kind: string }) {
  const { t } = useTranslation("accounts");
  const download = useBrowserDownload();
  const start = () =>
    void downloadBrowser(kind).then(
      () => note(t("toast.browserDownloadDone"), "success"),
      (error) => note(downloadFailureText(error, i18next.t), "error", 10000),
    );
  const named = kind !== BROWSER_KIND;
  const kindName = t(`kinds.${kind}`, { defaultValue: t("kernelChoice.other") });
  return (
    <Alert color="yellow" data-testid="detail-browser-missing" data-kind={kind}>
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">{named ? t("kindDownload.notInstalled", { kind: kindName }) : t("browserDownload.notInstalled")}</Text>
        <Button size="compact-sm" variant="light" loading={download.checking} disabled={download.downloading} onClick={start} data-testid="detail-download-browser">
          {download.downloading
            ? download.percent > 0
              ? `${Math.round(download.percent)}%`
              : t("downloadingBrowser")
            : named
              ? t("kindDownload.download", { kind: kindName })
              : t("browserDownload.download")}
        </Button>
      </Group>
      {download.cause !== null && !download.downloading && (
        <Text size="sm" c="red" mt={4} data-testid="detail-download-cause">
          {downloadFailureText({ cause: download.cause }, i18next.t)}
        </Text>
      )}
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
  // The kind the account's profile starts with: the one checked, offered and downloaded here
  // (a stored kind the app cannot start starts as the default kind, as the launch does).
  const [stored] = useProfileKind(shop.browserProfileId);
  const kind = stored === null ? null : (BROWSER_KINDS as readonly string[]).includes(stored) ? stored : BROWSER_KIND;
  useEffect(() => {
    if (kind) void checkBrowser(kind);
  }, [kind]);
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
      // A launch that found no browser of its kind: the account's own kind is read again, so
      // the download offered is that kind's (the launch itself may have read another).
      if (kind) void checkBrowser(kind, true);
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
  const missing = isDesktop() && kind !== null && download.kind === kind && !download.checking && (download.downloading || !download.installed);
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
      {missing && kind && <BrowserMissing kind={kind} />}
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
      <WorkbenchHeader shop={shop} />
      <ProvisionAlert shop={shop} />
      <WorkbenchCards shop={shop} onChanged={() => setGeneration((g) => g + 1)} />
    </Stack>
  );
}

/** The platform's name as the cloud's seller platforms call it, else the account's own word for it. */
function usePlatformName(shop: Shop): string {
  const platforms = useCloudRead(["seller-platforms"], sellerPlatforms);
  const id = shop.platformId ?? shop.platform ?? "";
  return platforms.data?.find((p) => p.id === id && p.name)?.name ?? shop.platform ?? "";
}

function WorkbenchHeader({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const platform = usePlatformName(shop);
  return (
    <Group justify="space-between">
      <Stack gap={2}>
        <Title order={2} data-testid="page-title">
          {shop.name ?? shop.id}
        </Title>
        <Group gap={6}>
          {platform && (
            <Badge variant="light" data-testid="detail-platform" data-cloud="1">
              {platform}
            </Badge>
          )}
          {shop.marketplace && <Badge variant="light">{shop.marketplace}</Badge>}
        </Group>
      </Stack>
      {shop.browserProfileId ? <LaunchCard shop={shop} /> : <Text c="dimmed">{t("workbench.noProfile")}</Text>}
    </Group>
  );
}

/**
 * The workbench's sections, in order, each named as the cloud's workbench capabilities name
 * it: one the cloud marks false is left out; one it does not name, or all while the
 * capabilities cannot be read, is shown.
 */
function WorkbenchCards({ shop, onChanged }: { shop: Shop; onChanged: () => void }) {
  const capabilities = useCloudRead(["workbench-capabilities"], workbenchCapabilities);
  const sections: [string, ReactNode][] = [
    ["sync", <SyncCard shop={shop} />],
    ["presence", <PresenceCard shop={shop} />],
    ["storeProfile", <StoreProfileCard shop={shop} />],
    ["credentials", <CredentialsCard shop={shop} />],
    ["notes", <NotesCard shop={shop} />],
    ["linkedAccounts", <LinkedAccountsCard shop={shop} />],
    ["twoFactor", <TwoFactorCard shop={shop} />],
    ["mailbox", <MailboxCard shop={shop} />],
    ["inbox", <InboxCard shop={shop} />],
    ["network", <NetworkCard shop={shop} onChanged={onChanged} />],
    ["kernel", <KernelCard shop={shop} />],
    ["browserState", <BrowserStateCard shop={shop} />],
    ["browserData", <BrowserDataCard shop={shop} />],
    ["accountLinks", <AccountLinksCard shop={shop} />],
    ["shares", <SharesCard shop={shop} />],
    ["links", <RelatedLinks shop={shop} />],
    ["passkeys", <PasskeyCard shop={shop} />],
    ["provisionProfile", <ProvisionProfileCard shop={shop} />],
    ["activity", <ActivityCard shop={shop} />],
  ];
  return (
    <>
      {sections
        .filter(([key]) => capabilities.data?.[key] !== false)
        .map(([key, card]) => (
          <Fragment key={key}>{card}</Fragment>
        ))}
    </>
  );
}

// The seller-account list: tabs, search and type filter, per-account browser control with
// the sync badge, star, delete and restore, and the import.
import { FailureNotice } from "../../components/FailureNotice";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { Button, Group, Select, Stack, Table, Tabs, Text, TextInput, Title, ActionIcon } from "@mantine/core";
import { IconStar, IconStarFilled } from "@tabler/icons-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router-dom";
import { api } from "../../api/client";
import { recentAccounts } from "../../accounts/recent";
import { checkBrowser, downloadBrowser, useBrowserDownload } from "../../browser/download";
import { runningBrowsers } from "../../browser/launch";
import { loading, note, replaceable, tr } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { errorText } from "../../native/errorText";
import { useNativeEvent } from "../../native/events";
import { holdsAny, useAuth } from "../../auth/useAuth";
import { accountStatus, useAccountStatus } from "../../sync/store";
import { SyncBadge } from "../../sync/SyncCentre";
import { API_BASE } from "../../config";
import { accessTokenForCall } from "../../auth/session";
import { i18next } from "../../i18n";
import { ImportDialog } from "./ImportDialog";
import { listShops, tabOf, type AccountTab, type Shop } from "./shops";
import { useBrowserControl } from "./useBrowserControl";

const ACCOUNT_TYPES = ["ecommerce_backend", "ecommerce_frontend", "payment", "email", "plugin", "remote"];

function BrowserButton({ shop, running, busy, onLaunch, onStop }: { shop: Shop; running: boolean; busy: boolean; onLaunch: () => void; onStop: () => void }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const download = useBrowserDownload();
  if (!shop.browserProfileId) {
    return (
      <Button size="compact-sm" variant="default" onClick={() => navigate(`/accounts/${encodeURIComponent(shop.id)}`)} data-testid="complete-config">
        {t("completeConfig")}
      </Button>
    );
  }
  if (running) {
    return (
      <Button size="compact-sm" color="red" variant="light" loading={busy} onClick={onStop} data-testid="stop-browser">
        {t("stop")}
      </Button>
    );
  }
  if (download.checking || download.downloading || !download.installed) {
    const label = download.checking
      ? t("checkingBrowser")
      : download.downloading
        ? download.percent > 0
          ? `${Math.round(download.percent)}%`
          : t("downloadingBrowser")
        : t("downloadBrowser");
    return (
      <Button
        size="compact-sm"
        variant="light"
        loading={download.checking}
        disabled={download.checking || download.downloading}
        data-testid="download-browser"
        data-percent={download.percent}
        onClick={() =>
          void downloadBrowser().then(
            () => note(t("toast.browserDownloadDone"), "success"),
            (error) => {
              // The native side's text (a parser's complaint, an address) is for the log only.
              console.warn("[browser-download] failed:", errorText(error));
              note(t("toast.browserDownloadFailed"), "error");
            },
          )
        }
      >
        {label}
      </Button>
    );
  }
  return (
    <Button size="compact-sm" loading={busy} onClick={onLaunch} data-testid="launch-browser">
      {t("launch")}
    </Button>
  );
}

async function oneClickLogin(shop: Shop, start: (shop: Shop) => Promise<void>): Promise<void> {
  const hide = loading(tr("accounts:autoLogin.starting"));
  try {
    const url = (await runningBrowsers()).find((b) => b.accountId === shop.id)?.cdpUrl?.trim();
    if (!url) {
      hide();
      await start(shop);
      return;
    }
    const jwt = (await accessTokenForCall()) ?? "";
    await desktopInvoke("login_account_cmd", { shopId: shop.id, cdpUrl: url, base: API_BASE, jwt, locale: i18next.language });
  } catch (error) {
    note(`${tr("accounts:autoLogin.failed")}: ${errorText(error)}`, "error");
  } finally {
    hide();
  }
}

export default function AccountsPage() {
  const { t } = useTranslation("accounts");
  const location = useLocation();
  const navigate = useNavigate();
  const auth = useAuth();
  const tab = tabOf(location.search);
  const [shops, setShops] = useState<Shop[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [search, setSearch] = useState("");
  const [type, setType] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [generation, setGeneration] = useState(0);
  useReloadOnRecovery(loadError !== null, () => setGeneration((g) => g + 1));
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  const control = useBrowserControl(reload);
  const status = useAccountStatus();

  useEffect(() => {
    if (isDesktop()) void checkBrowser();
  }, []);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const recent = tab === "recent" ? recentAccounts() : [];
    const read = tab === "recent" && recent.length === 0 ? Promise.resolve([]) : listShops({ tab, search, accountType: type ?? undefined, ids: tab === "recent" ? recent.map((r) => r.id) : undefined });
    read.then(
      (list) => {
        if (!live) return;
        const ordered = tab === "recent" ? recent.map((r) => list.find((s) => s.id === r.id)).filter((s): s is Shop => Boolean(s)) : list;
        setShops(ordered);
        setLoadError(null);
        setLoading(false);
        if (accountStatus.register(ordered.map((s) => ({ id: s.id, name: s.name, browserProfileId: s.browserProfileId ?? null })))) void accountStatus.refresh();
      },
      (error) => {
        if (!live) return;
        setLoadError(error ?? new Error("load failed"));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [tab, search, type, generation]);

  // One toast per account for the automatic login's phases; each phase replaces the last.
  useNativeEvent<{ shopId?: string; phase?: string; error?: string }>("auto-login-phase", (event) => {
    const id = `auto-login-${event?.shopId ?? ""}`;
    switch (event?.phase) {
      case "waiting-otp":
        replaceable(id, t("autoLogin.waitingOtp"), { icon: "📨" });
        break;
      case "submitting":
        replaceable(id, t("autoLogin.submitting"), { loading: true });
        break;
      case "done":
        replaceable(id, t("autoLogin.done"), { kind: "success" });
        break;
      case "already":
        replaceable(id, t("autoLogin.already"), { icon: "✅" });
        break;
      case "error":
        replaceable(id, `${t("autoLogin.failed")}: ${event.error || t("toast.unknownError")}`, { kind: "error" });
        break;
    }
  });

  const rowsById = useMemo(() => new Map(status.rows.map((r) => [r.accountId, r])), [status.rows]);
  const canManage = holdsAny(auth, ["shop:account:manage"]);

  const star = async (shop: Shop) => {
    try {
      await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/star`, { starred: !shop.starred });
      reload();
    } catch (error) {
      note(errorText(error), "error");
    }
  };
  const remove = async (shop: Shop) => {
    try {
      if (tab === "trash") await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/restore`, {});
      else await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      reload();
    } catch (error) {
      note(errorText(error), "error");
    }
  };

  return (
    <Stack gap="md" data-testid="accounts-page">
      <Group justify="space-between">
        <Title order={2} data-testid="page-title">
          {t(`tabs.${tab}`)}
        </Title>
        {canManage && (
          <Button variant="light" onClick={() => setImporting(true)} data-testid="import-open">
            {t("import.title")}
          </Button>
        )}
      </Group>
      <Tabs value={tab} onChange={(value) => navigate(value === "all" ? "/accounts" : `/accounts?tab=${value}`)}>
        <Tabs.List>
          {(["all", "starred", "recent", ...(canManage ? ["trash"] : [])] as AccountTab[]).map((name) => (
            <Tabs.Tab key={name} value={name}>
              {t(`tabs.${name}`)}
            </Tabs.Tab>
          ))}
        </Tabs.List>
      </Tabs>
      <Group>
        <TextInput placeholder={t("searchPlaceholder")} value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="account-search" />
        <Select
          placeholder={t("columns.type")}
          clearable
          value={type}
          onChange={setType}
          data={ACCOUNT_TYPES.map((value) => ({ value, label: t(`types.${value}`) }))}
        />
      </Group>
      {loadError !== null && <FailureNotice error={loadError} what={t("list.loadWhat")} testId="list-error" onRetry={() => setGeneration((g) => g + 1)} />}
      {!loading && shops.length === 0 && !loadError && (
        <Text c="dimmed" data-testid="empty-state">
          {t("empty")}
        </Text>
      )}
      {shops.length > 0 && (
        <Table highlightOnHover data-testid="account-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th />
              <Table.Th>{t("columns.name")}</Table.Th>
              <Table.Th>{t("columns.platform")}</Table.Th>
              <Table.Th>{t("columns.sync")}</Table.Th>
              <Table.Th>{t("columns.browser")}</Table.Th>
              <Table.Th>{t("columns.actions")}</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {shops.map((shop) => {
              const pid = control.running[shop.id];
              return (
                <Table.Tr key={shop.id} data-testid="account-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
                  <Table.Td>
                    <ActionIcon variant="subtle" color="yellow" aria-label="star" onClick={() => void star(shop)}>
                      {shop.starred ? <IconStarFilled size={16} /> : <IconStar size={16} />}
                    </ActionIcon>
                  </Table.Td>
                  <Table.Td>
                    <Button variant="subtle" size="compact-sm" onClick={() => navigate(`/accounts/${encodeURIComponent(shop.id)}`)}>
                      {shop.name ?? shop.id}
                    </Button>
                  </Table.Td>
                  <Table.Td>
                    {shop.platform ?? shop.platformId ?? ""} {shop.marketplace ?? ""}
                  </Table.Td>
                  <Table.Td>{isDesktop() && <SyncBadge row={rowsById.get(shop.id)} />}</Table.Td>
                  <Table.Td>
                    <Stack gap={2}>
                      <Text size="xs" data-testid="running-state">
                        {pid !== undefined ? t("runningPid", { pid }) : t("stopped")}
                      </Text>
                      {control.errors[shop.id] && (
                        <Text size="xs" c="red" data-testid="row-error">
                          {control.errors[shop.id]}
                        </Text>
                      )}
                    </Stack>
                  </Table.Td>
                  <Table.Td>
                    <Group gap={6} wrap="nowrap">
                      {tab !== "trash" && (
                        <BrowserButton
                          shop={shop}
                          running={pid !== undefined}
                          busy={Boolean(control.busy[shop.id])}
                          onLaunch={() => void control.start({ id: shop.id, browserProfileId: shop.browserProfileId, name: shop.name })}
                          onStop={() => void control.stop({ id: shop.id, browserProfileId: shop.browserProfileId, name: shop.name })}
                        />
                      )}
                      {tab !== "trash" && shop.browserProfileId && isDesktop() && (
                        <Button size="compact-sm" variant="default" onClick={() => void oneClickLogin(shop, (s) => control.start({ id: s.id, browserProfileId: s.browserProfileId, name: s.name }))} data-testid="auto-login">
                          {t("autoLogin.action")}
                        </Button>
                      )}
                      {canManage && (
                        <Button size="compact-sm" variant="subtle" color={tab === "trash" ? "blue" : "red"} onClick={() => void remove(shop)}>
                          {tab === "trash" ? t("restore") : t("delete")}
                        </Button>
                      )}
                    </Group>
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
      {importing && <ImportDialog onClose={() => setImporting(false)} onImported={reload} />}
    </Stack>
  );
}

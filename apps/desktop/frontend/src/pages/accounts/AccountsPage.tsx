// The seller-account list: the base and account-type tabs, search and filters, per-account
// browser control with the sync badge, exit-IP binding (also over selected rows), tags,
// the account's other pages, delete and restore, and the import.
import { FailureNotice } from "../../components/FailureNotice";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { ActionIcon, Badge, Button, Checkbox, Group, Menu, Select, Stack, Table, Tabs, Text, TextInput, Title, UnstyledButton } from "@mantine/core";
import { IconDots, IconStar, IconStarFilled } from "@tabler/icons-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router-dom";
import { api } from "../../api/client";
import { recentAccounts } from "../../accounts/recent";
import { checkBrowser, downloadBrowser, downloadFailureText, useBrowserDownload } from "../../browser/download";
import { runningBrowsers } from "../../browser/launch";
import { loading, note, replaceable, tr } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { errorText } from "../../native/errorText";
import { failureText } from "../../wire/failure";
import { useNativeEvent } from "../../native/events";
import { holdsAny, useAuth } from "../../auth/useAuth";
import { accountStatus, useAccountStatus } from "../../sync/store";
import { SyncBadge } from "../../sync/SyncCentre";
import { API_BASE } from "../../config";
import { accessTokenForCall } from "../../auth/session";
import { i18next } from "../../i18n";
import { ImportDialog } from "./ImportDialog";
import { BASE_TABS, listShops, tabOf, TYPE_TABS, typeOfTab, type AccountTab, type Shop } from "./shops";
import { useBrowserControl } from "./useBrowserControl";
import { useConfirm } from "./useConfirm";
import { BindIpDialog, ExtensionsDialog, TagsDialog, TagsPanel } from "./AccountDialogs";
import { deletePreview, exitIpText } from "../../accounts/families";
import { badgeRow } from "../../accounts/listRules";
import { onAccountProvision } from "../../api/realtime";
import { ACCOUNT_TYPES } from "../../accounts/wizard";

// Fixed widths: a row's buttons stay where they are whatever its state. The table fits the
// main column of the default 1280 x 800 window (960 px beside the rail and the side panel):
// the account's column (its name, platform and site, and tags) has what the fixed columns
// leave. Nothing is cut to fit: a long name, a tag, a sync state or a button's label in
// either language wraps onto another line of its row. Narrower, the table scrolls sideways
// and the actions column stays in sight at its right edge.
const BUTTON_WIDTH = 96;
const SIDE_BUTTON_WIDTH = 84;
const ACTIONS_WIDTH = BUTTON_WIDTH + 2 * SIDE_BUTTON_WIDTH + 28 + 3 * 6 + 20;
const COLUMN_WIDTHS: (number | undefined)[] = [36, 36, undefined, 112, 128, 92, ACTIONS_WIDTH];
const TABLE_MIN_WIDTH = COLUMN_WIDTHS.reduce<number>((sum, w) => sum + (w ?? 200), 0);
const STICKY_ACTIONS = { position: "sticky", right: 0, zIndex: 1, background: "var(--mantine-color-body)" } as const;
/** A button or badge whose words wrap onto a second line rather than being cut. */
const WRAPPING = {
  root: { height: "auto", minHeight: 26, paddingTop: 2, paddingBottom: 2 },
  label: { whiteSpace: "normal", overflow: "visible", textAlign: "center", lineHeight: 1.2, overflowWrap: "anywhere" },
} as const;
const WRAPPING_BADGE = { root: { height: "auto", maxWidth: "100%" }, label: { whiteSpace: "normal", overflow: "visible", overflowWrap: "anywhere", lineHeight: 1.3 } } as const;

function BrowserButton({ shop, running, busy, onLaunch, onStop }: { shop: Shop; running: boolean; busy: boolean; onLaunch: () => void; onStop: () => void }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const download = useBrowserDownload();
  if (!shop.browserProfileId) {
    return (
      <Button size="compact-sm" variant="default" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => navigate(`/accounts/${encodeURIComponent(shop.id)}`)} data-testid="complete-config">
        {t("completeConfig")}
      </Button>
    );
  }
  if (running) {
    return (
      <Button size="compact-sm" color="red" variant="light" w={BUTTON_WIDTH} styles={WRAPPING} loading={busy} onClick={onStop} data-testid="stop-browser">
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
        w={BUTTON_WIDTH}
        styles={WRAPPING}
        loading={download.checking}
        disabled={download.checking || download.downloading}
        data-testid="download-browser"
        data-percent={download.percent}
        onClick={() =>
          void downloadBrowser().then(
            () => note(t("toast.browserDownloadDone"), "success"),
            (error) => {
              // The native side's text (a parser's complaint, an address) is for the log only;
              // the person reads the words of its cause.
              console.warn("[browser-download] failed:", errorText(error));
              note(downloadFailureText(error, i18next.t), "error", 10000);
            },
          )
        }
      >
        {label}
      </Button>
    );
  }
  return (
    <Button size="compact-sm" w={BUTTON_WIDTH} styles={WRAPPING} loading={busy} onClick={onLaunch} data-testid="launch-browser">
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
    note(`${tr("accounts:autoLogin.failed")}: ${failureText(error, i18next.t)}`, "error");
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
  const [tag, setTag] = useState<string | null>(null);
  const [knownTags, setKnownTags] = useState<string[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [binding, setBinding] = useState<Shop[] | null>(null);
  const [tagging, setTagging] = useState<Shop | null>(null);
  const [extensionsOf, setExtensionsOf] = useState<Shop | null>(null);
  const [importing, setImporting] = useState(false);
  const [generation, setGeneration] = useState(0);
  useReloadOnRecovery(loadError !== null, () => setGeneration((g) => g + 1));
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  const control = useBrowserControl(reload);
  const status = useAccountStatus();
  const confirm = useConfirm();

  useEffect(() => {
    if (isDesktop()) void checkBrowser();
  }, []);

  // New accounts being provisioned show their state; each event re-reads the list.
  useEffect(() => onAccountProvision(() => reload()), [reload]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const recent = tab === "recent" ? recentAccounts() : [];
    const read =
      tab === "recent" && recent.length === 0
        ? Promise.resolve([])
        : listShops({ tab, search, accountType: type ?? undefined, tag: tag ?? undefined, ids: tab === "recent" ? recent.map((r) => r.id) : undefined });
    read.then(
      (list) => {
        if (!live) return;
        const ordered = tab === "recent" ? recent.map((r) => list.find((s) => s.id === r.id)).filter((s): s is Shop => Boolean(s)) : list;
        setShops(ordered);
        setSelected((before) => new Set([...before].filter((id) => ordered.some((s) => s.id === id))));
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
  }, [tab, search, type, tag, generation]);

  // The tags in use, for the filter and the tag tab (read from the whole list, not the filtered one).
  useEffect(() => {
    let live = true;
    listShops({ tab: "all" }).then(
      (all) => live && setKnownTags([...new Set(all.flatMap((s) => (Array.isArray(s.tags) ? s.tags.filter((x): x is string => typeof x === "string") : [])))].sort()),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [generation]);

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
        replaceable(id, `${t("autoLogin.failed")}: ${event.error ? failureText(event.error, i18next.t) : t("toast.unknownError")}`, { kind: "error" });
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
      note(failureText(error, i18next.t), "error");
    }
  };
  const remove = async (shop: Shop) => {
    let preview = { name: shop.name ?? shop.id, linkedAccounts: 0, exitIp: null as string | null };
    try {
      preview = { ...preview, ...(await deletePreview(shop.id)), name: shop.name ?? shop.id };
    } catch (error) {
      console.warn("[accounts] delete preview unavailable:", error);
    }
    const lines = [t("remove.message", { name: preview.name })];
    if (preview.linkedAccounts > 0) lines.push(t("remove.links", { count: preview.linkedAccounts }));
    if (preview.exitIp) lines.push(t("remove.ip", { ip: preview.exitIp }));
    if (!(await confirm.ask({ title: t("remove.title"), message: lines.join("\n"), confirmLabel: t("remove.confirm") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      note(t("remove.done"), "success");
      reload();
    } catch (error) {
      note(t("remove.failed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  const restore = async (shop: Shop) => {
    try {
      await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/restore`, {});
      note(t("remove.restored"), "success");
      reload();
    } catch (error) {
      note(t("remove.restoreFailed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  const removeForever = async (shop: Shop) => {
    if (!(await confirm.ask({ title: t("remove.foreverTitle"), message: t("remove.foreverMessage", { name: shop.name ?? shop.id }), confirmLabel: t("actions.deleteForever") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}/permanent`);
      note(t("remove.done"), "success");
      reload();
    } catch (error) {
      note(t("remove.failed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  const toggle = (id: string, on: boolean) =>
    setSelected((before) => {
      const next = new Set(before);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const selectedShops = shops.filter((s) => selected.has(s.id));
  const allTabs: AccountTab[] = [...BASE_TABS.filter((n) => n !== "trash" || canManage), ...TYPE_TABS];
  const detail = (shop: Shop, section?: string) => navigate(`/accounts/${encodeURIComponent(shop.id)}${section ? `#${section}` : ""}`);
  // The fingerprint is its browser profile's: shown there; an account without one opens its workbench.
  const fingerprint = (shop: Shop) =>
    shop.browserProfileId
      ? navigate(`/profiles?profileId=${encodeURIComponent(shop.browserProfileId)}&tab=fingerprint`)
      : detail(shop, "fingerprint");

  return (
    <Stack gap="md" data-testid="accounts-page">
      <Group justify="space-between">
        <Title order={2} data-testid="page-title">
          {(BASE_TABS as readonly string[]).includes(tab) ? t(`tabs.${tab}`) : t(`typeTabs.${tab}`)}
        </Title>
        {canManage && (
          <Group gap="xs">
            <Button onClick={() => navigate("/accounts/add")} data-testid="add-account">
              {t("add")}
            </Button>
            <Button variant="light" onClick={() => setImporting(true)} data-testid="import-open">
              {t("import.title")}
            </Button>
          </Group>
        )}
      </Group>
      <Tabs value={tab} onChange={(value) => navigate(value === "all" ? "/accounts" : `/accounts?tab=${value}`)}>
        <Tabs.List>
          {allTabs.map((name) => (
            <Tabs.Tab key={name} value={name} data-testid={`tab-${name}`}>
              {(BASE_TABS as readonly string[]).includes(name) ? t(`tabs.${name}`) : t(`typeTabs.${name}`)}
            </Tabs.Tab>
          ))}
        </Tabs.List>
      </Tabs>
      {tab === "tags" && <TagsPanel tags={knownTags} selected={tag} onPick={setTag} onChanged={reload} canManage={canManage} />}
      <Group>
        <TextInput placeholder={t("searchPlaceholder")} value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="account-search" />
        {!typeOfTab(tab) && (
          <Select
            placeholder={t("columns.type")}
            clearable
            value={type}
            onChange={setType}
            data={ACCOUNT_TYPES.map((value) => ({ value, label: t(`types.${value}`) }))}
            data-testid="type-filter"
          />
        )}
        <Select placeholder={t("filters.tag")} clearable value={tag} onChange={setTag} data={knownTags} data-testid="tag-filter" />
      </Group>
      {selected.size > 0 && (
        <Group data-testid="batch-bar">
          <Text size="sm" data-testid="batch-count">
            {t("batch.selected", { count: selected.size })}
          </Text>
          {canManage && (
            <Button size="compact-sm" onClick={() => setBinding(selectedShops)} data-testid="batch-bind-ip">
              {t("batch.bindIp")}
            </Button>
          )}
          <Button size="compact-sm" variant="subtle" onClick={() => setSelected(new Set())}>
            {t("batch.clear")}
          </Button>
        </Group>
      )}
      {loadError !== null && <FailureNotice error={loadError} what={t("list.loadWhat")} testId="list-error" onRetry={() => setGeneration((g) => g + 1)} />}
      {!loading && shops.length === 0 && !loadError && (
        <Text c="dimmed" data-testid="empty-state">
          {t("empty")}
        </Text>
      )}
      {shops.length > 0 && (
        <div style={{ overflowX: "auto" }} data-testid="account-table-scroll">
        <Table highlightOnHover data-testid="account-table" style={{ tableLayout: "fixed", minWidth: TABLE_MIN_WIDTH }}>
          <colgroup>
            {COLUMN_WIDTHS.map((w, i) => (
              <col key={i} style={w === undefined ? undefined : { width: w }} />
            ))}
          </colgroup>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>
                <Checkbox
                  aria-label={t("columns2.select")}
                  checked={selected.size > 0 && selected.size === shops.length}
                  indeterminate={selected.size > 0 && selected.size < shops.length}
                  onChange={(e) => setSelected(e.currentTarget.checked ? new Set(shops.map((s) => s.id)) : new Set())}
                  data-testid="select-all"
                />
              </Table.Th>
              <Table.Th />
              <Table.Th>{t("columns.name")}</Table.Th>
              <Table.Th>{t("columns2.ip")}</Table.Th>
              <Table.Th>{t("columns.sync")}</Table.Th>
              <Table.Th>{t("columns.browser")}</Table.Th>
              <Table.Th style={STICKY_ACTIONS}>{t("columns.actions")}</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {shops.map((shop) => {
              const pid = control.running[shop.id];
              const ip = exitIpText(shop.exitIp);
              const tags = Array.isArray(shop.tags) ? shop.tags.filter((x): x is string => typeof x === "string") : [];
              const provisioning = shop.provisionStatus === "provisioning" || shop.provisionStatus === "failed" ? shop.provisionStatus : null;
              return (
                <Table.Tr key={shop.id} data-testid="account-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
                  <Table.Td>
                    <Checkbox aria-label={t("columns2.select")} checked={selected.has(shop.id)} onChange={(e) => toggle(shop.id, e.currentTarget.checked)} data-testid="row-select" />
                  </Table.Td>
                  <Table.Td>
                    <ActionIcon variant="subtle" color="yellow" aria-label="star" onClick={() => void star(shop)}>
                      {shop.starred ? <IconStarFilled size={16} /> : <IconStar size={16} />}
                    </ActionIcon>
                  </Table.Td>
                  <Table.Td>
                    <Stack gap={2} align="flex-start">
                      <UnstyledButton onClick={() => detail(shop)} className="account-name" data-testid="account-name">
                        {shop.name ?? shop.id}
                      </UnstyledButton>
                      <Text size="xs" c="dimmed" data-testid="row-platform">
                        {[shop.platform ?? shop.platformId, shop.marketplace].filter(Boolean).join(" · ")}
                      </Text>
                      {provisioning && (
                        <Badge size="xs" color={provisioning === "failed" ? "red" : "blue"} variant="light" styles={WRAPPING_BADGE} data-testid="provision-badge" title={shop.provisionError ?? undefined}>
                          {t(`provision.${provisioning}`)}
                        </Badge>
                      )}
                      {tags.length > 0 && (
                        <Group gap={4} data-testid="row-tags">
                          {tags.map((x) => (
                            <Badge key={x} size="xs" variant="outline" tt="none" styles={WRAPPING_BADGE} data-testid="row-tag">
                              {x}
                            </Badge>
                          ))}
                        </Group>
                      )}
                    </Stack>
                  </Table.Td>
                  <Table.Td>
                    <Text size="xs" data-testid="row-ip">
                      {ip || "—"}
                    </Text>
                  </Table.Td>
                  <Table.Td>{isDesktop() && <SyncBadge wrap row={badgeRow(rowsById.get(shop.id), pid === undefined && Boolean(control.stopped[shop.id]))} />}</Table.Td>
                  <Table.Td>
                    <Stack gap={2}>
                      <Text size="xs" data-testid="running-state">
                        {pid !== undefined ? t("runningPid", { pid }) : t("stopped")}
                      </Text>
                      {control.errors[shop.id] && (
                        <Text size="xs" c="red" data-testid="row-error" lineClamp={2}>
                          {control.errors[shop.id]}
                        </Text>
                      )}
                    </Stack>
                  </Table.Td>
                  <Table.Td style={STICKY_ACTIONS}>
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
                      {tab !== "trash" && isDesktop() && (
                        <Button
                          size="compact-sm"
                          variant="default"
                          w={SIDE_BUTTON_WIDTH}
                          styles={WRAPPING}
                          disabled={!shop.browserProfileId}
                          onClick={() => void oneClickLogin(shop, (s) => control.start({ id: s.id, browserProfileId: s.browserProfileId, name: s.name }))}
                          data-testid="auto-login"
                        >
                          {t("autoLogin.action")}
                        </Button>
                      )}
                      {tab !== "trash" && canManage && (
                        <Button size="compact-sm" variant="light" w={SIDE_BUTTON_WIDTH} styles={WRAPPING} onClick={() => setBinding([shop])} data-testid="bind-ip">
                          {ip ? t("actions.rebindIp") : t("actions.bindIp")}
                        </Button>
                      )}
                      {tab === "trash" && canManage && (
                        <>
                          <Button size="compact-sm" variant="light" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => void restore(shop)} data-testid="restore">
                            {t("restore")}
                          </Button>
                          <Button size="compact-sm" variant="subtle" color="red" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => void removeForever(shop)} data-testid="delete-forever">
                            {t("actions.deleteForever")}
                          </Button>
                        </>
                      )}
                      {tab !== "trash" && (
                        <Menu position="bottom-end" withinPortal>
                          <Menu.Target>
                            <ActionIcon variant="subtle" aria-label={t("actions.more")} data-testid="row-menu">
                              <IconDots size={16} />
                            </ActionIcon>
                          </Menu.Target>
                          <Menu.Dropdown>
                            {pid !== undefined && (
                              <Menu.Item onClick={() => void control.start({ id: shop.id, browserProfileId: shop.browserProfileId, name: shop.name })} data-testid="action-focus">
                                {t("actions.focus")}
                              </Menu.Item>
                            )}
                            <Menu.Item onClick={() => fingerprint(shop)} data-testid="action-fingerprint">
                              {t("actions.fingerprint")}
                            </Menu.Item>
                            <Menu.Item onClick={() => navigate(`/health?accountId=${encodeURIComponent(shop.id)}`)} data-testid="action-health">
                              {t("actions.health")}
                            </Menu.Item>
                            <Menu.Item onClick={() => navigate(`/recordings?accountId=${encodeURIComponent(shop.id)}`)} data-testid="action-recordings">
                              {t("actions.recordings")}
                            </Menu.Item>
                            <Menu.Item disabled={!shop.browserProfileId} onClick={() => setExtensionsOf(shop)} data-testid="action-extensions">
                              {t("actions.extensionSync")}
                            </Menu.Item>
                            {canManage && (
                              <Menu.Item onClick={() => setTagging(shop)} data-testid="action-tags">
                                {t("actions.tags")}
                              </Menu.Item>
                            )}
                            {canManage && (
                              <Menu.Item color="red" onClick={() => void remove(shop)} data-testid="action-delete">
                                {t("delete")}
                              </Menu.Item>
                            )}
                          </Menu.Dropdown>
                        </Menu>
                      )}
                    </Group>
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
        </div>
      )}
      {importing && <ImportDialog onClose={() => setImporting(false)} onImported={reload} />}
      {binding && (
        <BindIpDialog
          shops={binding}
          onClose={() => setBinding(null)}
          onBound={() => {
            setBinding(null);
            setSelected(new Set());
            reload();
          }}
        />
      )}
      {tagging && (
        <TagsDialog
          key={tagging.id}
          shop={tagging}
          known={knownTags}
          onClose={() => setTagging(null)}
          onSaved={() => {
            setTagging(null);
            reload();
          }}
        />
      )}
      {extensionsOf?.browserProfileId && <ExtensionsDialog profileId={extensionsOf.browserProfileId} onClose={() => setExtensionsOf(null)} />}
      {confirm.dialog}
    </Stack>
  );
}

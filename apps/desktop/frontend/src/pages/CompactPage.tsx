// The compact window: accounts (search by account, IP or site; launch and stop; exit-IP
// binding; trash), recent AI tasks, devices and exit IPs, and a user menu with sign-out
// and the way back to the full window.
import { ActionIcon, Badge, Button, Group, Menu, ScrollArea, Stack, Switch, Tabs, Text, TextInput, Title } from "@mantine/core";
import { IconMinus, IconUser, IconX } from "@tabler/icons-react";
import { Fragment, useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { agentTasks, customDevices, exitIps, exitIpText, type AgentTask, type Device, type ExitIp } from "../accounts/families";
import { recordRecent } from "../accounts/recent";
import { api } from "../api/client";
import { stopMailPull } from "../app/desktopLinks";
import { enterNormal, pinned, setPinned } from "../app/windowMode";
import { signOut } from "../auth/session";
import { launch, runningBrowsers, stopAccount } from "../browser/launch";
import { note } from "../browser/toasts";
import { isDesktop, rawInvoke } from "../native/bridge";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { statusWords } from "../i18n/cloudWords";
import { BindIpDialog } from "./accounts/AccountDialogs";
import { listShops, type Shop } from "./accounts/shops";
import { useConfirm } from "./accounts/useConfirm";

const FAILURE_MS = 5_000;

/** The parts that are there, joined by " · ": the cloud's data apart from the app's words. */
function dotted(parts: React.ReactNode[]): React.ReactNode[] {
  return parts.filter(Boolean).flatMap((part, i) => (i === 0 ? [<Fragment key={i}>{part}</Fragment>] : [" · ", <Fragment key={i}>{part}</Fragment>]));
}

function AccountsTab({ onLeave }: { onLeave: (path: string) => void }) {
  const { t } = useTranslation("compact");
  const [search, setSearch] = useState("");
  const [shops, setShops] = useState<Shop[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [binding, setBinding] = useState<Shop | null>(null);
  const [generation, setGeneration] = useState(0);
  const confirm = useConfirm();
  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  useEffect(() => {
    let live = true;
    listShops({ tab: "all", search }).then(
      (list) => {
        if (!live) return;
        setShops(list);
        setError(null);
      },
      (e) => live && setError(failureText(e, i18next.t)),
    );
    return () => {
      live = false;
    };
  }, [search, generation]);

  useEffect(() => {
    if (!isDesktop()) return;
    runningBrowsers().then(
      (list) => {
        const marks: Record<string, number> = {};
        for (const entry of list) if (entry.accountId && typeof entry.pid === "number") marks[entry.accountId] = entry.pid;
        setRunning((before) => ({ ...marks, ...before }));
      },
      (e) => console.warn("[compact] get_running_browsers failed:", e),
    );
  }, []);

  const hold = (id: string, on: boolean) => setBusy((b) => ({ ...b, [id]: on }));
  const start = async (shop: Shop) => {
    if (busy[shop.id]) return;
    hold(shop.id, true);
    try {
      const result = await launch({ id: shop.id, browserProfileId: shop.browserProfileId });
      if (result) {
        if (typeof result.pid === "number") setRunning((r) => ({ ...r, [shop.id]: result.pid as number }));
        recordRecent(shop.id);
      }
    } catch (e) {
      note(t("launchFailed", { error: failureText(e, i18next.t) }), "error", FAILURE_MS);
    } finally {
      hold(shop.id, false);
    }
  };
  const stop = async (shop: Shop) => {
    if (busy[shop.id]) return;
    hold(shop.id, true);
    try {
      await stopAccount(shop.id);
    } catch (e) {
      note(t("stopFailed", { error: failureText(e, i18next.t) }), "error", FAILURE_MS);
    } finally {
      setRunning(({ [shop.id]: _gone, ...rest }) => rest);
      hold(shop.id, false);
    }
  };
  const trash = async (shop: Shop) => {
    if (!(await confirm.ask({ title: t("trash.title"), message: t("trash.message", { name: shop.name ?? shop.id }), confirmLabel: t("trash.confirm") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      note(t("trash.done"), "success");
      reload();
    } catch (e) {
      note(t("trash.failed", { error: failureText(e, i18next.t) }), "error");
    }
  };

  return (
    <Stack gap="xs">
      <TextInput size="xs" placeholder={t("search")} value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="compact-search" />
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      {shops.length === 0 && !error && (
        <Text c="dimmed" size="sm" data-testid="compact-empty">
          {t("empty.accounts")}
        </Text>
      )}
      {shops.map((shop) => {
        const pid = running[shop.id];
        const ip = exitIpText(shop.exitIp);
        return (
          <Stack key={shop.id} gap={2} className="compact-row" data-testid="compact-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
            <Group justify="space-between" wrap="nowrap">
              <Stack gap={0} style={{ minWidth: 0 }}>
                <Text size="sm" fw={600} truncate data-cloud="1">
                  {shop.name ?? shop.id}
                </Text>
                <Text size="xs" c="dimmed" truncate data-cloud="1">
                  {[shop.platform ?? shop.platformId, shop.marketplace, ip].filter(Boolean).join(" · ")}
                </Text>
              </Stack>
              <Text size="xs" data-testid="compact-state">
                {pid !== undefined ? t("state.running", { pid }) : t("state.idle")}
              </Text>
            </Group>
            <Group gap={4} wrap="nowrap">
              {pid !== undefined ? (
                <Button size="compact-xs" color="red" variant="light" w={64} loading={busy[shop.id]} onClick={() => void stop(shop)} data-testid="compact-stop">
                  {t("actions.stop")}
                </Button>
              ) : (
                <Button size="compact-xs" w={64} loading={busy[shop.id]} disabled={!shop.browserProfileId} onClick={() => void start(shop)} data-testid="compact-launch">
                  {t("actions.launch")}
                </Button>
              )}
              <Button size="compact-xs" variant="light" w={64} onClick={() => setBinding(shop)} data-testid="compact-bind-ip">
                {ip ? t("actions.changeIp") : t("actions.bindIp")}
              </Button>
              <Button size="compact-xs" variant="subtle" color="red" w={64} onClick={() => void trash(shop)} data-testid="compact-trash">
                {t("actions.trash")}
              </Button>
              <Button size="compact-xs" variant="subtle" w={64} onClick={() => onLeave(`/accounts/${encodeURIComponent(shop.id)}`)} data-testid="compact-detail">
                {t("actions.detail")}
              </Button>
            </Group>
          </Stack>
        );
      })}
      {binding && (
        <BindIpDialog
          shops={[binding]}
          onClose={() => setBinding(null)}
          onBound={() => {
            setBinding(null);
            reload();
          }}
        />
      )}
      {confirm.dialog}
    </Stack>
  );
}

function AiTab() {
  const { t } = useTranslation("compact");
  const [tasks, setTasks] = useState<AgentTask[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    agentTasks({ limit: 20 }).then(setTasks, (e) => setError(failureText(e, i18next.t)));
  }, []);
  return (
    <Stack gap="xs">
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      {tasks && tasks.length === 0 && (
        <Text c="dimmed" size="sm">
          {t("empty.tasks")}
        </Text>
      )}
      {(tasks ?? []).map((task) => (
        <Group key={task.id} justify="space-between" wrap="nowrap" data-testid="compact-task">
          <Text size="sm" truncate data-cloud="1">
            {task.title || task.id}
          </Text>
          <Badge size="xs" variant="light" tt="none" data-testid="compact-task-status" data-value={task.status}>
            {statusWords(task.status)}
          </Badge>
        </Group>
      ))}
    </Stack>
  );
}

function DevicesTab() {
  const { t } = useTranslation("compact");
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [ips, setIps] = useState<ExitIp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    customDevices().then(setDevices, (e) => setError(failureText(e, i18next.t)));
    exitIps().then(setIps, (e) => setError(failureText(e, i18next.t)));
  }, []);
  return (
    <Stack gap="xs">
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      <Text size="xs" fw={600}>
        {t("sections.devices")}
      </Text>
      {devices && devices.length === 0 && (
        <Text c="dimmed" size="sm">
          {t("empty.devices")}
        </Text>
      )}
      {(devices ?? []).map((d) => (
        <Group key={d.id} justify="space-between" wrap="nowrap" data-testid="compact-device">
          <Text size="sm" truncate data-cloud="1">
            {d.name || d.id}
          </Text>
          <Text size="xs" c="dimmed">
            {dotted([
              d.address && <span data-cloud="1">{d.address}</span>,
              d.status && (
                <span data-testid="compact-device-status" data-value={d.status}>
                  {statusWords(d.status)}
                </span>
              ),
            ])}
          </Text>
        </Group>
      ))}
      <Text size="xs" fw={600}>
        {t("sections.exitIps")}
      </Text>
      {ips && ips.length === 0 && (
        <Text c="dimmed" size="sm">
          {t("empty.exitIps")}
        </Text>
      )}
      {(ips ?? []).map((ip) => (
        <Group key={ip.id} justify="space-between" wrap="nowrap" data-testid="compact-exit-ip">
          <Text size="sm" data-cloud="1">
            {ip.ip}
          </Text>
          <Text size="xs" c="dimmed">
            {dotted([
              ip.region && <span data-cloud="1">{ip.region}</span>,
              ip.status && (
                <span data-testid="compact-exit-ip-status" data-value={ip.status}>
                  {statusWords(ip.status)}
                </span>
              ),
              ip.boundAccountIds.length > 0 && t("boundAccounts", { count: ip.boundAccountIds.length }),
            ])}
          </Text>
        </Group>
      ))}
    </Stack>
  );
}

export default function CompactPage() {
  const { t } = useTranslation("compact");
  const navigate = useNavigate();
  const [pin, setPin] = useState(pinned);
  const [tab, setTab] = useState<string | null>("accounts");
  const leave = async (path: string) => {
    await enterNormal();
    navigate(path);
  };
  const logout = async () => {
    try {
      await stopMailPull();
      await signOut();
    } catch (reason) {
      note(t("menu.logoutFailed", { error: failureText(reason, i18next.t) }), "error");
    }
  };
  return (
    <div className="compact" data-testid="compact-page">
      <Group justify="space-between" className="compact-bar">
        <Title order={5}>Vorlix Seller</Title>
        <Group gap={4}>
          <Switch
            size="xs"
            label={t("pin")}
            checked={pin}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              setPin(on);
              void setPinned(on);
            }}
          />
          <Menu position="bottom-end">
            <Menu.Target>
              <ActionIcon variant="subtle" aria-label={t("menu.user")} data-testid="compact-user">
                <IconUser size={16} />
              </ActionIcon>
            </Menu.Target>
            <Menu.Dropdown>
              <Menu.Item onClick={() => void leave("/accounts")} data-testid="compact-full-accounts">
                {t("menu.full")}
              </Menu.Item>
              <Menu.Item onClick={() => void leave("/ai")}>{t("menu.ai")}</Menu.Item>
              <Menu.Item onClick={() => void leave("/devices/custom")}>{t("menu.devices")}</Menu.Item>
              <Menu.Item onClick={() => void leave("/personal-settings")}>{t("menu.settings")}</Menu.Item>
              <Menu.Divider />
              <Menu.Item color="red" onClick={() => void logout()} data-testid="compact-logout">
                {t("menu.logout")}
              </Menu.Item>
            </Menu.Dropdown>
          </Menu>
          {isDesktop() && (
            <>
              <ActionIcon variant="subtle" aria-label={t("window.minimize")} onClick={() => void rawInvoke("plugin:window|minimize", { label: "main" })}>
                <IconMinus size={16} />
              </ActionIcon>
              <ActionIcon variant="subtle" aria-label={t("window.close")} onClick={() => void rawInvoke("plugin:window|close", { label: "main" })}>
                <IconX size={16} />
              </ActionIcon>
            </>
          )}
        </Group>
      </Group>
      <Tabs value={tab} onChange={setTab} keepMounted={false}>
        <Tabs.List grow>
          <Tabs.Tab value="accounts" data-testid="compact-tab-accounts">
            {t("tabs.accounts")}
          </Tabs.Tab>
          <Tabs.Tab value="ai" data-testid="compact-tab-ai">
            {t("tabs.ai")}
          </Tabs.Tab>
          <Tabs.Tab value="devices" data-testid="compact-tab-devices">
            {t("tabs.devices")}
          </Tabs.Tab>
        </Tabs.List>
        <ScrollArea.Autosize mah="calc(100vh - 140px)" mt="xs">
          <Tabs.Panel value="accounts">
            <AccountsTab onLeave={(p) => void leave(p)} />
          </Tabs.Panel>
          <Tabs.Panel value="ai">
            <AiTab />
          </Tabs.Panel>
          <Tabs.Panel value="devices">
            <DevicesTab />
          </Tabs.Panel>
        </ScrollArea.Autosize>
      </Tabs>
      <Button variant="light" mt="xs" data-testid="leave-compact" onClick={() => void leave("/accounts")}>
        {t("menu.full")}
      </Button>
    </div>
  );
}

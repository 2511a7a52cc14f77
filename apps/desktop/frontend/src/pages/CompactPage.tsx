// The compact window: accounts (search by account, IP or site; launch and stop; exit-IP
// binding; trash), recent AI tasks, devices and exit IPs, and a user menu with sign-out
// and the way back to the full window.
import { ActionIcon, Badge, Button, Group, Menu, ScrollArea, Stack, Switch, Tabs, Text, TextInput, Title } from "@mantine/core";
import { IconMinus, IconUser, IconX } from "@tabler/icons-react";
import { useCallback, useEffect, useState } from "react";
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
import { failureText } from "../api/failure";
import { i18next } from "../i18n";
import { BindIpDialog } from "./accounts/AccountDialogs";
import { listShops, type Shop } from "./accounts/shops";
import { useConfirm } from "./accounts/useConfirm";
import { statusText } from "./views/Cells";

const FAILURE_MS = 5_000;

function AccountsTab({ onLeave }: { onLeave: (path: string) => void }) {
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
      note(`启动失败：${failureText(e, i18next.t)}`, "error", FAILURE_MS);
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
      note(`停止失败：${failureText(e, i18next.t)}`, "error", FAILURE_MS);
    } finally {
      setRunning(({ [shop.id]: _gone, ...rest }) => rest);
      hold(shop.id, false);
    }
  };
  const trash = async (shop: Shop) => {
    if (!(await confirm.ask({ title: "删除账号", message: `将把账号“${shop.name ?? shop.id}”移入回收站，其浏览器环境保留，可在回收站恢复。`, confirmLabel: "删除" }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      note("已移入回收站", "success");
      reload();
    } catch (e) {
      note(`删除失败：${failureText(e, i18next.t)}`, "error");
    }
  };

  return (
    <Stack gap="xs">
      <TextInput size="xs" placeholder="搜索账号、IP 或站点" value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="compact-search" />
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      {shops.length === 0 && !error && (
        <Text c="dimmed" size="sm" data-testid="compact-empty">
          暂无账号
        </Text>
      )}
      {shops.map((shop) => {
        const pid = running[shop.id];
        const ip = exitIpText(shop.exitIp);
        return (
          <Stack key={shop.id} gap={2} className="compact-row" data-testid="compact-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
            <Group justify="space-between" wrap="nowrap">
              <Stack gap={0} style={{ minWidth: 0 }}>
                <Text size="sm" fw={600} truncate>
                  {shop.name ?? shop.id}
                </Text>
                <Text size="xs" c="dimmed" truncate>
                  {[shop.platform ?? shop.platformId, shop.marketplace, ip].filter(Boolean).join(" · ")}
                </Text>
              </Stack>
              <Text size="xs" data-testid="compact-state">
                {pid !== undefined ? `运行中 · PID ${pid}` : "未运行"}
              </Text>
            </Group>
            <Group gap={4} wrap="nowrap">
              {pid !== undefined ? (
                <Button size="compact-xs" color="red" variant="light" w={64} loading={busy[shop.id]} onClick={() => void stop(shop)} data-testid="compact-stop">
                  停止
                </Button>
              ) : (
                <Button size="compact-xs" w={64} loading={busy[shop.id]} disabled={!shop.browserProfileId} onClick={() => void start(shop)} data-testid="compact-launch">
                  启动
                </Button>
              )}
              <Button size="compact-xs" variant="light" w={64} onClick={() => setBinding(shop)} data-testid="compact-bind-ip">
                {ip ? "更换 IP" : "绑定 IP"}
              </Button>
              <Button size="compact-xs" variant="subtle" color="red" w={64} onClick={() => void trash(shop)} data-testid="compact-trash">
                删除
              </Button>
              <Button size="compact-xs" variant="subtle" w={64} onClick={() => onLeave(`/accounts/${encodeURIComponent(shop.id)}`)} data-testid="compact-detail">
                详情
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
          暂无 AI 任务
        </Text>
      )}
      {(tasks ?? []).map((task) => (
        <Group key={task.id} justify="space-between" wrap="nowrap" data-testid="compact-task">
          <Text size="sm" truncate>
            {task.title || task.id}
          </Text>
          <Badge size="xs" variant="light">
            {statusText(task.status)}
          </Badge>
        </Group>
      ))}
    </Stack>
  );
}

function DevicesTab() {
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
        设备
      </Text>
      {devices && devices.length === 0 && (
        <Text c="dimmed" size="sm">
          暂无设备
        </Text>
      )}
      {(devices ?? []).map((d) => (
        <Group key={d.id} justify="space-between" wrap="nowrap" data-testid="compact-device">
          <Text size="sm" truncate>
            {d.name || d.id}
          </Text>
          <Text size="xs" c="dimmed">
            {[d.address, statusText(d.status)].filter(Boolean).join(" · ")}
          </Text>
        </Group>
      ))}
      <Text size="xs" fw={600}>
        出口 IP
      </Text>
      {ips && ips.length === 0 && (
        <Text c="dimmed" size="sm">
          暂无出口 IP
        </Text>
      )}
      {(ips ?? []).map((ip) => (
        <Group key={ip.id} justify="space-between" wrap="nowrap" data-testid="compact-exit-ip">
          <Text size="sm">{ip.ip}</Text>
          <Text size="xs" c="dimmed">
            {[ip.region, statusText(ip.status), ip.boundAccountIds.length > 0 ? `${ip.boundAccountIds.length} 个账号` : ""].filter(Boolean).join(" · ")}
          </Text>
        </Group>
      ))}
    </Stack>
  );
}

export default function CompactPage() {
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
      note(`退出失败，请重试: ${failureText(reason, i18next.t)}`, "error");
    }
  };
  return (
    <div className="compact" data-testid="compact-page">
      <Group justify="space-between" className="compact-bar">
        <Title order={5}>Vorlix Seller</Title>
        <Group gap={4}>
          <Switch
            size="xs"
            label="置顶"
            checked={pin}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              setPin(on);
              void setPinned(on);
            }}
          />
          <Menu position="bottom-end">
            <Menu.Target>
              <ActionIcon variant="subtle" aria-label="用户菜单" data-testid="compact-user">
                <IconUser size={16} />
              </ActionIcon>
            </Menu.Target>
            <Menu.Dropdown>
              <Menu.Item onClick={() => void leave("/accounts")} data-testid="compact-full-accounts">
                打开完整窗口
              </Menu.Item>
              <Menu.Item onClick={() => void leave("/ai")}>AI 工作台</Menu.Item>
              <Menu.Item onClick={() => void leave("/devices/custom")}>设备管理</Menu.Item>
              <Menu.Item onClick={() => void leave("/personal-settings")}>个人设置</Menu.Item>
              <Menu.Divider />
              <Menu.Item color="red" onClick={() => void logout()} data-testid="compact-logout">
                退出登录
              </Menu.Item>
            </Menu.Dropdown>
          </Menu>
          {isDesktop() && (
            <>
              <ActionIcon variant="subtle" aria-label="最小化" onClick={() => void rawInvoke("plugin:window|minimize", { label: "main" })}>
                <IconMinus size={16} />
              </ActionIcon>
              <ActionIcon variant="subtle" aria-label="关闭" onClick={() => void rawInvoke("plugin:window|close", { label: "main" })}>
                <IconX size={16} />
              </ActionIcon>
            </>
          )}
        </Group>
      </Group>
      <Tabs value={tab} onChange={setTab} keepMounted={false}>
        <Tabs.List grow>
          <Tabs.Tab value="accounts" data-testid="compact-tab-accounts">
            账号
          </Tabs.Tab>
          <Tabs.Tab value="ai" data-testid="compact-tab-ai">
            AI
          </Tabs.Tab>
          <Tabs.Tab value="devices" data-testid="compact-tab-devices">
            设备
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
        打开完整窗口
      </Button>
    </div>
  );
}

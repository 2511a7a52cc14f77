// The compact window: accounts (search by account, IP or site; launch and stop; exit-IP
// binding; trash), recent AI tasks, devices and exit IPs, and a user menu with sign-out
// and the way back to the full window.
import { ActionIcon, Badge, Button, Group, Menu, ScrollArea, Stack, Switch, Tabs, Text, Title } from "@mantine/core";
import { IconMinus, IconUser, IconX } from "@tabler/icons-react";
import { Fragment, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { agentTasks, customDevices, exitIps, type AgentTask, type Device, type ExitIp } from "../accounts/families";
import { stopMailPull } from "../app/desktopLinks";
import { enterNormal, pinned, setPinned } from "../app/windowMode";
import { signOut } from "../auth/session";
import { note } from "../browser/toasts";
import { isDesktop, rawInvoke } from "../native/bridge";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { statusWords } from "../i18n/cloudWords";
import { regionText } from "../views/Cells";
import { AccountsTab } from "./CompactAccounts";

/** The parts that are there, joined by " · ": the cloud's data apart from the app's words. */
function dotted(parts: React.ReactNode[]): React.ReactNode[] {
  return parts.filter(Boolean).flatMap((part, i) => (i === 0 ? [<Fragment key={i}>{part}</Fragment>] : [" · ", <Fragment key={i}>{part}</Fragment>]));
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
              ip.region && <span data-cloud="1">{regionText(ip.region)}</span>,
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
  const [tab, setTab] = useState<string | null>("accounts");
  const leave = async (path: string) => {
    await enterNormal();
    navigate(path);
  };
  return (
    <div className="compact" data-testid="compact-page">
      <CompactBar onLeave={(path) => void leave(path)} />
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

/** The window's bar: pinned on top, the user menu (the full window's pages, sign-out), minimise and close. */
function CompactBar({ onLeave }: { onLeave: (path: string) => void }) {
  const { t } = useTranslation("compact");
  const [pin, setPin] = useState(pinned);
  const logout = async () => {
    try {
      await stopMailPull();
      await signOut();
    } catch (reason) {
      note(t("menu.logoutFailed", { error: failureText(reason, i18next.t) }), "error");
    }
  };
  return (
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
            <Menu.Item onClick={() => onLeave("/accounts")} data-testid="compact-full-accounts">
              {t("menu.full")}
            </Menu.Item>
            <Menu.Item onClick={() => onLeave("/ai")}>{t("menu.ai")}</Menu.Item>
            <Menu.Item onClick={() => onLeave("/devices/custom")}>{t("menu.devices")}</Menu.Item>
            <Menu.Item onClick={() => onLeave("/personal-settings")}>{t("menu.settings")}</Menu.Item>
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
  );
}

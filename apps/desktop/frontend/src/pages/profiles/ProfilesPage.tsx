// Browser profiles: launched on their own (no seller-account login) and stopped by pid.
import { Alert, Button, Checkbox, Group, Stack, Table, Tabs, Text, Title } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router-dom";
import { api } from "../../api/client";
import { endActiveSession, launch, runningBrowsers } from "../../browser/launch";
import { note } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureText } from "../../api/failure";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { failureCodeOf } from "../../native/failure";
import { i18next } from "../../i18n";
import { AutomationPanel } from "./AutomationPanel";
import { AssignmentsPanel, BatchBar, GroupsPanel, ProfileDetail } from "./ProfileAdmin";

interface Profile {
  id: string;
  name?: string;
  groupName?: string;
  sellerAccountId?: string | null;
  status?: string;
  [field: string]: unknown;
}

export default function ProfilesPage() {
  const { t } = useTranslation("profiles");
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const busyRef = useRef(new Set<string>());
  const [automation, setAutomation] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [detail, setDetail] = useState<Profile | null>(null);
  const [tab, setTab] = useState<string | null>("profiles");
  // Opened from an account: that account's profile shows its detail (its fingerprint
  // reports when the link asks for them).
  const [params] = useSearchParams();
  const linked = params.get("profileId");
  const [linkedShown, setLinkedShown] = useState(false);
  useEffect(() => {
    if (!linked || linkedShown) return;
    const profile = profiles.find((p) => p.id === linked);
    if (!profile) return;
    setLinkedShown(true);
    setDetail(profile);
  }, [linked, linkedShown, profiles]);

  const [loadFailed, setLoadFailed] = useState(false);
  const load = useCallback(() => {
    api.get<Profile[] | { items?: Profile[] }>("/browser-profiles").then(
      (reply) => {
        setProfiles(Array.isArray(reply) ? reply : (reply?.items ?? []));
        setError(null);
        setLoadFailed(false);
      },
      (e) => {
        setError(failureText(e, i18next.t));
        setLoadFailed(true);
      },
    );
  }, []);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed, load);
  useEffect(() => {
    if (!isDesktop()) return;
    runningBrowsers()
      .then((list) => {
        const marks: Record<string, number> = {};
        for (const entry of list) if (entry.profileId && typeof entry.pid === "number") marks[entry.profileId] = entry.pid;
        setRunning((r) => ({ ...marks, ...r }));
      })
      .catch((e) => console.warn("[ProfilesPage] get_running_browsers failed:", e));
  }, []);

  const hold = (id: string, on: boolean) => {
    if (on) busyRef.current.add(id);
    else busyRef.current.delete(id);
    setBusy((b) => ({ ...b, [id]: on }));
  };

  const start = async (profile: Profile) => {
    if (busyRef.current.has(profile.id)) return;
    hold(profile.id, true);
    try {
      const result = await launch({ id: profile.id, browserProfileId: profile.id }, { profileOnly: true });
      if (typeof result?.pid === "number") setRunning((r) => ({ ...r, [profile.id]: result.pid as number }));
    } catch (e) {
      const code = failureCodeOf(e);
      if (code === "DESKTOP_ONLY") note(t("toast.desktopOnly"), "warning");
      else if (code === "STARTUP_BUSY") note(t("toast.launchBusy"), "warning");
      else note(t("toast.launchFailed", { error: failureText(e, i18next.t) }), "error");
    } finally {
      hold(profile.id, false);
    }
  };

  const stop = async (profile: Profile) => {
    if (busyRef.current.has(profile.id)) return;
    hold(profile.id, true);
    try {
      const pid = running[profile.id];
      if (pid !== undefined) {
        await desktopInvoke("kill_browser", { pid }).catch((e) => console.warn("kill browser process failed:", e));
      }
      setRunning(({ [profile.id]: _gone, ...rest }) => rest);
      await endActiveSession(profile.id).catch((e) => console.warn("stop browser session failed:", e));
    } finally {
      hold(profile.id, false);
    }
  };

  const choose = (id: string, on: boolean) =>
    setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const allChosen = profiles.length > 0 && profiles.every((p) => chosen.has(p.id));

  const list = (
    <Stack gap="sm">
      {error && <Alert color="red">{error}</Alert>}
      {profiles.length === 0 && !error && <Text c="dimmed">{t("empty")}</Text>}
      {chosen.size > 0 && <BatchBar ids={[...chosen]} onDone={load} />}
      {profiles.length > 0 && (
        <Table data-testid="profiles-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>
                <Checkbox
                  aria-label={t("manage.chooseAll")}
                  checked={allChosen}
                  onChange={(e) => setChosen(e.currentTarget.checked ? new Set(profiles.map((p) => p.id)) : new Set())}
                  data-testid="profiles-choose-all"
                />
              </Table.Th>
              <Table.Th>{t("manage.columns.name")}</Table.Th>
              <Table.Th>{t("manage.columns.group")}</Table.Th>
              <Table.Th>{t("manage.columns.running")}</Table.Th>
              <Table.Th>{t("manage.columns.actions")}</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {profiles.map((p) => (
              <Table.Tr key={p.id} data-testid="profile-row" data-profile={p.id}>
                <Table.Td>
                  <Checkbox aria-label={t("manage.choose")} checked={chosen.has(p.id)} onChange={(e) => choose(p.id, e.currentTarget.checked)} data-testid="profile-choose" />
                </Table.Td>
                <Table.Td data-cloud="1">{p.name ?? p.id}</Table.Td>
                <Table.Td data-cloud="1">{p.groupName ?? ""}</Table.Td>
                <Table.Td>{running[p.id] !== undefined ? `PID ${running[p.id]}` : ""}</Table.Td>
                <Table.Td>
                  <Group gap={6}>
                    <Button size="compact-sm" variant="default" onClick={() => setDetail(p)} data-testid="profile-details">
                      {t("manage.details")}
                    </Button>
                    {isDesktop() && (
                      <Button size="compact-sm" variant="default" onClick={() => setAutomation(p.id)} data-testid="profile-automation">
                        {t("playwrightTab.title")}
                      </Button>
                    )}
                    {running[p.id] !== undefined ? (
                      <Button size="compact-sm" color="red" variant="light" loading={busy[p.id]} onClick={() => void stop(p)}>
                        {t("stop")}
                      </Button>
                    ) : (
                      <Button size="compact-sm" loading={busy[p.id]} onClick={() => void start(p)} data-testid="profile-launch">
                        {t("launch")}
                      </Button>
                    )}
                  </Group>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Stack>
  );

  return (
    <Stack gap="md" data-testid="profiles-page">
      <Title order={2} data-testid="page-title">
        {t("title")}
      </Title>
      <Tabs value={tab} onChange={setTab} keepMounted={false}>
        <Tabs.List>
          <Tabs.Tab value="profiles">{t("manage.tabs.profiles")}</Tabs.Tab>
          <Tabs.Tab value="groups">{t("manage.tabs.groups")}</Tabs.Tab>
          <Tabs.Tab value="assignments">{t("manage.tabs.assignments")}</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="profiles" pt="md">
          {list}
        </Tabs.Panel>
        <Tabs.Panel value="groups" pt="md">
          <GroupsPanel />
        </Tabs.Panel>
        <Tabs.Panel value="assignments" pt="md">
          <AssignmentsPanel />
        </Tabs.Panel>
      </Tabs>
      <ProfileDetail
        profile={detail}
        onClose={() => setDetail(null)}
        first={detail && detail.id === linked && params.get("tab") === "fingerprint" ? "reports" : null}
      />
      {automation && <AutomationPanel profileId={automation} onClose={() => setAutomation(null)} />}
    </Stack>
  );
}

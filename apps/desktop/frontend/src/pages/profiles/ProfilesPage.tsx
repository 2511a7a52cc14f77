// Browser profiles: launched on their own (no seller-account login) and stopped by pid.
import { Alert, Button, Checkbox, Group, Stack, Table, Tabs, Text, Title } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router-dom";
import { api } from "../../api/client";
import { failureCodeOf } from "../../native/failure";
import { endActiveSession, launch, runningBrowsers } from "../../browser/launch";
import { note } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { useReloadOnRecovery } from "../../api/useRecovery";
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

/** The organisation's profiles, loaded again once the cloud answers after a failure. */
function useProfiles() {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [error, setError] = useState<string | null>(null);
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
  return { profiles, error, load };
}

/** The browsers started from this page, by profile, with their start and stop. */
function useBrowsers() {
  const { t } = useTranslation("profiles");
  const [running, setRunning] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const busyRef = useRef(new Set<string>());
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
  const held = async (profile: Profile, work: () => Promise<void>) => {
    if (busyRef.current.has(profile.id)) return;
    busyRef.current.add(profile.id);
    setBusy((b) => ({ ...b, [profile.id]: true }));
    try {
      await work();
    } finally {
      busyRef.current.delete(profile.id);
      setBusy((b) => ({ ...b, [profile.id]: false }));
    }
  };
  const start = (profile: Profile) =>
    held(profile, async () => {
      try {
        const result = await launch({ id: profile.id, browserProfileId: profile.id }, { profileOnly: true });
        if (typeof result?.pid === "number") setRunning((r) => ({ ...r, [profile.id]: result.pid as number }));
      } catch (e) {
        const code = failureCodeOf(e);
        if (code === "DESKTOP_ONLY") note(t("toast.desktopOnly"), "warning");
        else if (code === "STARTUP_BUSY") note(t("toast.launchBusy"), "warning");
        else note(t("toast.launchFailed", { error: failureText(e, i18next.t) }), "error");
      }
    });
  const stop = (profile: Profile) =>
    held(profile, async () => {
      const pid = running[profile.id];
      if (pid !== undefined) {
        await desktopInvoke("kill_browser", { pid }).catch((e) => console.warn("kill browser process failed:", e));
      }
      setRunning(({ [profile.id]: _gone, ...rest }) => rest);
      await endActiveSession(profile.id).catch((e) => console.warn("stop browser session failed:", e));
    });
  return { running, busy, start, stop };
}

interface TableProps {
  profiles: Profile[];
  chosen: Set<string>;
  setChosen: (update: (c: Set<string>) => Set<string>) => void;
  browsers: ReturnType<typeof useBrowsers>;
  onDetail: (p: Profile) => void;
  onAutomation: (id: string) => void;
}

function ProfileRow({ p, props }: { p: Profile; props: TableProps }) {
  const { t } = useTranslation("profiles");
  const { running, busy, start, stop } = props.browsers;
  const choose = (on: boolean) =>
    props.setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(p.id);
      else next.delete(p.id);
      return next;
    });
  return (
    <Table.Tr data-testid="profile-row" data-profile={p.id}>
      <Table.Td>
        <Checkbox aria-label={t("manage.choose")} checked={props.chosen.has(p.id)} onChange={(e) => choose(e.currentTarget.checked)} data-testid="profile-choose" />
      </Table.Td>
      <Table.Td data-cloud="1">{p.name ?? p.id}</Table.Td>
      <Table.Td data-cloud="1">{p.groupName ?? ""}</Table.Td>
      <Table.Td>{running[p.id] !== undefined ? `PID ${running[p.id]}` : ""}</Table.Td>
      <Table.Td>
        <Group gap={6}>
          <Button size="compact-sm" variant="default" onClick={() => props.onDetail(p)} data-testid="profile-details">
            {t("manage.details")}
          </Button>
          {isDesktop() && (
            <Button size="compact-sm" variant="default" onClick={() => props.onAutomation(p.id)} data-testid="profile-automation">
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
  );
}

function ProfileTable(props: TableProps) {
  const { t } = useTranslation("profiles");
  const { profiles, chosen } = props;
  const allChosen = profiles.length > 0 && profiles.every((p) => chosen.has(p.id));
  return (
    <Table data-testid="profiles-table">
      <Table.Thead>
        <Table.Tr>
          <Table.Th>
            <Checkbox
              aria-label={t("manage.chooseAll")}
              checked={allChosen}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                props.setChosen(() => (on ? new Set(profiles.map((p) => p.id)) : new Set()));
              }}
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
          <ProfileRow key={p.id} p={p} props={props} />
        ))}
      </Table.Tbody>
    </Table>
  );
}

export default function ProfilesPage() {
  const { t } = useTranslation("profiles");
  const { profiles, error, load } = useProfiles();
  const browsers = useBrowsers();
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
  // Deleted profiles leave the choice with the list.
  const reload = () => {
    setChosen(new Set());
    load();
  };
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
          <Stack gap="sm">
            {error && <Alert color="red">{error}</Alert>}
            {profiles.length === 0 && !error && <Text c="dimmed">{t("empty")}</Text>}
            {chosen.size > 0 && <BatchBar ids={[...chosen]} onDone={load} onDeleted={reload} />}
            {profiles.length > 0 && <ProfileTable profiles={profiles} chosen={chosen} setChosen={setChosen} browsers={browsers} onDetail={setDetail} onAutomation={setAutomation} />}
          </Stack>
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

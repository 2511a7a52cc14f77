// The administration of browser profiles: batch moves between groups, batch fingerprint
// edits and assignments to members for the chosen profiles; one profile's session status,
// drift and fingerprint reports, a fingerprint check and the forced release of its browser
// session; the groups themselves.
import { Button, Drawer, Group, NativeSelect, Stack, Table, Text, TextInput, Title } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import i18next from "i18next";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { endActiveSession } from "../../browser/launch";
import { FailureNotice } from "../../components/FailureNotice";
import { useAuth } from "../../auth/useAuth";
import { Cell, Detail } from "../../views/Cells";
import { rowsOf, type ColumnSpec } from "../../views/rows";
import { ResourceList } from "../../views/ResourceView";
import { removal } from "../../views/removal";
import { useConfirm } from "../accounts/useConfirm";

type Row = Record<string, unknown>;

const nameOf = (row: Row): string => String(row.name ?? row.displayName ?? row.email ?? row.username ?? row.id ?? "");

/** A request the person started: busy while it runs, then its failure or its reply. */
function useAction() {
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ what: string; error: unknown } | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = async (what: string, call: () => Promise<unknown>): Promise<{ ok: boolean; reply?: unknown }> => {
    setBusy(what);
    setFailed(null);
    setDone(null);
    try {
      const reply = await call();
      setDone(what);
      return { ok: true, reply };
    } catch (error) {
      setFailed({ what, error });
      return { ok: false };
    } finally {
      setBusy(null);
    }
  };
  return { busy, failed, done, run };
}

/** The chosen profiles deleted, after a question that says how many. */
function BatchDelete({ ids, onDone }: { ids: string[]; onDone: () => void }) {
  const { t } = useTranslation("profiles");
  const { ask, dialog } = useConfirm();
  const action = useAction();
  const remove = async () => {
    if (!(await ask({ title: t("manage.deleteTitle"), message: t("manage.deleteMessage", { count: ids.length }), confirmLabel: t("manage.delete") }))) return;
    if ((await action.run("delete", () => api.post("/browser-profiles/batch-delete", { profileIds: ids }))).ok) onDone();
  };
  return (
    <Group gap="xs">
      <Button size="xs" color="red" variant="light" loading={action.busy === "delete"} onClick={() => void remove()} data-testid="profiles-delete">
        {t("manage.delete")}
      </Button>
      {action.failed && <FailureNotice compact error={action.failed.error} what={t("manage.what.delete")} testId="profiles-delete-error" />}
      {dialog}
    </Group>
  );
}

/** The actions on the chosen profiles. */
export function BatchBar({ ids, onDone, onDeleted }: { ids: string[]; onDone: () => void; onDeleted: () => void }) {
  const { t } = useTranslation("profiles");
  const org = useAuth().orgId ?? "";
  const groups = useQuery({ queryKey: ["resource", "/profile-groups"], queryFn: () => api.get<unknown>("/profile-groups") });
  const members = useQuery({
    queryKey: ["resource", `/enterprises/${org}/users?includePending=true`],
    queryFn: () => api.get<unknown>(`/enterprises/${encodeURIComponent(org)}/users?includePending=true`),
    enabled: org !== "",
  });
  const [group, setGroup] = useState("");
  const [member, setMember] = useState("");
  const [fingerprint, setFingerprint] = useState({ timezone: "", language: "", userAgent: "" });
  const action = useAction();
  const after = async (what: string, call: () => Promise<unknown>) => {
    if ((await action.run(what, call)).ok) onDone();
  };
  const changes = Object.fromEntries(Object.entries(fingerprint).filter(([, v]) => v.trim() !== "").map(([k, v]) => [k, v.trim()]));
  const options = (rows: Row[] | null | undefined) => [{ value: "", label: t("manage.choose") }, ...(rows ?? []).map((r) => ({ value: String(r.id), label: nameOf(r) }))];
  return (
    <Stack gap="xs" data-testid="profiles-batch">
      <Text size="sm" fw={600}>
        {t("manage.chosen", { count: ids.length })}
      </Text>
      <Group gap="xs" align="end">
        <NativeSelect label={t("manage.group")} data={options(rowsOf(groups.data))} value={group} onChange={(e) => setGroup(e.currentTarget.value)} data-testid="profiles-batch-group" />
        <Button
          size="xs"
          disabled={!group}
          loading={action.busy === "move"}
          onClick={() => void after("move", () => api.post("/browser-profiles/batch-move-group", { profileIds: ids, groupId: group }))}
          data-testid="profiles-move"
        >
          {t("manage.move")}
        </Button>
      </Group>
      <Group gap="xs" align="end">
        {(["timezone", "language", "userAgent"] as const).map((key) => (
          <TextInput
            key={key}
            label={t(`manage.fingerprint.${key}`)}
            value={fingerprint[key]}
            onChange={(e) => setFingerprint((f) => ({ ...f, [key]: e.currentTarget.value }))}
            data-testid={`profiles-fp-${key}`}
          />
        ))}
        <Button
          size="xs"
          disabled={Object.keys(changes).length === 0}
          loading={action.busy === "fingerprint"}
          onClick={() => void after("fingerprint", () => api.post("/browser-profiles/batch-edit-fingerprint", { profileIds: ids, fingerprint: changes }))}
          data-testid="profiles-edit-fingerprint"
        >
          {t("manage.editFingerprint")}
        </Button>
      </Group>
      <Group gap="xs" align="end">
        <NativeSelect label={t("manage.member")} data={options(rowsOf(members.data))} value={member} onChange={(e) => setMember(e.currentTarget.value)} data-testid="profiles-batch-member" />
        <Button
          size="xs"
          disabled={!member}
          loading={action.busy === "assign"}
          onClick={() => void after("assign", () => api.post("/profile-assignments/bulk", { profileIds: ids, memberId: member }))}
          data-testid="profiles-assign"
        >
          {t("manage.assign")}
        </Button>
      </Group>
      {action.done && (
        <Text size="sm" c="green" data-testid="profiles-batch-done">
          {t(`manage.done.${action.done}`)}
        </Text>
      )}
      {action.failed && <FailureNotice compact error={action.failed.error} what={t(`manage.what.${action.failed.what}`)} testId="profiles-batch-error" />}
      <BatchDelete ids={ids} onDone={onDeleted} />
    </Stack>
  );
}

// A drifted setting in the person's words where the page has them, else as the cloud names it.
const settingWords = (value: unknown): string | null => {
  const key = `profiles:manage.fingerprint.${String(value)}`;
  return i18next.exists(key) ? i18next.t(key) : null;
};

const REPORT_COLUMNS: Record<string, ColumnSpec[]> = {
  drift: [{ key: "field", words: settingWords }, "expected", "severity", "detectedAt"],
  reports: ["score", "status", "checkedAt"],
  sessions: ["status", "startedAt", "endedAt"],
};

const keyOf = (c: ColumnSpec): string => (typeof c === "string" ? c : c.key);

function ReportTable({ kind, reply }: { kind: string; reply: unknown }) {
  const { t } = useTranslation(["profiles", "common"]);
  const rows = rowsOf(reply);
  if (rows === null) return <Detail value={reply} ns="profiles" />;
  if (rows.length === 0) return <Text c="dimmed">{t("common:state.empty")}</Text>;
  const columns = REPORT_COLUMNS[kind] ?? ["status"];
  return (
    <Table data-testid={`profile-${kind}-table`}>
      <Table.Thead>
        <Table.Tr>
          {columns.map((c) => (
            <Table.Th key={keyOf(c)}>{t([`profiles:fields.${keyOf(c)}`, `common:fields.${keyOf(c)}`])}</Table.Th>
          ))}
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {rows.map((row, i) => (
          <Table.Tr key={String(row.id ?? i)}>
            {columns.map((c) => (
              <Table.Td key={keyOf(c)}>
                <Cell spec={c} row={row} ns="profiles" />
              </Table.Td>
            ))}
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

type Show = (kind: string, call: () => Promise<unknown>) => Promise<void>;

/** The reads and checks of one profile whose answer is shown under the buttons. */
function reportButtons(id: string): { kind: string; testId: string; call: () => Promise<unknown> }[] {
  return [
    { kind: "drift", testId: "profile-drift", call: () => api.get(`/browser-profiles/${id}/drift?limit=20`) },
    { kind: "reports", testId: "profile-reports", call: () => api.get(`/profiles/${id}/fingerprint/reports?limit=7`) },
    { kind: "check", testId: "profile-check", call: async () => (await api.post(`/profiles/${id}/fingerprint/check`), api.get(`/profiles/${id}/fingerprint/reports?limit=7`)) },
    { kind: "sessions", testId: "profile-sessions", call: () => api.get(`/profiles/${id}/cdp/sessions?limit=10`) },
    // Whether the profile can start now (its proxy, kernel and fingerprint), before a launch.
    { kind: "preflight", testId: "profile-preflight", call: () => api.post(`/browser-profiles/${id}/preflight-check`) },
    { kind: "health", testId: "profile-health", call: () => api.post(`/profiles/${id}/health/recalculate`) },
  ];
}

/** The buttons of one profile: its reports and checks, a new fingerprint (asked first) and the forced release. */
function ProfileButtons({ profile, action, show, released }: { profile: Row; action: ReturnType<typeof useAction>; show: Show; released: () => void }) {
  const { t } = useTranslation("profiles");
  const { ask, dialog } = useConfirm();
  const id = encodeURIComponent(String(profile.id));
  const regenerate = async () => {
    const asked = { title: t("manage.regenerateTitle"), message: t("manage.regenerateMessage", { name: nameOf(profile) }), confirmLabel: t("manage.regenerate") };
    if (await ask(asked)) await show("regenerate", () => api.post(`/browser-profiles/${id}/regenerate-fingerprint`));
  };
  return (
    <Group gap="xs">
      {reportButtons(id).map((b) => (
        <Button key={b.kind} size="xs" variant="light" loading={action.busy === b.kind} onClick={() => void show(b.kind === "check" ? "reports" : b.kind, b.call)} data-testid={b.testId}>
          {t(`manage.${b.kind}`)}
        </Button>
      ))}
      <Button size="xs" color="orange" variant="light" loading={action.busy === "regenerate"} onClick={() => void regenerate()} data-testid="profile-regenerate">
        {t("manage.regenerate")}
      </Button>
      <Button
        size="xs"
        color="red"
        variant="light"
        loading={action.busy === "release"}
        onClick={() => void action.run("release", () => endActiveSession(String(profile.id))).then(released)}
        data-testid="profile-release"
      >
        {t("manage.release")}
      </Button>
      {dialog}
    </Group>
  );
}

/** One profile's status, reports and forced release. */
export function ProfileDetail({ profile, onClose, first }: { profile: Row | null; onClose: () => void; first?: "reports" | null }) {
  const { t } = useTranslation("profiles");
  const id = profile ? encodeURIComponent(String(profile.id)) : "";
  const status = useQuery({
    queryKey: ["profile-status", id],
    queryFn: () => api.get<unknown>(`/profiles/${id}/cdp/status`),
    enabled: profile !== null,
  });
  const [report, setReport] = useState<{ kind: string; reply: unknown } | null>(null);
  const action = useAction();
  const show = async (kind: string, call: () => Promise<unknown>) => {
    setReport(null);
    const done = await action.run(kind, call);
    if (done.ok) setReport({ kind, reply: done.reply });
  };
  const profileId = profile ? String(profile.id) : null;
  useEffect(() => {
    setReport(null);
    if (profileId && first === "reports") void show("reports", () => api.get(`/profiles/${encodeURIComponent(profileId)}/fingerprint/reports?limit=7`));
    // once per profile shown
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileId]);
  return (
    <Drawer opened={profile !== null} onClose={onClose} position="right" title={profile ? nameOf(profile) : ""} size="lg">
      {profile && (
        <Stack gap="sm" data-testid="profile-detail">
          <Title order={5}>{t("manage.status")}</Title>
          {status.isPending && <Text c="dimmed">{t("manage.loading")}</Text>}
          {status.isError && <FailureNotice compact error={status.error} what={t("manage.what.status")} onRetry={() => void status.refetch()} />}
          {status.isSuccess && (
            <div data-testid="profile-status">
              <Detail value={status.data} ns="profiles" />
            </div>
          )}
          <ProfileButtons profile={profile} action={action} show={show} released={() => void status.refetch()} />
          {action.done === "release" && (
            <Text size="sm" c="green" data-testid="profile-released">
              {t("manage.released")}
            </Text>
          )}
          {action.failed && <FailureNotice compact error={action.failed.error} what={t(`manage.what.${action.failed.what}`)} testId="profile-action-error" />}
          {report && (
            <Stack gap={4} data-testid="profile-report" data-kind={report.kind}>
              <Title order={5}>{t(`manage.${report.kind}`)}</Title>
              <ReportTable kind={report.kind} reply={report.reply} />
            </Stack>
          )}
        </Stack>
      )}
    </Drawer>
  );
}

/** The groups: a new one by name, and the list. */
export function GroupsPanel() {
  const { t } = useTranslation("profiles");
  const queryClient = useQueryClient();
  const [name, setName] = useState("");
  const action = useAction();
  const create = async () => {
    if (!(await action.run("createGroup", () => api.post("/profile-groups", { name: name.trim() }))).ok) return;
    setName("");
    await queryClient.invalidateQueries({ queryKey: ["resource"] });
  };
  return (
    <Stack gap="sm">
      <Group gap="xs" align="end">
        <TextInput label={t("manage.groupName")} value={name} onChange={(e) => setName(e.currentTarget.value)} data-testid="group-name" />
        <Button size="xs" disabled={name.trim() === ""} loading={action.busy === "createGroup"} onClick={() => void create()} data-testid="group-create">
          {t("manage.createGroup")}
        </Button>
      </Group>
      {action.failed && <FailureNotice compact error={action.failed.error} what={t("manage.what.createGroup")} testId="group-error" />}
      <ResourceList
        path="/profile-groups?tree=1"
        ns="profiles"
        columns={["name", "parentId"]}
        actions={[
          {
            label: "renameGroup",
            text: t("manage.renameGroup"),
            method: "PATCH",
            path: (id) => `/profile-groups/${id}`,
            form: (row) => [{ key: "name", label: t("manage.groupName"), required: true, initial: typeof row.name === "string" ? row.name : "" }],
            done: t("manage.groupSaved"),
          },
          {
            label: "moveGroup",
            text: t("manage.moveGroup"),
            path: (id) => `/profile-groups/${id}/move`,
            form: (row) => [{ key: "parentId", label: t("manage.parentGroup"), initial: typeof row.parentId === "string" ? row.parentId : "" }],
            done: t("manage.groupSaved"),
          },
          removal(t, (id) => `/profile-groups/${id}`),
        ]}
      />
    </Stack>
  );
}

export function AssignmentsPanel() {
  const { t } = useTranslation("profiles");
  return (
    <ResourceList
      path="/profile-assignments"
      ns="profiles"
      columns={["profileName", "profileId", "memberId", "createdAt"]}
      actions={[
        { label: "memberAssignments", text: t("manage.memberAssignments"), method: "GET", path: (_id, row) => `/profile-assignments/member/${encodeURIComponent(String(row.memberId ?? ""))}` },
        { ...removal(t, (id) => `/profile-assignments/${id}`), label: "unassign", text: t("manage.unassign") },
      ]}
    />
  );
}

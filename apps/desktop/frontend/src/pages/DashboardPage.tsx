// The dashboard: greeting, counts, AI cost, quick actions, recent activity and health.
import { Button, Card, Group, Modal, SimpleGrid, Stack, Text, Title } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { api } from "../api/client";
import { useAuth } from "../auth/useAuth";
import { FailureNotice } from "../components/FailureNotice";
import { inviteFields } from "./console/MembersSections";
import { ActionForm, type FormValues } from "../views/ActionForm";
import { ResourceList } from "../views/ResourceView";
import { cellText, rowsOf } from "../views/rows";

export function greetingKey(hour: number): string {
  if (hour < 6) return "greeting.night";
  if (hour < 12) return "greeting.morning";
  if (hour < 18) return "greeting.afternoon";
  return "greeting.evening";
}

/** A list reply's total, else its row count. */
function countOf(reply: unknown): string {
  if (reply && typeof reply === "object" && "total" in reply) return cellText((reply as { total: unknown }).total);
  const rows = rowsOf(reply);
  return rows ? String(rows.length) : "—";
}

function Stat({ label, path, read = countOf }: { label: string; path: string; read?: (reply: unknown) => string }) {
  const result = useQuery({ queryKey: ["resource", path], queryFn: () => api.get<unknown>(path) });
  return (
    <Card withBorder data-testid="stat" data-path={path}>
      <Text size="sm" c="dimmed">
        {label}
      </Text>
      <Text size="xl" fw={700} data-testid="stat-value">
        {result.isSuccess ? read(result.data) : result.isError ? "—" : "…"}
      </Text>
    </Card>
  );
}

const ACTIVE = /^(active|running|online|live|in_use|in-use|open|launched|started)$/i;

/** Whether a profile or a session is in use: by its status, else its flag, else a session not ended yet. */
export function isActive(row: Record<string, unknown>): boolean {
  const status = row.status ?? row.state;
  if (typeof status === "string") return ACTIVE.test(status);
  if (typeof row.active === "boolean") return row.active;
  if (typeof row.isActive === "boolean") return row.isActive;
  return "endedAt" in row && (row.endedAt === null || row.endedAt === undefined || row.endedAt === "");
}

/** How many rows of a list reply are active. */
export function activeCount(reply: unknown): string {
  const rows = rowsOf(reply);
  return rows ? String(rows.filter(isActive).length) : "—";
}

/** The AI tasks counted by the cloud's task statistics. */
const taskCountOf = (reply: unknown) => {
  const r = (reply ?? {}) as Record<string, unknown>;
  return cellText(r.total ?? r.count ?? r.tasks ?? null);
};

const costOf = (reply: unknown) => {
  const r = (reply ?? {}) as Record<string, unknown>;
  return cellText(r.totalCost ?? r.total ?? r.cost ?? null);
};

/** The quick action "invite member": the invitation is sent from here; the members page lists it. */
function InviteButton() {
  const { t } = useTranslation(["dashboard", "members"]);
  const navigate = useNavigate();
  const org = useAuth().orgId;
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const [sent, setSent] = useState(false);
  const send = async (body: FormValues) => {
    setBusy(true);
    setFailed(null);
    try {
      await api.post(`/enterprises/${encodeURIComponent(org ?? "")}/invitations`, body);
      setSent(true);
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  const close = () => {
    setOpen(false);
    setSent(false);
    setFailed(null);
  };
  return (
    <>
      <Button variant="light" onClick={() => setOpen(true)} disabled={!org} data-testid="dashboard-invite">
        {t("actions.invite")}
      </Button>
      <Modal opened={open} onClose={close} title={t("actions.invite")}>
        {sent ? (
          <Stack data-testid="invite-sent">
            <Text size="sm">{t("members:invite.sent")}</Text>
            <Group>
              <Button size="xs" variant="light" onClick={() => navigate("/enterprise-admin/members")} data-testid="invite-to-members">
                {t("inviteToMembers")}
              </Button>
            </Group>
          </Stack>
        ) : (
          <Stack>
            <ActionForm fields={inviteFields(t, org ?? "")} submit={t("members:invite.action")} busy={busy} onSubmit={(body) => void send(body)} />
            {failed !== null && <FailureNotice compact error={failed} what={t("members:invite.action")} testId="invite-error" />}
          </Stack>
        )}
      </Modal>
    </>
  );
}

export default function DashboardPage() {
  const { t } = useTranslation("dashboard");
  const navigate = useNavigate();
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {t("title")}
      </Title>
      <Text>{t(greetingKey(new Date().getHours()))}</Text>
      <SimpleGrid cols={{ base: 2, md: 6 }}>
        <Stat label={t("stats.accounts")} path="/seller/shops?limit=1&offset=0" />
        <Stat label={t("stats.profiles")} path="/browser-profiles" read={activeCount} />
        <Stat label={t("stats.machines")} path="/cloud-vms" />
        <Stat label={t("stats.sessions")} path="/browser-sessions" read={activeCount} />
        <Stat label={t("stats.aiCost")} path="/execution-history/cost-summary" read={costOf} />
        <Stat label={t("stats.aiTasks")} path="/agent-tasks/stats" read={taskCountOf} />
      </SimpleGrid>
      <Group>
        <Button variant="light" onClick={() => navigate("/accounts")}>
          {t("actions.launch")}
        </Button>
        <Button variant="light" onClick={() => navigate("/accounts/add")}>
          {t("actions.addAccount")}
        </Button>
        <Button variant="light" onClick={() => navigate("/cloud")}>
          {t("actions.createMachine")}
        </Button>
        <InviteButton />
      </Group>
      <Title order={4}>{t("recent")}</Title>
      <ResourceList path="/audit-logs?limit=10" ns="dashboard" columns={["createdAt", "actor", "action", "target", "result"]} what={t("loadRecent")} />
      <Title order={4}>{t("health")}</Title>
      <ResourceList path="/health/dashboard?kind=seller" ns="dashboard" columns={["accountName", "score", "status"]} what={t("loadHealth")} />
    </Stack>
  );
}

// The dashboard: greeting, counts, AI cost, quick actions, recent activity and health.
import { Button, Card, Group, SimpleGrid, Stack, Text, Title } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { api } from "../api/client";
import { ResourceList } from "./views/ResourceView";
import { cellText, rowsOf } from "./views/rows";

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
    <Card withBorder data-testid="stat">
      <Text size="sm" c="dimmed">
        {label}
      </Text>
      <Text size="xl" fw={700}>
        {result.isSuccess ? read(result.data) : result.isError ? "—" : "…"}
      </Text>
    </Card>
  );
}

const costOf = (reply: unknown) => {
  const r = (reply ?? {}) as Record<string, unknown>;
  return cellText(r.totalCost ?? r.total ?? r.cost ?? null);
};

export default function DashboardPage() {
  const { t } = useTranslation("dashboard");
  const navigate = useNavigate();
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {t("title")}
      </Title>
      <Text>{t(greetingKey(new Date().getHours()))}</Text>
      <SimpleGrid cols={{ base: 2, md: 5 }}>
        <Stat label={t("stats.accounts")} path="/seller/shops?limit=1&offset=0" />
        <Stat label={t("stats.profiles")} path="/browser-profiles" />
        <Stat label={t("stats.machines")} path="/cloud-vms" />
        <Stat label={t("stats.sessions")} path="/browser-sessions" />
        <Stat label={t("stats.aiCost")} path="/execution-history/cost-summary" read={costOf} />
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
        <Button variant="light" onClick={() => navigate("/enterprise-admin/members")}>
          {t("actions.invite")}
        </Button>
      </Group>
      <Title order={4}>{t("recent")}</Title>
      <ResourceList path="/audit-logs?limit=10" ns="dashboard" columns={["createdAt", "actor", "action", "target", "result"]} what={t("loadRecent")} />
      <Title order={4}>{t("health")}</Title>
      <ResourceList path="/health/dashboard?kind=seller" ns="dashboard" columns={["accountName", "score", "status"]} what={t("loadHealth")} />
    </Stack>
  );
}

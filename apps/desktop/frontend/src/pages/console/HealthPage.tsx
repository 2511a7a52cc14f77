// Account health: the seller accounts' scores by five weighted factors (each named in the
// page's words, with its weight and value), the cloud's service probes, and the lists of
// anomalies, associations, trends and thresholds. Recalculation turns the latest
// measurements into the scores shown.
import { Alert, Button, Card, Group, Loader, Progress, SimpleGrid, Stack, Table, Text, Title } from "@mantine/core";
import { IconInbox } from "@tabler/icons-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { FailureNotice } from "../../components/FailureNotice";
import { valueWords } from "../../i18n/cloudWords";
import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { Cell } from "../../views/Cells";
import { formatDate, rowsOf } from "../../views/rows";
import { ListPage } from "../../views/ResourceView";
import { factorsOf, HEALTH_FACTORS, num, type Factor } from "../health/factors";

function useWords() {
  const { t, i18n } = useTranslation(["health", "common"]);
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  const factorName = (key: string) => valueWords(key, ["health:factors"], "health:factorUnknown");
  const percent = (weight: number) => new Intl.NumberFormat(lang, { style: "percent", maximumFractionDigits: 1 }).format(weight);
  return { t, lang, factorName, percent };
}

function FactorCard({ factor }: { factor: Factor }) {
  const { t, factorName, percent } = useWords();
  return (
    <Card withBorder padding="sm" data-testid="health-factor" data-factor={factor.key}>
      <Stack gap={4}>
        <Text fw={600} data-testid="health-factor-name">
          {factorName(factor.key)}
        </Text>
        <Text size="sm" c="dimmed" data-testid="health-factor-weight">
          {factor.weight === null ? t("dashboard.weightUnknown") : t("dashboard.weight", { weight: percent(factor.weight) })}
        </Text>
        <Text size="lg" fw={700} data-testid="health-factor-score">
          {factor.score === null ? "—" : t("dashboard.scoreValue", { score: Math.round(factor.score) })}
        </Text>
        {factor.score !== null && <Progress value={Math.max(0, Math.min(100, factor.score))} size="sm" />}
      </Stack>
    </Card>
  );
}

function Recalculate() {
  const { t } = useTranslation(["health", "common"]);
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const run = async () => {
    setBusy(true);
    setDone(false);
    setFailed(null);
    try {
      await api.post("/health/recalculate");
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
      setDone(true);
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap="xs">
      <Group gap="xs">
        <Button size="xs" variant="light" loading={busy} onClick={() => void run()} data-testid="list-action-recalculate">
          {t("common:rowActions.recalculate")}
        </Button>
        {done && (
          <Text size="sm" c="green" data-testid="health-recalculated">
            {t("dashboard.recalculated")}
          </Text>
        )}
      </Group>
      {failed !== null && <FailureNotice compact error={failed} what={t("common:rowActions.recalculate")} testId="list-action-error" />}
    </Stack>
  );
}

function HealthStats({ stats }: { stats: [string, unknown][] }) {
  const { t, lang } = useWords();
  return (
    <SimpleGrid cols={{ base: 2, md: 5 }}>
      {stats.map(([key, value]) => (
        <Card key={key} withBorder padding="sm" data-testid={`health-stat-${key}`}>
          <Text size="sm" c="dimmed">
            {t(`dashboard.stats.${key}`)}
          </Text>
          <Text size="xl" fw={700}>
            {num(value) === null ? "—" : new Intl.NumberFormat(lang).format(num(value)!)}
          </Text>
        </Card>
      ))}
    </SimpleGrid>
  );
}

function AccountRow({ row }: { row: Record<string, unknown> }) {
  const own = factorsOf(row.factors);
  const name = row.accountName ?? row.name ?? row.accountId ?? row.id;
  return (
    <Table.Tr data-testid="health-account" data-account={String(row.accountId ?? row.id ?? "")}>
      <Table.Td>
        <span data-cloud="1">{typeof name === "string" || typeof name === "number" ? String(name) : "—"}</span>
      </Table.Td>
      <Table.Td data-testid="health-account-score">{num(row.score) === null ? "—" : Math.round(num(row.score)!)}</Table.Td>
      <Table.Td>
        <Cell spec="status" row={{ status: row.status ?? row.level }} ns="health" />
      </Table.Td>
      {HEALTH_FACTORS.map((key) => {
        const score = own.find((f) => f.key === key)?.score ?? null;
        return (
          <Table.Td key={key} data-testid={`health-account-${key}`}>
            {score === null ? "—" : Math.round(score)}
          </Table.Td>
        );
      })}
    </Table.Tr>
  );
}

function AccountsTable({ rows }: { rows: Record<string, unknown>[] }) {
  const { t, factorName } = useWords();
  if (rows.length === 0) {
    return (
      <Stack align="center" gap="xs" className="empty-state" data-testid="empty-state">
        <IconInbox size={40} stroke={1.4} />
        <Text c="dimmed">{t("common:state.empty")}</Text>
      </Stack>
    );
  }
  return (
    <Table striped data-testid="health-accounts">
      <Table.Thead>
        <Table.Tr>
          <Table.Th>{t("dashboard.account")}</Table.Th>
          <Table.Th>{t("dashboard.score")}</Table.Th>
          <Table.Th>{t("dashboard.status")}</Table.Th>
          {HEALTH_FACTORS.map((key) => (
            <Table.Th key={key}>{factorName(key)}</Table.Th>
          ))}
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {rows.map((row, i) => (
          <AccountRow key={String(row.id ?? row.accountId ?? i)} row={row} />
        ))}
      </Table.Tbody>
    </Table>
  );
}

function Dashboard({ path }: { path: string }) {
  const { t, lang } = useWords();
  const result = useQuery({ queryKey: ["resource", path], queryFn: () => api.get<unknown>(path) });
  if (result.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (result.isError) {
    return <FailureNotice error={result.error} what={t("dashboard.load")} testId="list-error" onRetry={() => void result.refetch()} />;
  }
  const reply = (result.data !== null && typeof result.data === "object" ? result.data : {}) as Record<string, unknown>;
  const rows = rowsOf(reply) ?? [];
  const summary = (reply.summary !== null && typeof reply.summary === "object" ? reply.summary : {}) as Record<string, unknown>;
  const factors = factorsOf(reply.factors);
  const calculatedAt = typeof reply.calculatedAt === "string" || typeof reply.calculatedAt === "number" ? formatDate(reply.calculatedAt, lang) : null;
  const stats: [string, unknown][] = [
    ["accounts", summary.accounts ?? rows.length],
    ["healthy", summary.healthy],
    ["warning", summary.warning],
    ["critical", summary.critical],
    ["averageScore", summary.averageScore],
  ];
  return (
    <Stack gap="md" data-testid="health-dashboard">
      <Group justify="space-between">
        <Recalculate />
        {calculatedAt && (
          <Text size="sm" c="dimmed" data-testid="health-calculated-at">
            {t("dashboard.calculatedAt", { time: calculatedAt })}
          </Text>
        )}
      </Group>
      <HealthStats stats={stats} />
      <Title order={4}>{t("dashboard.factorsTitle")}</Title>
      {factors.length === 0 ? (
        <Text c="dimmed">{t("dashboard.noFactors")}</Text>
      ) : (
        <SimpleGrid cols={{ base: 2, md: 5 }}>
          {factors.map((f) => (
            <FactorCard key={f.key} factor={f} />
          ))}
        </SimpleGrid>
      )}
      <Title order={4}>{t("dashboard.accountsTitle")}</Title>
      <AccountsTable rows={rows} />
    </Stack>
  );
}

function Probes() {
  const { t, lang } = useWords();
  const result = useQuery({ queryKey: ["resource", "/health"], queryFn: () => api.get<unknown>("/health") });
  if (result.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (result.isError) {
    return <FailureNotice error={result.error} what={t("probes.load")} testId="list-error" onRetry={() => void result.refetch()} />;
  }
  const reply = (result.data !== null && typeof result.data === "object" ? result.data : {}) as Record<string, unknown>;
  const listed = Array.isArray(reply.probes) ? reply.probes : (rowsOf(reply) ?? []);
  const probes = listed.filter((p): p is Record<string, unknown> => p !== null && typeof p === "object");
  return (
    <Stack gap="md" data-testid="health-probes">
      <Group justify="space-between">
        <Group gap="xs">
          <Text fw={600}>{t("probes.overall")}</Text>
          <Cell spec="status" row={{ status: reply.status }} ns="health" />
        </Group>
        <Button size="xs" variant="light" loading={result.isFetching} onClick={() => void result.refetch()} data-testid="health-probes-refresh">
          {t("probes.refresh")}
        </Button>
      </Group>
      {probes.length === 0 ? (
        <Alert color="gray" data-testid="empty-state">
          {t("probes.none")}
        </Alert>
      ) : (
        <Table striped>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>{t("probes.name")}</Table.Th>
              <Table.Th>{t("probes.status")}</Table.Th>
              <Table.Th>{t("probes.latency")}</Table.Th>
              <Table.Th>{t("probes.checkedAt")}</Table.Th>
              <Table.Th>{t("probes.message")}</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {probes.map((p, i) => {
              const key = p.key ?? p.name ?? p.id;
              const latency = num(p.latencyMs);
              const checked = typeof p.checkedAt === "string" || typeof p.checkedAt === "number" ? formatDate(p.checkedAt, lang) : null;
              return (
                <Table.Tr key={String(key ?? i)} data-testid="health-probe" data-probe={String(key ?? "")}>
                  <Table.Td data-testid="health-probe-name">{valueWords(key, ["health:probes.names"], "health:probes.unknown") || t("probes.unknown")}</Table.Td>
                  <Table.Td data-testid="health-probe-status">
                    <Cell spec="status" row={{ status: p.status }} ns="health" />
                  </Table.Td>
                  <Table.Td>{latency === null ? "—" : t("probes.latencyValue", { ms: Math.round(latency) })}</Table.Td>
                  <Table.Td>{checked ?? "—"}</Table.Td>
                  <Table.Td>{typeof p.message === "string" && p.message ? <span data-cloud="1">{p.message}</span> : "—"}</Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
    </Stack>
  );
}

export default function HealthPage() {
  const { accountId, note } = useAccountFilter();
  const { t } = useTranslation("health");
  const dashboard = forAccount("/health/dashboard?kind=seller", accountId);
  return (
    <ListPage
      key={accountId ?? ""}
      ns="health"
      title="page.title"
      lists={[
        { label: "tabs.dashboard", path: dashboard, panel: <Dashboard path={dashboard} /> },
        { label: "tabs.probes", path: "/health", panel: <Probes /> },
        { label: "tabs.anomalies", path: forAccount("/health/anomalies?limit=100", accountId) },
        {
          label: "tabs.associations",
          path: "/health/associations?kind=seller&minRiskScore=50",
          // An association the person knows to be harmless (two shops of one owner) stops counting against them.
          actions: [{ label: "markFalsePositive", path: (id) => `/health/associations/${id}/mark-false-positive`, done: t("associations.markedFalsePositive") }],
        },
        { label: "tabs.trend", path: forAccount("/health/trend?kind=seller&days=14", accountId) },
        { label: "tabs.thresholds", path: "/health/thresholds" },
      ]}
    >
      {note}
    </ListPage>
  );
}
